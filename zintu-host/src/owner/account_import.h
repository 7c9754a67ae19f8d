#pragma once
// Provider accounts signed in somewhere else: the owner operation
// `import_account`, which installs either a provider tool's transferred
// credential document or an API key, and `login_states`, which tells for each
// native account when its sign-in expires and which transferred sign-in it
// came from.
//
// A transferred sign-in may carry a source identifier, remembered in the
// marker file `.zintu-cloud-source` of the account directory: a later
// transfer of the same source into a native Codex, Claude or Grok account
// refreshes its login in place, while agents keep using it. Every other
// change needs the account idle.
//
// Runs on the owner socket's thread; holds no host lock. Secrets never appear
// in an error.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "owner/request.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::identities {
class IdentityBroker;
}

namespace zintu::owner {

//! The marker's file name in an account directory.
inline constexpr std::string_view kCloudSourceMarker = ".zintu-cloud-source";
//! Keys of imported API-key credentials: this prefix and a fresh identifier.
inline constexpr std::string_view kImportedCredentialPrefix = "secret:vm-account-";

//! The marker's source identifier: present only when it is a regular file
//! (not a link) of 1 to 64 characters from A-Z a-z 0-9 _ -.
std::optional<std::string> read_cloud_source(const std::filesystem::path& account_dir);

//! Carries out `import_account`: {"account": the saved (or unchanged) record}.
//! Replacing a credential in place needs the host's provider identities.
[[nodiscard]] std::expected<json::Value, AppError> owner_import_account(host::Host& host, identities::IdentityBroker* broker,
                                                          const Request::ImportAccount& request);

//! {"version": 1, "accounts": [{id, provider, expires_at, source}]} for the
//! first 128 native accounts in state order; without the provider
//! identities no expiry is known.
[[nodiscard]] std::expected<json::Value, AppError> owner_login_states(host::Host& host, identities::IdentityBroker* broker);

}  // namespace zintu::owner
