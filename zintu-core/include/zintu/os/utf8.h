#pragma once
// UTF-8 checks shared by every library: well-formedness (no overlong forms,
// no surrogates, nothing past U+10FFFF), cutting on a character boundary,
// lossy decoding and encoding one code point. Pure functions of their
// arguments; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zintu::os {

//! What starts at one position of bytes that should be UTF-8.
struct Utf8Sequence {
  //! Valid: the character's length (1 to 4). Invalid: the length of the
  //! longest start of a valid sequence found there (at least 1), which is
  //! what one replacement character stands for in lossy decoding.
  std::size_t length = 1;
  bool valid = true;
  //! Invalid only because the bytes end inside the character.
  bool truncated = false;
};

//! The sequence at `bytes[i]`; `i` must be below `bytes.size()`.
inline Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = at(i);
  if (lead < 0x80) return {1, true, false};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return {k, false, true};
    const std::uint8_t c = at(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {k, false, false};
  }
  return {need + 1, true, false};
}

//! Where bytes stop being UTF-8: the start of the first invalid sequence and
//! what lies there.
struct Utf8Fault {
  std::size_t index = 0;
  Utf8Sequence sequence;
};

//! The first fault, or nothing when all of `bytes` is well-formed UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

//! Whether all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

//! The largest n <= limit at which the first n bytes of `text` end on a
//! character boundary (`text` is taken as UTF-8).
std::size_t utf8_floor(std::string_view text, std::size_t limit);

//! `bytes` with each invalid sequence (as Utf8Sequence::length counts it)
//! replaced by U+FFFD, the usual decoders' rule.
std::string utf8_lossy(std::string_view bytes);

//! Appends the UTF-8 form of a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zintu::os
