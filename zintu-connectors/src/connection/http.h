#pragma once
// The sessions of the two HTTP transports (streamable HTTP and server-sent
// events). Private to the library: connect_http (runtime.h) builds on them.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "zintu/connection/error.h"
#include "zintu/connection/session.h"
#include "zintu/os/worker_thread.h"

namespace zintu::connection {

struct HttpSessionConfig {
  enum class Kind : std::uint8_t { Http, Sse };
  Kind kind = Kind::Http;
  std::string url;
  //! Sent as "Authorization: Bearer …" with every request; never logged.
  std::optional<std::string> bearer;
};

struct HttpSession {
  Session session;
  //! What ended the session or failed its start (an authorization request, a
  //! redirect, a dropped stream), once known.
  std::function<std::optional<ConnectorError>()> failure;
};

//! Starts the session's thread, held by `threads` (the runtime's); it opens
//! the event stream of an Sse session at once, and POSTs what is queued.
[[nodiscard]] std::expected<HttpSession, ConnectorError> start_http_session(const HttpSessionConfig& config,
                                                              const SessionLimits& limits, os::WorkerGroup& threads);

}  // namespace zintu::connection
