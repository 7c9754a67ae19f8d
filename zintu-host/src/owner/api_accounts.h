#pragma once
// Provider accounts whose credential is an API key: the owner operation
// `api_account` that creates or changes one, the stored `ApiCredential`, the
// checks every credential change shares with account import, the resolution
// of an agent's chosen account into what a launch needs, and the rule that
// decides whether a failed credential renewal ends a run.
//
// The credentials live in the process's credential store
// (owner/credential_store.h). No lock spans the steps of an operation: the
// idle check, the credential write and the command commit are separate, and
// the store's commit catches a conflicting change. Any thread may call these;
// none may hold a host lock. Keys never appear in an error.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "owner/request.h"
#include "zintu/domain/account.h"
#include "zintu/domain/config.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/identities/error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/value.h"
#include "zintu/launch/account.h"

namespace zintu::host {
class Host;
}

namespace zintu::owner {

//! The value stored for an API-key account: compact JSON with the members
//! in this order; `base_url` absent or null means the provider's own endpoint
//! (and is then not written).
struct ApiCredential {
  std::string env_var;
  std::string key;
  std::optional<std::string> base_url;
  friend bool operator==(const ApiCredential&, const ApiCredential&) = default;
};

//! The three members; any other, and a repeated one, is refused.
const json::Record& json_description(json::Tag<ApiCredential>);

inline constexpr std::string_view kAccountInUse =
    "Stop this account's agents and terminals before changing its credentials";
//! Every key saved by `api_account` is this prefix and a fresh identifier.
inline constexpr std::string_view kApiCredentialPrefix = "keychain:account-";

//! `accounts/{id}` in the data directory.
std::filesystem::path account_directory(const std::filesystem::path& data_dir, const Uuid& account);

//! Fails with "Stop this account's agents and terminals before changing its
//! credentials" while an agent configured for the account is Running or
//! Cancelling in a freshly loaded state, or holds a provider-terminal slot
//! (also when the run table's lock failed).
[[nodiscard]] std::expected<void, AppError> ensure_account_idle(host::Host& host, const Uuid& account);

//! The account's stored credential: "This account does not use an API
//! credential", "This account has no API credential", the store's failure,
//! or "The API credential is not valid".
[[nodiscard]] std::expected<ApiCredential, AppError> read_api_credential(const domain::Account& account);

//! The custom endpoint of an API-key account: `base_url` (already trimmed,
//! not empty) resolved for the provider and checked for the key variable.
[[nodiscard]] std::expected<providers::ApiEndpoint, AppError> resolve_account_endpoint(domain::Provider provider,
                                                                       std::string_view base_url,
                                                                       std::string_view env_var);

//! Carries out `api_account` and replies {"account": the saved record}.
[[nodiscard]] std::expected<json::Value, AppError> owner_api_account(host::Host& host, const Request::ApiAccount& request);

//! What a launch of an agent with `config` uses: Default when it names no
//! account; Home with the account's label and directory for a native
//! account; ApiKey with the label, directory, variable, key and endpoint for
//! an API-key account. "Select an account for this provider" when the state
//! has no account of that id for the configured provider; the account
//! directory (and its missing parents) is created here. Reads the process's
//! credential store.
[[nodiscard]] std::expected<providers::LaunchAccount, AppError> resolve_provider_account(const domain::AppState& state,
                                                                           const domain::AgentConfig& config,
                                                                           const std::filesystem::path& data_dir);

//! Whether a run of `provider` with `account` keeps running after a failed
//! renewal (the next one is tried 10 seconds later): only for a native account
//! of Codex, Claude or Grok whose owner login needs a new sign-in or has
//! expired. Every other failure ends the run.
bool renewal_failure_tolerated(domain::Provider provider, const providers::LaunchAccount& account,
                               const identities::IdentityError& failure);

//! The failure with which a run ends when its renewal is not tolerated.
inline constexpr std::string_view kRenewalFailed = "The provider credential could not be renewed";

}  // namespace zintu::owner
