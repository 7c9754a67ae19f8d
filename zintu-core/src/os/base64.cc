#include "zintu/os/base64.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace zintu::os {
namespace {

// The value of a character of the standard alphabet, or of the URL-safe one
// too when `url_safe` ("-" for "+", "_" for "/"); -1 for any other byte.
int base64_value(unsigned char c, bool url_safe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || (url_safe && c == '-')) return 62;
  if (c == '/' || (url_safe && c == '_')) return 63;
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

std::expected<std::string, Base64Fault> decode_base64_strict(std::string_view text) {
  using Kind = Base64Fault::Kind;
  if (text.size() % 4 != 0) return std::unexpected(Base64Fault{Kind::Length, text.size()});
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data = text.size() - padding;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int v = base64_value(c, false);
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
    if ((bits & 0xF) != 0) return std::unexpected(Base64Fault{Kind::LastBits, data - 1});
    out.push_back(static_cast<char>(bits >> 4));
  } else if (count == 3) {
    if ((bits & 0x3) != 0) return std::unexpected(Base64Fault{Kind::LastBits, data - 1});
    out.push_back(static_cast<char>(bits >> 10));
    out.push_back(static_cast<char>(bits >> 2));
  }
  return out;
}

std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;  // bits held in `bits`, below 8 after each step
  for (char ch : text) {
    if (ch == '=') break;
    const int v = base64_value(static_cast<unsigned char>(ch), true);
    if (v < 0) return std::nullopt;
    bits = (bits << 6 | static_cast<std::uint32_t>(v)) & 0x3FFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length and writes a terminating NUL: encode
  // in whole groups of three bytes, a chunk at a time.
  constexpr std::size_t kChunk = 3 * 1'048'576;
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::string pem_certificate_bundle(std::span<const std::string> certificates) {
  std::string bundle;
  for (const std::string& der : certificates) {
    const std::string body = encode_base64(der);
    bundle += "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t at = 0; at < body.size(); at += 64) {
      bundle.append(body, at, 64);
      bundle += "\r\n";
    }
    bundle += "-----END CERTIFICATE-----\r\n";
  }
  return bundle;
}

}  // namespace zintu::os
