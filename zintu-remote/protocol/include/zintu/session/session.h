#pragma once
// The record of one admitted session, shared by its request-stream tasks,
// and the log of the host's session layer (target "zintu_remote::host").
//
// Log records carry their fields after the message as `name=value` pairs,
// a value with white space, a quote, a backslash or "=" written quoted as
// JSON text, e.g. `session closed session=… device=… reason="connection
// closed by the viewer"`. Any thread may log.

#include <atomic>
#include <cstdint>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <spdlog/logger.h>

#include "zintu/async/channel.h"
#include "zintu/async/task.h"

#include "zintu/async/semaphore.h"
#include "zintu/async/signal.h"
#include "zintu/async/tracker.h"
#include "zintu/handler/host_handler.h"

namespace zintu::remote {

//! One admitted session; lives while its request-stream tasks keep it.
struct RemoteSession {
  RemoteSession(SessionCaller caller, std::size_t max_concurrent_requests, async::Signal signal)
      : caller(std::move(caller)), request_permits(max_concurrent_requests), signal(std::move(signal)) {}

  const SessionCaller caller;
  //! The session's requests served at once (`max_concurrent_requests`).
  async::Semaphore request_permits;
  std::atomic<std::uint32_t> subscriptions{0};
  std::atomic<std::uint32_t> surfaces{0};
  std::atomic<std::uint32_t> native_inputs{0};
  std::atomic<std::uint32_t> terminal_watches{0};
  //! Set by Hello when the viewer understands people and spaces.
  std::atomic<bool> spaces{false};
  //! Raised to end the session (its device was revoked).
  async::Signal signal;
  //! The session's request-stream tasks.
  async::TaskTracker requests;
};

//! The logger records of the session layer go to; until one is set they
//! are discarded. The host sets its "zintu_remote::host" target here.
std::shared_ptr<spdlog::logger> host_log();
void set_host_log(std::shared_ptr<spdlog::logger> log);

using LogField = std::pair<std::string_view, std::string>;
//! Logs `message` with its fields in order, when `level` is enabled. (No
//! initializer list: g++ 12 ends its array too early inside a coroutine.)
void log_host(spdlog::level::level_enum level, std::string_view message);
void log_host(spdlog::level::level_enum level, std::string_view message, const LogField& a);
void log_host(spdlog::level::level_enum level, std::string_view message, const LogField& a, const LogField& b);
void log_host(spdlog::level::level_enum level, std::string_view message, const LogField& a, const LogField& b,
              const LogField& c);

//! Starts `work` as a task of its own (async/task.h).
using async::start_task;

}  // namespace zintu::remote
