// API-key accounts through the owner operation on a real host with the
// production command rules and the process's credential store; the launch
// resolution of an agent's account and the renewal rule as tables.
#include "owner/api_accounts.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/execute.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/state.h"
#include "owner/credential_store.h"
#include "owner/router.h"
#include "process_store.h"
#include "test_support.h"
#include "zintu/json/codec.h"
#include "zintu/json/writer.h"
#include "zintu/store/command_rules.h"

namespace zintu::owner::api_accounts_test {
namespace {

using host::testing::TempDir;

std::string api_outcome(const std::expected<json::Value, AppError>& r) {
  return r ? json::to_text(*r) : "error: " + r.error().message();
}

std::size_t stored_secret_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(testing::owner_process_store().directory())) {
    ++n;
  }
  return n;
}

class ApiAccountOperation : public testing::OwnerHostTest {
 protected:
  //! An `api_account` request from its members after `operation`.
  std::expected<json::Value, AppError> api(std::string_view members) {
    return owner_reply(fmt::format(R"({{"operation":"api_account",{}}})", members));
  }
  //! Creates an account and returns its stored record.
  domain::Account create(std::string_view members) {
    auto reply = api(members);
    EXPECT_TRUE(reply) << reply.error().report();
    if (!reply) return {};
    return json::from_value<domain::Account>(*reply->as_object().find("account")).value();
  }
  domain::AppState state() { return host::load_app_state(*host_).value(); }
  commands::Receipt commit(commands::Action action) {
    auto receipt =
        host::execute_command(*host_, domain::Principal::user(), commands::CommandEnvelope::create(std::move(action)));
    EXPECT_TRUE(receipt) << receipt.error().report();
    return receipt ? std::move(*receipt) : commands::Receipt{};
  }
  //! A new agent of the active desktop that uses `account`.
  Uuid agent_of(const domain::Account& account) {
    const domain::AppState s = state();
    domain::AgentConfig config = s.settings.main_config;
    config.provider = account.provider;
    config.account = account.id;
    commands::Receipt r = commit(commands::Action{commands::Action::CreateIndependentAgent{
        .desktop = s.active_desktop, .name = "Coder", .config = config}});
    for (const domain::EntityId& e : r.created) {
      if (e.kind() == domain::EntityId::Kind::Agent) return e.id();
    }
    ADD_FAILURE() << "no agent created";
    return {};
  }
};

TEST(ApiCredentialForm, BaseUrlIsLeftOutWhenAbsent) {
  for (std::string_view text : {R"({"env_var":"E","key":"k","base_url":null})", R"({"key":"k","env_var":"E"})",
                                R"(["E","k"])", R"(["E","k",null])"}) {
    auto c = json::from_text<ApiCredential>(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_EQ(*c, (ApiCredential{"E", "k", std::nullopt})) << text;
    EXPECT_EQ(json::to_json(*c), R"({"env_var":"E","key":"k"})");
  }
  EXPECT_EQ(json::to_json(ApiCredential{"E", "k", "https://x.example"}),
            R"({"env_var":"E","key":"k","base_url":"https://x.example"})");
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"base_url":null})", "missing field `env_var` at line 1 column 17"},
      {R"({"key":"k"})", "missing field `env_var` at line 1 column 11"},
      {R"(["E"])", "invalid length 1, expected struct ApiCredential with 3 elements at line 1 column 5"},
      {R"(["E","k",null,1])", "trailing characters at line 1 column 15"},
  };
  for (const auto& [text, want] : refused) {
    auto c = json::from_text<ApiCredential>(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().message(), want) << text;
  }
}

