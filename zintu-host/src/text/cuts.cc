#include "text/cuts.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "zintu/domain/names.h"

namespace zintu::text {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the Unicode white-space character at the start of
// `text`, or 0.
std::size_t white_space_at(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && text.size() >= 2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned char b1 = byte(1), b2 = byte(2);
  if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string cut_with_more_marker(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string cut(cut_at_char_boundary(text, limit));
  cut += kMoreMarker;
  return cut;
}

void recall_words(std::string_view text, std::size_t count, const std::function<bool(std::string_view)>& word) {
  std::size_t given = 0;
  std::size_t start = 0;
  std::size_t characters = 0;
  int32_t i = 0;
  // Search texts are short; a text beyond what the decoder counts ends there.
  text = text.substr(0, INT32_MAX);
  const auto length = static_cast<int32_t>(text.size());
  while (given < count) {
    const auto here = static_cast<std::size_t>(i);
    UChar32 c = -1;
    if (i < length) U8_NEXT(text.data(), i, length, c);
    if (here < text.size() && is_alphanumeric(c)) {
      ++characters;
      continue;
    }
    if (characters > 2) {
      ++given;
      if (!word(domain::unicode_lower(text.substr(start, here - start)))) return;
    }
    if (here >= text.size()) return;
    characters = 0;
    start = static_cast<std::size_t>(i);
  }
}

void string_element_words(std::span<const json::Value> values, const std::function<bool(std::string_view)>& word) {
  for (const json::Value& value : values) {
    if (!value.is_string()) continue;
    std::string_view rest = cut_at_char_boundary(value.as_string(), 4096);
    std::size_t start = 0;
    std::size_t i = 0;
    while (i <= rest.size()) {
      const std::size_t space = i < rest.size() ? white_space_at(rest.substr(i)) : 1;
      if (space == 0) {
        ++i;
        continue;
      }
      if (i > start && !word(rest.substr(start, i - start))) return;
      i += space;
      start = i;
    }
  }
}

}  // namespace zintu::text
