/*
 * Builds the number, string and name-list texts used in messages and output. Float texts start
 * from shortest_digits, which splits a double into sign, significant digits and decimal exponent;
 * append_fixed or append_scientific then lays those out. The public float functions differ in when
 * they pick the exponent form and whether it carries a plus sign. debug_string and name_list stand
 * apart from these and keep no state.
 */
#include "forms.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace zintu::json::internal {

// Has std::to_chars write the shortest scientific form and takes it apart: 1234.5 comes as
// "1.2345e+03" and yields digits 12345, count 5, exp10 3. `d` must be finite, since the letters of
// "inf" would be taken for digits. The digits carry no terminating NUL, so callers go by `count`.
Digits shortest_digits(double d) {
  Digits out;
  out.negative = std::signbit(d);
  double m = std::fabs(d);
  // Zero returns early, but after the sign is taken, so -0.0 still prints as "-0.0".
  if (m == 0) {
    out.digits[0] = '0';
    out.count = 1;
    out.exp10 = 0;
    return out;
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific);
  // "d.ddde±XX" or "de±XX"
  const char* p = buf;
  const char* end = res.ptr;
  out.digits[out.count++] = *p++;
  if (*p == '.') {
    ++p;
    while (p < end && *p != 'e') out.digits[out.count++] = *p++;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  out.exp10 = neg_exp ? -e : e;
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  return out;
}

namespace {

// Fixed notation of the digits: "123.45", "0.00012", "1200.0".
void append_fixed(std::string& out, const Digits& g) {
  // The first digit sits -exp10 places after the point: digits 12 with exp10 -4 need three zeros,
  // giving 0.00012.
  if (g.exp10 < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-g.exp10 - 1), '0');
    out.append(g.digits, static_cast<std::size_t>(g.count));
    return;
  }
  std::size_t int_digits = static_cast<std::size_t>(g.exp10) + 1;
  std::size_t n = static_cast<std::size_t>(g.count);
  // No digits are left for the fraction: 12 with exp10 3 is padded to 1200 and given ".0" to stay
  // recognisable as a float.
  if (n <= int_digits) {
    out.append(g.digits, n);
    out.append(int_digits - n, '0');
    out.append(".0");
  } else {
    out.append(g.digits, int_digits);
    out.push_back('.');
    out.append(g.digits + int_digits, n - int_digits);
  }
}

void append_scientific(std::string& out, const Digits& g, bool plus_sign) {
  out.push_back(g.digits[0]);
  if (g.count > 1) {
    out.push_back('.');
    out.append(g.digits + 1, static_cast<std::size_t>(g.count - 1));
  }
  out.push_back('e');
  if (g.exp10 < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, g.exp10 < 0 ? -g.exp10 : g.exp10);
  out.append(buf, r.ptr);
}

void append_float(std::string& out, double d, bool plus_sign) {
  Digits g = shortest_digits(d);
  if (g.negative) out.push_back('-');
  // 1e15 is still written out as 1000000000000000.0, while 1e16 and 1e-6 take an exponent.
  if (g.exp10 >= -5 && g.exp10 <= 15) {
    append_fixed(out, g);
  } else {
    append_scientific(out, g, plus_sign);
  }
}

}  // namespace

std::string float_form_text(double d) {
  std::string out;
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  append_float(out, d, false);
  return out;
}

std::string float_form_buffered(double d) {
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
  Digits g = shortest_digits(d);
  std::string out;
  if (g.negative) out.push_back('-');
  // No exponent limit applies here, so 1e300 comes out as 301 digits and ".0".
  append_fixed(out, g);
  return out;
}

void append_float_json(std::string& out, double d) { append_float(out, d, true); }

namespace {

// Characters shown escaped in the debug form besides the control characters:
// the invisible format characters a reader could not otherwise see.
bool invisible(char32_t c) {
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

std::string debug_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\0': out.append("\\0"); break;
        case '\t': out.append("\\t"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out.append(fmt::format("\\u{{{:x}}}", c));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Strings here are valid UTF-8: decode one character.
    std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    // Keeps the reads below inside `s` when the lead byte announces more bytes than remain.
    if (i + n > s.size()) n = s.size() - i;
    char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if ((cp >= 0x80 && cp < 0xA0) || invisible(cp)) {
      out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

}  // namespace zintu::json::internal
