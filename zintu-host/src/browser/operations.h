#pragma once
// The browser operations of committed commands, run on the page of one
// browser window: navigate, back, forward, reload, stop, and the scripted
// snapshot, click, type, scroll and evaluate. Each outcome, Chrome's result or
// the failure, becomes the command's operation result; nothing is retried.
// The operations of one window run one at a time, in the order they came;
// those of different windows at once: a request is sent without waiting and
// its reply handled when it comes, so that a page that never answers holds
// up only its own operations, each of which fails after the worker's reply
// wait with "Chrome operation timed out; it was not retried".
//
// The browser worker's thread only, like the pages it acts on.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "browser/pages.h"
#include "host/effect_queue.h"
#include "host/reply_levels.h"
#include "zintu/commands/browser_operation.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::browser {

inline constexpr std::string_view kNotBrowserOperation = "Not a browser operation";
inline constexpr std::string_view kNoHistory = "No navigation history";
inline constexpr std::string_view kEvaluationFailed = "Browser evaluation failed";

//! The deepest value a script's result may be: an agent reads it in the
//! command's reply under the reply's "result" list, in the tool bridge's
//! answer, and every reader takes at most 127 levels.
inline constexpr std::size_t kScriptResultLevels = host::kReplyValueLevels - 2;
//! A result nested deeper (its depth, then kScriptResultLevels), and one
//! Chrome's reply could not even be read for: the script ran either way, so
//! that nobody runs it again unawares.
inline constexpr std::string_view kScriptResultTooDeep =
    "The script ran, but its result cannot be passed on: it nests {} levels, more than the {} a result may hold";
inline constexpr std::string_view kScriptResultUnreadable =
    "The script ran, but its result could not be read: nested deeper than 127 levels";

//! The script injected for a scripted operation; none for the others. A
//! selector or text goes in as a JSON string literal, whatever it holds.
std::optional<std::string> operation_script(const commands::BrowserOperation& operation);

//! Runs the queued effect's operation, or queues it behind the unfinished
//! operations of its window, and reports its outcome as the command's
//! operation result once it has one (a failure of that report is ignored).
//! When it starts, before anything reaches Chrome: the effect's pre-check
//! against the current state, then the page, then, for an agent, that the
//! user does not hold the window or the whole desktop.
void run_browser_operation(BrowserWorkerState& worker, const host::PendingEffect& pending);

//! Starts the next operation of each window whose earlier ones finished:
//! what the worker does after it has caught up with its Chromes.
void start_waiting_operations(BrowserWorkerState& worker);

//! Whether an operation of any window runs or waits.
bool operations_unfinished(const BrowserWorkerState& worker);

//! Evaluates `script` in the window's page, awaiting a promise, for at most 3
//! seconds of Chrome's time; `then` hears the value it produced (null when
//! Chrome gives none), "Browser evaluation failed" when it threw (what it
//! threw is not passed on), the page's dialog text when a dialog opens
//! meanwhile, or ask_page's failures.
void evaluate_in_page(BrowserWorkerState& worker, const Uuid& window, std::string script, ReplyHandler then);

}  // namespace zintu::browser
