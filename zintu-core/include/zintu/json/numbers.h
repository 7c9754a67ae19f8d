#pragma once
// The JSON forms of the narrow numbers the engine's own list lacks: 8- and
// 32-bit unsigned integers ("u8", "u32" in refusals, read and refused like
// the other widths) and 32-bit floats. A float is written in the shortest
// form that reads back to the same 32-bit value, always with a fraction or an
// exponent as the 64-bit writer lays it out ("0.1", "2.0", "1e+20"), NaN and
// the infinities as null; it is read from any JSON number, rounded to the
// nearest 32-bit value, a number beyond its range giving an infinity.
//
// Include this header wherever a described record holds one of these types:
// the descriptions are found through json::Tag. Pure functions; any thread.

#include <cstdint>
#include <string>

#include "zintu/json/codec.h"

namespace zintu::json {

bool read_u8_text(TextReader& r, void* out);
bool read_u8_value(ValueReader& r, Value& in, void* out);
void write_u8(std::string& out, const void* in);
bool build_u8_value(ValueBuilder& b, const void* in, Value& out);

bool read_u32_text(TextReader& r, void* out);
bool read_u32_value(ValueReader& r, Value& in, void* out);
void write_u32(std::string& out, const void* in);
bool build_u32_value(ValueBuilder& b, const void* in, Value& out);

bool read_f32_text(TextReader& r, void* out);
bool read_f32_value(ValueReader& r, Value& in, void* out);
void write_f32(std::string& out, const void* in);
bool build_f32_value(ValueBuilder& b, const void* in, Value& out);
//! The written text of a 32-bit float ("null" when it is not finite).
std::string f32_text(float f);

constexpr TypeOps json_description(Tag<std::uint8_t>) {
  TypeOps ops{Shape::Custom, &read_u8_text, &read_u8_value, &write_u8};
  ops.make_value = &build_u8_value;
  return ops;
}

constexpr TypeOps json_description(Tag<std::uint32_t>) {
  TypeOps ops{Shape::Custom, &read_u32_text, &read_u32_value, &write_u32};
  ops.make_value = &build_u32_value;
  return ops;
}

constexpr TypeOps json_description(Tag<float>) {
  TypeOps ops{Shape::Custom, &read_f32_text, &read_f32_value, &write_f32};
  ops.make_value = &build_f32_value;
  return ops;
}

}  // namespace zintu::json
