#include "zintu/p2p/address.h"

namespace zintu::p2p {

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
