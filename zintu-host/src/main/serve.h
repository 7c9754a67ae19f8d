#pragma once
// `zintu-host serve`: turns the resolved data directory into a running host
// and runs it on the calling (main) thread until SIGTERM or SIGINT.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "process/options.h"
#include "zintu/error/app_error.h"

namespace zintu::main {

//! glibc sizes its threads' allocation caches only as a program starts,
//! from GLIBC_TUNABLES: runs this program again, the same arguments, with
//! larger caches for the host's many threads, and on that run takes the
//! setting out of the environment again. Returns, changing nothing, when the
//! environment already holds tunables of the user's or the program cannot be
//! run again. Call it first thing, before any thread or file is opened.
void exec_with_thread_caches(char** argv);

//! Starts the host in its fixed order (logging, the recovery gate, the data
//! directory and its lock, the activation handshake when the journal asks
//! for one), runs the host loop and shuts down. Success after a stop signal;
//! otherwise the first failure, which ends the program with status 1.
[[nodiscard]] std::expected<void, AppError> serve(std::span<const std::string> args,
                                                  const std::filesystem::path& data_dir, const process::EnvLookup& env);

}  // namespace zintu::main
