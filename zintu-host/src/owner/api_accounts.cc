#include "owner/api_accounts.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "host/execute.h"
#include "host/handle.h"
#include "host/agent_runs.h"
#include "host/provider_table.h"
#include "host/state.h"
#include "owner/credential_store.h"
#include "zintu/commands/envelope.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/launch/profile.h"
#include "zintu/launch/endpoint.h"
#include "zintu/os/text.h"

namespace zintu::owner {
namespace {

constexpr std::string_view kAccountGone = "This account no longer exists";
constexpr std::string_view kKeepProviderAndAccess = "An existing account must keep its provider and access type";
constexpr std::string_view kUnsupportedKeyType = "This provider does not support that API key type";

bool provider_takes_variable(domain::Provider provider, std::string_view env_var) {
  return providers::provider_profile(provider).accepts_api_key_env(env_var);
}

// Creates `dir` and its missing parents, each private to the user.
[[nodiscard]] std::expected<void, AppError> create_private_directories(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path level = dir; !level.empty(); level = level.parent_path()) {
    struct stat st {};
    if (::stat(level.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(AppError::from_failure(os_failure(errno)));
    missing.push_back(level);
    if (level == level.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(AppError::from_failure(os_failure(errno)));
    }
  }
  return {};
}

}  // namespace

const json::Record& json_description(json::Tag<ApiCredential>) {
  static constexpr json::Field kFields[] = {
      json::field<&ApiCredential::env_var>("env_var"),
      json::field<&ApiCredential::key>("key"),
      // May be left off an array too; absent, the key is not written.
      json::field<&ApiCredential::base_url>("base_url", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("ApiCredential", kFields);
  return kRecord;
}

std::filesystem::path account_directory(const std::filesystem::path& data_dir, const Uuid& account) {
  return data_dir / "accounts" / account.to_string();
}

[[nodiscard]] std::expected<void, AppError> ensure_account_idle(host::Host& host, const Uuid& account) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  for (const domain::Agent& agent : state->agents) {
    if (agent.config.account != account) continue;
    if (domain::is_busy(agent.status) || host::run_table_of(host).has_provider_tui(agent.id)) {
      return fail(kAccountInUse);
    }
  }
  return {};
}

[[nodiscard]] std::expected<ApiCredential, AppError> read_api_credential(const domain::Account& account) {
  if (account.access != domain::AccountAccess::Api) return fail("This account does not use an API credential");
  if (!account.secret_ref) return fail("This account has no API credential");
  auto text = read_credential(*account.secret_ref);
  if (!text) return std::unexpected(std::move(text.error()));
  auto credential = json::from_text<ApiCredential>(*text);
  // The reader's message could quote the key: only the refusal is kept.
  if (!credential) return fail("The API credential is not valid");
  return std::move(*credential);
}

[[nodiscard]] std::expected<providers::ApiEndpoint, AppError> resolve_account_endpoint(domain::Provider provider,
                                                                       std::string_view base_url,
                                                                       std::string_view env_var) {
  auto endpoint = providers::create_api_endpoint(provider, base_url);
  if (!endpoint) return fail(endpoint.error().message());
  if (auto valid = providers::validate_custom_endpoint(*endpoint, provider, env_var); !valid) {
    return fail(valid.error().message());
  }
  return std::move(*endpoint);
}

[[nodiscard]] std::expected<json::Value, AppError> owner_api_account(host::Host& host, const Request::ApiAccount& request) {
  const std::string label(os::trim_white_space(request.label));
  if (label.empty()) return fail("Enter an account name");

  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));

  std::optional<domain::Account> existing;
  std::optional<ApiCredential> held;
  if (request.account) {
    const domain::Account* found = nullptr;
    for (const domain::Account& account : state->accounts) {
      if (account.id == *request.account) found = &account;
    }
    if (!found) return fail(kAccountGone);
    if (found->provider != request.provider || found->access != domain::AccountAccess::Api) {
      return fail(kKeepProviderAndAccess);
    }
    if (auto idle = ensure_account_idle(host, found->id); !idle) return std::unexpected(std::move(idle.error()));
    auto credential = read_api_credential(*found);
    if (!credential) return std::unexpected(std::move(credential.error()));
    existing = *found;
    held = std::move(*credential);
  }

