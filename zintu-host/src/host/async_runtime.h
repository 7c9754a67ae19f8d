#pragma once
// The entries through which a dedicated thread runs asynchronous work: it
// builds a small runtime (an I/O context with its timers) for itself, starts
// one top-level task on it and blocks until that task completes.
//
// A multi-thread runtime has its own worker threads that run what the task
// spawns while the calling thread parks; a current-thread runtime is driven
// by the calling thread alone. Each runtime is private to the call that built
// it. Never call an entry from inside a running asynchronous task.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>

#include "zintu/error/app_error.h"

namespace boost::asio {
class io_context;
}

namespace zintu::host {

//! What a top-level task reports when it ends.
using TaskResult = std::expected<void, AppError>;
//! Starts the top-level task on `context`: it spawns its work there and calls
//! `complete` exactly once, from any thread, when it has ended.
using TopLevelTask = std::function<void(boost::asio::io_context& context, std::function<void(TaskResult)> complete)>;

//! Runs `task` on a runtime with `workers` worker threads and returns its
//! result. When the task has ended, what it spawned and is still running gets
//! at most `shutdown_limit` before the runtime is torn down. A worker thread
//! that cannot be started fails the entry before the task starts.
[[nodiscard]] TaskResult run_multi_thread(std::size_t workers, const TopLevelTask& task,
                            std::chrono::milliseconds shutdown_limit = std::chrono::milliseconds(100));

//! Runs `task` on a runtime driven by the calling thread alone and returns
//! its result once it has ended; work still queued is dropped with the runtime.
[[nodiscard]] TaskResult run_current_thread(const TopLevelTask& task);

}  // namespace zintu::host
