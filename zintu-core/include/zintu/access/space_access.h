#pragma once
// The space and people rules of a command: once people exist on the host,
// every command that touches a space, an agent, a window, a form, a channel or
// a desktop must respect membership of the space, the member's capabilities,
// the desktop role, and the confinement of agents to their own space. Also
// the rights a paired device holds on a desktop, and the per-account usage
// count of agent runs and prompts.
//
// Pure functions of the state, except record_account_usage, which changes the
// state it is given. They run inside the store's transaction; any thread may
// call them on a state it holds.

#include <expected>
#include <span>
#include <vector>

#include "zintu/domain/people.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {
struct AppState;
struct Principal;
struct Space;
}  // namespace zintu::domain

namespace zintu::commands {
struct Action;
struct Effect;
}  // namespace zintu::commands

namespace zintu::access {

//! Seven flags: membership (or, for a device, that it sees the desktop), then
//! the six capabilities in declaration order.
struct SpaceRights {
  bool member = false;
  domain::Capabilities capabilities;

  bool has(domain::SpaceCapability c) const { return capabilities.has(c); }
  friend bool operator==(const SpaceRights&, const SpaceRights&) = default;
};

//! What a paired device may do on a desktop. The member flag: all-desktops
//! access or a grant of the desktop. ControlAgents, ManageSharing,
//! UseSubscriptions and LocalComputer: the control right. ConfigureAgents and
//! ApprovePermissions: control and their own right (settings `manage` also
//! lets an all-desktops device configure). A missing or revoked device has
//! nothing.
SpaceRights device_desktop_rights(const domain::AppState& state, Uuid device, Uuid desktop);

//! The principal's membership and capabilities in a space: all clear for a
//! missing space, an agent, or an acting person who is not a member; a
//! device's flags are narrowed to its rights on the space's desktop.
SpaceRights principal_space_access(const domain::AppState& state, const domain::Principal& principal, Uuid space);

//! The spaces of `desktop` the principal may act in, in state order: an
//! agent's own space; for the user or a device, the desktop's spaces it is a
//! member of.
std::vector<const domain::Space*> visible_spaces(const domain::AppState& state, const domain::Principal& principal,
                                                 Uuid desktop);

//! The space and people rules of `action` for the principal. Passes at once on
//! a host without people, for actions without a target, and when the target
//! cannot be found (the reducer then reports the missing entity).
[[nodiscard]] std::expected<void, AppError> authorize_space_action(const domain::AppState& state,
                                                     const domain::Principal& principal,
                                                     const commands::Action& action);

//! Counts one turn per StartAgent and SendPrompt effect against the agent's
//! effective account and the principal's acting person (none for an agent),
//! stamped with the state's revision. At most 4096 usage records are kept; a
//! new account-person pair beyond that is not recorded. Cannot fail.
void record_account_usage(domain::AppState& state, const domain::Principal& principal,
                          std::span<const commands::Effect> effects);

}  // namespace zintu::access
