/*
 * Rebuilds a relay URL from its parsed host and port alone, and sorts a peer's mixed addresses by
 * kind, keeping their order.
 */
#include "zintu/p2p/address.h"

#include "p2p/relay_wire.h"

namespace zintu::p2p {

std::expected<RelayUrl, AppError> RelayUrl::parse(std::string_view text) {
  auto target = detail::parse_relay_url(text);
  if (!target) return fail(target.error());
  const bool v6 = target->host.find(':') != std::string::npos;
  std::string url = "https://" + (v6 ? "[" + target->host + "]" : target->host);
  if (target->port != 443) url += ":" + std::to_string(target->port);
  return RelayUrl{url + "/"};
}

// Parses the stored text again; a URL that does not parse counts as no placeholder.
bool RelayUrl::placeholder() const {
  auto target = detail::parse_relay_url(url);
  return target && detail::placeholder_relay_host(target->host);
}

std::vector<os::SocketAddress> PeerAddress::direct() const {
  std::vector<os::SocketAddress> out;
  for (const TransportAddress& address : addresses) {
    if (const auto* ip = std::get_if<os::SocketAddress>(&address)) out.push_back(*ip);
  }
  return out;
}

std::vector<RelayUrl> PeerAddress::relays() const {
  std::vector<RelayUrl> out;
  for (const TransportAddress& address : addresses) {
    if (const auto* relay = std::get_if<RelayUrl>(&address)) out.push_back(*relay);
  }
  return out;
}

}  // namespace zintu::p2p
