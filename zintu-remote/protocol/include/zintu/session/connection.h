#pragma once
// The host's side of every incoming connection. accept_connections takes
// each connection attempt of the endpoint and starts one serve_connection
// task for it, tracked by the host's connection task tracker. That task
// completes the handshake, routes by the application protocol name ("zintu/
// enroll/1" to enrollment, "zintu/remote/1" to a session, anything else
// closed with code 3 "unknown alpn"), admits a session only for an enrolled,
// unrevoked device within the session limits, starts one request-stream task
// per stream the viewer opens, and closes the session when the viewer leaves,
// the device is revoked (the session signal) or the host shuts down.
//
// Close codes sent: 0 (empty reason) after an enrollment, 1 "device not
// enrolled", 2 "device revoked", 3 "unknown alpn", 4 "host shutdown", 5
// "session limit reached". The sessions table's lock is held only to count
// and insert at admission and to remove at the end, never across a wait.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "zintu/host/endpoint.h"
#include "zintu/host/registry.h"
#include "zintu/host_state/host_state.h"
#include "zintu/p2p/connection.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/session/session.h"

namespace zintu::remote {

inline constexpr std::string_view kSessionAlpn = kRemoteAlpn;

//! Serves one request stream of an admitted session.
using RequestStreamTask = std::function<boost::asio::awaitable<void>(
    p2p::BiStream stream, std::shared_ptr<RemoteHostState> state, std::shared_ptr<RemoteSession> session)>;

//! Why a connection is refused: the application close code and its reason.
struct AdmissionRefusal {
  std::uint64_t code = 0;
  std::string reason;
  friend bool operator==(const AdmissionRefusal&, const AdmissionRefusal&) = default;
};

//! The check of a handshaken connection: a connection on any protocol but
//! "zintu/remote/1" passes unchecked (the connection task routes it before
//! it comes here); on that one the peer's key must be enrolled (else 1
//! "device not enrolled") and not revoked (else 2 "device revoked").
[[nodiscard]] std::expected<void, AdmissionRefusal> admit_remote_connection(const p2p::Connection& connection,
                                                              const Registry& registry);

//! Serves one connection attempt to its end; each request stream is served
//! by `serve_stream`, by default the request server (serve_request_stream).
boost::asio::awaitable<void> serve_connection(p2p::Incoming incoming, std::shared_ptr<RemoteHostState> state,
                                              RequestStreamTask serve_stream = {});

//! Accepts connections until the shutdown signal is raised or the endpoint
//! accepts no more, each served by its own tracked task; it does not stop
//! the tasks already started.
boost::asio::awaitable<void> accept_connections(std::shared_ptr<RemoteHostState> state,
                                                RequestStreamTask serve_stream = {});

}  // namespace zintu::remote
