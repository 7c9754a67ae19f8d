#pragma once
// Identifiers: 128-bit values ordered by their bytes, written as 36-character
// lower-case hyphenated text. Read from that form, the 32-digit simple form, the
// braced form and the "urn:uuid:" form, hex digits in either case.
//
// Uuid is a plain value; every function here may be called from any thread.

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"

namespace zintu {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  //! Reads one of the four text forms. A refused text gives
  //! "UUID parsing failed: {reason}" with the parser's reason, for example
  //! "invalid length: found 31".
  [[nodiscard]] static std::expected<Uuid, AppError> parse(std::string_view text);

  bool is_nil() const noexcept {
    std::uint64_t x[2];
    std::memcpy(x, bytes.data(), sizeof x);
    return (x[0] | x[1]) == 0;
  }
  //! The 36-character lower-case hyphenated text.
  std::string to_string() const;
  //! Writes the same 36 characters to `out` (no terminator).
  void format_to(char* out) const;

  //! Two word compares: identifiers are compared in every lookup, and the
  //! member-wise default compares through a call to memcmp.
  friend bool operator==(const Uuid& a, const Uuid& b) noexcept {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.bytes.data(), sizeof x);
    std::memcpy(y, b.bytes.data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
  //! In the order of the bytes, as two word compares for the same reason:
  //! every lookup in a map keyed by identifiers runs through it.
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) noexcept {
    const std::uint64_t x0 = a.word(0), y0 = b.word(0);
    if (x0 != y0) return x0 <=> y0;
    return a.word(1) <=> b.word(1);
  }

 private:
  // Bytes 8i to 8i+7 as one number whose order is theirs (first byte highest).
  std::uint64_t word(int i) const noexcept {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + 8 * i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
  }
};

//! Why `text` is not an identifier ("invalid length: found 0", …); empty when it is one.
//! `parsed` receives the value when the text is accepted.
std::string uuid_refusal(std::string_view text, Uuid* parsed);

//! A fresh random version 4 identifier from the OS random source (or from the
//! source a test installed on this thread).
Uuid new_id();

//! A version 4 identifier made of 16 random bytes (version and variant bits set).
Uuid uuid_v4(std::array<std::uint8_t, 16> random);

// Replaces the random source of new_id() on the calling thread while it lives;
// for tests that need known identifiers. `fill` must write 16 bytes.
class ScopedRandomSource {
 public:
  using Fill = void (*)(void* context, std::uint8_t* out16);
  ScopedRandomSource(Fill fill, void* context);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  Fill previous_fill_;
  void* previous_context_;
};

}  // namespace zintu
