/*
 * Lays out JSON text with line breaks and two spaces per level in a single pass, tracking the
 * nesting depth. It checks nothing and copies existing white space, so it expects well-formed,
 * compact input.
 */
#include "json_text.h"

namespace zintu::skills {

std::string indent_json(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  std::size_t depth = 0;
  const auto newline = [&] {
    out.push_back('\n');
    out.append(2 * depth, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '"') {
      // Strings are copied whole, so a brace or comma inside one does not affect the layout. A
      // backslash skips two characters, which keeps an escaped quote from ending the string.
      const std::size_t start = i++;
      while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
      out.append(in.substr(start, i - start + 1));
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or array stays on one line as {} or [], and the depth does not change.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out.push_back(in[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, so the closing bracket lines up with the line
        // that opened it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace zintu::skills
