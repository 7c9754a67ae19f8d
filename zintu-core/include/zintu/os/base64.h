#pragma once
// Base64 (RFC 4648) in the two forms the system reads, and the one it writes.
//
// decode_base64_strict is for pictures and certificates that travel as text:
// the standard alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four
// characters, no white space, and the bits left over in the last character
// zero. It names the first fault and where it is. Its form is a parameter:
// the URL-safe alphabet (- and _ for + and /) and no padding, where a length
// of one beyond a multiple of four cannot occur and "=" is a stray symbol. OpenSSL's decoder accepts
// white space and stray low bits and names no position, so the strict one is
// ours; encoding is OpenSSL's.
//
// decode_base64_lenient is for the segments of tokens that others issue: it
// takes either alphabet (standard and URL-safe, even mixed), stops at the
// first "=" (what follows is ignored), needs no padding and ignores leftover
// bits. Any other byte, white space included, refuses the text.
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zintu::os {

//! What is wrong with a text the strict decoder refuses.
struct Base64Fault {
  enum class Kind : std::uint8_t { Length, Symbol, LastBits };
  Kind kind = Kind::Length;
  //! Length: the text's length; Symbol and LastBits: the character's offset.
  std::size_t at = 0;
  //! Symbol: the refused character.
  unsigned char symbol = 0;

  //! The decoder's own words: "Invalid length 3", "Invalid symbol 45,
  //! offset 1.", "Invalid last symbol, offset 2.".
  std::string message() const;
};

//! Which alphabet and whether "=" pads the text to a multiple of four.
struct Base64Form {
  bool url_safe = false;
  bool padded = true;
};
inline constexpr Base64Form kBase64UrlUnpadded{.url_safe = true, .padded = false};

//! The decoded bytes, or the first fault.
[[nodiscard]] std::expected<std::string, Base64Fault> decode_base64_strict(std::string_view text, Base64Form form = {});

//! The decoded bytes; none when the text holds a byte of neither alphabet
//! before its first "=".
std::optional<std::string> decode_base64_lenient(std::string_view text);

//! Base64 on one line, by default padded in the standard alphabet.
std::string encode_base64(std::string_view bytes, Base64Form form = {});

//! One PEM block (RFC 7468) labelled "CERTIFICATE" per DER certificate, in
//! the order given, none left out or merged: the begin line, the padded
//! base64 body in lines of 64 characters, the end line, each line ended by
//! CR LF. No certificates give an empty text.
std::string pem_certificate_bundle(std::span<const std::string> certificates);

}  // namespace zintu::os
