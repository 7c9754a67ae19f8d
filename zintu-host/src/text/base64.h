#pragma once
// Standard base64 (RFC 4648) for pictures and certificates that travel as
// text. Decoding is strict: the alphabet A-Z a-z 0-9 + /, "=" padding to a
// multiple of four characters, no white space, and the bits left over in the
// last character zero. OpenSSL's decoder accepts white space and stray low
// bits and names no position, so the strict one is ours; encoding is
// OpenSSL's. Pure functions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zintu::host_text {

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

//! The decoded bytes, or the first fault.
std::expected<std::string, Base64Fault> decode_base64_strict(std::string_view text);

//! Padded standard base64 on one line.
std::string encode_base64(std::string_view bytes);

}  // namespace zintu::host_text
