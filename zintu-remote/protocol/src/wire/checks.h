#pragma once
// What the message descriptions and checks share: control characters
// (U+0000 to U+001F, U+007F to U+009F), blank texts (nothing left once
// Unicode white space is trimmed from both ends), and the omission rule of
// flags written only when set. Pure; any thread.

#include <cstddef>
#include <string_view>

#include "zintu/os/text.h"

namespace zintu::wire::checks {

// C0 controls and DEL are single bytes; C1 controls are 0xC2 followed by
// 0x80 to 0x9F, a lead byte that begins nothing else.
inline bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

inline bool blank(std::string_view text) { return os::trim_white_space(text).empty(); }

inline bool has_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

//! Not blank, at most `max_bytes`, and free of control characters.
inline bool printable_label(std::string_view text, std::size_t max_bytes) {
  return !blank(text) && text.size() <= max_bytes && !has_control_character(text);
}

//! For `.omit_if`: a flag written only while it is true.
inline bool omit_false(const void* member) { return !*static_cast<const bool*>(member); }

}  // namespace zintu::wire::checks
