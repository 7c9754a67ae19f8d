#pragma once
// Scrubbing the journal of what a command removed. After a command that
// removed desktops, agents, spaces or other records, and inside the store's
// commit transaction, the journal rows and receipts of earlier commands and
// runtime events that name a removed entity become tombstones
// ("deleted-command", "deleted-runtime"), so that nothing of the entity's text
// is kept. Journal bodies, receipt bodies and payloads are BLOBs, read and
// written as such.
//
// Called with the store's lock held; touches only what it is given.

#include <set>
#include <string>

#include "zintu/deletion/deletion.h"

namespace zintu::json {
class Value;
}
namespace zintu::store {

class Connection;

//! Rewrites into tombstones the journal rows of commands and runtime events
//! that mention an entity present in `before` and absent from `after`; the
//! deleting commands themselves, and commands that began a surviving agent's
//! current run, are kept. Runs on `conn` inside the caller's transaction; a
//! database error, a command row whose envelope cannot be read, or a missing
//! or unreadable receipt fails it, and the caller then rolls back.
[[nodiscard]] deletion::Outcome scrub_deleted_journal(Connection& conn, const domain::AppState& before,
                                                      const domain::AppState& after);

//! Whether some string inside `value` equals a member of `texts` exactly.
//! Object keys are not examined; numbers, booleans and null never mention.
bool json_mentions_any(const json::Value& value, const std::set<std::string>& texts);

}  // namespace zintu::store