TEST_F(ApiAccountOperation, SavesUnderANewKeyEachTimeAndRemovesTheOldOneAfterTheCommit) {
  auto reply = api(R"("provider":"Codex","label":"  Work  ","env_var":"OPENAI_API_KEY","key":"  sk-one  ")");
  ASSERT_TRUE(reply) << reply.error().report();
  const domain::Account saved = json::from_value<domain::Account>(*reply->as_object().find("account")).value();
  EXPECT_EQ(api_outcome(reply),
            fmt::format(R"({{"account":{{"id":"{}","provider":"Codex","label":"Work","access":"Api","secret_ref":"{}"}}}})",
                        saved.id.to_string(), *saved.secret_ref));
  ASSERT_TRUE(saved.secret_ref->starts_with("keychain:account-"));
  EXPECT_TRUE(Uuid::parse(saved.secret_ref->substr(17)));
  EXPECT_EQ(read_credential(*saved.secret_ref).value(), R"({"env_var":"OPENAI_API_KEY","key":"sk-one"})");
  EXPECT_EQ(state().accounts.back(), saved);

  // An empty key with the same variable and endpoint keeps the key under a new name.
  auto kept = api(fmt::format(R"("account":"{}","provider":"Codex","label":"Work","env_var":"OPENAI_API_KEY","key":" ")",
                              saved.id.to_string()));
  ASSERT_TRUE(kept) << kept.error().report();
  const std::string kept_ref = kept->as_object().find("account")->as_object().find("secret_ref")->as_string();
  EXPECT_NE(kept_ref, *saved.secret_ref);
  EXPECT_EQ(read_credential(kept_ref).value(), R"({"env_var":"OPENAI_API_KEY","key":"sk-one"})");
  EXPECT_EQ(read_credential(*saved.secret_ref).error().message(), "No such file or directory (os error 2)");

  // A commit the store refuses leaves no new credential behind and keeps the old one.
  const std::size_t before = stored_secret_count();
  const std::string long_label(257, 'w');
  EXPECT_EQ(api_outcome(api(fmt::format(
                R"("account":"{}","provider":"Codex","label":"{}","env_var":"OPENAI_API_KEY","key":"sk-two")",
                saved.id.to_string(), long_label))),
            "error: command validation failed");
  EXPECT_EQ(stored_secret_count(), before);
  EXPECT_TRUE(read_credential(kept_ref));
}

