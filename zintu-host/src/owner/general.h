#pragma once
// The owner operations that read the host's state or change it through the
// ordinary command road: `health`, `snapshot`, `settings_snapshot`,
// `settings_bundle`, `command` and `account_statuses`. Each starts from a
// fresh state load and returns one JSON value or the failure's message.
//
// Called on the owner socket's accept thread; none may hold a host lock.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "account_status/account_status.h"
#include "zintu/commands/action.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {
class ProjectStore;
}

namespace zintu::owner {

//! The format version and runtime revision that `health` reports.
inline constexpr std::uint64_t kHealthVersion = 1;
inline constexpr std::uint64_t kRuntimeRevision = 40;
//! At most this many agents and windows enter a settings snapshot.
inline constexpr std::size_t kSettingsListLimit = 128;
//! The largest compact JSON of a settings snapshot and of a bundle.
inline constexpr std::size_t kSettingsSnapshotLimit = 524'288;
inline constexpr std::size_t kSettingsBundleLimit = 1'048'576;

inline constexpr std::string_view kSnapshotTooLarge = "Settings snapshot exceeds limits";
inline constexpr std::string_view kBundleTooLarge = "Settings bundle exceeds limits";

//! The status map as JSON: account identifier -> status name, by identifier.
json::Value account_statuses_value(const std::map<Uuid, account_status::AccountCredentialStatus>& statuses);

//! The settings snapshot of `state` with the given statuses: members
//! `account_statuses`, `provider_updates`, `active_desktop`, `desktops`,
//! `settings`, `accounts`, `devices`, `people`, `agents`, `windows`; "Settings
//! snapshot exceeds limits" beyond 512 KiB of compact JSON.
[[nodiscard]] std::expected<json::Value, AppError> build_settings_snapshot(
    const domain::AppState& state, const std::map<Uuid, account_status::AccountCredentialStatus>& statuses);

//! {"snapshot", "variables", "folders"}; "Settings bundle exceeds limits"
//! beyond 1 MiB of compact JSON. `variables` is null when the listing has no
//! `names` member.
[[nodiscard]] std::expected<json::Value, AppError> build_settings_bundle(json::Value snapshot, const json::Value& listing,
                                                           json::Array folders);

//! The operations themselves, on the running host. `identities` tells the
//! state of native accounts' sign-ins.
[[nodiscard]] std::expected<json::Value, AppError> owner_health(host::Host& host);
[[nodiscard]] std::expected<json::Value, AppError> owner_snapshot(host::Host& host);
[[nodiscard]] std::expected<json::Value, AppError> owner_account_statuses(host::Host& host,
                                                            const account_status::CredentialInspector& identities);
[[nodiscard]] std::expected<json::Value, AppError> owner_settings_snapshot(host::Host& host,
                                                             const account_status::CredentialInspector& identities);
[[nodiscard]] std::expected<json::Value, AppError> owner_settings_bundle(host::Host& host, host_projects::ProjectStore* projects,
                                                           const account_status::CredentialInspector& identities,
                                                           const std::optional<Uuid>& desktop);
//! Commits `action` as a new command of the local user; the receipt.
[[nodiscard]] std::expected<json::Value, AppError> owner_command(host::Host& host, commands::Action action);

}  // namespace zintu::owner
