/*
 * Reads, writes and builds Values for std::uint8_t, std::uint32_t and float members, reached
 * through untyped pointers that must point at exactly those types. Integers are read into 64 bits
 * against a maximum and only then narrowed; floats are read as doubles and rounded by to_f32.
 * Going out, append_f32 supplies the digits for text, and build_f32_value goes through the same
 * digits so that a Value shows the number the text would.
 */
#include "zintu/json/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "zintu/json/writer.h"

namespace zintu::json {
namespace {

// `max` must fit N, since the cast after the check drops higher bits. `out` is written only after
// a successful read.
template <class N>
bool read_narrow_text(TextReader& r, void* out, std::uint64_t max, std::string_view name) {
  std::uint64_t n;
  if (!r.read_unsigned(n, max, name)) return false;
  *static_cast<N*>(out) = static_cast<N>(n);
  return true;
}

template <class N>
bool read_narrow_value(ValueReader& r, Value& in, void* out, std::uint64_t max, std::string_view name) {
  std::uint64_t n;
  if (!read_unsigned_value(r, in, n, max, name)) return false;
  *static_cast<N*>(out) = static_cast<N>(n);
  return true;
}

// Lays out the shortest round-trip digits of a float as the 64-bit writer
// does: plain decimals for exponents -5 to 15, else d.ddde±x.
void append_f32(std::string& out, float f) {
  char buf[32];
  // Converted as a float: widened to double first, 0.1f would print as 0.10000000149011612.
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The exponent text keeps its sign, as in "+02" or "-07", and std::atoi takes either.
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out.push_back('-');
  const int count = static_cast<int>(digits.size());
  if (exp10 >= -5 && exp10 <= 15) {
    if (exp10 < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp10 - 1), '0');
      out.append(digits);
    } else if (exp10 + 1 >= count) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp10 + 1 - count), '0');
      out.append(".0");
    } else {
      // 123.45 has digits 12345 and exp10 2: three digits go before the point and two after.
      out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp10 + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  out.append(std::to_string(exp10 < 0 ? -exp10 : exp10));
}

// Rounds to the nearest float. Beyond the float range a plain conversion is
// undefined, so the IEEE result is spelt out: up to half a unit above the
// largest float rounds to it, from there on to an infinity of the sign.
float to_f32(double d) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  if (std::fabs(d) <= kLargest) return static_cast<float>(d);
  // The gap below the largest float is 2^104, so this adds 2^103. 3.4028235e38 lies under the
  // result and gives the largest float; 1e39 gives infinity, as does the halfway point itself.
  const double halfway = kLargest + std::ldexp(1.0, std::numeric_limits<float>::max_exponent - 1 -
                                                         std::numeric_limits<float>::digits);
  const float magnitude = std::fabs(d) < halfway ? std::numeric_limits<float>::max()
                                                  : std::numeric_limits<float>::infinity();
  return d < 0 ? -magnitude : magnitude;
}

}  // namespace

bool read_u8_text(TextReader& r, void* out) { return read_narrow_text<std::uint8_t>(r, out, 255, "u8"); }
bool read_u8_value(ValueReader& r, Value& in, void* out) {
  return read_narrow_value<std::uint8_t>(r, in, out, 255, "u8");
}
void write_u8(std::string& out, const void* in) { write_u64(out, *static_cast<const std::uint8_t*>(in)); }
bool build_u8_value(ValueBuilder&, const void* in, Value& out) {
  out = Value(std::uint64_t{*static_cast<const std::uint8_t*>(in)});
  return true;
}

bool read_u32_text(TextReader& r, void* out) { return read_narrow_text<std::uint32_t>(r, out, UINT32_MAX, "u32"); }
bool read_u32_value(ValueReader& r, Value& in, void* out) {
  return read_narrow_value<std::uint32_t>(r, in, out, UINT32_MAX, "u32");
}
void write_u32(std::string& out, const void* in) { write_u64(out, *static_cast<const std::uint32_t*>(in)); }
bool build_u32_value(ValueBuilder&, const void* in, Value& out) {
  out = Value(std::uint64_t{*static_cast<const std::uint32_t*>(in)});
  return true;
}

bool read_f32_text(TextReader& r, void* out) {
  const int c = r.peek();
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  // Refused here rather than in read_f64, whose own refusal would say "f64".
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f32");
  double d;
  if (!r.read_f64(d)) return false;
  *static_cast<float*>(out) = to_f32(d);
  return true;
}

bool read_f32_value(ValueReader& r, Value& in, void* out) {
  // Integer Values pass on to the conversion along with floats; anything else is refused here
  // under the name f32.
  if (!in.if_f64() && !in.if_u64() && !in.if_i64()) return r.invalid_type(in, "f32");
  double d;
  if (!read_f64_value(r, in, d)) return false;
  *static_cast<float*>(out) = to_f32(d);
  return true;
}

std::string f32_text(float f) {
  std::string out;
  if (!std::isfinite(f)) {
    out = "null";
  } else {
    append_f32(out, f);
  }
  return out;
}

void write_f32(std::string& out, const void* in) {
  const float f = *static_cast<const float*>(in);
  if (!std::isfinite(f)) {
    write_null(out);
    return;
  }
  append_f32(out, f);
}

bool build_f32_value(ValueBuilder&, const void* in, Value& out) {
  const float f = *static_cast<const float*>(in);
  // Parsing the short text gives the double nearest the printed decimal: 0.1f becomes 0.1, not
  // 0.10000000149011612. Non-finite floats skip it because f32_text gives "null" for them, on
  // which std::stod throws.
  out = f64_value(std::isfinite(f) ? std::stod(f32_text(f)) : static_cast<double>(f));
  return true;
}

}  // namespace zintu::json