TEST_F(ApiAccountOperation, RefusalsComeInTheirOrder) {
  const domain::Account codex = create(R"("provider":"Codex","label":"Work","env_var":"OPENAI_API_KEY","key":"sk-1")");
  const domain::Account claude = create(
      R"("provider":"Claude","label":"Proxy","env_var":"ANTHROPIC_API_KEY","key":"sk-2","base_url":" https://llm.example.com/v1/ ")");
  EXPECT_EQ(read_credential(*claude.secret_ref).value(),
            R"({"env_var":"ANTHROPIC_API_KEY","key":"sk-2","base_url":"https://llm.example.com/v1"})");
  const domain::Account native{.id = new_id(), .provider = domain::Provider::Codex, .label = "Mine"};
  commit(commands::Action{commands::Action::UpsertAccount{native}});

  const std::string codex_id = codex.id.to_string();
  const std::string claude_id = claude.id.to_string();
  const std::string long_key(65'536, 'k');
  struct Case {
    std::string members;
    std::string want;
  };
  const Case cases[] = {
      // The label is checked before the state is read: the account need not exist.
      {fmt::format(R"("account":"{}","provider":"Codex","label":" \t ","env_var":"OPENAI_API_KEY","key":"")",
                   new_id().to_string()),
       "Enter an account name"},
      {fmt::format(R"("account":"{}","provider":"Codex","label":"W","env_var":"OPENAI_API_KEY","key":"")",
                   new_id().to_string()),
       "This account no longer exists"},
      {fmt::format(R"("account":"{}","provider":"Codex","label":"W","env_var":"OPENAI_API_KEY","key":"k")",
                   native.id.to_string()),
       "An existing account must keep its provider and access type"},
      {fmt::format(R"("account":"{}","provider":"Claude","label":"W","env_var":"ANTHROPIC_API_KEY","key":"k")",
                   codex_id),
       "An existing account must keep its provider and access type"},
      {R"("provider":"Codex","label":"W","env_var":"openai_api_key","key":"k")",
       "This provider does not support that API key type"},
      {R"("provider":"OpenCode","label":"W","env_var":"OPENAI_API_KEY","key":"k","base_url":"https://x.example")",
       "opencode does not support a custom API endpoint"},
      {R"("provider":"Codex","label":"W","env_var":"OPENAI_API_KEY","key":"k","base_url":"http://x.example")",
       "invalid endpoint: base URL must use https; plain http is accepted only for localhost"},
      {R"("provider":"Codex","label":"W","env_var":"OPENAI_API_KEY","key":" ")", "Enter an API key"},
      {fmt::format(R"("account":"{}","provider":"Codex","label":"W","env_var":"CODEX_API_KEY","key":"")", codex_id),
       "Enter the API key again when changing its type or base URL"},
      {fmt::format(
           R"("account":"{}","provider":"Codex","label":"W","env_var":"OPENAI_API_KEY","key":"","base_url":"https://x.example")",
           codex_id),
       "Enter the API key again when changing its type or base URL"},
      {fmt::format(R"("account":"{}","provider":"Claude","label":"W","env_var":"ANTHROPIC_API_KEY","key":"")",
                   claude_id),
       "Enter the API key again when changing its type or base URL"},
      // A key at the limit passes its own check; the whole credential is then too long.
      {fmt::format(R"("provider":"Codex","label":"W","env_var":"OPENAI_API_KEY","key":"{}")", long_key),
       "Enter a valid credential"},
      {fmt::format(R"("provider":"Codex","label":"W","env_var":"OPENAI_API_KEY","key":"{}k")", long_key),
       "Enter a valid credential"},
  };
  const std::size_t before = stored_secret_count();
  for (const Case& c : cases) {
    EXPECT_EQ(api_outcome(api(c.members)), "error: " + c.want) << c.members.substr(0, 200);
  }
  EXPECT_EQ(stored_secret_count(), before) << "a refusal stores nothing";

  // The same endpoint given again keeps the key.
  auto kept = api(fmt::format(
      R"("account":"{}","provider":"Claude","label":"Proxy","env_var":"ANTHROPIC_API_KEY","key":"","base_url":"https://llm.example.com/v1")",
      claude_id));
  ASSERT_TRUE(kept) << kept.error().report();
}

TEST_F(ApiAccountOperation, AnAccountInUseCannotChange) {
  const domain::Account account =
      create(R"("provider":"Codex","label":"Work","env_var":"OPENAI_API_KEY","key":"sk-1")");
  const Uuid agent = agent_of(account);
  const std::string change = fmt::format(
      R"("account":"{}","provider":"Codex","label":"Work","env_var":"OPENAI_API_KEY","key":"sk-2")",
      account.id.to_string());
  ASSERT_TRUE(api(change)) << "an idle agent does not hold the account";

  // A running agent.
  const commands::Receipt run = commit(commands::Action{commands::Action::SendMessage{.agent = agent, .body = "go"}});
  ASSERT_TRUE(domain::is_busy(state().agent(agent)->status));
  EXPECT_EQ(api_outcome(api(change)), fmt::format("error: {}", kAccountInUse));
  ASSERT_TRUE(host::record_runtime_event(
      *host_, commands::RuntimeEvent{commands::RuntimeEvent::AgentFinished{.agent = agent, .run = run.id}}));
  // No run started to take the slot the message kept for it.
  host_->runs->release_reserved_run(agent, run.id);
  ASSERT_TRUE(api(change));

  // A provider terminal's slot.
  auto slot = host_->runs->reserve(agent, host::RunSlot{.kind = host::RunSlotKind::ProviderTui});
  ASSERT_TRUE(slot);
  EXPECT_EQ(api_outcome(api(change)), fmt::format("error: {}", kAccountInUse));
  slot->release();
  EXPECT_TRUE(api(change));
}

// ----- launch resolution and the renewal rule -----

std::string resolved_text(const std::expected<providers::LaunchAccount, AppError>& r) {
  if (!r) return "error: " + r.error().message();
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, providers::LaunchAccount::Default>) {
          return "default";
        } else if constexpr (std::is_same_v<A, providers::LaunchAccount::Home>) {
          return fmt::format("home {} {}", a.label, a.home);
        } else {
          return fmt::format("key {} {} {} {} {}", a.label, a.variable, a.key, a.home,
                             a.endpoint ? a.endpoint->base_url : "-");
        }
      },
      r->v);
}

