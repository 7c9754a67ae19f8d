#pragma once
// `zintu-host mcp antigravity-state`: the status-line hook of an Antigravity
// terminal. Antigravity runs it with its status as JSON on standard input;
// the hook records the conversation, folder, agent state and pending approval
// in the terminal's private state file (read by the host's native inbox), then
// hands the same bytes to the status command the terminal had configured,
// whose output becomes the status line.
//
// Single-threaded; called once on the main thread. It never contacts the host.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "provider_terminals/private_state.h"
#include "zintu/error/app_error.h"

namespace zintu::provider_terminals {

inline constexpr std::size_t kMostStatusBytes = 65536;

//! The recorded form of one status input: its fields when it is a valid
//! status, else nothing (the state file then holds `null`).
std::optional<VisibleState> native_status_from_input(std::string_view input);

//! Reads the terminal's inbox configuration and its status input, records the
//! status and runs the configured status command for at most 1.5 seconds.
[[nodiscard]] std::expected<void, AppError> run_status_hook();

}  // namespace zintu::provider_terminals
