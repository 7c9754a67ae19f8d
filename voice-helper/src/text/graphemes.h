#pragma once
// User-perceived characters (grapheme clusters) of UTF-8 text, by ICU's
// character boundaries. Any thread.

#include <cstddef>
#include <string_view>

namespace zintu::voice::text {

//! The number of grapheme clusters in `utf8` (ill-formed bytes count as
//! replacement characters).
std::size_t grapheme_count(std::string_view utf8);

}  // namespace zintu::voice::text

namespace zintu::voice::text {

//! True when `utf8` holds nothing but white space and line breaks.
bool is_blank(std::string_view utf8);

}  // namespace zintu::voice::text
