#pragma once
// Texts the JSON engine builds inside its messages and its output: float forms,
// the debug form of a string, key and variant lists.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zintu::json::internal {

//! The shortest digits that read back as `d` (finite, non-zero magnitude taken),
//! and the decimal exponent of the first digit: d = 0.d1d2… × 10^(exp10 + 1).
struct Digits {
  char digits[20];
  int count = 0;
  int exp10 = 0;  // exponent of the first digit
  bool negative = false;
};
Digits shortest_digits(double d);

//! Float in a message read from text: "1.0", "1000.0", "-0.0", "1e300", "1.5e-7".
std::string float_form_text(double d);
//! Float in a message read from a value: never an exponent, ".0" when whole.
std::string float_form_buffered(double d);
//! Float as the writer writes it (finite): "2.0", "1e+16", "5e-324".
void append_float_json(std::string& out, double d);

//! A string between double quotes in its debug form: \" \\ \0 \t \r \n, other
//! control and invisible characters as \u{hex}.
std::string debug_string(std::string_view s);

//! "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

}  // namespace zintu::json::internal
