#pragma once
// Where a node can be reached: its key and a set of transport addresses, a
// relay server's URL, a direct IP socket address, or a custom transport's
// identifier and bytes. Plain values; any thread may use its own.

#include <compare>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/os/socket_address.h"
#include "zintu/p2p/keys.h"

namespace zintu::p2p {

//! A relay server, by its URL ("https://host" or "https://host:port").
struct RelayUrl {
  //! The relay of an HTTPS URL: a host name, an IPv4 address or an IPv6
  //! address in brackets, and a port (443 when none); in the form
  //! "https://host[:port]/", the port only when it is not 443. A URL it
  //! cannot reach a relay at fails with a text that says why.
  [[nodiscard]] static std::expected<RelayUrl, AppError> parse(std::string_view text);
  //! Whether the relay's host lies under the reserved domain .invalid (the
  //! placeholder of the default relay): nothing can be reached there.
  bool placeholder() const;

  std::string url;
  friend auto operator<=>(const RelayUrl&, const RelayUrl&) = default;
};

//! An address of a transport other than UDP and relays: kept and carried,
//! never dialled (no such transport exists here).
struct CustomAddress {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend auto operator<=>(const CustomAddress&, const CustomAddress&) = default;
};

//! One transport address; the kinds order relays first, then direct
//! addresses, then custom ones.
using TransportAddress = std::variant<RelayUrl, os::SocketAddress, CustomAddress>;

//! A node's key and its transport addresses, an ordered set in which equal
//! addresses are one.
struct PeerAddress {
  PublicKey key;
  std::set<TransportAddress> addresses;

  std::vector<os::SocketAddress> direct() const;
  std::vector<RelayUrl> relays() const;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

//! The refusal of a dial that has only addresses of no transport here.
inline constexpr std::string_view kNoTransport = "the peer's addresses name no transport this endpoint has";

}  // namespace zintu::p2p
