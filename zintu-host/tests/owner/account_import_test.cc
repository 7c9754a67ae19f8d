// Importing provider accounts signed in elsewhere, and their login states, on
// a real host with the production command rules, real account directories
// and the process's credential store.
#include "owner/account_import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/execute.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/state.h"
#include "owner/api_accounts.h"
#include "owner/credential_store.h"
#include "owner/router.h"
#include "process_store.h"
#include "test_support.h"
#include "zintu/json/writer.h"
#include "zintu/store/command_rules.h"

namespace zintu::owner::account_import_test {
namespace {

using host::testing::mode_of;
using host::testing::read_file;
using host::testing::write_file;

// A Codex sign-in as the tool writes it, with a refresh token that must stay behind.
std::string codex_login(std::string_view access) {
  return fmt::format(
      R"({{"auth_mode":"chatgpt","tokens":{{"access_token":"{}","refresh_token":"secret-refresh","account_id":"a1"}}}})",
      access);
}

class AccountImportOperation : public testing::OwnerHostTest {
 protected:
  std::expected<json::Value, AppError> owner(const std::string& text) { return owner_reply(text); }
  std::string outcome(const std::string& text) {
    auto r = owner(text);
    return r ? json::to_text(*r) : "error: " + r.error().message();
  }
  //! An import of `id` as `provider` with the credential's JSON and a source.
  static std::string import(const Uuid& id, std::string_view provider, std::string_view label,
                            const std::string& credential, std::string_view source = "null") {
    return fmt::format(
        R"({{"operation":"import_account","account":{{"id":"{}","provider":"{}","label":{}}},"credential":{},"source":{}}})",
        id.to_string(), provider, json::to_text(json::Value(std::string(label))), credential, source);
  }
  static std::string document(const std::string& content) {
    return fmt::format(R"({{"kind":"document","content":{}}})", json::to_text(json::Value(content)));
  }
  static std::string api_key(std::string_view env_var, std::string_view value, std::string_view base_url = "") {
    return fmt::format(R"({{"kind":"api_key","env_var":"{}","value":"{}","base_url":"{}"}})", env_var, value,
                       base_url);
  }
  domain::AppState state() { return host::load_app_state(*host_).value(); }
  std::filesystem::path home(const Uuid& id) { return account_directory(host_->data_dir, id); }
  //! A new agent of the active desktop that uses the account, then running.
  void run_agent_of(const Uuid& account) {
    const domain::AppState s = state();
    domain::AgentConfig config = s.settings.main_config;
    config.provider = domain::Provider::Codex;
    config.account = account;
    auto created = host::execute_command(*host_, domain::Principal::user(),
                                         commands::CommandEnvelope::create(commands::Action{
                                             commands::Action::CreateIndependentAgent{
                                                 .desktop = s.active_desktop, .name = "Coder", .config = config}}));
    ASSERT_TRUE(created) << created.error().report();
    const Uuid agent = created->created.front().id();
    auto started = host::execute_command(
        *host_, domain::Principal::user(),
        commands::CommandEnvelope::create(commands::Action{commands::Action::SendMessage{.agent = agent, .body = "go"}}));
    ASSERT_TRUE(started) << started.error().report();
  }
};

TEST_F(AccountImportOperation, RequestsAreCheckedBeforeAnythingIsRead) {
  const Uuid id = new_id();
  const std::string login = document(codex_login("tok"));
  struct Case {
    std::string label;
    std::string source;
    std::string want;
  };
  const Case cases[] = {
      {std::string(257, 'l'), "null", "Invalid account label"},
      {" \t", "null", "Invalid account label"},
      {std::string("a\0b", 3), "null", "Invalid account label"},
      {"Work", fmt::format(R"("{}")", std::string(65, 's')), "Invalid transferred sign-in"},
      {"Work", R"("cloud.1")", "Invalid transferred sign-in"},
      {"Work", R"("")", "Invalid transferred sign-in"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(import(id, "Codex", c.label, login, c.source)), "error: " + c.want) << c.label << c.source;
  }
  EXPECT_FALSE(std::filesystem::exists(home(id)));
  auto longest = owner(import(id, "Codex", std::string(256, 'l'), login, fmt::format(R"("{}")", std::string(64, 's'))));
  EXPECT_TRUE(longest) << longest.error().report();
}

TEST_F(AccountImportOperation, ADocumentBecomesTheAccountsLoginAndItsSourceIsRemembered) {
  const Uuid id = new_id();
  auto imported = owner(import(id, "Codex", " Cloud ", document(codex_login("tok-1")), R"("cloud-A")"));
  ASSERT_TRUE(imported) << imported.error().report();
  EXPECT_EQ(json::to_text(*imported),
            fmt::format(R"({{"account":{{"id":"{}","provider":"Codex","label":" Cloud ","access":"Native","secret_ref":null}}}})",
                        id.to_string()));
  EXPECT_EQ(read_file(home(id) / "auth.json"),
            R"({"auth_mode":"chatgpt","tokens":{"access_token":"tok-1","account_id":"a1","refresh_token":""}})");
  EXPECT_EQ(mode_of(home(id) / "auth.json"), 0600);
  EXPECT_EQ(mode_of(home(id)), 0700);
  EXPECT_EQ(read_cloud_source(home(id)), "cloud-A");

  // The same source again while an agent uses the account refreshes it in place, without a command.
  run_agent_of(id);
  const std::uint64_t revision = state().revision;
  ASSERT_TRUE(owner(import(id, "Codex", " Cloud ", document(codex_login("tok-2")), R"("cloud-A")")));
  EXPECT_EQ(state().revision, revision);
  EXPECT_NE(read_file(home(id) / "auth.json").find("tok-2"), std::string::npos);

  // Another source, or none, needs the account idle.
  EXPECT_EQ(outcome(import(id, "Codex", " Cloud ", document(codex_login("tok-3")), R"("cloud-B")")),
            fmt::format("error: {}", kAccountInUse));
  EXPECT_EQ(outcome(import(id, "Codex", " Cloud ", document(codex_login("tok-3")))),
            fmt::format("error: {}", kAccountInUse));
}

TEST_F(AccountImportOperation, ADocumentWithoutSourceRemovesTheMarkerAndKindsMustMatch) {
  const Uuid native = new_id();
  ASSERT_TRUE(owner(import(native, "Claude", "Mine", document(R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1893456000000}})"),
                           R"("src")")));
  const std::uint64_t revision = state().revision;
  ASSERT_TRUE(owner(import(native, "Claude", "Mine", document(R"({"claudeAiOauth":{"accessToken":"u"}})"))));
  EXPECT_EQ(read_cloud_source(home(native)), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(home(native) / kCloudSourceMarker));
  EXPECT_EQ(state().revision, revision) << "an unchanged record is not committed again";

