#pragma once
// The caller's checks of commands the control endpoint and the workflow tool
// commit, run inside the command's store transaction against the state it
// has just loaded: what the caller checked before may have changed since,
// and a failure aborts the commit with its message. A replayed command
// returns its stored receipt without them.
//
// They run on the committing thread with the store lock held: they never
// load the state, and the agent runtime's ownership lock is only tried.

#include <expected>
#include <optional>
#include <string_view>

#include "account/service.h"
#include "control/control_host.h"
#include "workflows/routing_inputs.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::control {

inline constexpr std::string_view kTerminalClosesBrowsersOnly =
    "Interactive terminal commands can close only browser windows";

//! The token still authenticates and its grant still holds against `state`.
[[nodiscard]] std::expected<void, AppError> check_grant_preconditions(ControlHost& control, std::string_view token,
                                                        const domain::AppState& state);

//! A provider terminal closes only a browser window that still exists.
[[nodiscard]] std::expected<void, AppError> check_terminal_window_close(const domain::AppState& state, const Uuid& window);

//! Where a routed start keeps the intelligence-access lock from its check
//! until its commit has returned; the caller empties it on every path.
using IntelligenceAccessSlot = std::optional<account::AccountService::Held>;

//! The grant check, then, when the start acts on a routing decision, that
//! its inputs are unchanged and its intelligence credential is still the
//! current one. The account lock that proves the latter is left in `slot`
//! (one held there before is released first). "Zintu account is
//! unavailable" without an account component.
[[nodiscard]] std::expected<void, AppError> check_routed_start_preconditions(ControlHost& control, std::string_view token,
                                                               const std::optional<workflows::RoutingScope>& scope,
                                                               account::AccountService* account,
                                                               IntelligenceAccessSlot& slot,
                                                               const domain::AppState& state);

}  // namespace zintu::control
