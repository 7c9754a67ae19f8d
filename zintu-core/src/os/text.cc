/*
 * Trims, splits, filters and quotes text. The functions keep no state between calls. Those that
 * read code points walk UTF-8 with ICU's macros, which give a negative value for ill-formed bytes;
 * such bytes count as neither white space nor control and so stay in the text. Trimming and
 * splitting return views into the caller's text, which must outlive them, while the others build
 * new strings.
 */
#include "zintu/os/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace zintu::os {

namespace {

bool is_unicode_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Covers C0, DEL and C1, compared as code points, so a continuation byte inside a longer character
// does not match.
bool is_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Most texts begin and end with a letter: an ASCII byte that is no white
  // space (White_Space holds only TAB to CR and the space below 0x80) ends
  // the search at once.
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
  };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (!is_unicode_white_space(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  // White space from end to end has already brought begin up to length, so this loop is skipped
  // and the result is empty.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (!is_unicode_white_space(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Cuts at the space character alone, yet trims every kind of white space after each cut, so a run
// of spaces yields no empty word, while a tab inside a word stays in it.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::string_view rest = trim_white_space(text);
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    words.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest = trim_white_space(rest.substr(space));
  }
  return words;
}

// Counts the code points kept: dropped controls use up none of the count, so a, tab, b with a
// count of 2 gives ab.
std::string printable_prefix(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t kept = 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < n && kept < count;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (is_control(c)) continue;
    out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    ++kept;
  }
  return out;
}

std::string without_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  // Skips a control sequence's parameters and intermediates up to and with
  // its final byte (0x40 to 0x7E); a sequence cut off by the end ends there.
  const auto skip_csi = [&](std::int32_t i) {
    while (i < n && p[i] >= 0x20 && p[i] <= 0x3F) ++i;
    // A byte outside the final range is left unread, so a newline that breaks off a sequence still
    // reaches the output.
    return i < n && p[i] >= 0x40 && p[i] <= 0x7E ? i + 1 : i;
  };
  // Skips a string's body up to and with BEL or ESC \ (the string terminator).
  const auto skip_string = [&](std::int32_t i) {
    for (; i < n; ++i) {
      if (p[i] == 0x07) return i + 1;
      if (p[i] == 0x1B && i + 1 < n && p[i + 1] == '\\') return i + 2;
    }
    return n;
  };
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    // An ESC as the last byte fails this test and is dropped as a control below.
    if (c == 0x1B && i < n) {
      const std::uint8_t kind = p[i];
      if (kind == '[') {
        i = skip_csi(i + 1);
      } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
        i = skip_string(i + 1);
      } else {
        while (i < n && p[i] >= 0x20 && p[i] <= 0x2F) ++i;
        if (i < n && p[i] >= 0x30 && p[i] <= 0x7E) ++i;
      }
      continue;
    }
    if (c == 0x9B) {
      // The single code point 0x9B stands for ESC [, and U8_NEXT has already moved i past it,
      // hence no i + 1.
      i = skip_csi(i);
      continue;
    }
    if (c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
      i = skip_string(i);
      continue;
    }
    if (is_control(c) && c != '\n' && c != '\t') continue;
    out.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
  }
  return out;
}

// Works byte by byte, with limit in bytes: a two-byte letter such as é becomes two dashes.
std::string slug_prefix(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text.substr(0, limit)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back('-');
    }
  }
  return out;
}

std::string shell_quote(std::string_view word) {
  const auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
  };
  // An empty word must be quoted, or the shell would see no argument at all.
  if (!word.empty() && std::ranges::all_of(word, plain)) return std::string(word);
  return single_quote(word);
}

std::string single_quote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens it again, since nothing can be escaped
      // inside single quotes: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace zintu::os
