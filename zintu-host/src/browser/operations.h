#pragma once
// The browser operations of committed commands, run on the page of one
// browser window: navigate, back, forward, reload, stop, and the scripted
// snapshot, click, type, scroll and evaluate. Each outcome, Chrome's result or
// the failure, becomes the command's operation result; nothing is retried.
//
// The browser worker's thread only, like the pages it acts on.

#include <expected>
#include <string>

#include "browser/pages.h"
#include "host/effect_queue.h"
#include "zintu/commands/browser_operation.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::browser {

inline constexpr std::string_view kNotBrowserOperation = "Not a browser operation";
inline constexpr std::string_view kNoHistory = "No navigation history";
inline constexpr std::string_view kEvaluationFailed = "Browser evaluation failed";

//! The script injected for a scripted operation; none for the others. A
//! selector or text goes in as a JSON string literal, whatever it holds.
std::optional<std::string> operation_script(const commands::BrowserOperation& operation);

//! Runs the queued effect's operation and reports its outcome as the
//! command's operation result (a failure of that report is ignored). Before
//! anything reaches Chrome: the effect's pre-check against the current
//! state, then the page, then, for an agent, that the user does not hold the
//! window or the whole desktop.
void run_browser_operation(BrowserWorkerState& worker, const host::PendingEffect& pending);

//! The outcome run_browser_operation reports.
[[nodiscard]] std::expected<json::Value, AppError> browser_operation_outcome(BrowserWorkerState& worker,
                                                               const host::PendingEffect& pending);

//! Evaluates `script` in the window's page, awaiting a promise, for at most 3
//! seconds of Chrome's time: the value it produced (null when Chrome gives
//! none), or "Browser evaluation failed" when it threw (what it threw is not
//! passed on).
[[nodiscard]] std::expected<json::Value, AppError> evaluate_in_page(BrowserWorkerState& worker, const Uuid& window,
                                                      std::string script);

}  // namespace zintu::browser
