/*
 * Prepares private identity homes for agents and checks what ends up in them: the copied login
 * without its refresh token, the manifest, the directory modes and the values reported to the
 * launcher. Requests name either the user's own login under a temporary HOME or an account home,
 * and a loopback server stands in for the token endpoint. Preparation brings an account login up
 * to date at its owner first and copies it afterwards, whereas the user's own login is copied but
 * not refreshed. In require mode the stored manifest must still fit the provider and the sign-in,
 * so each such check follows a normal preparation, apart from the one that tests a missing
 * manifest. The last test forks two processes that share one account.
 */
#include "zintu/identities/running_identity.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identities/broker_fakes.h"
#include "identities/test_files.h"
#include "zintu/identities/login_settings.h"
#include "zintu/json/codec.h"
#include "zintu/json/value.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::identities::running_identity_test {
namespace {

namespace fs = std::filesystem;

using testing::kNow;

// Two agents with one account get two homes but share one owner login, which is what the fork test
// at the end depends on.
const Uuid kAgentA = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kAgentB = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const Uuid kAccount = Uuid::parse("33333333-3333-4333-8333-333333333333").value();

// The refresh token is fixed at rt, so a copy that still shows it would have kept the owner's
// secret.
std::string prepared_codex_doc(std::int64_t expires_at, const char* access = "at") {
  return std::string(R"({"tokens":{"access_token":")") + access + R"(","refresh_token":"rt","expires_at":)" +
         std::to_string(expires_at) + "}}";
}

// An equal inode shows that the file was not replaced by a new one, which comparing the text could
// not show. lstat looks at the entry itself and does not follow a symbolic link. On failure the
// zeroed struct gives 0.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Identity homes of one data directory, the user's own logins under a
// private HOME, account homes beside it, and the loopback token endpoint.
class RunningIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    // The value is copied before setenv runs, since the pointer from getenv may not outlive the
    // change.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", user_home().c_str(), 1);
    // HOME already points here, so lookups of the user's own login end in the temporary directory
    // and not in the real home of whoever runs the tests.
    fs::create_directories(user_home());
    fs::create_directories(account_home());
    settings_endpoint(fake_.http_url("/token"));
    auto opened = IdentityBroker::open(tmp_.path("data"), std::make_unique<HttpRefreshTransport>(std::chrono::seconds(10)),
                                       std::make_unique<testing::SettableClock>(now_));
    ASSERT_TRUE(opened) << opened.error().message();
    broker_ = std::move(*opened);
  }
  // Runs after a failed ASSERT too, so the temporary HOME does not reach the next test.
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  // Takes effect on a broker that is already open, because the endpoint is looked up when a
  // refresh happens. One test uses this to cut the connection after SetUp.
  static void settings_endpoint(const std::string& url) {
    LoginSettings s;
    s.codex_token_endpoint = url;
    s.codex_client_id = "codex-client";
    install_login_settings(s);
  }
  std::string user_home() const { return tmp_.path("user"); }
  std::string account_home() const { return tmp_.path("account"); }
  // The account is named by provider instead of by id, which is why such a home ends in
  // default-codex.
  IdentityRequest native_request(Provider provider, const Uuid& agent = kAgentA) const {
    return IdentityRequest{AccountSource{AccountSource::Native{}}, std::nullopt, agent,
                           AccountRef{AccountRef::Default{provider}}, provider};
  }
  // The label Work belongs to the source and comes back in launch_account; the id of the account
  // goes into the resume scope.
  IdentityRequest home_request(Provider provider, const Uuid& agent = kAgentA) const {
    return IdentityRequest{AccountSource{AccountSource::Home{account_home(), "Work"}}, std::nullopt, agent,
                           AccountRef{AccountRef::Account{kAccount}}, provider};
  }
  // Computes the path for an account and agent, so it can be asked before the home exists.
  std::string home_of(const IdentityRequest& r) const { return broker_->identity_home_path(r.account, r.agent); }
  // Gives "ok" or the error text. last_ is replaced on success alone, so after a failure it still
  // holds the previous preparation.
  std::string prepare(const IdentityRequest& r, bool require = false) {
    auto p = prepare_identity(*broker_, r, require);
    if (!p) return p.error().message();
    last_ = std::move(*p);
    return "ok";
  }
  static std::string access_of(const std::string& document) {
    auto v = json::parse_value(document);
    return std::string(v->as_object().find("tokens")->as_object().find("access_token")->as_string());
  }
  std::size_t requests() const { return fake_.request_count(); }

