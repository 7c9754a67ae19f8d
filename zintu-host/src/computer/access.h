#pragma once
// Whether a principal may use the computer now, and the access status an
// agent reads in its context. The local user always may; a device never; an
// agent only with Full access, while it is not archived and no browser is
// handed to the user.
//
// The two browser hold flags are process-wide: the browser code publishes
// them, every thread reads them. The checks read one loaded state and change
// nothing.

#include <cstdint>
#include <expected>
#include <functional>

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
inline constexpr std::string_view kAccessChanged = "Computer access changed while this operation waited";
inline constexpr std::string_view kStateChanged = "Computer state changed during this operation; observe again";

// Each setter call, whatever it sets, first advances both computer
// generations, so that an operation begun under the old flag fails its next
// re-check. Switching a flag on then waits for the driver lock (when the
// driver is configured): once the setter returns, the operation that was
// running has ended and every later one sees the flag. Switching off never
// waits.

//! At least one browser window is handed to the user.
void set_browsers_paused(bool paused);
//! The desktop-wide hold of the browsers by the user.
void set_browser_user_hold(bool held);
//! The desktop-wide hold as last published.
bool browser_user_hold();
//! Whether a window is handed to the user, as last published.
bool browsers_paused();

//! The access decision for `principal` against a loaded state (read only for
//! an agent).
[[nodiscard]] std::expected<void, AppError> check_computer_access(const domain::AppState& state,
                                                    const domain::Principal& principal);

//! The same against the host's current state, loaded only for an agent.
[[nodiscard]] std::expected<void, AppError> check_computer_access(host::Host& host, const domain::Principal& principal);

//! The re-check one computer operation makes while it holds the driver lock:
//! the access generation still the one it began with ("Computer access
//! changed while this operation waited"), then the entry's own
//! authorisation (none for the owner), then `check_computer_access`.
struct AccessRecheck {
  host::Host* host = nullptr;
  domain::Principal principal = domain::Principal::user();
  std::uint64_t access_snapshot = 0;
  std::function<std::expected<void, AppError>()> authorize;

  std::expected<void, AppError> operator()() const;
};

//! The after-call check: the re-check, then the state generation still the
//! expected one ("Computer state changed during this operation; observe again").
[[nodiscard]] std::expected<void, AppError> verify_computer_operation(const AccessRecheck& recheck, std::uint64_t expected_generation);

//! The agent's access status: "host", "full_access", "enabled_for_desktop",
//! "authorized_now", "requires_driver_and_os_permissions", "tool"; "Agent no
//! longer exists" when the agent is gone.
[[nodiscard]] std::expected<json::Value, AppError> computer_access_status(const domain::AppState& state, const Uuid& agent);

//! The same for the host's current state.
[[nodiscard]] std::expected<json::Value, AppError> computer_access_status(host::Host& host, const Uuid& agent);

}  // namespace zintu::computer
