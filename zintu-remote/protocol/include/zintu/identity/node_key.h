#pragma once
// The text of node keys: a 32-byte key (a public key, or the seed of an
// identity or an invitation secret) as 64 lower-case hexadecimal digits, two
// per byte, high half first; a public key read from it must also be a point
// of the curve. Pure; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zintu/json/codec.h"
#include "zintu/p2p/keys.h"
#include "zintu/wire/errors.h"

namespace zintu::identity {

inline constexpr std::string_view kKeyTextLength = "expected 64 hex characters";
inline constexpr std::string_view kKeyTextDigits = "expected lowercase hex";

//! The 64-digit text of 32 bytes.
std::string key_text(const std::array<std::uint8_t, 32>& bytes);
//! The 32 bytes of a key text, or kKeyTextLength / kKeyTextDigits.
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, std::string_view> decode_key_text(std::string_view text);

//! The text of a public key.
std::string fmt_public_key(const p2p::PublicKey& key);
//! The public key of a text, or the `Identity` error: the two texts above, or
//! the key check's when the bytes are no point of the curve.
[[nodiscard]] std::expected<p2p::PublicKey, wire::RemoteError> parse_public_key(std::string_view text);

//! A public key as records hold it: JSON key text that must be a point of
//! the curve, so that key() never fails on a key that was read.
struct NodeKey {
  std::array<std::uint8_t, 32> bytes{};

  static NodeKey of(const p2p::PublicKey& key) { return NodeKey{key.bytes()}; }
  p2p::PublicKey key() const;

  friend bool operator==(const NodeKey&, const NodeKey&) = default;
  friend auto operator<=>(const NodeKey&, const NodeKey&) = default;
};

bool read_node_key_text(json::TextReader& r, void* out);
bool read_node_key_value(json::ValueReader& r, json::Value& in, void* out);
void write_node_key(std::string& out, const void* in);
constexpr json::TypeOps json_description(json::Tag<NodeKey>) {
  return json::TypeOps{json::Shape::Custom, &read_node_key_text, &read_node_key_value, &write_node_key};
}

}  // namespace zintu::identity
