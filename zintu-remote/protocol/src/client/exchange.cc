/*
 * Runs the viewer's side of the protocol: binds an endpoint, dials a host, and does one request
 * and one response per stream. connect() yields a connection; enroll() uses one for a single
 * exchange and closes it, while exchange() opens a new stream on a session's connection. request()
 * and snapshot() build on exchange() and narrow its result to the answer. EventStream instead
 * reads many frames from one stream. Exchange failures come back as RemoteError values, with the
 * connection's close reason in place of the local error where the connection has closed.
 */
#include "zintu/client/exchange.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "zintu/async/clock.h"
#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/client/client.h"
#include "zintu/host/peer_name.h"
#include "zintu/identity/private_file.h"
#include "zintu/wire/enroll.h"
#include "zintu/wire/message.h"

namespace zintu::remote {

namespace asio = boost::asio;
using wire::RemoteError;

[[nodiscard]] std::expected<RemoteClient, RemoteError> bind_remote_client(asio::any_io_executor executor, const p2p::SecretKey& key,
                                                           const TransportOptions& transport, HostLimits limits) {
  // Checked before anything is built from the limits, so a bad one fails here without binding an
  // endpoint.
  if (auto valid = validate_host_limits(limits); !valid) return std::unexpected(std::move(valid.error()));
  // A viewer accepts no connection: it names no protocol of its own and
  // publishes no address.
  auto options = configure_endpoint(key, {}, transport, limits, false);
  if (!options) return std::unexpected(std::move(options.error()));
  auto endpoint = p2p::Endpoint::bind(std::move(executor), std::move(*options));
  if (!endpoint) return std::unexpected(RemoteError::of(RemoteError::Kind::Bind, endpoint.error().text()));
  auto shared = std::make_shared<p2p::Endpoint>(std::move(*endpoint));
  // Read before the return below, whose braces are evaluated left to right: by the second member,
  // `shared` would already be moved from and null.
  const p2p::PublicKey public_key = shared->key();
  return RemoteClient{std::move(shared), public_key, limits};
}

namespace client {

namespace {

using OpenedPair = std::expected<wire::StreamPair, p2p::TransportError>;

// Plain functions build what the coroutines return: g++ 12 may misplace an
// aggregate temporary made inside a coroutine.
[[nodiscard]] OpenedPair to_pair(std::expected<p2p::BiStream, p2p::TransportError> opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  return wire::StreamPair(std::move(*opened));
}

// A stream opened after its exchange gave up is released with the task's
// dropped result.
asio::awaitable<OpenedPair> open_pair(p2p::Connection connection) {
  // The connection comes by value, so the coroutine's own handle lasts as long as the opening
  // does, even after the caller has given up.
  auto opened = co_await connection.open_bi();
  co_return to_pair(std::move(opened));
}

async::Clock::duration clock_duration(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<async::Clock::duration>(d);
}

// An Error response decodes well, yet becomes a rejection here, so an Exchange does not carry one.
// The stream pair goes along for callers that keep using the stream.
[[nodiscard]] std::expected<Exchange, RemoteError> finished_exchange(wire::StreamPair pair, wire::WireFrame frame) {
  auto response = wire::decode_message<wire::Response>(frame.json);
  if (!response) return std::unexpected(RemoteError::of(RemoteError::Kind::Protocol, response.error().text()));
  if (const auto* error = std::get_if<wire::Response::Error>(&response->v)) {
    return std::unexpected(RemoteError::rejected(error->code, error->message));
  }
  return Exchange{std::move(pair), std::move(*response), std::move(frame.payload)};
}

[[nodiscard]] std::expected<Answer, RemoteError> answer_of(std::expected<Exchange, RemoteError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  // Only the response and payload move on; the stream pair stays behind in `done` and is released
  // with it.
  return Answer{std::move(done->response), std::move(done->payload)};
}

// An earlier failure passes through unchanged; an answer of another kind than Snapshot is a
// protocol error that names the kind received.
[[nodiscard]] std::expected<wire::Snapshot, RemoteError> snapshot_of(std::expected<Answer, RemoteError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (auto* snapshot = std::get_if<wire::Response::Snapshot>(&answer->response.v)) return std::move(snapshot->snapshot);
  return std::unexpected(unexpected_response_error(answer->response));
}

RemoteError opening_error(const p2p::Connection& connection,
                          const std::optional<OpenedPair>& opened) {
  // An empty optional means the opening task ended without a result. Otherwise `opened` must hold
  // an error, as the next line reads it unchecked.
  if (!opened) return stream_error(connection, RemoteError::of(RemoteError::Kind::Transport, "stream open ended"));
  return stream_error(connection, RemoteError::of(RemoteError::Kind::Transport, opened->error().text));
}

// Finishes the request half once the request is written. Its refusal is no
// failure of the exchange: a host that has read the request may have answered
// and stopped the stream, or closed its connection, before this side resumed
// here; the answer is still to be read, and a host that never answered shows
// in that read.
void end_request_half(p2p::SendStream& send) { static_cast<void>(send.finish()); }

wire::Request snapshot_request() { return wire::Request{wire::Request::Snapshot{}}; }

// Opens a stream on `connection` within `limit`: "timed out: open stream", or
// the connection's refusal, each reporting the close reason once it closed.
asio::awaitable<std::expected<wire::StreamPair, RemoteError>> open_stream_within(const p2p::Connection& connection,
                                                                              std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  async::SteadyClock clock(executor);
  // Opening runs as its own task, so the deadline can win the race below while open_bi() is still
  // waiting.
  auto opening = async::start_task(executor, open_pair(connection));
  auto opened_branch = opening.value();
  auto deadline = async::sleep_for(clock, clock_duration(limit));
  auto first = co_await async::race(async::RaceOrder::Fixed, std::move(opened_branch), std::move(deadline));
  // Index 1 is the deadline, the second branch given to race().
  if (first.index() == 1) {
    co_return std::unexpected(stream_error(connection, RemoteError::of(RemoteError::Kind::Timeout, "open stream")));
  }
  // Two layers can lack a pair: the optional when the task gave no value, the expected when the
  // connection refused. Only past both may `**opened` be read.
  std::optional<OpenedPair> opened = std::move(std::get<0>(first));
  if (!opened || !opened->has_value()) co_return std::unexpected(opening_error(connection, opened));
  co_return std::move(**opened);
}

// The dialled form of a host's address: its relay and custom entries.
HostAddress dialled_address(const HostAddress& target) {
  HostAddress out{target.key, {}};
  for (const PeerAddress& entry : target.addrs) {
    // Ip entries are left out: of an address with one Ip, one relay and one custom entry, the last
    // two remain.
    if (!std::holds_alternative<PeerAddress::Ip>(entry.v)) out.addrs.push_back(entry);
  }
  return out;
}

[[nodiscard]] std::expected<p2p::Connection, RemoteError> dialled_connection(std::expected<p2p::Connection, AppError> dialled) {
  if (dialled) return std::move(*dialled);
  const std::string text = dialled.error().text();
  // A timeout is told from other failures by its text alone. Were that text wrapped or extended on
  // its way here, the timeout would be reported as a Connect error.
  if (text == p2p::kHandshakeTimedOut) return std::unexpected(RemoteError::of(RemoteError::Kind::Timeout, "connect"));
  return std::unexpected(RemoteError::of(RemoteError::Kind::Connect, text));
}

wire::EnrollRequest enroll_request(const Invitation& invitation, std::string device_name) {
  wire::EnrollRequest request;
  request.protocol = 1;
  request.invitation = invitation.id;
  request.secret = invitation.secret;
  request.device_name = std::move(device_name);
  return request;
}

[[nodiscard]] std::expected<wire::EnrollResponse, RemoteError> enroll_answer(std::span<const std::uint8_t> json) {
  auto answer = wire::decode_message<wire::EnrollResponse>(json);
  if (!answer) {
    return std::unexpected(RemoteError::of(RemoteError::Kind::Protocol, answer.error().text()));
  }
  return std::move(*answer);
}

// The one exchange of an enrollment on `connection`. The request (and its
// JSON, which spells the secret) is wiped before this returns.
asio::awaitable<std::expected<wire::EnrollResponse, RemoteError>> enroll_exchange(const p2p::Connection& connection,
                                                                               const HostLimits& limits,
                                                                               wire::EnrollRequest request) {
  auto pair = co_await open_stream_within(connection, limits.request_timeout);
  if (!pair) co_return std::unexpected(std::move(pair.error()));
  // Encoded only once a stream is open, so a failed opening never puts the secret into JSON.
  auto json = wire::encode_message(request, limits.max_request_bytes);
  if (!json) co_return std::unexpected(frame_read_error(connection, json.error()));
  // Declared after the JSON and so destroyed before it: the wipe runs while the buffer still
  // exists, on each return below. `bytes` points into the same buffer, which must therefore stay
  // unchanged until the write ends.
  identity::WipeOnExit wipe_json(*json);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
  wire::Payload none = wire::empty_payload();
  auto written = co_await wire::write_frame(pair->send(), bytes, std::move(none), limits.write_timeout);
  if (!written) co_return std::unexpected(frame_read_error(connection, written.error()));
  end_request_half(pair->send());
  // The 0 is the payload limit: the answer to an enrollment is JSON alone.
  auto frame = co_await wire::read_frame(pair->receive(), limits.max_response_bytes, 0, limits.request_timeout);
  if (!frame) co_return std::unexpected(frame_read_error(connection, frame.error()));
  // A successful read can still hold no frame: the host ended the stream first. That is reported
  // apart from a failed read, unless the connection's close reason replaces both.
  if (!frame->has_value()) {
    co_return std::unexpected(stream_error(
        connection,
        RemoteError::of(RemoteError::Kind::Protocol, "host closed the enrollment stream without a response")));
  }
  co_return enroll_answer((*frame)->json);
}

[[nodiscard]] std::expected<Enrollment, RemoteError> enrollment_of(const Invitation& invitation,
                                                     std::expected<wire::EnrollResponse, RemoteError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (const auto* rejected = std::get_if<wire::EnrollResponse::Rejected>(&answer->v)) {
    return std::unexpected(RemoteError::rejected(rejected->code, rejected->message));
  }
  // Whatever is not Rejected is read as Accepted; std::get throws if the answer holds anything
  // else, so a new alternative needs its own branch above.
  const auto& accepted = std::get<wire::EnrollResponse::Accepted>(answer->v);
  return Enrollment{invitation.host, accepted.host_name, accepted.device};
}

}  // namespace

asio::awaitable<std::expected<p2p::Connection, RemoteError>> connect(RemoteClient& client, const HostAddress& target,
                                                                    std::string alpn) {
  // The bound covers the whole list, including Ip entries that are dropped before dialling.
  if (target.addrs.size() > kMaxHostAddresses) {
    co_return std::unexpected(RemoteError::of(RemoteError::Kind::Connect, "too many host addresses"));
  }
  if (!client.endpoint) co_return std::unexpected(RemoteError::of(RemoteError::Kind::Connect, std::string(p2p::kEndpointClosed)));
  p2p::PeerAddress peer = host_address_to_endpoint(dialled_address(target));
  // The cast truncates to whole milliseconds: 2.9 ms becomes 2, and anything below 1 ms becomes 0.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(client.limits.request_timeout);
  // The relays in the address's order: the one the host was on when it
  // wrote the address first, then the rest of its set.
  std::vector<p2p::RelayUrl> relays = host_relays(target);
  // Without a relay the peer is dialled with the custom entries it has left. With relays, only its
  // key and the relay list are passed on, so custom entries play no part.
  if (relays.empty()) {
    auto dialled = co_await client.endpoint->connect(std::move(peer), std::move(alpn), limit);
    co_return dialled_connection(std::move(dialled));
  }
  auto dialled = co_await client.endpoint->connect_relayed(peer.key, std::move(relays), std::move(alpn), limit);
  co_return dialled_connection(std::move(dialled));
}

asio::awaitable<std::expected<Enrollment, RemoteError>> enroll(RemoteClient& client, const Invitation& invitation,
                                                              std::string device_name) {
  // Expiry and device name are checked first, so a stale invitation or a bad name fails without
  // dialling and without sending the secret.
  if (invitation_expired(invitation)) {
    co_return std::unexpected(RemoteError::of(RemoteError::Kind::Invitation, "invitation has expired"));
  }
  if (auto valid = validate_peer_name(device_name); !valid) {
    co_return std::unexpected(RemoteError::of(RemoteError::Kind::Invitation, "device name: " + valid.error()));
  }
  auto connection = co_await connect(client, invitation.host, std::string(kEnrollAlpn));
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  auto answer = co_await enroll_exchange(*connection, client.limits, enroll_request(invitation, std::move(device_name)));
  // Closed before the answer is judged, so a failed exchange and a rejection close the connection
  // too.
  close_connection(*connection);
  co_return enrollment_of(invitation, std::move(answer));
}

// Opening, writing and reading have separate limits, so the whole may take their sum: with a
// request timeout of 10 s and a write timeout of 5 s, up to about 25 s. The session is held by
// reference and must outlive the coroutine.
asio::awaitable<std::expected<Exchange, RemoteError>> exchange(ViewerSession& session, wire::Request request,
                                                               bool finish) {
  const p2p::Connection& connection = session.connection;
  const HostLimits& limits = session.limits;
  // Opening waits only for this exchange: others on the connection go on.
  auto opened = co_await open_stream_within(connection, limits.request_timeout);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  wire::StreamPair pair = std::move(*opened);

  auto written = co_await wire::write_message(pair.send(), request, limits.max_request_bytes, limits.write_timeout);
  if (!written) co_return std::unexpected(frame_read_error(connection, written.error()));
  // With `finish` false the send half stays open, and the caller can go on writing to the returned
  // stream, as native input does.
  if (finish) {
    end_request_half(pair.send());
  }

  // No payload is ever answered; one announced is refused from the header.
  auto frame = co_await wire::read_frame(pair.receive(), limits.max_response_bytes, 0, limits.request_timeout);
  if (!frame) co_return std::unexpected(frame_read_error(connection, frame.error()));
  if (!frame->has_value()) {
    co_return std::unexpected(stream_error(
        connection, RemoteError::of(RemoteError::Kind::Protocol, "host closed the stream without a response")));
  }
  co_return finished_exchange(std::move(pair), std::move(**frame));
}

asio::awaitable<std::expected<Answer, RemoteError>> request(ViewerSession& session, wire::Request request) {
  // The request is the only message on this stream, so its send half is finished at once.
  auto done = co_await exchange(session, std::move(request), true);
  co_return answer_of(std::move(done));
}

asio::awaitable<std::expected<wire::Snapshot, RemoteError>> snapshot(ViewerSession& session) {
  auto answer = co_await request(session, snapshot_request());
  co_return snapshot_of(std::move(answer));
}

asio::awaitable<void> close(RemoteClient& client) {
  if (client.endpoint) co_await client.endpoint->close();
}

}  // namespace client

// nullopt means that reading should stop, whatever the cause. A read failure or a malformed event
// is also passed to note_, while a plain end of the stream is silent. The read has no deadline,
// since a quiet host may send nothing for a long time.
asio::awaitable<std::optional<wire::RemoteEvent>> EventStream::next_event() {
  auto frame = co_await wire::read_frame(stream_.receive(), limits_.max_event_bytes, 0, std::nullopt);
  if (!frame) {
    if (note_) note_("event stream ended", frame.error().text());
    co_return std::nullopt;
  }
  if (!frame->has_value()) co_return std::nullopt;
  auto event = wire::decode_message<wire::RemoteEvent>((*frame)->json);
  if (!event) {
    if (note_) note_("malformed event", event.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*event);
}

}  // namespace zintu::remote
