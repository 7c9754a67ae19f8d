#include "zintu/identities/accounts.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "identities/test_files.h"
#include "zintu/json/codec.h"

namespace zintu::identities::accounts_test {
namespace {

namespace fs = std::filesystem;

const Uuid kAccount = *Uuid::parse("6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b");

// HOME set (or unset) for one test, restored after it.
class HomeVar {
 public:
  explicit HomeVar(std::optional<std::string> value) {
    if (const char* old = ::getenv("HOME")) old_ = old;
    value ? ::setenv("HOME", value->c_str(), 1) : ::unsetenv("HOME");
  }
  ~HomeVar() { old_ ? ::setenv("HOME", old_->c_str(), 1) : ::unsetenv("HOME"); }

 private:
  std::optional<std::string> old_;
};

std::string location(Provider p, const AccountSource& s) {
  auto r = credential_location(p, s);
  if (!r) return r.error().message();
  return r->path + (r->native ? " native" : "");
}

std::string check(Provider p, const AccountSource& s) {
  auto r = check_account_source(p, s);
  if (!r) return r.error().message();
  return r->value_or("ok");
}

const AccountSource kNative{AccountSource::Native{}};
AccountSource home(std::string path) { return AccountSource{AccountSource::Home{std::move(path)}}; }
AccountSource api_key(std::string var) { return AccountSource{AccountSource::ApiKey{std::move(var)}}; }

TEST(AccountsTest, KeysAndLabels) {
  const AccountRef codex_account{AccountRef::Account{kAccount}};
  EXPECT_EQ(account_key(AccountRef{AccountRef::Default{Provider::OpenCode}}), "default-opencode");
  EXPECT_EQ(account_key(codex_account), "6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b");

  const testing::TempDir tmp;
  const std::string h = tmp.root();
  EXPECT_EQ(login_label(Provider::Codex, codex_account, home(h)), "codex:6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b");
  testing::put_file(h + "/.zintu-login-generation", "gen-7\n");
  EXPECT_EQ(login_label(Provider::Codex, codex_account, home(h)),
            "codex:6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b@login:gen-7");

  providers::ApiEndpoint endpoint;
  endpoint.base_url = "https://llm.example/v1";
  EXPECT_EQ(login_label(Provider::Codex, codex_account, api_key("OPENAI_API_KEY"), &endpoint),
            "codex:6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b@responses:https://llm.example/v1");
  endpoint.wire_api = providers::WireApi::ChatCompletions;
  EXPECT_EQ(login_label(Provider::Grok, codex_account, api_key("XAI_API_KEY"), &endpoint),
            "grok:6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b@chat_completions:https://llm.example/v1");
  EXPECT_EQ(login_label(Provider::Codex, codex_account, api_key("OPENAI_API_KEY")),
            "codex:6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b");

  const AccountRef d{AccountRef::Default{Provider::Codex}};
  EXPECT_EQ(json::to_json(d), R"({"Default":"Codex"})");
  auto back = json::from_text<AccountRef>(R"({"Default":"Codex"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
  auto account = json::from_text<AccountRef>(R"({"Account":"6f1d2c3b-4a59-4e68-9a7b-8c9d0e1f2a3b"})");
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, codex_account);
  EXPECT_FALSE(json::from_text<AccountRef>(R"("Default")"));
  EXPECT_FALSE(json::from_text<AccountRef>(R"({"Other":"Codex"})"));
  EXPECT_FALSE(json::from_text<AccountRef>(R"({"Account":"nope"})"));
}

TEST(AccountsTest, CredentialLocations) {
  const HomeVar home_var("/home/u");
  EXPECT_EQ(location(Provider::Codex, kNative), "/home/u/.codex/auth.json native");
  EXPECT_EQ(location(Provider::Grok, kNative), "/home/u/.grok/auth.json native");
  EXPECT_EQ(location(Provider::OpenCode, kNative), "/home/u/.local/share/opencode/auth.json native");
  EXPECT_EQ(location(Provider::Cursor, kNative), "/home/u/.config/cursor/auth.json native");
  EXPECT_EQ(location(Provider::Claude, kNative),
            "claude cannot use a private identity home: no native credential file is known");
  EXPECT_EQ(location(Provider::Codex, home("/acct")), "/acct/auth.json");
  EXPECT_EQ(location(Provider::Claude, home("/acct/")), "/acct/.credentials.json");
  EXPECT_EQ(location(Provider::Antigravity, home("/acct")), "/acct/.gemini/antigravity-cli/antigravity-oauth-token");
  EXPECT_EQ(location(Provider::OpenCode, home("/acct")), "/acct/data/opencode/auth.json");
  EXPECT_EQ(location(Provider::Cursor, home("/acct")), "/acct/.config/cursor/auth.json");
  EXPECT_EQ(location(Provider::Codex, home("acct")), "invalid path: account home must be absolute: acct");
  EXPECT_EQ(location(Provider::Codex, api_key("OPENAI_API_KEY")),
            "invalid path: API-key accounts have no owner credential file");

  for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>(""),
                                         std::optional<std::string>("relative")}) {
    const HomeVar unset(bad);
    EXPECT_EQ(location(Provider::Claude, kNative), "invalid path: HOME is not set") << "HOME is resolved first";
    EXPECT_EQ(location(Provider::Antigravity, kNative), "invalid path: HOME is not set");
    EXPECT_EQ(check(Provider::Cursor, kNative), "invalid path: HOME is not set");
    EXPECT_EQ(check(Provider::Claude, kNative).rfind("claude cannot use a private identity home: Claude Code keeps", 0),
              0u)
        << "without looking at HOME";
  }
}

