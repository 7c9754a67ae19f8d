#pragma once
// The stored snapshot's text without the white space between its tokens:
// the store writes the codec's text with room (spaces) after each member's
// value, so this is what the codec wrote.

#include <string>
#include <string_view>

namespace zintu::store {

inline std::string without_room(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else {
      out.push_back(c);
      in_string = c == '"';
    }
  }
  return out;
}

}  // namespace zintu::store
