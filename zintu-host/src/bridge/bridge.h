#pragma once
// The `zintu-host mcp` process: the tool server a provider tool starts for
// an agent. It reads how to reach the host (ZINTU_CONTROL_ADDR and
// ZINTU_CONTROL_TOKEN), serves one Model Context Protocol session on its
// standard input and output, and ends when its input closes. With the third
// argument "antigravity-state" it is the status-line hook instead.
//
// Called once, on the main thread, before any logging is set up: standard
// output carries nothing but protocol messages.

#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "control/wire.h"
#include "zintu/error/app_error.h"

namespace zintu::bridge {

//! The control endpoint's address and the control token, read once at
//! start-up and shared read-only by everything the session runs.
using BridgeSettings = control::ConnectionInfo;

inline constexpr std::string_view kAddressMissing = "Zintu control address is missing";
inline constexpr std::string_view kCredentialMissing = "Zintu control credential is missing";
inline constexpr std::string_view kInputEndedEarly = "The tool session's input ended before the session was opened";

//! Reads an environment variable; absent when unset.
using EnvRead = std::function<std::optional<std::string>(std::string_view)>;

//! The settings from the environment: the address is looked at first, and
//! a value that is not UTF-8 counts as missing.
[[nodiscard]] std::expected<BridgeSettings, AppError> settings_from_env(const EnvRead& env);

//! Runs `mcp` with the program's arguments after its name (`args[0]` is
//! "mcp"): the hook when `args[1]` is "antigravity-state", else the server
//! over the process's standard input and output.
[[nodiscard]] std::expected<void, AppError> run_bridge(std::span<const std::string> args, const EnvRead& env);

//! `mcp` as a program, in `zintu-host` and in the bridge-only program alike:
//! its usage on `out` for a help word after "mcp" (nothing read, nothing
//! started), else `run_bridge`; gives the exit status, writing an error that
//! ends it to `err` as "Error: " and its report.
int run_mcp_program(std::span<const std::string> args, const EnvRead& env, std::ostream& out, std::ostream& err);

}  // namespace zintu::bridge
