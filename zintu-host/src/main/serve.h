#pragma once
// `zintu-host serve`: turns the resolved data directory into a running host
// and runs it on the calling (main) thread until SIGTERM, SIGINT, SIGHUP or SIGQUIT.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "process/options.h"
#include "zintu/error/app_error.h"

namespace zintu::main {

//! Holds SIGTERM, SIGINT, SIGHUP and SIGQUIT back (blocked) from the program's start,
//! so that a stop before their handlers are installed cannot end the
//! program by the default action; serve lets them through once its handlers
//! are in place. Call it before any thread is started.
void hold_stop_signals();
//! Lets the stop signals held back by hold_stop_signals through again: one
//! that came meanwhile is delivered now.
void release_stop_signals();

//! Starts the host in its fixed order (logging, the recovery gate, the data
//! directory and its lock, the activation handshake when the journal asks
//! for one), runs the host loop and shuts down. Success after a stop signal;
//! otherwise the first failure, which ends the program with status 1.
[[nodiscard]] std::expected<void, AppError> serve(std::span<const std::string> args,
                                                  const std::filesystem::path& data_dir, const process::EnvLookup& env);

}  // namespace zintu::main
