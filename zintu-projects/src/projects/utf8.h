#pragma once
// Small UTF-8 helpers shared by the library's modules.

#include <cstddef>
#include <string>
#include <string_view>

namespace zintu::projects {

//! Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

//! The largest n <= limit such that the first n bytes of text end on a character
//! boundary (text is assumed to be UTF-8; a continuation byte is never a start).
std::size_t utf8_floor(std::string_view text, std::size_t limit);

//! The bytes decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zintu::projects
