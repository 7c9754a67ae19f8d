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
#include "zintu/p2p/address.h"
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

//! The default relay until one is configured: a placeholder under the
//! reserved domain .invalid, refused at once without a name lookup.
inline constexpr std::string_view kDefaultRelayUrl = "https://relay.zintu.invalid/";
inline constexpr std::string_view kPlaceholderRelayText =
    "no relay is configured (the relay URL is a placeholder under .invalid)";

//! Which relay servers an endpoint registers with and dials through.
enum class RelayPolicy : std::uint8_t {
  //! None, for dialling either.
  Disabled = 0,
  //! The default relay set: the one relay `default_relay`.
  Default = 1,
  //! Exactly `relays`.
  Custom = 2,
};

//! Which local UDP sockets an endpoint opens.
enum class BindPolicy : std::uint8_t {
  //! None: every path goes through a relay.
  RelayOnly = 0,
  //! 0.0.0.0 and, where the machine has IPv6, [::], ports chosen by the system.
  Default = 1,
  //! 127.0.0.1, port chosen by the system.
  Loopback = 2,
  //! Exactly `bind`, in order.
  Addresses = 3,
};

//! A service that publishes or looks up node addresses.
enum class AddressLookup : std::uint8_t {
  //! Publishes this endpoint's address.
  Publisher = 0,
  //! Looks up the addresses of a node key.
  Resolver = 1,
  //! Looks node addresses up in DNS.
  Dns = 2,
};

//! A relay of the endpoint's set, whether it has taken the endpoint in and,
//! while it has not, why its last session failed or ended (empty before the
//! first attempt has ended), or, `unanswered`, that its first session has
//! gone 2 seconds without an answer and is still under way. `pingless`: the
//! relay took the endpoint in but answers no ping (a relay of the version
//! before the keep-alive), so it is watched by its traffic and, while that
//! goes unanswered, by a datagram to the endpoint's own key through it: let
//! go once neither has come back for 15 seconds.
struct RelayEntry {
  RelayUrl url;
  bool ready = false;
  std::string error;
  bool unanswered = false;
  bool pingless = false;
  friend bool operator==(const RelayEntry&, const RelayEntry&) = default;
};

//! The endpoint's relay status: one entry per relay of its set, in order
//! (none without relays); `version` grows with every change.
struct RelayStatus {
  std::uint64_t version = 0;
  std::vector<RelayEntry> entries;
};

//! The transport settings and identity of an endpoint.
struct EndpointOptions {
  SecretKey key;
  //! The application protocol names accepted, in preference order; an empty
  //! list accepts no connection.
  std::vector<std::string> alpns;
  BindPolicy bind_policy = BindPolicy::Loopback;
  //! The local UDP sockets of `BindPolicy::Addresses`; port 0 lets the system
  //! choose.
  std::vector<os::SocketAddress> bind;
  //! A connection without a packet for this long ends (IdleTimeout).
  std::chrono::milliseconds idle_timeout{30'000};
  //! When set, a packet is sent at this interval to keep an idle connection.
  std::optional<std::chrono::milliseconds> keep_alive;
  //! How many bidirectional streams the peer may have open at once.
  std::uint64_t max_bidi_streams = 100;

  RelayPolicy relay_policy = RelayPolicy::Disabled;
  //! The relays of `RelayPolicy::Custom`, in order; equal URLs are one.
  std::vector<RelayUrl> relays;
  //! The default relay set's one relay.
  RelayUrl default_relay{std::string(kDefaultRelayUrl)};
  //! Trust roots for relay servers (DER certificates); when absent, the
  //! system's trust store or the bundle SSL_CERT_FILE names.
  std::optional<std::vector<std::vector<std::uint8_t>>> relay_roots;

  //! The address publishing and lookup services, in the order they were
  //! added. No address directory or DNS origin exists for them to reach:
  //! they are kept, not used.
  std::vector<AddressLookup> address_lookup;
};

//! A connection attempt the endpoint received; handshake() completes it.
class Incoming {
 public:
  //! The connection once its handshake completed within `limit`: the
  //! dialler proved its key, which becomes the peer key.
  boost::asio::awaitable<std::expected<Connection, AppError>> handshake(std::chrono::milliseconds limit);
  //! The dialler's UDP address; for a connection through a relay, a
  //! placeholder address (fd00::/8) that stands for the relay path.
  const os::SocketAddress& remote_address() const;

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::IncomingCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::IncomingCore> core_;
};

class Endpoint {
 public:
  //! Binds the sockets and starts receiving on `executor`.
  [[nodiscard]] static std::expected<Endpoint, AppError> bind(boost::asio::any_io_executor executor, EndpointOptions options);

  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  ~Endpoint();

  const PublicKey& key() const;
  const EndpointOptions& options() const;
  //! The bound socket addresses, ports as the system chose them.
  std::vector<os::SocketAddress> local_addresses() const;
  //! Where this endpoint can be reached: its key, its home relay while
  //! registered, and its direct addresses (each bound address with a specific
  //! IP; for one bound to 0.0.0.0 or [::], the machine's interface addresses
  //! of that family with the bound port).
  PeerAddress current_address() const;

  //! The relay status now.
  RelayStatus relay_status() const;
  //! The relay status once its version is above `after`; the one now when it
  //! already is, or when the endpoint has stopped.
  boost::asio::awaitable<RelayStatus> relay_status_changed(std::uint64_t after);

  //! The next connection attempt; kAcceptsNoMore once the endpoint closed.
  boost::asio::awaitable<std::expected<Incoming, AppError>> accept();
  //! Dials `peer.key` at its direct addresses, then through its relays (none
  //! when the relay policy is Disabled), offering the one protocol name `alpn`
  //! (none when empty), and completes the handshake within `limit`. The
  //! connection exists only when the peer proved its key. Custom addresses are
  //! not dialled: with nothing else, kNoTransport. The relays are tried as in
  //! connect_relayed, in the set's order.
  boost::asio::awaitable<std::expected<Connection, AppError>> connect(PeerAddress peer, std::string alpn,
                                                                       std::chrono::milliseconds limit);
  //! Dials `peer` through `relays`, in the given order (none when the relay
  //! policy is Disabled: kNoUsableAddress), within `limit`: each relay's
  //! attempt begins a second after the one before it, or at once when every
  //! attempt begun has ended, while the earlier ones go on, and the first
  //! handshake to complete is the connection. A failure names each relay
  //! tried and why it gave no connection, "no answer from the host through
  //! relay URL" for one that carried the dial and brought nothing back (the
  //! peer is not on it), joined by "; "; kWrongPeerKey alone when a relay led
  //! to a node without the dialled key.
  boost::asio::awaitable<std::expected<Connection, AppError>> connect_relayed(PublicKey peer,
                                                                               std::vector<RelayUrl> relays,
                                                                               std::string alpn,
                                                                               std::chrono::milliseconds limit);
  //! Dials `peer` at the direct `addresses` only.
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
