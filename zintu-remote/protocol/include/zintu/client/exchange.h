#pragma once
// The viewer's client of another machine: an endpoint bound with the
// viewer's device key and the network settings in force, and the request
// layer over a link session: one framed request for one framed response on a
// fresh stream, the typed forms of it, and the reading of a subscription's
// events. Every failure is one RemoteError.
//
// Each exchange opens its own stream, so exchanges on one connection run
// side by side; nothing here holds a lock across an await. A failed exchange
// leaves no stream of its own open; the connection stays as it is (closing
// it is the caller's decision). Coroutines run on the endpoint's executor;
// an EventStream is read by one task at a time.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "zintu/host/address.h"
#include "zintu/host/endpoint.h"
#include "zintu/host/limits.h"
#include "zintu/invitation/invitation.h"
#include "zintu/messages/messages.h"
#include "zintu/p2p/connection.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/p2p/keys.h"
#include "zintu/wire/errors.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/stream_pair.h"

namespace zintu::remote {

//! The viewer's endpoint on the peer-to-peer network and the limits it
//! works within.
struct RemoteClient {
  std::shared_ptr<p2p::Endpoint> endpoint;
  //! The identity the other machine knows this viewer by.
  p2p::PublicKey key;
  HostLimits limits;
};

//! Checks `limits`, configures an endpoint of `key` that names no protocol
//! of its own (each connection names its own) with `transport`, and binds
//! it on `executor`; a bind failure is the `Bind` error of the endpoint's
//! own text. Production passes the default limits the host binds with.
[[nodiscard]] std::expected<RemoteClient, wire::RemoteError> bind_remote_client(boost::asio::any_io_executor executor,
                                                                 const p2p::SecretKey& key,
                                                                 const TransportOptions& transport,
                                                                 HostLimits limits = {});

//! One live link to a remote machine: its connection, the session's copy
//! of the client's limits and the host's greeting (empty until greeted).
struct ViewerSession {
  p2p::Connection connection;
  HostLimits limits;
  wire::Response::Welcome welcome{};
};

namespace client {

//! The most addresses a host may be dialled at.
inline constexpr std::size_t kMaxHostAddresses = 32;

//! Connects the client's endpoint to `target` offering `alpn`, within the
//! client's `request_timeout`: "connect: too many host addresses" beyond 32
//! (counted as given, before anything is sent); the relay and custom entries
//! are dialled, IP entries left out (they are accepted only beside a relay,
//! through which this side reaches the host). A handshake that runs out of
//! time is "timed out: connect"; any other failure "connect: {}" with the
//! transport's text.
boost::asio::awaitable<std::expected<p2p::Connection, wire::RemoteError>> connect(RemoteClient& client,
                                                                                 const HostAddress& target,
                                                                                 std::string alpn);

//! Enrolls the client's key with the host of `invitation` under
//! `device_name` (already trimmed): refused before any connection when the
//! invitation has expired ("invitation: invitation has expired") or the name
//! fails the peer name check ("invitation: device name: {}"); then one
//! EnrollRequest for one EnrollResponse on "zintu/enroll/1". `Rejected` is
//! the `Rejected` error of the host's code and message; `Accepted` gives the
//! enrollment to save. The request's secret is wiped and the connection
//! closed (code 0) on every path once they exist.
boost::asio::awaitable<std::expected<Enrollment, wire::RemoteError>> enroll(RemoteClient& client,
                                                                           const Invitation& invitation,
                                                                           std::string device_name);

//! A finished exchange: the request stream, kept open for a caller that
//! goes on using it, the response and the response frame's payload (always
//! empty: a response frame with a payload is refused as too large).
struct Exchange {
  wire::StreamPair stream;
  wire::Response response;
  wire::Payload payload;
};

//! Sends `request` on a fresh stream (finishing its send half when
//! `finish` is set) and reads one response: opening within
//! `request_timeout` ("timed out: open stream"), the request's JSON within
//! `max_request_bytes` (refused before anything is written), written within
//! `write_timeout`, the response's JSON within `max_response_bytes` and read
//! within `request_timeout`. An `Error` response is the `Rejected` error of
//! its code and message. Failures once the connection has closed report its
//! close reason.
boost::asio::awaitable<std::expected<Exchange, wire::RemoteError>> exchange(ViewerSession& session,
                                                                            wire::Request request, bool finish);

//! The response of a finished exchange (its stream released before it
//! returns), and the response's payload.
struct Answer {
  wire::Response response;
  wire::Payload payload;
};
boost::asio::awaitable<std::expected<Answer, wire::RemoteError>> request(ViewerSession& session,
                                                                         wire::Request request);

//! The remote machine's revision and state; another answer than `Snapshot`
//! is "protocol: unexpected response {variant}".
boost::asio::awaitable<std::expected<wire::Snapshot, wire::RemoteError>> snapshot(ViewerSession& session);

//! Closes the endpoint and lets its connections drain; the caller bounds
//! the wait.
boost::asio::awaitable<void> close(RemoteClient& client);

}  // namespace client

//! The events of a subscription: the stream of its `Subscribe` request,
//! whose send half stays open (the host ends the subscription when it
//! ends) and is never written again.
class EventStream {
 public:
  //! Told why the stream ended early: "event stream ended" or "malformed
  //! event", with the error's text (the caller logs them).
  using EndNote = std::function<void(std::string_view message, std::string_view error)>;

  EventStream(wire::StreamPair stream, HostLimits limits, EndNote note = {})
      : stream_(std::move(stream)), limits_(limits), note_(std::move(note)) {}

  //! The next event, without a time limit (a subscription may stay quiet);
  //! none once the stream ended cleanly, or after a frame over
  //! `max_event_bytes`, with any payload, a read failure or an event that
  //! does not decode. After none the caller drops the stream.
  boost::asio::awaitable<std::optional<wire::RemoteEvent>> next_event();

 private:
  wire::StreamPair stream_;
  HostLimits limits_;
  EndNote note_;
};

}  // namespace zintu::remote
