#include "zintu/identities/broker.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identities/broker_fakes.h"
#include "identities/test_files.h"

namespace zintu::identities::broker_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Uuid kAgent = *Uuid::parse("1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b");
using testing::FixedClock;
using testing::kNow;
using testing::NoTransport;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = IdentityBroker::open(tmp_.path("data"), std::make_unique<NoTransport>(),
                                       std::make_unique<FixedClock>());
    ASSERT_TRUE(opened) << opened.error().message();
    broker_ = std::move(*opened);
  }
  IdentityRequest request(Provider provider = Provider::Claude) const {
    return IdentityRequest{AccountSource{AccountSource::Native{}}, std::nullopt, kAgent,
                           AccountRef{AccountRef::Default{provider}}, provider};
  }
  // Writes `m` into the request's home.
  void store(const Manifest& m, const IdentityRequest& r) const {
    const std::string home = broker_->identity_home_path(r.account, r.agent);
    fs::create_directories(home);
    ASSERT_TRUE(write_manifest(home, m));
  }

  testing::TempDir tmp_;
  std::shared_ptr<IdentityBroker> broker_;
};

TEST_F(BrokerTest, OpeningAndHomePaths) {
  EXPECT_EQ(IdentityBroker::open("data", std::make_unique<NoTransport>()).error().message(),
            "invalid path: Zintu root must be absolute: data");
  fs::create_directories(tmp_.path("other/identities"));
  ::chmod(tmp_.path("other/identities").c_str(), 0755);
  ASSERT_TRUE(IdentityBroker::open(tmp_.path("other"), std::make_unique<NoTransport>()));
  EXPECT_EQ(testing::mode_of(tmp_.path("other/identities")), 0700u);
  EXPECT_EQ(testing::mode_of(tmp_.path("data/identities")), 0700u);

  EXPECT_EQ(broker_->identity_home_path(AccountRef{AccountRef::Default{Provider::Claude}}, kAgent),
            tmp_.path("data/identities/1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b/default-claude"));
  const Uuid account = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
  EXPECT_EQ(broker_->identity_home_path(AccountRef{AccountRef::Account{account}}, kAgent),
            tmp_.path("data/identities/1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
}

TEST_F(BrokerTest, ManifestFile) {
  const std::string home = tmp_.path("home");
  fs::create_directories(home);
  EXPECT_EQ(read_manifest(home).value(), std::nullopt);
  Manifest m = new_manifest(AccountRef{AccountRef::Default{Provider::Codex}}, kAgent, Provider::Codex, kNow);
  EXPECT_EQ(m.resume_scope, "codex:default-codex");
  m.credential = CredentialState{CredentialState::ApiKeyEnv{"OPENAI_API_KEY"}};
  m.sealed_at_ms = UnixMillis{1700000000500};
  ASSERT_TRUE(write_manifest(home, m));
  EXPECT_EQ(testing::file_text(home + "/identity.json"),
            "{\n"
            "  \"version\": 1,\n"
            "  \"agent\": \"1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b\",\n"
            "  \"account\": {\n    \"Default\": \"Codex\"\n  },\n"
            "  \"provider\": \"Codex\",\n"
            "  \"resume_scope\": \"codex:default-codex\",\n"
            "  \"created_at_ms\": 1700000000000,\n"
            "  \"sealed_at_ms\": 1700000000500,\n"
            "  \"sealed_sha256\": null,\n"
            "  \"credential\": {\n    \"ApiKeyEnv\": {\n      \"env_var\": \"OPENAI_API_KEY\"\n    }\n  }\n"
            "}\n");
  auto back = read_manifest(home);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->sealed_at_ms, m.sealed_at_ms);

  const std::string unsealed = R"({"version":1,"agent":"1b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b",)"
                               R"("account":{"Default":"Codex"},"provider":"Codex","resume_scope":"s",)"
                               R"("created_at_ms":-5,"extra":true)";
  testing::put_file(home + "/identity.json", unsealed + R"(,"credential":"None"})");
  auto read = read_manifest(home);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message());
  EXPECT_FALSE((*read)->sealed_at_ms);
  EXPECT_FALSE((*read)->sealed_sha256);
  EXPECT_EQ((*read)->created_at_ms.value, -5);
  testing::put_file(home + "/identity.json", unsealed + "}");
  auto refused = read_manifest(home);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IdentityError::Kind::Json);
  EXPECT_NE(refused.error().message().find("missing field `credential`"), std::string::npos)
      << refused.error().message();
}

