#pragma once
// The sequence every computer operation follows, on the one driver server
// shared by the whole host: access check, argument check, the session name,
// the driver lock, the re-check, making sure the server runs (started once,
// reused, restarted after every change of computer access), the call, and the
// after-call check. Operations are strictly one at a time: each holds the
// driver lock from its re-check to its after-call check.
//
// Runs on the caller's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "computer/access.h"
#include "computer/driver_call.h"
#include "computer/driver_state.h"
#include "computer/observation.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::computer {

inline constexpr std::chrono::seconds kServerReadyLimit{4};

inline constexpr std::string_view kDriverMissing =
    "Cua Driver unavailable. Install the pinned driver for this host; see docs/local-computer.md";
inline constexpr std::string_view kServerNotReady = "Cua Driver did not become ready";
inline constexpr std::string_view kServerCouldNotStart = "Cua Driver could not start";
inline constexpr std::string_view kSelectExactWindow = "Select an exact process and window from list_windows";

//! The session the driver keeps for a principal: "zintu-agent-<id>" for an
//! agent, "zintu-owner" for the local user.
std::string driver_session(const domain::Principal& principal);

//! Makes sure a server runs, under the lock: a change of computer access since
//! it started costs it its life; an exited one is replaced; a new one must
//! create its socket within 4 seconds, re-checked every 20 milliseconds.
[[nodiscard]] std::expected<void, AppError> ensure_driver_running(DriverState::Record& record, const Recheck& recheck);

//! The driver's result and the state generation the operation expected.
struct ComputerOutcome {
  json::Value result;
  std::uint64_t expected_generation = 0;
};

//! One computer operation for `recheck.principal` on `state`; the recheck's
//! snapshot is taken here. Returns the driver's result.
[[nodiscard]] std::expected<json::Value, AppError> run_computer_sequence(DriverState& state, AccessRecheck recheck,
                                                           std::string_view tool, json::Object arguments);
//! The same, with the expected state generation beside the result.
[[nodiscard]] std::expected<ComputerOutcome, AppError> run_computer_sequence_at(DriverState& state, AccessRecheck recheck,
                                                                  std::string_view tool, json::Object arguments);

//! The guidance's observation of one window: `get_window_state` of the
//! process and window (neither 0: kSelectExactWindow without touching the
//! driver), with its accessibility tree and no screenshot, normalised and
//! numbered with the operation's expected state generation, so that the
//! guidance can tell it from the computer's present state.
[[nodiscard]] std::expected<ComputerObservation, AppError> observe_window_on(DriverState& state, AccessRecheck recheck,
                                                               std::uint32_t pid, std::uint64_t window_id);

//! The guidance entry for a request that came with a control token:
//! `authorize` authorises that token again at every re-check.
[[nodiscard]] std::expected<ComputerObservation, AppError> observe_guidance_window(
    host::Host& host, const domain::Principal& principal, std::uint32_t pid, std::uint64_t window_id,
    std::function<std::expected<void, AppError>()> authorize);

//! The guidance entry within an agent's run: the run must still be the
//! agent's current one at every re-check ("Context belongs to an older run").
[[nodiscard]] std::expected<ComputerObservation, AppError> observe_guidance_window_in_run(host::Host& host,
                                                                            const domain::Principal& principal,
                                                                            std::uint32_t pid, std::uint64_t window_id,
                                                                            std::optional<Uuid> run);

//! The control endpoint's operation for the principal of the request's grant;
//! `authorize` authenticates the request's token and re-validates its grant.
[[nodiscard]] std::expected<json::Value, AppError> run_computer_operation(host::Host& host, const domain::Principal& principal,
                                                            std::string_view tool, json::Object arguments,
                                                            std::function<std::expected<void, AppError>()> authorize);

//! The owner's operation: the local user, on the process's driver.
[[nodiscard]] std::expected<json::Value, AppError> run_owner_computer_operation(host::Host& host, std::string_view tool,
                                                                  json::Object arguments);

}  // namespace zintu::computer