  EXPECT_EQ(outcome(import(native, "Codex", "Mine", document(codex_login("t")))), "error: Account provider changed");
  EXPECT_EQ(outcome(import(native, "Claude", "Mine", api_key("ANTHROPIC_API_KEY", "sk"))),
            "error: Account access type changed");
  EXPECT_EQ(outcome(import(native, "Claude", "Mine", document(R"({"claudeAiOauth":{}})"))),
            "error: credential document is invalid");
  EXPECT_EQ(outcome(import(new_id(), "OpenCode", "Mine", document(R"({"o":{"type":"oauth","key":"k"}})"))),
            "error: this credential cannot be moved as an access-only provider login");

  const Uuid keyed = new_id();
  auto saved = owner(import(keyed, "Codex", "Key", api_key("OPENAI_API_KEY", " sk-1 ", "https://llm.example.com/")));
  ASSERT_TRUE(saved) << saved.error().report();
  const std::string ref = saved->as_object().find("account")->as_object().find("secret_ref")->as_string();
  EXPECT_TRUE(ref.starts_with("secret:vm-account-")) << ref;
  EXPECT_EQ(read_credential(ref).value(),
            R"({"env_var":"OPENAI_API_KEY","key":" sk-1 ","base_url":"https://llm.example.com"})");
  EXPECT_EQ(outcome(import(keyed, "Codex", "Key", document(codex_login("t")))), "error: Account access type changed");
  EXPECT_EQ(outcome(import(keyed, "Codex", "Key", api_key("ANTHROPIC_API_KEY", "sk"))),
            "error: Unsupported credential type");
  EXPECT_EQ(outcome(import(keyed, "Codex", "Key", api_key("OPENAI_API_KEY", ""))), "error: Invalid credential");
  auto replaced = owner(import(keyed, "Codex", "Key", api_key("OPENAI_API_KEY", "sk-2")));
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_EQ(read_credential(ref).error().message(), "No such file or directory (os error 2)");
}

TEST_F(AccountImportOperation, LoginStatesListNativeAccountsWithTheirExpiryAndSource) {
  const Uuid claude = new_id();
  ASSERT_TRUE(owner(import(claude, "Claude", "Mine",
                           document(R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1893456000000}})"),
                           R"("src-1")")));
  const Uuid keyed = new_id();
  ASSERT_TRUE(owner(import(keyed, "Codex", "Key", api_key("OPENAI_API_KEY", "sk"))));
  const Uuid bare = new_id();
  ASSERT_TRUE(owner(import(bare, "Cursor", "Bare", document(R"({"accessToken":"c"})"))));
  // A marker that is a link, or that holds a line break, reads as absent.
  ASSERT_EQ(::symlink((home(claude) / kCloudSourceMarker).c_str(), (home(bare) / kCloudSourceMarker).c_str()), 0);

  auto states = owner(R"({"operation":"login_states"})");
  ASSERT_TRUE(states) << states.error().report();
  const json::Array& accounts = states->as_object().find("accounts")->as_array();
  ASSERT_EQ(accounts.size(), 2u) << json::to_text(*states);
  EXPECT_EQ(json::to_text(accounts[0]),
            fmt::format(R"({{"id":"{}","provider":"Claude","expires_at":1893456000000,"source":"src-1"}})",
                        claude.to_string()));
  EXPECT_EQ(json::to_text(accounts[1]).substr(0, 60),
            fmt::format(R"({{"id":"{}","provider":"Cursor",)", bare.to_string()).substr(0, 60));
  EXPECT_TRUE(accounts[1].as_object().find("source")->is_null());
  EXPECT_EQ(*states->as_object().find("version"), json::Value(std::uint64_t{1}));

  write_file(home(claude) / kCloudSourceMarker, "src-1\n");
  EXPECT_EQ(read_cloud_source(home(claude)), std::nullopt);
}

}  // namespace
}  // namespace zintu::owner::account_import_test
