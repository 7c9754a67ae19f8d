#include "zintu/launch/text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zintu::providers {
namespace {

// The code point at byte `i` and the index after it; invalid sequences give a
// negative code point and advance past their first byte only, so an ASCII
// byte is never swallowed.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  auto at = static_cast<std::int32_t>(i);
  U8_NEXT(p, at, n, c);
  i = static_cast<std::size_t>(at);
  return c;
}

// One optional '+', then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_version_number(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> word_major_version(std::string_view word) {
  while (word.starts_with('v')) word.remove_prefix(1);
  const std::size_t dot1 = word.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> major = parse_version_number(word.substr(0, dot1));
  if (!major) return std::nullopt;
  const std::string_view rest = word.substr(dot1 + 1);
  const std::size_t dot2 = rest.find('.');
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (!parse_version_number(rest.substr(0, dot2))) return std::nullopt;
  std::string_view third = rest.substr(dot2 + 1);
  third = third.substr(0, third.find('.'));
  third = third.substr(0, third.find_first_of("-+"));
  if (!parse_version_number(third)) return std::nullopt;
  return major;
}

}  // namespace

bool is_control_character(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const UChar32 c = next_code_point(text, i);
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) {
      if (at > start) words.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

std::string toml_key(std::string_view key) {
  if (key.empty()) return "\"\"";
  for (char c : key) {
    const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
    if (!bare) return toml_quote_string(key);
  }
  return std::string(key);
}

std::string toml_quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const UChar32 c = next_code_point(text, i);
    switch (c) {
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(at, i - at));
    }
  }
  out += '"';
  return out;
}

std::string toml_inline_table(const std::map<std::string, std::string>& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : table) {
    if (!first) out += ", ";
    first = false;
    out += toml_key(key);
    out += " = ";
    out += toml_quote_string(value);
  }
  out += '}';
  return out;
}

std::string toml_string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_quote_string(items[i]);
  }
  out += ']';
  return out;
}

std::string form_urlencode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::optional<std::uint64_t> major_version(std::string_view text) {
  for (std::string_view word : split_white_space(text)) {
    if (std::optional<std::uint64_t> major = word_major_version(word)) return major;
  }
  return std::nullopt;
}

}  // namespace zintu::providers
