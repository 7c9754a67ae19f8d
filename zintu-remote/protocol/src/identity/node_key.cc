/*
 * Turns 32-byte keys into 64 lowercase hex digits and back, and carries that form in JSON.
 * key_text and decode_key_text work on bare bytes, so invitation secrets pass through them too,
 * while parse_public_key adds the check that the bytes form a PublicKey. Both JSON readers go
 * through parse_public_key, so a NodeKey read from JSON holds bytes that PublicKey accepted.
 */
#include "zintu/identity/node_key.h"

#include "zintu/json/writer.h"

namespace zintu::identity {
namespace {

// Capital letters give -1 as well, so each key has one accepted spelling. 'b' gives 11.
int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string key_text(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return text;
}

[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, std::string_view> decode_key_text(std::string_view text) {
  // The length is settled first because the loop below indexes all 64 characters without a bounds
  // check.
  if (text.size() != 64) return std::unexpected(kKeyTextLength);
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(kKeyTextDigits);
    // For "3f", hi is 3 and lo is 15, which gives 3 * 16 + 15 = 63.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

std::string fmt_public_key(const p2p::PublicKey& key) { return key_text(key.bytes()); }

[[nodiscard]] std::expected<p2p::PublicKey, wire::RemoteError> parse_public_key(std::string_view text) {
  auto bytes = decode_key_text(text);
  if (!bytes) return std::unexpected(wire::RemoteError::of(wire::RemoteError::Kind::Identity, std::string(bytes.error())));
  auto key = p2p::PublicKey::from_bytes(*bytes);
  if (!key) return std::unexpected(wire::RemoteError::of(wire::RemoteError::Kind::Identity, key.error().text()));
  return *key;
}

p2p::PublicKey NodeKey::key() const {
  // Read keys were checked and made ones come from a PublicKey: other bytes
  // are a fault of the caller's, not of a peer.
  return p2p::PublicKey::from_bytes(bytes).value();
}

bool read_node_key_text(json::TextReader& r, void* out) {
  std::string text;
  if (!r.read_string(text)) return false;
  auto key = parse_public_key(text);
  // The NodeKey behind out is assigned only once the key has passed, so a failed read leaves it as
  // it was.
  if (!key) return r.fail_at_cursor(key.error().message);
  *static_cast<NodeKey*>(out) = NodeKey::of(*key);
  return true;
}

bool read_node_key_value(json::ValueReader& r, json::Value& in, void* out) {
  std::string text;
  if (!json::read_string_value(r, in, text)) return false;
  auto key = parse_public_key(text);
  if (!key) return r.fail(key.error().message);
  *static_cast<NodeKey*>(out) = NodeKey::of(*key);
  return true;
}

void write_node_key(std::string& out, const void* in) {
  json::write_string(out, key_text(static_cast<const NodeKey*>(in)->bytes));
}

}  // namespace zintu::identity
