#pragma once
// The configuration of the QUIC endpoint that both sides of remote access
// bind: the node's key, the application protocols it accepts, its transport
// settings from the host limits, and how it reaches the network (relays,
// local sockets, address publishing and lookup). Nothing is bound here.
// Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/host/limits.h"
#include "zintu/os/socket_address.h"
#include "zintu/p2p/endpoint.h"
#include "zintu/wire/errors.h"

namespace zintu::remote {

//! The application protocols a host accepts: sessions and enrollment.
inline constexpr std::string_view kRemoteAlpn = "zintu/remote/1";
inline constexpr std::string_view kEnrollAlpn = "zintu/enroll/1";

//! How an endpoint reaches the network.
struct TransportOptions {
  //! Trust roots for relay servers (DER certificates); when present, not
  //! empty. Absent: the default roots.
  std::optional<std::vector<std::vector<std::uint8_t>>> relay_roots;
  p2p::RelayPolicy relay_policy = p2p::RelayPolicy::Default;
  //! The relays of RelayPolicy::Custom; not empty.
  std::vector<p2p::RelayUrl> relays;
  p2p::BindPolicy bind_policy = p2p::BindPolicy::Default;
  //! The local sockets of BindPolicy::Addresses, in order; not empty.
  std::vector<os::SocketAddress> addresses;
  //! Publish and look up node addresses.
  bool public_address_lookup = false;
};

//! The endpoint configuration of `key` accepting `alpns` (the host: both
//! names above; a viewer: none), with the host limits' idle time-out and
//! keep-alive, as many concurrent bidirectional streams from the peer as
//! `max_concurrent_requests` + `max_subscriptions_per_session` +
//! `max_surfaces_per_session` + 8 (at most 4,294,967,295) and no
//! unidirectional one, and the address publisher only when `publish` is set.
//! Fails with `Limit` "idle_timeout" for an idle time-out QUIC cannot carry,
//! and with `Bind` "custom relay policy lists no relay", "custom relay roots
//! list is empty", "relay-only transport requires a relay" or "bind policy
//! lists no address".
[[nodiscard]] std::expected<p2p::EndpointOptions, wire::RemoteError> configure_endpoint(const p2p::SecretKey& key,
                                                                        std::vector<std::string> alpns,
                                                                        const TransportOptions& transport,
                                                                        const HostLimits& limits, bool publish);

}  // namespace zintu::remote
