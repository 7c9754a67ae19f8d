#pragma once
// Whether a principal may use the computer now, and the access status an
// agent reads in its context. The local user always may; a device never; an
// agent only with Full access, while it is not archived and no browser is
// handed to the user.
//
// The two browser hold flags are process-wide: the browser code publishes
// them, every thread reads them. The checks read one loaded state and change
// nothing.

#include <expected>

#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

namespace zintu::host {
class Host;
}

namespace zintu::computer {

inline constexpr std::string_view kDeviceRefused = "Computer driver requires local owner authority";
inline constexpr std::string_view kNeedsFullAccess =
    "Computer use requires Full access; Workspace agents use their owned browser tools";
inline constexpr std::string_view kAgentArchived = "Agent is archived";
inline constexpr std::string_view kBrowserHeld =
    "The user is signing in or controlling the browser; wait for Resume agent";

//! At least one browser window is handed to the user.
void set_browsers_paused(bool paused);
//! The desktop-wide hold of the browsers by the user.
void set_browser_user_hold(bool held);
//! The desktop-wide hold as last published.
bool browser_user_hold();

//! The access decision for `principal` against a loaded state (read only for
//! an agent).
std::expected<void, AppError> check_computer_access(const domain::AppState& state,
                                                    const domain::Principal& principal);

//! The agent's access status: "host", "full_access", "enabled_for_desktop",
//! "authorized_now", "requires_driver_and_os_permissions", "tool"; "Agent no
//! longer exists" when the agent is gone.
std::expected<json::Value, AppError> computer_access_status(const domain::AppState& state, const Uuid& agent);

//! The same for the host's current state.
std::expected<json::Value, AppError> computer_access_status(host::Host& host, const Uuid& agent);

}  // namespace zintu::computer
