#include "zintu/json/fingerprint.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "zintu/os/random.h"

// The hash compiled in here, so that the short parts of a record cost no
// call into the library; debug builds (-Og) cannot honour its inlining hints.
#define XXH_INLINE_ALL
#ifndef NDEBUG
#define XXH_NO_INLINE_HINTS 1
#endif
#include <xxhash.h>

namespace zintu::json {
namespace {

// XXH3's own secret is 192 bytes; a random one of that size keys the hash.
using Secret = std::array<std::uint8_t, 192>;

const Secret& process_secret() {
  static const Secret secret = [] {
    Secret s;
    os::fill_random(s);
    return s;
  }();
  return secret;
}

Fingerprint hash(const void* data, std::size_t size) {
  const Secret& secret = process_secret();
  const XXH128_hash_t h = XXH3_128bits_withSecret(data, size, secret.data(), secret.size());
  return Fingerprint{h.low64, h.high64};
}

}  // namespace

void Printer::add_long_text(std::string_view text) {
  const Fingerprint print = hash(text.data(), text.size());
  add(print.low);
  add(print.high);
}

void Printer::grow(std::size_t more) {
  const std::size_t room = std::max(room_ * 2, std::max<std::size_t>(used_ + more, 1024));
  char* parts = new char[room];
  if (used_ > 0) std::memcpy(parts, parts_, used_);
  delete[] parts_;
  parts_ = parts;
  room_ = room;
}

Fingerprint Printer::finish() {
  const Fingerprint print = hash(parts_, used_);
  used_ = 0;
  return print;
}

}  // namespace zintu::json