TEST(AccountsTest, SourceChecks) {
  const testing::TempDir tmp;
  const std::string acct = tmp.root();
  const HomeVar home_var(acct);
  EXPECT_EQ(check(Provider::Claude, api_key("CLAUDE_CODE_OAUTH_TOKEN")),
            "a Claude subscription token (claude setup-token) has not been exercised under confinement");
  EXPECT_EQ(check(Provider::Claude, api_key("ANTHROPIC_API_KEY")), "ok");
  EXPECT_EQ(check(Provider::OpenCode, api_key("CURSOR_API_KEY")),
            "opencode cannot use a private identity home: zintu-providers does not accept the CURSOR_API_KEY "
            "variable for this provider yet");
  EXPECT_EQ(check(Provider::OpenCode, api_key("openai_api_key")),
            "opencode cannot use a private identity home: zintu-providers does not accept the openai_api_key "
            "variable for this provider yet");

  EXPECT_EQ(check(Provider::Claude, home(acct)),
            "claude cannot use a private identity home: Claude Code keeps its native login in the macOS Keychain "
            "keyed by config directory; a private identity home cannot carry it. Sign the Zintu account in from "
            "Zintu, use an API-key account, or run the user's own login unconfined.");
  testing::put_file(acct + "/.credentials.json", "{}");
  EXPECT_EQ(check(Provider::Claude, home(acct)),
            "Claude Code reads this account's .credentials.json from its private config directory (verified "
            "unconfined); a confined run has not been exercised yet");
  EXPECT_EQ(check(Provider::Antigravity, home(acct)), "ok");
  EXPECT_EQ(check(Provider::Antigravity, kNative),
            "antigravity cannot use a private identity home: Add a Google sign-in account in Zintu or use a Gemini "
            "API key; the system keyring is not a private Zintu account");
  EXPECT_EQ(check(Provider::Cursor, kNative),
            "cursor cannot use a private identity home: Cursor's default login is not in a readable file store; sign "
            "in to a Zintu account for a private identity, or use the native login with FullAccess");
  fs::create_directories(acct + "/.config/cursor");
  testing::put_file(acct + "/.config/cursor/auth.json", "{}");
  EXPECT_EQ(check(Provider::Cursor, kNative), "ok");
  EXPECT_EQ(check(Provider::Codex, kNative), "ok");
  EXPECT_EQ(check(Provider::Grok, home(acct)), "ok");
}

}  // namespace
}  // namespace zintu::identities::accounts_test
