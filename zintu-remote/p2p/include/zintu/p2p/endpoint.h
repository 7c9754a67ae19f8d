#pragma once
// A QUIC endpoint of the peer-to-peer network: UDP sockets, the node's key,
// the application protocol names it accepts, and the connections it dialled
// or accepted. Runs on any asio executor; any thread may call. The Endpoint
// handle owns the endpoint: destroying it stops its work at once (close()
// first to let connections end cleanly). The executor's context must outlive
// the endpoint and every connection and stream handle of it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/os/socket_address.h"
#include "zintu/p2p/connection.h"
#include "zintu/p2p/keys.h"

namespace zintu::p2p {

namespace detail {
struct EndpointCore;
struct IncomingCore;
}

inline constexpr std::string_view kAcceptsNoMore = "endpoint accepts no more connections";
inline constexpr std::string_view kEndpointClosed = "endpoint is closed";
inline constexpr std::string_view kHandshakeTimedOut = "handshake timed out";
inline constexpr std::string_view kWrongPeerKey = "the peer did not prove the dialled key";
inline constexpr std::string_view kNoUsableAddress = "no address of the peer can be reached from this endpoint";

//! The transport settings and identity of an endpoint.
struct EndpointOptions {
  SecretKey key;
  //! The application protocol names accepted, in preference order; an empty
  //! list accepts no connection.
  std::vector<std::string> alpns;
  //! The local UDP sockets; port 0 lets the system choose.
  std::vector<os::SocketAddress> bind = {os::SocketAddress{.ip = {127, 0, 0, 1}}};
  //! A connection without a packet for this long ends (IdleTimeout).
  std::chrono::milliseconds idle_timeout{30'000};
  //! When set, a packet is sent at this interval to keep an idle connection.
  std::optional<std::chrono::milliseconds> keep_alive;
  //! How many bidirectional streams the peer may have open at once.
  std::uint64_t max_bidi_streams = 100;
};

//! A connection attempt the endpoint received; handshake() completes it.
class Incoming {
 public:
  //! The connection once its handshake completed within `limit`: the
  //! dialler proved its key, which becomes the peer key.
  boost::asio::awaitable<std::expected<Connection, AppError>> handshake(std::chrono::milliseconds limit);
  const os::SocketAddress& remote_address() const;

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::IncomingCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::IncomingCore> core_;
};

class Endpoint {
 public:
  //! Binds the sockets and starts receiving on `executor`.
  static std::expected<Endpoint, AppError> bind(boost::asio::any_io_executor executor, EndpointOptions options);

  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  const PublicKey& key() const;
  //! The bound socket addresses, ports as the system chose them.
  std::vector<os::SocketAddress> local_addresses() const;

  //! The next connection attempt; kAcceptsNoMore once the endpoint closed.
  boost::asio::awaitable<std::expected<Incoming, AppError>> accept();
  //! Dials `peer` at its direct addresses, in order, offering the one
  //! protocol name `alpn` (none when empty), and completes the handshake
  //! within `limit`. The connection exists only when the peer proved `peer`.
  boost::asio::awaitable<std::expected<Connection, AppError>> connect(PublicKey peer,
                                                                       std::vector<os::SocketAddress> addresses,
                                                                       std::string alpn,
                                                                       std::chrono::milliseconds limit);
  //! Closes every connection with code 0 and an empty reason, lets them
  //! drain for a bound of its own, and stops the endpoint's work. Afterwards
  //! accept() reports kAcceptsNoMore and connect() fails with kEndpointClosed.
  boost::asio::awaitable<void> close();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace zintu::p2p
