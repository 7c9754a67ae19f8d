#pragma once
// The Antigravity terminal's inbox wiring, made when the terminal is
// launched. Antigravity has no socket another program could add a message
// to; it has a status line that runs a shell command and a local language
// server that takes a message from whoever knows its port and CSRF token. So
// the launch starts the tool with a token it chose and a log it names (the
// bridge finds the port there), puts the host's status-line hook in front of
// the user's own status line in the private settings, and leaves
// `antigravity-inbox.json` for the bridge in the run directory.
//
// Called on the launching thread, before the terminal starts.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/terminal/command.h"

namespace zintu::provider_terminals {

inline constexpr std::size_t kMostAntigravitySettingsBytes = 1048576;

//! Whether the version Antigravity printed (three decimal parts, nothing
//! else) is 1.2.13 or later, the first with the inbox.
bool antigravity_supports_inbox(std::string_view version);

//! The bridge command the status line runs: `program` and `args` each in
//! single quotes, then " antigravity-state"; "Invalid bridge path" when the
//! program path is not UTF-8.
[[nodiscard]] std::expected<std::string, AppError> antigravity_status_wrapper(std::string_view program,
                                                                std::span<const std::string> args);

//! Wires the inbox into `terminal` (its arguments and environment) with the
//! files in `run_dir` and the settings in `home`; nothing when the installed
//! tool is too old. `probe_limit` bounds the version probe.
[[nodiscard]] std::expected<void, AppError> prepare_antigravity_inbox_files(terminal::CommandSpec& terminal,
                                                              const std::string& run_dir, const std::string& home,
                                                              std::string_view bridge_program,
                                                              std::span<const std::string> bridge_args,
                                                              std::chrono::milliseconds probe_limit);

//! Replaces the content of the settings file read before, which must still
//! be that file (`device`, `inode`), private, one link, at most 1 MiB:
//! "Private settings were replaced" otherwise.
[[nodiscard]] std::expected<void, AppError> rewrite_private_settings(const std::string& path, dev_t device, ino_t inode,
                                                       std::string_view text);

}  // namespace zintu::provider_terminals
