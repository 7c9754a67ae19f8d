#pragma once
// Removing whole parts of the state.
//
// `delete_desktop`, `delete_agent` and `remove_space` run inside the reducer:
// each checks its preconditions before changing anything (a refusal leaves
// the state as it was), removes the agents concerned with everything that
// hangs off them, leaves a pending-deletion record from which the host learns
// which saved files to delete, and appends to the command's receipt the
// windows to close (and a replacement desktop when the last one goes).
//
// The journal rows that name what was removed are scrubbed afterwards by the
// store (zintu/store/journal_scrub.h).
//
// Called with the store's lock held; touches only what it is given.

#include <expected>
#include <set>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::commands {
struct Action;
struct Receipt;
}
namespace zintu::domain {
struct AppState;
}

namespace zintu::deletion {

using Outcome = std::expected<void, AppError>;

//! Deletes the desktop with its agents, tasks, channels, teams, messages and
//! connectors; the desktop's deletion planning refuses while anything on it
//! runs or is unfinished. A desktop already pending deletion is accepted
//! without change. When it was the last desktop, a new one named "Desktop"
//! takes its place (its entities are appended to `receipt.created`); when it
//! was active, the first desktop becomes active.
[[nodiscard]] Outcome delete_desktop(domain::AppState& state, const Uuid& desktop, commands::Receipt& receipt);

//! Deletes the agent and its descendants; the agent deletion planning refuses
//! agents that may not be removed. An agent already pending deletion is
//! accepted without change.
[[nodiscard]] Outcome delete_agent(domain::AppState& state, const Uuid& agent, commands::Receipt& receipt);

//! Removes a space that is not its desktop's default space, with its agents:
//! "Space no longer exists", "The main space stays with its desktop", "Agent
//! no longer exists", "Stop {name} before removing this space", "Resolve this
//! space's pending requests before removing it", "Finish collecting or cancel
//! this space's work before removing it".
[[nodiscard]] Outcome remove_space(domain::AppState& state, const Uuid& space, commands::Receipt& receipt);

//! Removes the agents with their tasks, workflow jobs, windows (each closed
//! through a CloseWindow effect, in window order), profiles, forms, messages,
//! memories, group memberships and archive marks; channels and teams left
//! without members go too. Cannot fail.
void remove_agents(domain::AppState& state, const std::set<Uuid>& agents, commands::Receipt& receipt);

//! Whether the action removes a whole part of the state (DeleteDesktop,
//! DeleteAgent, RemoveSpace): its journal rows are never scrubbed, and the host
//! carries it out with the stored files it removes.
bool is_deletion(const commands::Action& action);

}  // namespace zintu::deletion
