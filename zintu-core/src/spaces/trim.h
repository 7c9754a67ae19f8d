#pragma once
// TODO(merge): validation owns trim_white_space and validate_text; use
// zintu/validation/validation.h once it is on main and drop this file.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include "zintu/error/app_error.h"

namespace zintu::spaces::detail {

//! `text` without the Unicode White_Space at either end (a view into `text`).
inline std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

//! "text exceeds bounds or contains null bytes" when longer than `bound` bytes
//! or holding a byte 0; then, only when `required`, "required text is blank".
inline std::expected<void, AppError> validate_text(std::string_view text, std::size_t bound, bool required) {
  if (text.size() > bound || text.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::from_text("text exceeds bounds or contains null bytes"));
  }
  if (required && trim_white_space(text).empty()) return std::unexpected(AppError::from_text("required text is blank"));
  return {};
}

}  // namespace zintu::spaces::detail
