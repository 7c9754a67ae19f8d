/*
 * Accepts connections on the host and runs each from handshake to close. accept_connections spawns
 * one serve_connection per incoming attempt, and the negotiated ALPN name then selects enrollment
 * or a session. A session is checked against the registry, entered in the shared session table
 * under its lock, and then loops over incoming streams until shutdown, revocation or a failed
 * accept. Whatever ended the loop, the table entry is removed, running requests get a bounded time
 * to finish, and the host handler is told of the end.
 */
#include "zintu/session/connection.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "zintu/async/race.h"
#include "zintu/identity/node_key.h"
#include "zintu/messages/messages.h"
#include "zintu/session/enrollment.h"
#include "zintu/session/host_calls.h"
#include "zintu/session/request_server.h"

namespace zintu::remote {
namespace {

namespace asio = boost::asio;
using wire::CloseReason;

// How long running requests may go on: one second before a revoked connection is closed, and two
// seconds in the close-down that each session goes through. A revoked session can wait for both.
constexpr std::chrono::seconds kRevokedDrain{1};
constexpr std::chrono::seconds kCloseDrain{2};

void close_with(p2p::Connection& connection, std::uint64_t code, std::string_view reason) {
  connection.close(code, {reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
}

std::string_view reason_name(CloseReason::Kind kind) {
  switch (kind) {
    case CloseReason::Kind::Normal: return "Normal";
    case CloseReason::Kind::Unauthorized: return "Unauthorized";
    case CloseReason::Kind::Revoked: return "Revoked";
    case CloseReason::Kind::Protocol: return "Protocol";
    case CloseReason::Kind::HostShutdown: return "HostShutdown";
    case CloseReason::Kind::Limit: return "Limit";
    case CloseReason::Kind::Timeout: return "Timeout";
    case CloseReason::Kind::Transport: return "Transport";
  }
  // Reached only for a value outside the enumerators; the switch has no default label, so a
  // compiler can warn when a new kind is not handled.
  return "Transport";
}

// The `reason` field of "session closed": the reason's name, a transport
// failure with its text.
std::string reason_field(const CloseReason& reason) {
  if (reason.kind == CloseReason::Kind::Transport) return fmt::format("Transport({})", reason.detail);
  return std::string(reason_name(reason.kind));
}

template <class D>
async::Clock::duration clock_duration(D d) {
  return std::chrono::duration_cast<async::Clock::duration>(d);
}

// A bound in whole milliseconds, never below the one asked for.
std::chrono::milliseconds milliseconds_of(std::chrono::nanoseconds d) {
  // Rounds up, so 1,500,000 ns becomes 2 ms and 1 ns becomes 1 ms instead of 0.
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// A sum the duration type cannot hold saturates.
std::chrono::nanoseconds add_saturating(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  // Compares against the room left above a, since computing a + b first could overflow a signed
  // value. It is meant for bounds that are not negative.
  if (b > std::chrono::nanoseconds::max() - a) return std::chrono::nanoseconds::max();
  return a + b;
}

// Takes the connection by value, so the handle lives in the coroutine frame for as long as the
// accept is pending. next_incoming holds its endpoint the same way.
asio::awaitable<std::expected<p2p::BiStream, p2p::TransportError>> next_stream(p2p::Connection connection) {
  co_return co_await connection.accept_bi();
}

asio::awaitable<std::expected<p2p::Incoming, AppError>> next_incoming(std::shared_ptr<p2p::Endpoint> endpoint) {
  co_return co_await endpoint->accept();
}

// Prefers the most specific cause: the end carried by the error, then the end recorded on the
// connection, and only then a transport failure with the error's text.
CloseReason failure_reason(const p2p::TransportError& error, const p2p::Connection& connection) {
  if (error.end) return wire::connection_close_reason(*error.end);
  if (auto end = connection.close_reason()) return wire::connection_close_reason(*end);
  return CloseReason{CloseReason::Kind::Transport, error.text};
}

// Counts and inserts under one lock, so that both limits hold exactly when
// several devices connect at once. Plain functions, not coroutines: g++ 12
// may keep a temporary of an aggregate initialiser inside a coroutine alive
// on a stack the coroutine has left.
bool admit_session(RemoteHostState& state, const Uuid& session, const p2p::Connection& connection,
                   const identity::NodeKey& key, const Uuid& device, const async::Signal& signal) {
  const EpochTime now = state.clock();
  auto table = state.lock_sessions();
  // The table is keyed by session, so a device's sessions are counted by a full pass. With a limit
  // of 2 per device, a third is refused even if the host has room.
  std::size_t of_device = 0;
  for (const auto& [id, entry] : *table) {
    if (entry.device == device) ++of_device;
  }
  if (table->size() >= state.limits.max_sessions || of_device >= state.limits.max_sessions_per_device) return false;
  table->emplace(session, HostSession{connection, now, key, device, signal});
  return true;
}

void remove_session(RemoteHostState& state, const Uuid& session) { state.lock_sessions()->erase(session); }

SessionCaller caller_of(const RegisteredDevice& device, const identity::NodeKey& key, const Uuid& session) {
  return SessionCaller{device.name, device.device, key, session};
}

CloseReason reason_of(CloseReason::Kind kind) { return CloseReason{kind, {}}; }

// Why the stream accept ended the session.
CloseReason accept_failure_reason(const RemoteHostState& state,
                                  const std::optional<std::expected<p2p::BiStream, p2p::TransportError>>& accepted,
                                  const p2p::Connection& connection) {
  // Shutdown is tested first because it can itself make the accept fail, and the race may then
  // report the failed stream before the signal.
  if (state.shutdown.raised()) return reason_of(CloseReason::Kind::HostShutdown);
  if (!accepted) return CloseReason{CloseReason::Kind::Transport, "stream accept ended"};
  return failure_reason(accepted->error(), connection);
}

void log_session_opened(const Uuid& session, const Uuid& device, const std::string& key) {
  log_host(spdlog::level::info, "session opened", {"session", session.to_string()}, {"device", device.to_string()},
           {"key", key});
}

void log_session_closed(const Uuid& session, const Uuid& device, const CloseReason& reason) {
  log_host(spdlog::level::info, "session closed", {"session", session.to_string()}, {"device", device.to_string()},
           {"reason", reason_field(reason)});
}

// Runs one enrollment exchange under an overall deadline and then closes the connection with the
// Normal code, whether it succeeded, failed or ran out of time. Those cases differ only in the
// debug log.
asio::awaitable<void> serve_enrollment(p2p::Connection connection, std::shared_ptr<RemoteHostState> state) {
  const HostLimits& limits = state->limits;
  const identity::NodeKey peer = identity::NodeKey::of(connection.peer_key());
  const std::string key = identity::key_text(peer.bytes);
  // One request and one write must fit, so the deadline is the sum of both limits. Limits of 10 s
  // and 5 s give 15 s.
  const auto deadline_after = add_saturating(limits.request_timeout, limits.write_timeout);
  auto executor = co_await asio::this_coro::executor;
  auto enrollment = start_task(executor, enroll_device(connection, limits.max_request_bytes, limits.max_response_bytes,
                                                       limits.request_timeout, limits.write_timeout, state, peer));
  auto ended = enrollment.value();
  auto deadline = async::sleep_for(*state->timers, clock_duration(deadline_after));
  // The order of the arguments sets the index: 0 is the enrollment, 1 the deadline.
  auto outcome = co_await async::race(async::RaceOrder::Fixed, std::move(ended), std::move(deadline));
  if (outcome.index() == 1) {
    log_host(spdlog::level::debug, "enrollment timed out", {"key", key});
  } else if (const auto& result = std::get<0>(outcome); !result) {
    log_host(spdlog::level::debug, "enrollment stream failed", {"key", key}, {"error", "enrollment task ended"});
  } else if (!result->has_value()) {
    log_host(spdlog::level::debug, "enrollment stream failed", {"key", key}, {"error", result->error()});
  }
  close_with(connection, wire::close_code(CloseReason::Kind::Normal), "");
}

// Owns a session from admission to close-down. The early returns happen before anything is logged
// as opened or told to the handler, so each session that is announced reaches the code after the
// loop unless an exception intervenes.
asio::awaitable<void> serve_session(p2p::Connection connection, std::shared_ptr<RemoteHostState> state,
                                    RequestStreamTask serve_stream) {
  const HostLimits& limits = state->limits;
  const identity::NodeKey peer = identity::NodeKey::of(connection.peer_key());
  const std::string key = identity::key_text(peer.bytes);

  // Admission: an enrolled, unrevoked device within the session limits.
  if (auto admitted = admit_remote_connection(connection, *state->registry); !admitted) {
    close_with(connection, admitted.error().code, admitted.error().reason);
    co_return;
  }
  std::optional<RegisteredDevice> device = state->registry->find_active_device(peer);
  if (!device) {
    // Revoked or forgotten since the check.
    close_with(connection, wire::close_code(CloseReason::Kind::Revoked), wire::kPhraseRevoked);
    co_return;
  }
  const Uuid session_id = wire::new_session_id();
  async::Signal session_signal;
  // The table entry, the RemoteSession and the loop below are all given this same signal, which is
  // how a revocation reaches a running session.
  if (!admit_session(*state, session_id, connection, peer, device->device, session_signal)) {
    log_host(spdlog::level::debug, "session limit reached", {"key", key});
    close_with(connection, wire::close_code(CloseReason::Kind::Limit), wire::kPhraseSessionLimit);
    co_return;
  }
  log_session_opened(session_id, device->device, key);

  const SessionCaller caller = caller_of(*device, peer, session_id);
  auto opened = [caller](HostHandler& handler) { return handler.open_native_panes(caller); };
  // Awaited before the first stream is accepted, so the handler hears of the session before any of
  // its requests.
  co_await notify_host(state, std::move(opened));
  auto session = std::make_shared<RemoteSession>(caller, limits.max_concurrent_requests, session_signal);

  auto executor = co_await asio::this_coro::executor;
  CloseReason reason;
  for (;;) {
    auto incoming = start_task(executor, next_stream(connection));
    auto shutdown = state->shutdown.on_raise();
    auto revoked = session_signal.on_raise();
    auto stream = incoming.value();
    // Index 0 is shutdown, 1 is revocation and 2 is a stream. The cases below depend on this
    // argument order.
    auto event = co_await async::race(async::RaceOrder::Random, std::move(shutdown), std::move(revoked),
                                      std::move(stream));
    if (event.index() == 0) {
      close_with(connection, wire::close_code(CloseReason::Kind::HostShutdown), wire::kPhraseHostShutdown);
      reason = reason_of(CloseReason::Kind::HostShutdown);
      break;
    }
    if (event.index() == 1) {
      // Closed to new requests first and then drained, so that work in progress has a moment to
      // answer before the connection goes.
      session->requests.close();
      co_await session->requests.wait_within(clock_duration(kRevokedDrain), *state->timers);
      close_with(connection, wire::close_code(CloseReason::Kind::Revoked), wire::kPhraseRevoked);
      reason = reason_of(CloseReason::Kind::Revoked);
      break;
    }
    auto accepted = std::move(std::get<2>(event));
    if (accepted && accepted->has_value()) {
      // Each stream runs as its own task in the session's group, so a slow request does not hold
      // up the next accept.
      session->requests.spawn(executor, serve_stream(std::move(**accepted), state, session));
      continue;
    }
    reason = accept_failure_reason(*state, accepted, connection);
    break;
  }

  // Close-down; the host may have taken the entry out already.
  remove_session(*state, session_id);
  session->requests.close();
  co_await session->requests.wait_within(clock_duration(kCloseDrain), *state->timers);
  log_session_closed(session_id, device->device, reason);
  // Sent last, after the drain, with the same caller that open_native_panes received, so the
  // handler can match the two.
  auto closed = [caller, reason](HostHandler& handler) { return handler.end_native_session(caller, reason); };
  co_await notify_host(state, std::move(closed));
}

}  // namespace

[[nodiscard]] std::expected<void, AdmissionRefusal> admit_remote_connection(const p2p::Connection& connection,
                                                              const Registry& registry) {
  // Only session connections are looked up in the registry. A connection with another ALPN,
  // enrollment included, passes here, since an enrolling device need not be registered yet.
  if (connection.alpn() != std::optional<std::string>(std::string(kSessionAlpn))) return {};
  const std::optional<RegisteredDevice> device = registry.find_device(identity::NodeKey::of(connection.peer_key()));
  if (!device) {
    return std::unexpected(
        AdmissionRefusal{wire::close_code(CloseReason::Kind::Unauthorized), std::string(wire::kPhraseUnauthorized)});
  }
  // An unknown key and a revoked device get different codes and phrases, so the peer can tell the
  // two apart.
  if (device->revoked_at) {
    return std::unexpected(
        AdmissionRefusal{wire::close_code(CloseReason::Kind::Revoked), std::string(wire::kPhraseRevoked)});
  }
  return {};
}

asio::awaitable<void> serve_connection(p2p::Incoming incoming, std::shared_ptr<RemoteHostState> state,
                                       RequestStreamTask serve_stream) {
  // The request timeout also bounds the handshake, so a peer that stalls there does not hold this
  // task for longer.
  auto connection = co_await incoming.handshake(milliseconds_of(state->limits.request_timeout));
  if (!connection) {
    if (connection.error().text() == p2p::kHandshakeTimedOut) {
      log_host(spdlog::level::debug, "handshake timed out");
    } else {
      log_host(spdlog::level::debug, "handshake failed or was rejected", {"error", connection.error().text()});
    }
    co_return;
  }
  // Exactly one of the two names, byte for byte.
  const std::optional<std::string>& alpn = connection->alpn();
  // alpn refers into *connection, which the calls below move from, so it must not be read after
  // them.
  if (alpn && *alpn == kEnrollAlpn) {
    co_await serve_enrollment(std::move(*connection), std::move(state));
  } else if (alpn && *alpn == kSessionAlpn) {
    // An empty serve_stream selects the normal request server. The test is repeated here because
    // this function can be called without accept_connections.
    if (!serve_stream) serve_stream = &serve_request_stream;
    co_await serve_session(std::move(*connection), std::move(state), std::move(serve_stream));
  } else {
    close_with(*connection, wire::close_code(CloseReason::Kind::Protocol), wire::kPhraseUnknownAlpn);
  }
}

// Runs until shutdown is raised, the accept task ends without a result or the endpoint accepts no
// more. Any other accept error is logged at debug level and the loop goes on, so one bad attempt
// does not stop the host.
asio::awaitable<void> accept_connections(std::shared_ptr<RemoteHostState> state, RequestStreamTask serve_stream) {
  if (!serve_stream) serve_stream = &serve_request_stream;
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto attempt = start_task(executor, next_incoming(state->endpoint));
    auto shutdown = state->shutdown.on_raise();
    auto next = attempt.value();
    auto event = co_await async::race(async::RaceOrder::Random, std::move(shutdown), std::move(next));
    if (event.index() == 0) break;
    auto incoming = std::move(std::get<1>(event));
    if (!incoming) break;
    if (!incoming->has_value()) {
      if (incoming->error().text() == p2p::kAcceptsNoMore) break;
      log_host(spdlog::level::debug, "incoming connection could not be accepted", {"error", incoming->error().text()});
      continue;
    }
    // The handshake happens inside the spawned task, so a slow peer does not delay the next
    // accept. state and serve_stream are copied, because the loop needs them again.
    state->connections.spawn(executor, serve_connection(std::move(**incoming), state, serve_stream));
  }
}

}  // namespace zintu::remote