  test_support::HttpsFake fake_;
  testing::TempDir tmp_;
  std::string saved_home_;
  std::shared_ptr<Time> now_ = std::make_shared<Time>(kNow);
  std::shared_ptr<IdentityBroker> broker_;
  PreparedIdentity last_;
};

TEST_F(RunningIdentityTest, CodexOnTheUsersOwnLogin) {
  fs::create_directories(user_home() + "/.codex");
  testing::put_file(user_home() + "/.codex/auth.json", prepared_codex_doc(kNow.secs + 7200));
  const IdentityRequest r = native_request(Provider::Codex);
  ASSERT_EQ(prepare(r), "ok");
  const std::string home = home_of(r);
  // The agent's id comes before the account in the path, so two agents on the same login do not
  // share files.
  EXPECT_EQ(home, tmp_.path("data/identities/") + kAgentA.to_string() + "/default-codex");
  EXPECT_EQ(testing::mode_of(home), 0700u);
  const std::string auth = testing::file_text(home + "/auth.json");
  // The refresh token is blanked rather than removed, which keeps the shape of the document while
  // the copy cannot renew itself. The expiry is 1700000000 + 7200.
  EXPECT_EQ(json::to_text(json::parse_value(auth).value()),
            R"({"tokens":{"access_token":"at","refresh_token":"","expires_at":1700007200}})");
  EXPECT_EQ(last_.resume_scope, "codex:default-codex");
  EXPECT_EQ(last_.launch_account.label, "user default");
  EXPECT_TRUE(last_.notices.empty());

  const Manifest first = read_manifest(home).value().value();
  EXPECT_EQ(first.resume_scope, "codex:default-codex");
  const auto& token = std::get<CredentialState::AccessToken>(first.credential.v);
  // An agent must not expect this token to be renewed for it: Zintu leaves the user's own login
  // alone, while an account login has this flag set.
  EXPECT_FALSE(token.owner_refreshable);
  EXPECT_EQ(token.expires_at, (Time{kNow.secs + 7200, 0}));
  ASSERT_TRUE(first.sealed_sha256);
  // The digest covers the copy in the home, with the blanked refresh token, and not the owner's
  // file.
  EXPECT_EQ(*first.sealed_sha256, sha256_hex(auth));
  EXPECT_EQ(first.sealed_sha256->size(), 64u);

  // A second preparation keeps the creation time and the unchanged credential file.
  const ino_t before = inode_of(home + "/auth.json");
  *now_ = Time{kNow.secs + 60, 0};
  ASSERT_EQ(prepare(r), "ok");
  const Manifest second = read_manifest(home).value().value();
  EXPECT_EQ(second.created_at_ms, first.created_at_ms);
  // The sealing time does move, by 60 seconds or 60000 ms, although the file itself was not
  // written again.
  EXPECT_EQ(second.sealed_at_ms->value, first.sealed_at_ms->value + 60000);
  EXPECT_EQ(inode_of(home + "/auth.json"), before);

  // Expiring within 15 minutes: a warning, never a refresh; expired: refused.
  testing::put_file(user_home() + "/.codex/auth.json", prepared_codex_doc(kNow.secs + 600));
  // The clock stands at second 60 and the token ends at second 600, so 540 seconds are left, which
  // is inside the 900-second limit.
  ASSERT_EQ(prepare(r), "ok");
  EXPECT_EQ(last_.notices, std::vector<std::string>{"the user's own codex login expires soon; Zintu never refreshes it"});
  testing::put_file(user_home() + "/.codex/auth.json", prepared_codex_doc(kNow.secs));
  // This token ended at kNow, 60 seconds before the present clock. No refresh is tried on the
  // user's behalf, so the run is refused.
  EXPECT_EQ(prepare(r), "the codex login has expired; run the provider's own login or add a Zintu account");
  EXPECT_EQ(requests(), 0u);

  // An agent id becomes part of a path, so the nil id is turned away instead of naming a home that
  // unrelated callers could share.
  EXPECT_EQ(prepare(native_request(Provider::Codex, Uuid{})), "invalid path: agent id must not be nil");
}

