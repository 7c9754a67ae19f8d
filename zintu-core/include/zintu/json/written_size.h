#pragma once
// What the compact JSON writer (writer.h) spends on the bytes of a string,
// for bounds that count a text as it will be written rather than as it is
// held.

#include <cstddef>
#include <string_view>

namespace zintu::json {

//! The bytes write_string spends on one byte of a string: 6 for a control
//! byte written \u00xx, 2 for one with a short escape and for " and \, 1
//! for any other.
constexpr std::size_t written_size(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 2;
  return c < 0x20 ? 6 : 1;
}

//! The bytes write_string spends on `s`, its two quotes aside.
std::size_t written_size(std::string_view s);

}  // namespace zintu::json
