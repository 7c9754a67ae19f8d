#pragma once
// Handing browsers to the user and back, on the browser worker's state: each
// change is saved to `human-control.json` first and takes effect, in the
// worker and in the process-wide flags that stop agents' computer use, only
// once the save succeeded; a failed save changes nothing.
//
// The browser worker's thread only.

#include <expected>

#include "browser/pages.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::browser {

//! Hands the window's page to the user (`paused`) or gives it back to the
//! agents. "Browser is not open" without a page, "Too many paused browsers"
//! for a 129th window, or the save's failure; the saved set is written even
//! when it does not change.
[[nodiscard]] std::expected<void, AppError> set_window_paused(BrowserWorkerState& worker, const Uuid& window, bool paused);

//! The user takes (`human`) or releases the whole desktop; published once saved.
[[nodiscard]] std::expected<void, AppError> set_desktop_hold(BrowserWorkerState& worker, bool human);

//! A window closes: it leaves the saved set (kept when the save fails, and
//! dropped at the next start then, since the window is gone), and its page
//! closes either way.
void close_window(BrowserWorkerState& worker, const Uuid& window);

}  // namespace zintu::browser