TEST_F(RunningIdentityTest, RequireMode) {
  // Never prepared: refused, the empty home left behind.
  const IdentityRequest r = home_request(Provider::Codex);
  EXPECT_EQ(prepare(r, true), "invalid path: running identity manifest is missing or mismatched; start a new run");
  // The directory is made before the manifest is looked for, so a refusal still leaves it. The
  // missing identity.json is what marks the home as never prepared.
  EXPECT_TRUE(fs::is_directory(home_of(r)));
  EXPECT_FALSE(fs::exists(home_of(r) + "/identity.json"));

  // A new sign-in (a new login generation) changes the label.
  testing::put_file(account_home() + "/auth.json", prepared_codex_doc(kNow.secs + 7200));
  testing::put_file(account_home() + "/.zintu-login-generation", "g1\n");
  ASSERT_EQ(prepare(r), "ok");
  // The line break after g1 in the generation file is trimmed, so it does not leak into the label.
  EXPECT_EQ(last_.resume_scope, "codex:" + kAccount.to_string() + "@login:g1");
  EXPECT_EQ(last_.launch_account.label, "Work");
  EXPECT_EQ(prepare(r, true), "ok");
  testing::put_file(account_home() + "/.zintu-login-generation", "g2");
  // The stored scope ends in g1 and the account now gives g2. Continuing would resume a session
  // under a different sign-in, so a new run is demanded.
  EXPECT_EQ(prepare(r, true), "the selected codex sign-in changed; start a new run to use it");

  // A manifest of another provider does not match.
  const std::string home = home_of(r);
  Manifest other = read_manifest(home).value().value();
  // The generation is still g2 here, so the sign-in differs as well. The answer names the
  // manifest, which shows that its provider is checked before the label.
  other.provider = Provider::Grok;
  ASSERT_TRUE(write_manifest(home, other));
  EXPECT_EQ(prepare(r, true), "invalid path: running identity manifest is missing or mismatched; start a new run");

  // Cursor: the label follows the login document itself.
  const IdentityRequest cursor = home_request(Provider::Cursor, kAgentB);
  fs::create_directories(account_home() + "/.config/cursor");
  testing::put_file(account_home() + "/.config/cursor/auth.json", R"({"accessToken":"a1"})");
  ASSERT_EQ(prepare(cursor), "ok");
  EXPECT_TRUE(fs::is_directory(home_of(cursor) + "/.config/cursor"));
  EXPECT_EQ(prepare(cursor, true), "ok");
  // The generation file keeps its g2 throughout, so the changed document alone causes the refusal.
  testing::put_file(account_home() + "/.config/cursor/auth.json", R"({"accessToken":"a2"})");
  EXPECT_EQ(prepare(cursor, true), "the selected cursor sign-in changed; start a new run to use it");
}

TEST_F(RunningIdentityTest, AccountLoginsAreRefreshedBeforeTheCopy) {
  const IdentityRequest r = home_request(Provider::Codex);
  const std::string owner = account_home() + "/auth.json";
  fake_.answer("/token", 200, R"({"access_token":"at2","refresh_token":"rt2","expires_in":3600})");

  // Twenty minutes left: no refresh.
  testing::put_file(owner, prepared_codex_doc(kNow.secs + 1200));
  ASSERT_EQ(prepare(r), "ok");
  EXPECT_EQ(requests(), 0u);
  // The run may expect a newer token later, since the owner's login can be refreshed by Zintu.
  EXPECT_TRUE(std::get<CredentialState::AccessToken>(last_.credential.v).owner_refreshable);

  // Ten minutes left: refreshed first, and the home gets the new login.
  testing::put_file(owner, prepared_codex_doc(kNow.secs + 600));
  // With 600 seconds left the login is renewed, while 1200 seconds were enough to leave it alone.
  // The owner's file has to be replaced before the copy is made, or the home would start with the
  // old token.
  ASSERT_EQ(prepare(r), "ok");
  EXPECT_EQ(requests(), 1u);
  EXPECT_EQ(access_of(testing::file_text(owner)), "at2");
  EXPECT_EQ(access_of(testing::file_text(home_of(r) + "/auth.json")), "at2");
  // The expiry comes from the reply, 3600 seconds after the broker's clock, and no longer from the
  // old document.
  EXPECT_EQ(std::get<CredentialState::AccessToken>(last_.credential.v).expires_at, (Time{kNow.secs + 3600, 0}));
  // The run keeps the tokens the home holds out of its texts: the refresh
  // token stays with the owner.
  EXPECT_EQ(last_.secret_values, std::vector<std::string>{"at2"});
}

