/*
 * Converts between bytes and base64 text, and wraps certificates as PEM. Both decoders share one
 * character table and gather six bits per character: the strict one accepts a single spelling for
 * each byte string and reports where the text departs from it, the lenient one takes either
 * alphabet and ignores what is left over at the end. Encoding is done by OpenSSL in the standard
 * alphabet and then adapted to the requested form.
 */
#include "zintu/os/base64.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace zintu::os {
namespace {

enum class Alphabet : std::uint8_t { Standard, UrlSafe, Either };

// The value of a character of the alphabet(s) ("-" for "+", "_" for "/" in
// the URL-safe one); -1 for any other byte.
int base64_value(unsigned char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const bool standard = alphabet != Alphabet::UrlSafe;
  const bool url = alphabet != Alphabet::Standard;
  if ((standard && c == '+') || (url && c == '-')) return 62;
  if ((standard && c == '/') || (url && c == '_')) return 63;
  return -1;
}

}  // namespace

std::string Base64Fault::message() const {
  switch (kind) {
    case Kind::Length:
      return fmt::format("Invalid length {}", at);
    case Kind::Symbol:
      return fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(symbol), at);
    case Kind::LastBits:
      break;
  }
  return fmt::format("Invalid last symbol, offset {}.", at);
}

[[nodiscard]] std::expected<std::string, Base64Fault> decode_base64_strict(std::string_view text, Base64Form form) {
  using Kind = Base64Fault::Kind;
  // A padded text comes in groups of four. Without padding the last group may have two or three
  // characters, but a single one carries six bits, too few for a byte.
  if (form.padded ? text.size() % 4 != 0 : text.size() % 4 == 1)
    return std::unexpected(Base64Fault{Kind::Length, text.size()});
  std::size_t padding = 0;
  // At most two trailing "=" are set aside; any other one reaches the loop and is reported as an
  // invalid symbol at its offset.
  if (form.padded && !text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  const Alphabet alphabet = form.url_safe ? Alphabet::UrlSafe : Alphabet::Standard;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data = text.size() - padding;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = base64_value(c, alphabet);
    if (v < 0) return std::unexpected(Base64Fault{Kind::Symbol, i, c});
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // The last group: two characters give one byte, three give two; the bits
  // beyond them must be zero.
  if (count == 2) {
    // "TQ" holds the byte 0x4D and four zero bits. "TR" would decode to the same byte, so its
    // nonzero rest is refused, at offset 1.
    if ((bits & 0xF) != 0) return std::unexpected(Base64Fault{Kind::LastBits, data - 1});
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    if ((bits & 0x3) != 0) return std::unexpected(Base64Fault{Kind::LastBits, data - 1});
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

// Stops at the first "=" without looking at what follows, and drops unused bits unchecked: "TR"
// gives the byte 0x4D, and a lone "T" gives an empty string rather than a failure.
std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;  // bits held in `bits`, below 8 after each step
  for (char ch : text) {
    if (ch == '=') break;
    const int v = base64_value(static_cast<unsigned char>(ch), Alphabet::Either);
    if (v < 0) return std::nullopt;
    // At most six bits are carried over, so twelve are in use after a character is added; the mask
    // discards those already written out.
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0x3FFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes, Base64Form form) {
  // EVP_EncodeBlock takes an int length and writes a terminating NUL: encode
  // in whole groups of three bytes, a chunk at a time.
  constexpr std::size_t kChunk = 3 * 1'048'576;
  // Five bytes need two groups, so 8 characters and one for the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    // Each chunk overwrites the NUL of the one before. All but the last are a multiple of three
    // bytes long, so no "=" appears in the middle.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  if (form.url_safe) {
    std::ranges::replace(out, '+', '-');
    std::ranges::replace(out, '/', '_');
  }
  if (!form.padded) out.erase(out.find_last_not_of('=') + 1);
  return out;
}

std::string pem_certificate_bundle(std::span<const std::string> certificates) {
  std::string bundle;
  for (const std::string& der : certificates) {
    const std::string body = encode_base64(der);
    bundle += "-----BEGIN CERTIFICATE-----\r\n";
    // Lines of 64 characters, the last one shorter: 100 bytes encode to 136 characters and give
    // lines of 64, 64 and 8.
    for (std::size_t at = 0; at < body.size(); at += 64) {
      bundle.append(body, at, 64);
      bundle += "\r\n";
    }
    bundle += "-----END CERTIFICATE-----\r\n";
  }
  return bundle;
}

}  // namespace zintu::os
