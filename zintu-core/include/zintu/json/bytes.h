#pragma once
// The JSON form of fixed-length byte strings (keys, secrets, digests held as
// std::array<std::uint8_t, N>): an array of exactly N integers 0 to 255. A
// shorter array is refused with "invalid length {}, expected an array of
// length N", a longer one with "trailing characters", any other value with
// the invalid-type refusal and the same expectation. Byte strings of any
// length are std::vector<std::uint8_t>, a list of u8 (numbers.h).
//
// Include this header wherever a described record holds such an array: the
// description is found through json::Tag. Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zintu/json/codec.h"
#include "zintu/json/numbers.h"

namespace zintu::json {

bool read_byte_array_text(TextReader& r, std::uint8_t* out, std::size_t length);
bool read_byte_array_value(ValueReader& r, Value& in, std::uint8_t* out, std::size_t length);
void write_byte_array(std::string& out, const std::uint8_t* in, std::size_t length);
bool build_byte_array_value(ValueBuilder& b, const std::uint8_t* in, std::size_t length, Value& out);

template <std::size_t N>
constexpr TypeOps json_description(Tag<std::array<std::uint8_t, N>>) {
  using A = std::array<std::uint8_t, N>;
  TypeOps ops{Shape::Custom,
              [](TextReader& r, void* o) { return read_byte_array_text(r, static_cast<A*>(o)->data(), N); },
              [](ValueReader& r, Value& v, void* o) {
                return read_byte_array_value(r, v, static_cast<A*>(o)->data(), N);
              },
              [](std::string& out, const void* i) { write_byte_array(out, static_cast<const A*>(i)->data(), N); }};
  ops.make_value = [](ValueBuilder& b, const void* i, Value& out) {
    return build_byte_array_value(b, static_cast<const A*>(i)->data(), N, out);
  };
  return ops;
}

}  // namespace zintu::json