TEST_F(RunningIdentityTest, TransientFailuresAreDeferredWhileTheTokenLasts) {
  const IdentityRequest r = home_request(Provider::Codex);
  const std::string owner = account_home() + "/auth.json";
  testing::put_file(owner, prepared_codex_doc(kNow.secs + 600));
  settings_endpoint("http://127.0.0.1:1/token");  // nothing listens there
  // The refresh fails but the token still has 600 seconds, so the run starts with the old token
  // and a notice instead of an error.
  ASSERT_EQ(prepare(r), "ok");
  EXPECT_EQ(last_.notices, std::vector<std::string>{"codex refresh deferred: token endpoint connection failed"});
  EXPECT_EQ(access_of(testing::file_text(home_of(r) + "/auth.json")), "at");

  // After expiry a failed refresh is the run's failure.
  *now_ = Time{kNow.secs + 700, 0};
  // At second 700 the token has been dead for 100 seconds, so there is nothing left to fall back
  // on. The text names a connection failure and not a scheduled retry, so a new attempt was made.
  EXPECT_EQ(prepare(r), "refreshing the codex login failed (transient): token endpoint connection failed");

  // An expired token without a refresh token needs a new sign-in.
  testing::put_file(owner, R"({"tokens":{"access_token":"at","expires_at":1700000000}})");
  // The token ended at kNow and the document has no refresh token, so there is nothing to send.
  // That makes it a sign-in problem and not a transient one.
  EXPECT_EQ(prepare(r), "the selected codex account needs a new login before agents can use it");
}

// A Claude account waiting for its first sign-in takes a staged one.
TEST_F(RunningIdentityTest, AClaudeAccountInstallsItsFirstStagedSignIn) {
  const IdentityRequest r = home_request(Provider::Claude);
  // The account home has no login file yet and nothing is staged, so preparation stops with the
  // reason and the ways out.
  EXPECT_EQ(prepare(r), "claude cannot use a private identity home: Claude Code keeps its native login in the macOS "
                        "Keychain keyed by config directory; a private identity home cannot carry it. Sign the Zintu "
                        "account in from Zintu, use an API-key account, or run the user's own login unconfined.");
  const std::string doc = R"({"claudeAiOauth":{"accessToken":"ca","refreshToken":"cr","expiresAt":4102444800000}})";
  // The journal paths are derived from the path of the owner's file, so the test has to use the
  // same .credentials.json path as the broker, or the staged files would not be found.
  const JournalPaths paths = journal_paths(broker_->identities_dir(), account_home() + "/.credentials.json");
  fs::create_directories(fs::path(paths.login).parent_path());
  testing::put_file(paths.login, doc);
  // The install record binds the staged login by digest and gives its generation. The digest has
  // to be that of the exact bytes written to paths.login.
  testing::put_file(paths.install, R"({"generation":"g1","replacement_digest":")" + sha256_hex(doc) + "\"}");
  ASSERT_EQ(prepare(r), "ok");
  EXPECT_EQ(testing::file_text(account_home() + "/.credentials.json"), doc);
  // The generation g1 comes from the install record, since the test writes no generation file
  // itself.
  EXPECT_EQ(last_.resume_scope, "claude:" + kAccount.to_string() + "@login:g1");
  ASSERT_TRUE(last_.account_caveat);
  EXPECT_TRUE(last_.account_caveat->starts_with("Claude Code reads this account's .credentials.json"));
  // Either file name is accepted for the configuration that goes with the login.
  EXPECT_TRUE(fs::exists(home_of(r) + "/.claude.json") || fs::exists(home_of(r) + "/.config.json"));
  // The owner keeps cr, while the copy in the agent's home has an empty refresh token, as with
  // Codex.
  EXPECT_NE(testing::file_text(home_of(r) + "/.credentials.json").find(R"("refreshToken": "")"), std::string::npos);
}

TEST_F(RunningIdentityTest, ApiKeySourcesWriteNoFile) {
  IdentityRequest r = native_request(Provider::Codex);
  // The account and its home stay the same and only the source changes, so the missing file
  // follows from the source.
  r.source = AccountSource{AccountSource::ApiKey{"OPENAI_API_KEY", "sk-1"}};
  ASSERT_EQ(prepare(r), "ok");
  const std::string home = home_of(r);
  EXPECT_FALSE(fs::exists(home + "/auth.json"));
  const Manifest m = read_manifest(home).value().value();
  EXPECT_FALSE(m.sealed_sha256);
  // The manifest names the variable; the key itself is handed to the launcher through
  // launch_account.
  EXPECT_EQ(std::get<CredentialState::ApiKeyEnv>(m.credential.v).env_var, "OPENAI_API_KEY");
  EXPECT_EQ(last_.launch_account.api_key->key, "sk-1");
  // The absent digest is written as an explicit null, so the member is still there for a reader of
  // the file.
  EXPECT_EQ(testing::file_text(home + "/identity.json").find("\"sealed_sha256\": null") != std::string::npos, true);

  r.source = AccountSource{AccountSource::ApiKey{"CURSOR_API_KEY", "k"}};
  // The variable has to be one that the provider accepts, so a Cursor key cannot start Codex.
  EXPECT_EQ(prepare(r), "codex cannot use a private identity home: zintu-providers does not accept the CURSOR_API_KEY "
                        "variable for this provider yet");
}

