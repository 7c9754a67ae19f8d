/*
 * Checks the text of a secret reference, written `prefix:item`, and tells which of three kinds a
 * checked one is. parse_secret_ref hands back the whole text unchanged in a SecretRef, or an
 * InvalidSpec error. kind splits the stored text at the first colon again and relies on that
 * check, since it takes everything but `keychain` and `env` for Secret.
 */
#include "zintu/connection/secret.h"

#include <fmt/format.h>

#include "zintu/os/utf8.h"

namespace zintu::connection {
namespace {

std::unexpected<ConnectorError> invalid_reference(std::string message) {
  return std::unexpected(ConnectorError(ConnectorError::InvalidSpec{std::move(message)}));
}

// Whether the item holds a character of U+0000 to U+001F or U+007F to U+009F.
// Bytes that are not UTF-8 are looked at one by one, so a stray byte cannot
// hide a control character behind it.
bool has_control_character(std::string_view item) {
  for (std::size_t i = 0; i < item.size();) {
    const auto lead = static_cast<unsigned char>(item[i]);
    if (lead < 0x20 || lead == 0x7F) return true;
    const os::Utf8Sequence seq = os::utf8_sequence_at(item, i);
    // U+0080 to U+009F are written in UTF-8 as C2 80 to C2 9F, so the second byte decides: C2 85
    // is refused, C2 A0 passes.
    if (seq.valid && seq.length == 2 && lead == 0xC2) {
      const auto second = static_cast<unsigned char>(item[i + 1]);
      if (second >= 0x80 && second <= 0x9F) return true;
    }
    i += seq.valid ? seq.length : 1;
  }
  return false;
}

}  // namespace

SecretKind kind(const SecretRef& reference) {
  const std::string_view text = reference.text();
  const std::string_view prefix = text.substr(0, text.find(':'));
  if (prefix == "keychain") return SecretKind::Keychain;
  if (prefix == "env") return SecretKind::Env;
  return SecretKind::Secret;
}

[[nodiscard]] std::expected<SecretRef, ConnectorError> parse_secret_ref(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return invalid_reference(fmt::format("secret reference `{}` needs a `keychain:`, `env:`, or `secret:` prefix", text));
  }
  const std::string_view prefix = text.substr(0, colon);
  if (prefix != "keychain" && prefix != "env" && prefix != "secret") {
    return invalid_reference(fmt::format("secret reference prefix `{}:` is not one of `keychain:`, `env:`, `secret:`", prefix));
  }
  // Only the first colon splits, so `env:a:b` has the item `a:b`, while `env:` has an empty one
  // and is refused below.
  const std::string_view item = text.substr(colon + 1);
  // size() counts bytes, so a two-byte character uses up two of the limit.
  if (item.empty() || item.size() > kSecretItemLimit || has_control_character(item)) {
    return invalid_reference(fmt::format("secret reference `{}:` item must be 1 to {} printable characters", prefix,
                               kSecretItemLimit));
  }
  return SecretRef(std::string(text));
}

}  // namespace zintu::connection
