#pragma once
// How a device reaches a host: the host's node key and its transport
// addresses (a relay server's URL, a direct socket address, or a custom
// transport's identifier and bytes), in the JSON form invitations and
// enrollment records carry:
//   {"key":"<64 hex digits>","addrs":[{"Relay":"https://…/"},{"Ip":"1.2.3.4:5"},
//    {"Custom":{"id":7,"data":[1,2]}}]}
// Pure; any thread.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zintu/identity/node_key.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/os/socket_address.h"
#include "zintu/p2p/address.h"

namespace zintu::remote {

//! A custom transport's address. Unlike the other records it skips members
//! it does not know; `data` is read from an array of bytes or from a string,
//! whose UTF-8 bytes it takes.
struct CustomLocator {
  std::uint64_t id = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const CustomLocator&, const CustomLocator&) = default;
};
const json::Record& json_description(json::Tag<CustomLocator>);

//! One transport address.
struct PeerAddress {
  //! A relay server: an absolute URL, kept in its serialised form.
  struct Relay {
    std::string url;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  struct Ip {
    os::SocketAddress address;
    friend bool operator==(const Ip&, const Ip&) = default;
  };
  struct Custom {
    CustomLocator locator;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  std::variant<Relay, Ip, Custom> v;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};
const json::Enum& json_description(json::Tag<PeerAddress>);

struct HostAddress {
  identity::NodeKey key;
  std::vector<PeerAddress> addrs;
  friend bool operator==(const HostAddress&, const HostAddress&) = default;
};
const json::Record& json_description(json::Tag<HostAddress>);

//! What a device keeps of its enrollment (in its remote configuration, where
//! null stands for none).
struct Enrollment {
  HostAddress host;
  std::string host_name;
  Uuid device;
  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};
const json::Record& json_description(json::Tag<Enrollment>);

//! The payload of an invitation text; its secret as key text.
struct InvitationWire {
  std::uint32_t version = 0;
  Uuid id;
  HostAddress host;
  std::string host_name;
  Uuid device;
  std::uint64_t expires_at = 0;
  std::string secret;

  InvitationWire() = default;
  InvitationWire(const InvitationWire&) = default;
  InvitationWire(InvitationWire&&) = default;
  InvitationWire& operator=(const InvitationWire&) = default;
  InvitationWire& operator=(InvitationWire&&) = default;
  //! Wipes the secret's text.
  ~InvitationWire();
};
const json::Record& json_description(json::Tag<InvitationWire>);

//! The transport's address of the host: its key and the set of its
//! addresses (duplicates merged, in the set's order).
p2p::PeerAddress host_address_to_endpoint(const HostAddress& address);
//! The address's relays in its own order (the one the host was on first,
//! when the host wrote it), each once: the order a device tries them in.
std::vector<p2p::RelayUrl> host_relays(const HostAddress& address);

}  // namespace zintu::remote
