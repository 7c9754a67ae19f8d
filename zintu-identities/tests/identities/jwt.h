#pragma once
// A JSON Web Token for tests: "h.{payload}.s" with the payload in URL-safe base64.

#include <cstdint>
#include <string>
#include <string_view>

namespace zintu::identities::testing {

inline std::string jwt(std::string_view payload) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out = "h.";
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : payload) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out + ".s";
}

}  // namespace zintu::identities::testing
