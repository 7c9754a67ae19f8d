#pragma once
// How executors report back: the outcome of each effect of a command (its
// operation result) and the runtime events that tell the state what
// happened outside it. Both go through the store under the store lock and
// move the change counter, so the host loop reloads the state and tells the
// viewers.
//
// Any thread may call these; the caller must hold no host lock.

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "host/effect_queue.h"
#include "host/operation_results.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

class Host;

//! Records one effect's outcome for `command`. When it is the command's last,
//! journals that the command's effects are acknowledged (through the store
//! lock's queue, as the runs' reports), bumps the change counter and wakes
//! the waiters; a failing journal returns the store's error
//! and wakes nobody. "Unknown operation result" for a command without entry.
//! While a run that the command began has not reported its start, the run
//! does all that once it has (AgentRuntime::leave_acknowledgement), and this
//! returns at once.
[[nodiscard]] std::expected<void, AppError> finish_operation(Host& host, const Uuid& command, OperationResults::Outcome outcome);

//! Waits up to `timeout` until every effect of `command` has reported.
[[nodiscard]] std::expected<json::Array, AppError> wait_operation_result(Host& host, const Uuid& command,
                                                           std::chrono::nanoseconds timeout);
//! The same, the values shared with the table of results, not copied.
[[nodiscard]] std::expected<std::shared_ptr<const json::Array>, AppError> wait_operation_result_shared(
    Host& host, const Uuid& command, std::chrono::nanoseconds timeout);

//! Has the store deduplicate, apply and journal `event`, keeps a record of a
//! finished run in the completion ring and bumps the change counter. A store
//! refusal leaves the ring and the counter alone and is returned unchanged.
//! The commit runs as StoreLock::run() runs a command's, in one group with
//! the others waiting (each its own savepoint and journal row); the reports
//! of deleted files compact the database, outside any group.
[[nodiscard]] std::expected<void, AppError> record_runtime_event(Host& host, commands::RuntimeEvent event);

//! Keeps the end of a run that the store could not take when it ended (a
//! full disk), to be stored by store_unstored_run_ends; false when it could
//! not be kept either.
bool keep_unstored_run_end(Host& host, commands::RuntimeEvent::AgentFinished end);

//! Stores the kept run ends, oldest first, as record_runtime_event does;
//! the first the store still refuses is kept with those after it, for the
//! next call. An end whose run the state no longer names as its agent's
//! (interrupted, the agent deleted) is dropped. Gives the ends stored;
//! `refused`, when given, receives the store's refusal.
std::vector<commands::RuntimeEvent::AgentFinished> store_unstored_run_ends(Host& host,
                                                                           std::optional<AppError>* refused = nullptr);

//! For a message to `agent` while the end of its run waits to be stored:
//! stores the kept ends now, and gives the store's refusal (a full disk
//! names its file system and what to do) when the agent's end is still
//! kept. Success when none of its ends is kept.
[[nodiscard]] std::expected<void, AppError> store_kept_end_of(Host& host, const Uuid& agent);

//! Records `events` in order in one transaction (each its own savepoint and
//! journal row), stopping at the first refusal, which is returned; the ones
//! before it stay stored. Neither file-deletion reports nor a run's end.
[[nodiscard]] std::expected<void, AppError> record_runtime_events(Host& host, std::vector<commands::RuntimeEvent> events);

//! Reports an effect that its pre-check refused or that the host cannot carry
//! out: a provider update is recorded as finished without success, a run as
//! failed ("The request could not start. {refusal}") and the control grants
//! bound to it are revoked; then the command's operation result is finished
//! with the refusal. A failure to record the event is returned and nothing
//! else is done.
[[nodiscard]] std::expected<void, AppError> report_effect_failure(Host& host, const PendingEffect& pending, const AppError& refusal);

}  // namespace zintu::host
