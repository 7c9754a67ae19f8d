#pragma once
// The compact JSON writer: appends to a caller's std::string, no white space
// anywhere. Strings get the RFC 8259 escapes and nothing more (", \, \b \t \n
// \f \r, other control bytes as \u00xx with lower-case hex; "/", DEL and
// non-ASCII pass through). Floats take the shortest form that reads back the
// same, always with a fraction or an exponent ("2.0", "1e+16", "5e-324");
// NaN and infinities are written as null. Identifiers are 36-character
// lower-case hyphenated text.
//
// The functions keep no state; any thread may write into its own buffer.

#include <cstdint>
#include <string>
#include <string_view>

namespace zintu {
struct Uuid;
}

namespace zintu::json {

class Value;

void write_null(std::string& out);
void write_bool(std::string& out, bool b);
void write_u64(std::string& out, std::uint64_t n);
void write_i64(std::string& out, std::int64_t n);
void write_f64(std::string& out, double d);
void write_string(std::string& out, std::string_view s);
void write_uuid(std::string& out, const Uuid& id);
//! Writes a value; object members in their stored order. Nested values are
//! walked without recursion.
void write_value(std::string& out, const Value& v);

//! The compact text of a value.
std::string to_text(const Value& v);

//! A text between double quotes in its debugging form (never shown to a
//! user): \" \\ \0 \t \r \n, other control and invisible characters as \u{hex}.
std::string debug_text(std::string_view s);

}  // namespace zintu::json
