/*
 * Fills buffers from the kernel's random source, and builds strings of letters and digits from
 * such bytes.
 */
#include "zintu/os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace zintu::os {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The caller gets no error result, so going on would hand out unfilled bytes as random ones.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string random_alphanumeric(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    std::uint8_t bytes[32];
    fill_random(bytes);
    // 248 is the largest multiple of 62 below 256: rejecting what lies above
    // keeps every character equally likely.
    for (std::uint8_t b : bytes) {
      // Byte 62 gives index 0, 'A'; byte 247 gives index 61, '9'.
      if (b < 248 && out.size() < n) out.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace zintu::os
