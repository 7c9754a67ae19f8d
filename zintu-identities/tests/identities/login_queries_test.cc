#include "zintu/identities/login_queries.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "identities/broker_fakes.h"
#include "identities/test_files.h"
#include "zintu/identities/journal.h"

namespace zintu::identities::login_queries_test {
namespace {

namespace fs = std::filesystem;

using testing::FixedClock;
using testing::kNow;
using testing::NoTransport;

std::string codex_document(std::int64_t expires_at, bool refresh) {
  return R"({"tokens":{"access_token":"at",)" + std::string(refresh ? R"("refresh_token":"rt",)" : "") +
         R"("expires_at":)" + std::to_string(expires_at) + "}}";
}

class LoginQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        IdentityBroker::open(tmp_.path("data"), std::make_unique<NoTransport>(), std::make_unique<FixedClock>());
    ASSERT_TRUE(opened) << opened.error().message();
    broker_ = std::move(*opened);
    fs::create_directories(home());
  }
  std::string home() const { return tmp_.path("account"); }
  AccountSource source() const { return AccountSource{AccountSource::Home{home()}}; }
  std::string status(Provider provider = Provider::Codex) {
    auto r = owner_credential_status(*broker_, provider, source());
    if (!r) return r.error().message();
    static constexpr const char* kNames[] = {"ApiKey", "Valid", "Renewable", "NeedsLogin", "NoLogin", "Incompatible"};
    return kNames[static_cast<int>(*r)];
  }
  void mark_invalid(std::string_view digest_of) const {
    testing::put_file(home() + "/.zintu-oauth-invalid",
                      R"({"failed_at":"2026-12-15T13:45:00.123Z","reason":"r","owner_sha256":")" +
                          sha256_hex(digest_of) + "\"}");
  }

  testing::TempDir tmp_;
  std::shared_ptr<IdentityBroker> broker_;
};

TEST_F(LoginQueriesTest, Statuses) {
  EXPECT_EQ(owner_credential_status(*broker_, Provider::Codex, AccountSource{AccountSource::ApiKey{"X"}}).value(),
            OwnerLoginStatus::ApiKey)
      << "without touching files";
  EXPECT_EQ(status(Provider::Claude), "Incompatible");
  EXPECT_EQ(status(Provider::Codex), "NoLogin");

  const std::string auth = home() + "/auth.json";
  testing::put_file(auth, codex_document(kNow.secs + 3600, true));
  EXPECT_EQ(status(), "Valid");
  testing::put_file(auth, codex_document(kNow.secs - 1, true));
  EXPECT_EQ(status(), "Renewable");
  testing::put_file(auth, codex_document(kNow.secs - 1, false));
  EXPECT_EQ(status(), "NeedsLogin");

  // A terminal refresh failure's marker names the document; a new sign-in makes it stale.
  testing::put_file(auth, codex_document(kNow.secs + 3600, true));
  mark_invalid(codex_document(kNow.secs + 3600, true));
  EXPECT_EQ(status(), "NeedsLogin");
  testing::put_file(auth, codex_document(kNow.secs + 7200, true));
  EXPECT_EQ(status(), "Valid");
  EXPECT_FALSE(fs::exists(home() + "/.zintu-oauth-invalid")) << "the stale marker is deleted";
  testing::put_file(home() + "/.zintu-oauth-invalid", "not json");
  EXPECT_EQ(status(), "Valid");
  EXPECT_FALSE(fs::exists(home() + "/.zintu-oauth-invalid"));

  // A linked marker is neither followed nor removed.
  const std::string elsewhere = tmp_.path("marker");
  testing::put_file(elsewhere, "{}");
  fs::create_symlink(elsewhere, home() + "/.zintu-oauth-invalid");
  EXPECT_EQ(status(), "Valid");
  EXPECT_TRUE(fs::is_symlink(home() + "/.zintu-oauth-invalid"));
  fs::remove(home() + "/.zintu-oauth-invalid");

  // A journal left terminal for this very document.
  const JournalPaths paths = journal_paths(broker_->identities_dir(), auth);
  Renewal terminal = fresh_renewal(current_revision(home(), codex_document(kNow.secs + 7200, true)));
  terminal.terminal = true;
  ASSERT_TRUE(write_journal(paths, terminal));
  EXPECT_EQ(status(), "NeedsLogin");
}

TEST_F(LoginQueriesTest, ExpiryAndReplacement) {
  EXPECT_EQ(owner_login_expiry(*broker_, Provider::Codex, source()).error().message(),
            "the selected codex account has no login");
  const std::string auth = home() + "/auth.json";
  testing::put_file(auth, codex_document(kNow.secs + 60, true));
  auto expiry = owner_login_expiry(*broker_, Provider::Codex, source());
  ASSERT_TRUE(expiry) << expiry.error().message();
  EXPECT_EQ(*expiry, (Time{kNow.secs + 60, 0}));

  EXPECT_EQ(replace_account_credential(*broker_, Provider::Codex, AccountSource{AccountSource::Native{}}, "{}")
                .error()
                .message(),
            "invalid path: only a Zintu account home can be replaced in place");
  EXPECT_EQ(replace_account_credential(*broker_, Provider::Codex, source(), codex_document(kNow.secs + 60, true))
                .error()
                .message(),
            "codex cannot use a private identity home: only an access-only sign-in can replace this account in place");
  EXPECT_EQ(testing::file_text(auth), codex_document(kNow.secs + 60, true)) << "unchanged";
  ASSERT_TRUE(replace_account_credential(*broker_, Provider::Codex, source(), codex_document(kNow.secs + 90, false)));
  EXPECT_EQ(testing::file_text(auth), codex_document(kNow.secs + 90, false));
}

// OpenCode keeps its login in its database once it has a credential store.
TEST_F(LoginQueriesTest, OpenCodePrefersItsDatabase) {
  const fs::path dir = home() + "/data/opencode";
  fs::create_directories(dir);
  const std::string auth = (dir / "auth.json").native();
  testing::put_file(auth, R"({"openai":{"type":"api","key":"from-file"}})");
  const auto read = [&] {
    auto r = read_owner_credential(Provider::OpenCode, auth);
    if (!r) return r.error().message();
    return *r ? std::string((*r)->view()) : std::string("absent");
  };
  const auto sql = [&](const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "opencode.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  EXPECT_EQ(read(), R"({"openai":{"type":"api","key":"from-file"}})") << "no database";
  sql("CREATE TABLE other(x)");
  EXPECT_EQ(read(), R"({"openai":{"type":"api","key":"from-file"}})") << "no credential store";
  sql("CREATE TABLE credential(id TEXT PRIMARY KEY, integration_id TEXT, label TEXT, value TEXT, active INTEGER, "
      "time_created INTEGER, time_updated INTEGER);"
      "INSERT INTO credential VALUES('c1','anthropic','l','{\"type\":\"key\",\"key\":\"from-db\"}',1,1,1)");
  EXPECT_EQ(read(), R"({"anthropic":{"type":"api","key":"from-db"}})");
  EXPECT_EQ(status(Provider::OpenCode), "ApiKey");

  testing::put_file(dir / "opencode.db", "not a database");
  EXPECT_EQ(read(), "invalid path: Could not read the selected OpenCode 2 credential store");
}

}  // namespace
}  // namespace zintu::identities::login_queries_test
