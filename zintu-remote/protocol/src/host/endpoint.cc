#include "zintu/host/endpoint.h"

#include <algorithm>
#include <limits>

namespace zintu::remote {
namespace {

using wire::RemoteError;

RemoteError bind_error(std::string_view text) { return RemoteError::of(RemoteError::Kind::Bind, std::string(text)); }

// QUIC carries time-outs as variable-length integers: below 2^62.
constexpr std::int64_t kQuicVarIntLimit = std::int64_t{1} << 62;

}  // namespace

[[nodiscard]] std::expected<p2p::EndpointOptions, RemoteError> configure_endpoint(const p2p::SecretKey& key,
                                                                   std::vector<std::string> alpns,
                                                                   const TransportOptions& transport,
                                                                   const HostLimits& limits, bool publish) {
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(limits.idle_timeout);
  if (idle.count() < 0 || idle.count() >= kQuicVarIntLimit) {
    return std::unexpected(RemoteError::of(RemoteError::Kind::Limit, "idle_timeout"));
  }

  p2p::EndpointOptions options{.key = key};
  options.alpns = std::move(alpns);
  options.idle_timeout = idle;
  // Rounded up: a keep-alive below a millisecond still sends.
  options.keep_alive = std::chrono::ceil<std::chrono::milliseconds>(limits.keep_alive_interval);
  constexpr std::uint64_t kMaxStreams = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t streams = 8;
  for (std::size_t part : {limits.max_concurrent_requests, limits.max_subscriptions_per_session,
                           limits.max_surfaces_per_session}) {
    streams = std::min<std::uint64_t>(kMaxStreams, streams + std::min<std::uint64_t>(part, kMaxStreams));
  }
  options.max_bidi_streams = streams;

  options.relay_policy = transport.relay_policy;
  if (transport.relay_policy == p2p::RelayPolicy::Custom) {
    if (transport.relays.empty()) return std::unexpected(bind_error("custom relay policy lists no relay"));
    options.relays = transport.relays;
  }

  if (transport.relay_roots) {
    if (transport.relay_roots->empty()) return std::unexpected(bind_error("custom relay roots list is empty"));
    options.relay_roots = *transport.relay_roots;
  }

  if (transport.public_address_lookup) {
    if (publish) options.address_lookup.push_back(p2p::AddressLookup::Publisher);
    options.address_lookup.push_back(p2p::AddressLookup::Resolver);
    options.address_lookup.push_back(p2p::AddressLookup::Dns);
  }

  options.bind_policy = transport.bind_policy;
  switch (transport.bind_policy) {
    case p2p::BindPolicy::RelayOnly:
      if (transport.relay_policy == p2p::RelayPolicy::Disabled) {
        return std::unexpected(bind_error("relay-only transport requires a relay"));
      }
      break;
    case p2p::BindPolicy::Default:
    case p2p::BindPolicy::Loopback:
      break;
    case p2p::BindPolicy::Addresses:
      if (transport.addresses.empty()) return std::unexpected(bind_error("bind policy lists no address"));
      options.bind = transport.addresses;
      break;
  }
  return options;
}

}  // namespace zintu::remote
