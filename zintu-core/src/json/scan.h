#pragma once
// Finding the next byte of a string that needs attention, 16 bytes at a time,
// and appending to an output buffer through a raw pointer.

#include <emmintrin.h>
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zintu::json::internal {

// Of 16 bytes of a string, those that are a quote, a backslash, a control byte
// or (when `non_ascii` is set) any byte of a multi-byte character, one bit each.
template <bool non_ascii>
inline unsigned string_stops(__m128i x) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  __m128i special = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
  // Signed: bytes from 0x80 are negative, so "less than space" takes them too.
  __m128i low = non_ascii ? _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))
                          : _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, low)));
}

// string_stops of the 64 bytes at `p`.
inline std::uint64_t string_stops64(const char* p) {
  const auto at = [p](int k) {
    return std::uint64_t{string_stops<true>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)))};
  };
  return at(0) | at(1) << 16 | at(2) << 32 | at(3) << 48;
}

// The same with AVX2, for processors that have it.
[[gnu::target("avx2")]] inline std::uint64_t string_stops64_avx2(const char* p) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // Signed: "less than space" takes the bytes from 0x80 too.
  const __m256i sx = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)),
                                     _mm256_cmpgt_epi8(space, x));
  const __m256i sy = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(y, quote), _mm256_cmpeq_epi8(y, backslash)),
                                     _mm256_cmpgt_epi8(space, y));
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(sx))} |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(sy))} << 32;
}

// Copies `n` bytes (at least 8) with a few overlapping moves.
inline void copy_short(char* out, const char* in, std::size_t n) {
  if (n <= 16) {
    std::uint64_t a, b;
    std::memcpy(&a, in, 8);
    std::memcpy(&b, in + n - 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
    return;
  }
  if (n <= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), b);
    return;
  }
  if (n > 256) {
    std::memcpy(out, in, n);
    return;
  }
  for (std::size_t i = 0; i + 16 < n; i += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + n - 16)));
}

// The first byte at or after `p` that is a quote, a backslash, a control byte
// or (when `non_ascii` is set) any byte of a multi-byte character; `end` when none.
template <bool non_ascii>
inline const char* scan_string(const char* p, const char* end) {
  while (end - p >= 16) {
    const unsigned mask = string_stops<non_ascii>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask) return p + __builtin_ctz(mask);
    p += 16;
  }
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (non_ascii && c >= 0x80)) return p;
    ++p;
  }
  return p;
}

// The first byte at or after `p` that opens or closes an array, an object or
// a string, or separates elements: one of " [ ] { } , (`end` when none).
inline const char* scan_structure(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i open_brace = _mm_set1_epi8('{');
  const __m128i close_brace = _mm_set1_epi8('}');
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // '[' and ']' are '{' and '}' without the 0x20 bit; no other byte becomes them.
    __m128i folded = _mm_or_si128(x, case_bit);
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, comma)),
                               _mm_or_si128(_mm_cmpeq_epi8(folded, open_brace), _mm_cmpeq_epi8(folded, close_brace)));
    int mask = _mm_movemask_epi8(hit);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (p < end) {
    char c = *p;
    if (c == '"' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return p;
    ++p;
  }
  return p;
}

// Appends at most `most` bytes to `out`: `fill` writes them from the pointer
// it is given and returns where it stopped. One capacity check for the lot,
// and the buffer still grows geometrically.
template <class Fill>
inline void append_with(std::string& out, std::size_t most, Fill fill) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + most,
                           [&](char* p, std::size_t) { return static_cast<std::size_t>(fill(p + old) - p); });
}

}  // namespace zintu::json::internal