  if (!provider_takes_variable(request.provider, request.env_var)) return fail(kUnsupportedKeyType);

  ApiCredential credential{.env_var = request.env_var, .key = {}, .base_url = std::nullopt};
  if (const std::string_view base_url = os::trim_white_space(request.base_url); !base_url.empty()) {
    auto endpoint = resolve_account_endpoint(request.provider, base_url, request.env_var);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    credential.base_url = std::move(endpoint->base_url);
  }

  if (const std::string_view key = os::trim_white_space(request.key); !key.empty()) {
    if (key.size() > kCredentialLimit) return fail(kEnterValidCredential);
    credential.key = key;
  } else if (!held) {
    return fail("Enter an API key");
  } else if (held->env_var == credential.env_var && held->base_url == credential.base_url) {
    credential.key = held->key;
  } else {
    return fail("Enter the API key again when changing its type or base URL");
  }

  // A new key at every save: a key never names the account, and the old
  // value stays usable until the new record is committed.
  const std::string secret_ref = std::string(kApiCredentialPrefix) + new_id().to_string();
  const std::string text = json::to_json(credential);
  if (text.size() > kCredentialLimit) return fail(kEnterValidCredential);
  if (auto written = write_credential(secret_ref, text); !written) return std::unexpected(std::move(written.error()));

  const domain::Account record{.id = request.account.value_or(new_id()),
                               .provider = request.provider,
                               .label = label,
                               .access = domain::AccountAccess::Api,
                               .secret_ref = secret_ref};
  auto receipt = host::execute_command(
      host, domain::Principal::user(),
      commands::CommandEnvelope::create(commands::Action{commands::Action::UpsertAccount{record}}));
  if (!receipt) {
    (void)remove_credential(secret_ref);
    return std::unexpected(std::move(receipt.error()));
  }
  if (existing && existing->secret_ref) (void)remove_credential(*existing->secret_ref);

  auto value = json::to_value(record);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object reply;
  reply.push_back("account", std::move(*value));
  return json::Value(std::move(reply));
}

[[nodiscard]] std::expected<providers::LaunchAccount, AppError> resolve_provider_account(const domain::AppState& state,
                                                                           const domain::AgentConfig& config,
                                                                           const std::filesystem::path& data_dir) {
  if (!config.account) return providers::LaunchAccount{providers::LaunchAccount::Default{}};
  const domain::Account* account = nullptr;
  for (const domain::Account& candidate : state.accounts) {
    if (candidate.id == *config.account && candidate.provider == config.provider) account = &candidate;
  }
  if (!account) return fail("Select an account for this provider");

  const std::filesystem::path home = account_directory(data_dir, account->id);
  if (auto made = create_private_directories(home); !made) return std::unexpected(std::move(made.error()));
  if (account->access == domain::AccountAccess::Native) {
    return providers::LaunchAccount{providers::LaunchAccount::Home{account->label, home.native()}};
  }

  auto credential = read_api_credential(*account);
  if (!credential) return std::unexpected(std::move(credential.error()));
  if (!provider_takes_variable(config.provider, credential->env_var)) {
    return fail("This API key type is not supported by the provider");
  }
  std::optional<providers::ApiEndpoint> endpoint;
  if (credential->base_url) {
    auto resolved = resolve_account_endpoint(config.provider, *credential->base_url, credential->env_var);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    endpoint = std::move(*resolved);
  }
  return providers::LaunchAccount{providers::LaunchAccount::ApiKey{.label = account->label,
                                                                   .variable = std::move(credential->env_var),
                                                                   .key = std::move(credential->key),
                                                                   .home = home.native(),
                                                                   .endpoint = std::move(endpoint)}};
}

bool renewal_failure_tolerated(domain::Provider provider, const providers::LaunchAccount& account,
                               const identities::IdentityError& failure) {
  using Kind = identities::IdentityError::Kind;
  const bool renewable_provider = host::host_provider_facts(provider).renews_owner_login;
  const bool owner_login = failure.kind() == Kind::OwnerNeedsRelogin || failure.kind() == Kind::OwnerCredentialExpired;
  return renewable_provider && std::holds_alternative<providers::LaunchAccount::Home>(account.v) && owner_login;
}

}  // namespace zintu::owner
