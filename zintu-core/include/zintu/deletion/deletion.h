#pragma once
// Removing whole parts of the state, and the journal rows that name them.
//
// `delete_desktop`, `delete_agent` and `remove_space` run inside the reducer:
// each checks its preconditions before changing anything (a refusal leaves
// the state as it was), removes the agents concerned with everything that
// hangs off them, leaves a pending-deletion record from which the host learns
// which saved files to delete, and appends to the command's receipt the
// windows to close (and a replacement desktop when the last one goes).
//
// `scrub_deleted_journal` runs afterwards inside the store's commit
// transaction: journal rows and receipts of earlier commands and runtime
// events that name a removed entity become tombstones ("deleted-command",
// "deleted-runtime"), so that nothing of the entity's text is kept. Journal
// bodies, receipt bodies and payloads are BLOBs, read and written as such.
//
// Called with the store's lock held; touches only what it is given.

#include <expected>
#include <set>
#include <string>

#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::commands {
struct Action;
struct Receipt;
}
namespace zintu::domain {
struct AppState;
}
namespace zintu::json {
class Value;
}
namespace zintu::store {
class Connection;
}

namespace zintu::deletion {

using Outcome = std::expected<void, AppError>;

//! Deletes the desktop with its agents, tasks, channels, teams, messages and
//! connectors; the desktop's deletion planning refuses while anything on it
//! runs or is unfinished. A desktop already pending deletion is accepted
//! without change. When it was the last desktop, a new one named "Desktop"
//! takes its place (its entities are appended to `receipt.created`); when it
//! was active, the first desktop becomes active.
Outcome delete_desktop(domain::AppState& state, const Uuid& desktop, commands::Receipt& receipt);

//! Deletes the agent and its descendants; the agent deletion planning refuses
//! agents that may not be removed. An agent already pending deletion is
//! accepted without change.
Outcome delete_agent(domain::AppState& state, const Uuid& agent, commands::Receipt& receipt);

//! Removes a space that is not its desktop's default space, with its agents:
//! "Space no longer exists", "The main space stays with its desktop", "Agent
//! no longer exists", "Stop {name} before removing this space", "Resolve this
//! space's pending requests before removing it", "Finish collecting or cancel
//! this space's work before removing it".
Outcome remove_space(domain::AppState& state, const Uuid& space, commands::Receipt& receipt);

//! Removes the agents with their tasks, workflow jobs, windows (each closed
//! through a CloseWindow effect, in window order), profiles, forms, messages,
//! memories, group memberships and archive marks; channels and teams left
//! without members go too. Cannot fail.
void remove_agents(domain::AppState& state, const std::set<Uuid>& agents, commands::Receipt& receipt);

//! Rewrites into tombstones the journal rows of commands and runtime events
//! that mention an entity present in `before` and absent from `after`; the
//! deleting commands themselves, and commands that began a surviving agent's
//! current run, are kept. Runs on `conn` inside the caller's transaction; a
//! database error, a command row whose envelope cannot be read, or a missing
//! or unreadable receipt fails it, and the caller then rolls back.
Outcome scrub_deleted_journal(store::Connection& conn, const domain::AppState& before, const domain::AppState& after);

//! Whether the action removes a whole part of the state (DeleteDesktop,
//! DeleteAgent, RemoveSpace): its journal rows are never scrubbed, and the host
//! carries it out with the stored files it removes.
bool is_deletion(const commands::Action& action);

//! Whether some string inside `value` equals a member of `texts` exactly.
//! Object keys are not examined; numbers, booleans and null never mention.
bool json_mentions_any(const json::Value& value, const std::set<std::string>& texts);

}  // namespace zintu::deletion
