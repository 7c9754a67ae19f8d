#pragma once
// The owner's share in browser and computer use: handing one browser window,
// or the whole computer, to the user and back (carried out by the browser
// worker, which saves the hand-over before it publishes it), and one
// computer-use request run with the owner's own authority.
//
// Called on the owner socket's threads; a hand-over blocks for at most the
// browser worker's 5 or 10 seconds, a computer request for as long as the
// driver takes.

#include <expected>

#include "control/operation.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::browser {
class BrowserSender;
}

namespace zintu::owner {

//! The window to the user (`human`) or back to the agents: "Browser is busy"
//! without a worker or with its queue full, "Browser did not answer", or the
//! worker's refusal ("Browser is not open", "Too many paused browsers", …).
[[nodiscard]] std::expected<void, AppError> request_browser_human_control(browser::BrowserSender* browser, const Uuid& window,
                                                            bool human);

//! The computer to the user or back: as above, "Browser did not pause" when
//! the worker does not answer in time.
[[nodiscard]] std::expected<void, AppError> request_computer_human_control(browser::BrowserSender* browser, bool human);

//! One computer-use request as the local user; its `session` is the owner's.
[[nodiscard]] std::expected<json::Value, AppError> run_computer_request(host::Host& host, const control::ComputerRequest& request);

//! The reply of both hand-overs: {"human_control": human}.
json::Value human_control_reply(bool human);

}  // namespace zintu::owner
