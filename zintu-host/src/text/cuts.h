#pragma once
// Bounding texts before they go into a reply or a prompt, splitting texts
// into search words, and splitting the strings of a JSON list into words. Limits count bytes; a cut never splits
// a UTF-8 character. Pure functions.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "zintu/json/value.h"

namespace zintu::text {

//! Line feed and U+2026, appended where a text was cut.
inline constexpr std::string_view kMoreMarker = "\n\u2026";

//! `text` when it has at most `limit` bytes, else its longest prefix of at
//! most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit);

//! `text` when it has at most `limit` bytes, else its cut followed by the marker.
std::string cut_with_more_marker(std::string_view text, std::size_t limit);

//! Calls `word` for each search word of `text`, in order, at most `count`
//! of them, until it returns false: the runs of Unicode letters and digits
//! (Alphabetic or Numeric) longer than two characters, each in its full
//! Unicode lower-case form. Shorter runs are skipped and not counted;
//! ill-formed bytes separate words.
void recall_words(std::string_view text, std::size_t count, const std::function<bool(std::string_view)>& word);

//! Calls `word` for each white-space separated word of every string among
//! `values` (each cut to 4096 bytes first), in order, until it returns false.
void string_element_words(std::span<const json::Value> values, const std::function<bool(std::string_view)>& word);

}  // namespace zintu::text
