/*
 * Checks the JSON form of a provider update and the rule that finds the major version it
 * installed. A recorded major takes precedence; otherwise the number is read from the message of a
 * successful OpenCode update. The table in the second test marks the border between messages that
 * yield a number and those that don't.
 */
#include "zintu/domain/provider_update.h"

#include <gtest/gtest.h>

#include "cases.h"

namespace zintu::domain::provider_update_test {
namespace {

using testing::Case;

const std::string kA = "00000000-0000-0000-0000-00000000000a";

TEST(ProviderUpdateJson, InstalledMajorIsLeftOutWhenAbsent) {
  const std::string four = R"({"provider":"OpenCode","request":")" + kA + R"(","status":"Failed","message":"m"})";
  ProviderUpdate u = testing::read_both<ProviderUpdate>(four, four);
  EXPECT_FALSE(u.installed_major);
  testing::read_both<ProviderUpdate>(R"(["OpenCode",")" + kA + R"(","Failed","m"])", four);
  u.installed_major = 18446744073709551615u;
  // Cuts the closing brace and appends the fifth field: a set major is written last and keeps the
  // full unsigned 64-bit range.
  EXPECT_EQ(json::to_json(u), four.substr(0, four.size() - 1) + R"(,"installed_major":18446744073709551615})");
  testing::read_both<ProviderUpdate>(json::to_json(u), json::to_json(u));

  // Three elements leave `message`, at index 3, without a value, and it has no default.
  const Case text[] = {
      {R"(["OpenCode",")" + kA + R"(","Failed"])", "invalid length 3, expected struct ProviderUpdate with 5 elements"},
      {R"({"provider":"OpenCode","request":")" + kA + R"(","status":"Failed","message":"m","installed_major":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"provider":"OpenCode","request":")" + kA + R"(","status":"Done","message":"m"})",
       "unknown variant `Done`, expected one of `Updating`, `Succeeded`, `Failed`, `Interrupted`"},
      {R"({"provider":"OpenCode","request":")" + kA + R"(","status":"Failed","message":"m","major":1})",
       "unknown field `major`, expected one of `provider`, `request`, `status`, `message`, `installed_major`"},
  };
  testing::expect_text_refusals<ProviderUpdate>(text);
}

TEST(ProviderUpdate, InstalledMajorFromTheRecordOrTheMessage) {
  using S = ProviderUpdateStatus;
  struct Row {
    Provider provider;
    S status;
    std::string message;
    std::optional<std::uint64_t> recorded;
    std::optional<std::uint64_t> want;
  };
  const Row rows[] = {
      {Provider::Claude, S::Failed, "x", 3, 3},
      {Provider::OpenCode, S::Succeeded, "Upgraded to OpenCode 2 \xC2\xB7 opencode v2.4.1", {}, 2},
      {Provider::OpenCode, S::Succeeded, "OpenCode 2 is already installed \xC2\xB7 2.0.7. Nothing to do.", {}, 2},
      {Provider::OpenCode, S::Succeeded, "Up to date \xC2\xB7 1.14.2-beta.3", {}, 1},
      {Provider::OpenCode, S::Succeeded, "Update command completed \xC2\xB7 3.1.0+build7", {}, 3},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 \xE2\x80\x83 4.0.0\xE2\x80\x83rest", {}, 4},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 vv5.0.0..", {}, 5},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 1.2", {}, {}},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 1.2.3.4", {}, {}},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 x.2.3", {}, {}},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 1..3", {}, {}},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 18446744073709551616.0.0", {}, {}},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7 18446744073709551615.0.0", {}, 18446744073709551615u},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7   ", {}, {}},
      {Provider::OpenCode, S::Succeeded, "Updated \xC2\xB7" "1.2.3", {}, {}},
      {Provider::OpenCode, S::Succeeded, "updated \xC2\xB7 1.2.3", {}, {}},
      {Provider::OpenCode, S::Failed, "Updated \xC2\xB7 1.2.3", {}, {}},
      {Provider::Codex, S::Succeeded, "Updated \xC2\xB7 1.2.3", {}, {}},
  };
  for (const Row& r : rows) {
    // The request id plays no part, so it keeps its default. The first row gives 3 from the
    // record, although a failed update would not have its message read.
    ProviderUpdate u{r.provider, {}, r.status, r.message, r.recorded};
    EXPECT_EQ(installed_major_of(u), r.want) << r.message;
  }
}

}  // namespace
}  // namespace zintu::domain::provider_update_test
