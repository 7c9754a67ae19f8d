#pragma once
// One Cua Driver tool run as one short `call` process against the driver
// server's socket: the check that decides whether a request may reach the
// driver at all, and the call itself. The call writes the arguments to the
// process's standard input and collects its standard output on the calling
// thread, both pipes non-blocking, within a time limit and an output bound,
// re-checking access while it waits. Its whole process group is killed and
// reaped afterwards; after any failure from its first re-check to the exit
// status the driver server is ended too, so that the next operation starts a
// fresh one. Nothing is retried.
//
// The call runs with the driver lock held; SIGPIPE must be ignored in the
// process (serve does), so that a driver that stops reading gives a write
// error instead of ending the host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "computer/driver_state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::computer {

inline constexpr std::size_t kArgumentsLimit = 65536;
inline constexpr std::size_t kResultLimit = 2097152;
inline constexpr std::chrono::seconds kCallLimit{10};

inline constexpr std::string_view kUnsupportedTool = "Unsupported computer driver tool";
inline constexpr std::string_view kArgumentsTooLarge = "Computer arguments exceed limits";
inline constexpr std::string_view kExportsRefused = "Driver exports are not supported";
inline constexpr std::string_view kCannotInvoke = "Could not invoke computer driver";
inline constexpr std::string_view kNoDriverInput = "Driver input unavailable";
inline constexpr std::string_view kNoDriverOutput = "Driver output unavailable";
inline constexpr std::string_view kCannotBoundPipes = "Could not bound driver pipes";
inline constexpr std::string_view kCallTimedOut = "Computer operation timed out; it was not retried";
inline constexpr std::string_view kResultTooLarge = "Computer result exceeds limits";
inline constexpr std::string_view kDriverRefused = "Cua Driver refused this operation";
inline constexpr std::string_view kInvalidResponse = "Computer driver returned an invalid response";

//! The entry's access re-check (an `AccessRecheck`, access.h).
using Recheck = std::function<std::expected<void, AppError>()>;

//! Whether a request may go to the driver: one of the fourteen tools, byte
//! for byte; arguments of at most 65,536 encoded bytes; no export member at
//! the top level of the arguments, whatever its value.
[[nodiscard]] std::expected<void, AppError> check_computer_arguments(std::string_view tool, const json::Object& arguments);

//! The compact text of the arguments, members in their stored order.
[[nodiscard]] std::expected<std::string, AppError> encode_computer_arguments(const json::Object& arguments);

//! Runs `tool` with `arguments` as `call TOOL --socket <dir>/driver.sock` and
//! returns the one JSON value it printed. `recheck` and the state generation
//! (which must stay `expected_generation`) are checked before the start,
//! about every 20 milliseconds while it runs and once after it exited.
[[nodiscard]] std::expected<json::Value, AppError> call_computer_driver(DriverState::Record& record, std::string_view tool,
                                                          json::Object arguments, const Recheck& recheck,
                                                          std::uint64_t expected_generation);

}  // namespace zintu::computer
