#pragma once
// Who may issue which command: the principal's text form, its authentication
// and the access checks that the store's commit and the reducer run before a
// state is changed.
//
// Every check is a pure function of the state as loaded for the command and
// the principal: it reads the state, never changes it, and returns success or
// exactly one AppError whose message goes to the client unchanged. A check
// stops at its first failure. The principal's variant is trusted (the
// receiving subsystem sets it); only its identifier is checked against the
// state. Device lookups take the first device with the identifier that is not
// revoked unless a function says otherwise.
//
// Pure functions; any thread may call them on a state it holds.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {
struct AgentConfig;
struct AppState;
struct Device;
struct Principal;
}  // namespace zintu::domain

namespace zintu::commands {
struct Action;
struct CommandEnvelope;
}  // namespace zintu::commands

namespace zintu::access {

using Checked = std::expected<void, AppError>;

//! "user", or "agent:" / "device:" followed by the 36-character lower-case
//! hyphenated identifier. The store keeps this text with receipts and command
//! events and compares it when a command identifier is reused.
std::string principal_to_string(const domain::Principal& principal);

//! Settings management: not revoked, with all-desktops access that has
//! `control` and settings `manage`.
bool device_can_manage_settings(const domain::Device& device);
//! A device that the account directory describes (a key of the `devices` map
//! of `provider_accounts`).
bool is_directory_device(const domain::AppState& state, Uuid device);
//! A device with locally approved directory authority only (listed in
//! `browser_devices` of the account host binding, when there is one).
bool is_browser_device(const domain::AppState& state, Uuid device);

//! The agent exists ("unknown authenticated agent"); the device exists
//! ("unknown authenticated device") and is not revoked ("device is revoked").
[[nodiscard]] Checked authenticate_principal(const domain::AppState& state, const domain::Principal& principal);

//! The desktop exists, an agent principal lives on it, a device may control it.
[[nodiscard]] Checked authorize_desktop_access(const domain::AppState& state, const domain::Principal& principal, Uuid desktop);
//! authorize_desktop_access, then agents are refused ("requires user or authorized device").
[[nodiscard]] Checked authorize_user_or_device(const domain::AppState& state, const domain::Principal& principal, Uuid desktop);
//! Only the local user passes ("requires local user").
[[nodiscard]] Checked require_local_user(const domain::AppState& state, const domain::Principal& principal);
//! The user, or a device with Settings management; never an agent.
[[nodiscard]] Checked require_settings_management(const domain::AppState& state, const domain::Principal& principal);

//! Desktop access to the agent's desktop; an agent principal acts only on itself,
//! or on its direct child when `allow_child` is set.
[[nodiscard]] Checked authorize_agent_access(const domain::AppState& state, const domain::Principal& principal, Uuid agent,
                               bool allow_child);
//! Membership of a channel or team: an agent principal must be among the members,
//! and each member must be itself or its direct child on a desktop it may access.
[[nodiscard]] Checked authorize_group_members(const domain::AppState& state, const domain::Principal& principal, Uuid desktop,
                                std::span<const Uuid> members);
//! Changing an agent's provider account: the user, a directory device that may
//! configure agents on the agent's desktop, or a device with Settings management.
[[nodiscard]] Checked authorize_agent_settings(const domain::AppState& state, const domain::Principal& principal, Uuid agent);
//! Publishing shared notes: only the owning (unarchived) agent; the user or a
//! Settings-management device may only clear them (empty notes).
[[nodiscard]] Checked authorize_agent_ownership(const domain::AppState& state, const domain::Principal& principal, Uuid agent,
                                  std::string_view notes);
//! Configuring a new agent on a desktop; a device needs the configure-agents
//! right, and for FullAccess also permission approval.
[[nodiscard]] Checked authorize_agent_configuration(const domain::AppState& state, const domain::Principal& principal,
                                      Uuid desktop, const domain::AgentConfig& config);
//! A directory device as authorize_agent_configuration; anyone else needs
//! the user or Settings management, and for FullAccess permission approval.
[[nodiscard]] Checked authorize_settings_or_configuration(const domain::AppState& state, const domain::Principal& principal,
                                            Uuid desktop, const domain::AgentConfig& config);
//! Approving permissions on a desktop: the user, or a device holding both
//! control and the approve-permissions right there.
[[nodiscard]] Checked authorize_permission_approval(const domain::AppState& state, const domain::Principal& principal,
                                      Uuid desktop);
//! A browser device may give an explicit agent configuration only where it may
//! configure agents; every other principal and action passes at once.
[[nodiscard]] Checked authorize_browser_agent_configuration(const domain::AppState& state, const domain::Principal& principal,
                                              const commands::CommandEnvelope& envelope);

//! The actions that change host-wide settings, devices or accounts; a device
//! command needs no desktop scope for them.
bool is_settings_action(const commands::Action& action);

//! The command-wide checks of a commit, in order: authentication, the browser
//! configuration check, the space rules, provider account access and, for
//! SaveSharedMemory, agent ownership. The first failure is returned.
[[nodiscard]] Checked authorize_command(const domain::AppState& state, const domain::Principal& principal,
                          const commands::CommandEnvelope& envelope);

//! The re-check before a stored receipt is replayed: a device must still hold
//! the rights the action needs. `scope` is the desktop stored with the receipt
//! ("receipt has no device scope" when one is needed and there is none). The
//! user and agents are not re-checked.
[[nodiscard]] Checked authorize_replay(const domain::AppState& state, const domain::Principal& principal,
                         const commands::Action& action, std::optional<Uuid> scope);

}  // namespace zintu::access