TEST_F(RunningIdentityTest, OpenCodeCopiesTheOwnersConfiguration) {
  const IdentityRequest r = home_request(Provider::OpenCode);
  fs::create_directories(account_home() + "/data/opencode");
  fs::create_directories(account_home() + "/config/opencode");
  const std::string doc = R"({"anthropic":{"type":"api","key":"k1"}})";
  testing::put_file(account_home() + "/data/opencode/auth.json", doc);
  testing::put_file(account_home() + "/config/opencode/opencode.jsonc", "// owner's\n{}");
  const std::string home = home_of(r);
  fs::create_directories(home + "/config/opencode");
  // The owner has no file of this name. Its survival shows that copying the configuration adds to
  // the directory and does not clear it first.
  testing::put_file(home + "/config/opencode/opencode.json", "kept");
  ASSERT_EQ(prepare(r), "ok");
  // config/opencode was made by the test with the default mode, so 0700 here shows that existing
  // directories are tightened and not just new ones.
  for (const char* dir : {"data/opencode", "config/opencode", "cache", "state"}) {
    EXPECT_EQ(testing::mode_of(home + "/" + dir), 0700u) << dir;
  }
  // The comment line survives, so the file is copied as text and not parsed and written again.
  EXPECT_EQ(testing::file_text(home + "/config/opencode/opencode.jsonc"), "// owner's\n{}");
  EXPECT_EQ(testing::file_text(home + "/config/opencode/opencode.json"), "kept");
  // The login lies in the home under two names, and the two must hold the same content.
  EXPECT_EQ(testing::file_text(home + "/data/opencode/zintu-credentials.json"),
            testing::file_text(home + "/data/opencode/auth.json"));
  EXPECT_TRUE(std::holds_alternative<CredentialState::ApiKeyFile>(last_.credential.v));
  EXPECT_EQ(last_.secret_values, std::vector<std::string>{"k1"});
}

// Two processes preparing homes of one account at once: the owner lock
// serialises them and the login is refreshed once.
TEST_F(RunningIdentityTest, TwoProcessesRefreshTheOwnerLoginOnce) {
  // Real time is needed because the brokers in the child processes are opened without the settable
  // clock, and a token dated from kNow would look long expired to them.
  const std::int64_t now = Time::now().secs;
  testing::put_file(account_home() + "/auth.json", prepared_codex_doc(now + 600));
  // The delay of 0.3 seconds keeps the first refresh open long enough for the other process to
  // arrive and wait on the lock.
  fake_.reply("/token",
              R"({"status":200,"delay":0.3,"body":"{\"access_token\":\"at2\",\"refresh_token\":\"rt2\",\"expires_in\":3600}"})");
  const auto child = [&](const Uuid& agent) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Each child opens its own broker instead of using the inherited one, so the two can
    // coordinate only through the shared data directory.
    auto broker = IdentityBroker::open(tmp_.path("data"), std::make_unique<HttpRefreshTransport>(std::chrono::seconds(10)));
    // The result travels as the exit status. _exit skips destructors, so the child's copies of the
    // fixture objects are not torn down while the parent still uses the directory and the server.
    const bool ok = broker && prepare_running_identity(**broker, home_request(Provider::Codex, agent)).has_value();
    ::_exit(ok ? 0 : 1);
  };
  // Both children are started before either is waited for, otherwise they would run one after the
  // other and prove nothing about the lock.
  const pid_t a = child(kAgentA);
  const pid_t b = child(kAgentB);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The second process gets the lock after the first has installed at2, finds a fresh login and
  // copies it without asking the server.
  EXPECT_EQ(requests(), 1u);
  for (const Uuid& agent : {kAgentA, kAgentB}) {
    const IdentityRequest r = home_request(Provider::Codex, agent);
    EXPECT_EQ(access_of(testing::file_text(home_of(r) + "/auth.json")), "at2");
  }
}

}  // namespace
}  // namespace zintu::identities::running_identity_test
