#include "zintu/host/address.h"

#include <algorithm>

#include "zintu/identity/private_file.h"
#include "zintu/json/numbers.h"
#include "zintu/json/socket_address.h"
#include "zintu/validation/url.h"

namespace zintu::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kNotAbsoluteUrl = "relay URL is not a valid absolute URL";

// `data`: the array of byte values, or a string taken as its UTF-8 bytes.
bool read_data_text(json::TextReader& r, void* out) {
  if (r.peek() == '"') {
    std::string text;
    if (!r.read_string(text)) return false;
    static_cast<Bytes*>(out)->assign(text.begin(), text.end());
    return true;
  }
  return json::kOps<Bytes>.read_text(r, out);
}

bool read_data_value(json::ValueReader& r, json::Value& in, void* out) {
  if (const auto* text = in.if_string()) {
    static_cast<Bytes*>(out)->assign(text->begin(), text->end());
    return true;
  }
  return json::kOps<Bytes>.read_value(r, in, out);
}

constexpr json::TypeOps kLocatorData = [] {
  json::TypeOps ops = json::kOps<Bytes>;
  ops.shape = json::Shape::Custom;
  ops.read_text = &read_data_text;
  ops.read_value = &read_data_value;
  return ops;
}();

std::optional<std::string> relay_url(std::string_view text) {
  auto parsed = validation::parse_url(text);
  if (!parsed || !parsed->host) return std::nullopt;
  return validation::serialize_url(*parsed);
}

bool read_relay_text(json::TextReader& r, void* out) {
  std::string text;
  if (!r.read_string(text)) return false;
  auto url = relay_url(text);
  if (!url) return r.fail_at_cursor(std::string(kNotAbsoluteUrl));
  *static_cast<std::string*>(out) = std::move(*url);
  return true;
}

bool read_relay_value(json::ValueReader& r, json::Value& in, void* out) {
  std::string text;
  if (!json::read_string_value(r, in, text)) return false;
  auto url = relay_url(text);
  if (!url) return r.fail(std::string(kNotAbsoluteUrl));
  *static_cast<std::string*>(out) = std::move(*url);
  return true;
}

constexpr json::TypeOps kRelayUrl = [] {
  json::TypeOps ops = json::kOps<std::string>;
  ops.shape = json::Shape::Custom;
  ops.read_text = &read_relay_text;
  ops.read_value = &read_relay_value;
  ops.key_from_text = nullptr;
  ops.key_from_value = nullptr;
  ops.write_key = nullptr;
  return ops;
}();

}  // namespace

const json::Record& json_description(json::Tag<CustomLocator>) {
  static constexpr json::Field kFields[] = {
      json::field<&CustomLocator::id>("id"),
      json::field<&CustomLocator::data>("data").with(kLocatorData),
  };
  static constexpr json::Record kRecord = json::record("CustomLocator", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<PeerAddress>) {
  static constexpr json::Variant kVariants[] = {
      [] {
        json::Variant v = json::newtype_variant<&PeerAddress::v, 0, &PeerAddress::Relay::url>("Relay");
        v.payload = &kRelayUrl;
        return v;
      }(),
      json::newtype_variant<&PeerAddress::v, 1, &PeerAddress::Ip::address>("Ip"),
      json::newtype_variant<&PeerAddress::v, 2, &PeerAddress::Custom::locator>("Custom"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&PeerAddress::v>("PeerAddress", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<HostAddress>) {
  static constexpr json::Field kFields[] = {
      json::field<&HostAddress::key>("key"),
      json::field<&HostAddress::addrs>("addrs"),
  };
  static constexpr json::Record kRecord = json::record("HostAddress", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Enrollment>) {
  static constexpr json::Field kFields[] = {
      json::field<&Enrollment::host>("host"),
      json::field<&Enrollment::host_name>("host_name"),
      json::field<&Enrollment::device>("device"),
  };
  static constexpr json::Record kRecord = json::record("Enrollment", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<InvitationWire>) {
  static constexpr json::Field kFields[] = {
      json::field<&InvitationWire::version>("version"),     json::field<&InvitationWire::id>("id"),
      json::field<&InvitationWire::host>("host"),           json::field<&InvitationWire::host_name>("host_name"),
      json::field<&InvitationWire::device>("device"),       json::field<&InvitationWire::expires_at>("expires_at"),
      json::field<&InvitationWire::secret>("secret"),
  };
  static constexpr json::Record kRecord = json::record("InvitationWire", kFields);
  return kRecord;
}

InvitationWire::~InvitationWire() { identity::wipe(secret); }

p2p::PeerAddress host_address_to_endpoint(const HostAddress& address) {
  p2p::PeerAddress peer{address.key.key(), {}};
  for (const PeerAddress& a : address.addrs) {
    if (const auto* relay = std::get_if<PeerAddress::Relay>(&a.v)) {
      peer.addresses.insert(p2p::RelayUrl{relay->url});
    } else if (const auto* ip = std::get_if<PeerAddress::Ip>(&a.v)) {
      peer.addresses.insert(ip->address);
    } else {
      const CustomLocator& custom = std::get<PeerAddress::Custom>(a.v).locator;
      peer.addresses.insert(p2p::CustomAddress{custom.id, custom.data});
    }
  }
  return peer;
}

std::vector<p2p::RelayUrl> host_relays(const HostAddress& address) {
  std::vector<p2p::RelayUrl> relays;
  for (const PeerAddress& a : address.addrs) {
    const auto* relay = std::get_if<PeerAddress::Relay>(&a.v);
    if (!relay) continue;
    p2p::RelayUrl url{relay->url};
    if (std::ranges::find(relays, url) == relays.end()) relays.push_back(std::move(url));
  }
  return relays;
}

}  // namespace zintu::remote
