#pragma once
// `zintu-host ctl`: a short-lived client of the host running on this machine.
// It reads the endpoint's address and the local user's token from the data
// directory's `control.json` and sends one request: a snapshot of the
// application state (no word, or `snapshot`), the live event history of one
// agent (`events` and its identifier), or one command read as JSON from
// standard input (`command`). Only `ZINTU_DATA_DIR` (else the default under
// HOME) chooses the data directory; `--root` and `--data-dir` are not read.
//
// Single-threaded; one blocking request.

#include <expected>
#include <istream>
#include <ostream>
#include <span>
#include <string>

#include "process/options.h"
#include "zintu/error/app_error.h"
#include "zintu/json/value.h"

namespace zintu::control {

inline constexpr std::string_view kNotRunning = "Zintu is not running in this data directory";
inline constexpr std::string_view kProvideAgent = "Provide an agent UUID";
inline constexpr std::string_view kCommandTooLarge = "Command is too large";
//! Followed by why: the reader's message, or the lone surrogate it met.
inline constexpr std::string_view kCommandUnreadable = "The command could not be read: ";
//! Followed by the reply's length and " bytes".
inline constexpr std::string_view kStateTooLarge = "the state is larger than a control reply may be: ";
inline constexpr std::string_view kTruncatedTail =
    "The live event tail is truncated; reload durable conversation state before applying it.";

//! Runs `ctl` with the arguments after the program name (`args[0]` is "ctl").
//! Prints only on success; a failure is reported by the program entry.
[[nodiscard]] std::expected<void, AppError> run_ctl(std::span<const std::string> args, const process::EnvLookup& env,
                                                    std::istream& in, std::ostream& out, std::ostream& err);

//! The value as JSON indented by two spaces, members in order, `": "` after
//! each name, empty objects and arrays as `{}` and `[]`; no final line feed.
std::string pretty_json(const json::Value& value);

}  // namespace zintu::control