TEST_F(BrokerTest, RenewalDelays) {
  const IdentityRequest r = request();
  EXPECT_EQ(broker_->identity_renewal_status(r).value(), 300s) << "no manifest";
  const struct {
    std::optional<Time> expiry;
    std::chrono::nanoseconds want;
  } cases[] = {
      {Time{kNow.secs + 600, 0}, 120s},
      {Time{kNow.secs + 7200, 0}, 300s},
      {Time{kNow.secs, 200000000}, 100ms},
      {Time{kNow.secs - 5, 0}, 100ms},
      {std::nullopt, 300s},
  };
  for (const auto& c : cases) {
    Manifest m = new_manifest(r.account, r.agent, r.provider, kNow);
    m.credential = CredentialState{CredentialState::AccessToken{c.expiry, true}};
    store(m, r);
    EXPECT_EQ(broker_->identity_renewal_status(r).value(), c.want);
    // A run's first delay comes from the credential it was sealed with.
    EXPECT_EQ(broker_->renewal_delay(m.credential), c.want);
  }
  Manifest key = new_manifest(r.account, r.agent, r.provider, kNow);
  key.credential = CredentialState{CredentialState::ApiKeyEnv{"ANTHROPIC_API_KEY"}};
  store(key, r);
  EXPECT_EQ(broker_->identity_renewal_status(r).value(), 300s);
  EXPECT_EQ(broker_->renewal_delay(key.credential), 300s);
}

TEST_F(BrokerTest, SavedResumeScope) {
  const IdentityRequest r = request();
  EXPECT_EQ(broker_->saved_resume_scope(r).value(), std::nullopt);
  const Manifest good = new_manifest(r.account, r.agent, r.provider, kNow);
  store(good, r);
  EXPECT_EQ(broker_->saved_resume_scope(r).value(), "claude:default-claude");

  const struct {
    const char* what;
    void (*change)(Manifest&);
  } cases[] = {
      {"version 2", [](Manifest& m) { m.version = 2; }},
      {"another agent", [](Manifest& m) { m.agent = *Uuid::parse("2b2c3d4e-5f60-4718-9a2b-3c4d5e6f7a8b"); }},
      {"empty scope", [](Manifest& m) { m.resume_scope.clear(); }},
      {"4097 bytes", [](Manifest& m) { m.resume_scope.assign(4097, 's'); }},
      {"a tab", [](Manifest& m) { m.resume_scope = "claude:\tx"; }},
      {"a C1 control", [](Manifest& m) { m.resume_scope = "claude:\xc2\x85"; }},
      {"another provider", [](Manifest& m) { m.provider = Provider::Codex; }},
  };
  for (const auto& c : cases) {
    Manifest m = good;
    c.change(m);
    store(m, r);
    auto scope = broker_->saved_resume_scope(r);
    ASSERT_FALSE(scope) << c.what;
    EXPECT_EQ(scope.error().message(), "invalid path: saved identity manifest is invalid or mismatched") << c.what;
  }
  Manifest longest = good;
  longest.resume_scope.assign(4096, 's');
  store(longest, r);
  EXPECT_TRUE(broker_->saved_resume_scope(r)) << "4096 bytes pass";
}

}  // namespace
}  // namespace zintu::identities::broker_test
