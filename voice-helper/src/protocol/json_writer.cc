/*
 * Writes a JSON value as text by walking it recursively and appending to one string, and measures
 * the nesting of raw text without parsing it. A value that cannot be written makes the walk return
 * false through every level, and write_json() then discards the partial text. Both halves count
 * depth alike, so input and output have the same limit when given the same number.
 */
#include "protocol/json_writer.h"

#include <charconv>
#include <cmath>

#include "protocol/constants.h"
#include "text/utf8.h"

namespace zintu::voice::protocol {
namespace {

void write_string(std::string_view raw, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // An empty `repaired` means the input was well formed and is used without a copy.
  const std::string repaired = text::is_valid_utf8(raw) ? std::string() : text::repair_utf8(raw);
  const std::string_view s = repaired.empty() ? raw : std::string_view(repaired);
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xF];
          out += kHex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <typename T>
void write_number(T value, std::string& out) {
  // Large enough for every type used here: a 64-bit integer takes at most 20 characters and the
  // shortest form of a double at most 24, so `ec` needs no check. A double of 1.0 is written as 1.
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

bool write_value(const nlohmann::json& value, std::size_t depth, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return true;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Type::number_integer: write_number(value.get<std::int64_t>(), out); return true;
    case Type::number_unsigned: write_number(value.get<std::uint64_t>(), out); return true;
    case Type::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      write_number(d, out);
      return true;
    }
    case Type::string: write_string(value.get_ref<const std::string&>(), out); return true;
    case Type::array: {
      // `depth` is the number of containers around this one. With a limit of 128, the 128th nested
      // container arrives with depth 127 and is written; the 129th is refused.
      if (depth >= kMaxJsonDepth) return false;
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        if (!write_value(element, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object: {
      if (depth >= kMaxJsonDepth) return false;
      // The object's map keeps its keys in ascending byte order already.
      out += '{';
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ',';
        first = false;
        write_string(key, out);
        out += ':';
        if (!write_value(element, depth + 1, out)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> write_json(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  std::string out;
  if (!write_value(message, 0, out)) return std::nullopt;
  return out;
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside a string do not count. In "a\"[" the backslash marks the next quote as
    // escaped, so the string is still open at the bracket.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // Returns at the first bracket past the limit, without reading the rest.
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        // Keeps a stray closing bracket from wrapping the unsigned depth to a huge value. Bracket
        // kinds are not matched; malformed text is left to the parser.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace zintu::voice::protocol