TEST(LaunchAccountResolution, EachAccountKindAsALaunchUsesIt) {
  testing::owner_process_store();
  TempDir tmp;
  const std::filesystem::path data = tmp.path() / "data";
  std::filesystem::create_directory(data);
  auto stored = [](std::string text) {
    const std::string key = "secret:vm-account-" + new_id().to_string();
    EXPECT_TRUE(write_credential(key, text));
    return key;
  };
  using domain::AccountAccess;
  using domain::Provider;
  domain::AppState state;
  const auto add = [&state](Provider provider, AccountAccess access, std::optional<std::string> ref) {
    state.accounts.push_back(
        {.id = new_id(), .provider = provider, .label = "Acct", .access = access, .secret_ref = std::move(ref)});
    return state.accounts.back().id;
  };
  const Uuid native = add(Provider::Claude, AccountAccess::Native, std::nullopt);
  const Uuid plain = add(Provider::Codex, AccountAccess::Api, stored(R"({"env_var":"CODEX_API_KEY","key":"sk-c"})"));
  const Uuid custom = add(
      Provider::Grok, AccountAccess::Api,
      stored(R"({"env_var":"XAI_API_KEY","key":"xk","base_url":"https://grok.example.com/api/"})"));
  const Uuid foreign_var =
      add(Provider::Codex, AccountAccess::Api, stored(R"({"env_var":"ANTHROPIC_API_KEY","key":"sk-a"})"));
  const Uuid bad_url =
      add(Provider::Codex, AccountAccess::Api,
          stored(R"({"env_var":"OPENAI_API_KEY","key":"k","base_url":"http://remote.example"})"));
  const Uuid extra = add(Provider::Codex, AccountAccess::Api,
                         stored(R"({"env_var":"OPENAI_API_KEY","key":"k","base_url":null,"org":"x"})"));
  const Uuid no_ref = add(Provider::Codex, AccountAccess::Api, std::nullopt);
  const Uuid lost = add(Provider::Codex, AccountAccess::Api, "secret:never-written");

  const auto home = [&data](const Uuid& id) { return (data / "accounts" / id.to_string()).native(); };
  struct Case {
    Provider provider;
    std::optional<Uuid> account;
    std::string want;
  };
  const Case cases[] = {
      {Provider::Codex, std::nullopt, "default"},
      {Provider::Codex, native, "error: Select an account for this provider"},
      {Provider::Claude, new_id(), "error: Select an account for this provider"},
      {Provider::Claude, native, "home Acct " + home(native)},
      {Provider::Codex, plain, fmt::format("key Acct CODEX_API_KEY sk-c {} -", home(plain))},
      {Provider::Grok, custom, fmt::format("key Acct XAI_API_KEY xk {} https://grok.example.com/api", home(custom))},
      {Provider::Codex, foreign_var, "error: This API key type is not supported by the provider"},
      {Provider::Codex, bad_url,
       "error: invalid endpoint: base URL must use https; plain http is accepted only for localhost"},
      {Provider::Codex, extra, "error: The API credential is not valid"},
      {Provider::Codex, no_ref, "error: This account has no API credential"},
      {Provider::Codex, lost, "error: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const domain::AgentConfig config{.provider = c.provider, .account = c.account};
    EXPECT_EQ(resolved_text(resolve_provider_account(state, config, data)), c.want)
        << (c.account ? c.account->to_string() : "none");
  }
  EXPECT_EQ(host::testing::mode_of(home(native)), 0700);
  EXPECT_EQ(host::testing::mode_of(data / "accounts"), 0700);
}

TEST(LaunchAccountResolution, OnlyANativeLoginOfCodexClaudeOrGrokSurvivesAnOwnerLoginFailure) {
  using domain::Provider;
  using identities::IdentityError;
  const providers::LaunchAccount home{providers::LaunchAccount::Home{"Work", "/data/accounts/a"}};
  const providers::LaunchAccount key{providers::LaunchAccount::ApiKey{.label = "Key", .variable = "OPENAI_API_KEY"}};
  const providers::LaunchAccount mine{providers::LaunchAccount::Default{}};
  struct Case {
    Provider provider;
    const providers::LaunchAccount* account;
    IdentityError failure;
    bool tolerated;
  };
  const Case cases[] = {
      {Provider::Codex, &home, IdentityError::owner_needs_relogin(Provider::Codex), true},
      {Provider::Claude, &home, IdentityError::owner_credential_expired(Provider::Claude), true},
      {Provider::Grok, &home, IdentityError::owner_needs_relogin(Provider::Grok), true},
      {Provider::Cursor, &home, IdentityError::owner_needs_relogin(Provider::Cursor), false},
      {Provider::OpenCode, &home, IdentityError::owner_credential_expired(Provider::OpenCode), false},
      {Provider::Antigravity, &home, IdentityError::owner_needs_relogin(Provider::Antigravity), false},
      {Provider::Codex, &key, IdentityError::owner_needs_relogin(Provider::Codex), false},
      {Provider::Codex, &mine, IdentityError::owner_credential_expired(Provider::Codex), false},
      {Provider::Codex, &home, IdentityError::owner_not_logged_in(Provider::Codex), false},
      {Provider::Codex, &home, IdentityError::owner_login_changed(Provider::Codex), false},
      {Provider::Claude, &home, IdentityError::refresh_failed(Provider::Claude, true, "offline"), false},
      {Provider::Grok, &home, IdentityError::io(EIO), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renewal_failure_tolerated(c.provider, *c.account, c.failure), c.tolerated) << c.failure.message();
  }
}

}  // namespace
}  // namespace zintu::owner::api_accounts_test
