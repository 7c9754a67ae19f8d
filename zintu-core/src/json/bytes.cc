/*
 * Carries a fixed-length run of bytes to and from a JSON array of numbers, in text and in Value
 * form. The caller owns the buffer and gives its length, which the element count is checked
 * against. A read that fails partway leaves the earlier bytes stored.
 */
#include "zintu/json/bytes.h"

#include <fmt/format.h>

#include "zintu/json/writer.h"

namespace zintu::json {
namespace {

std::string expecting(std::size_t length) { return fmt::format("an array of length {}", length); }

}  // namespace

bool read_byte_array_text(TextReader& r, std::uint8_t* out, std::size_t length) {
  const int p = r.peek();
  if (p == '[') {
    return bracketed(r, true, [&] {
      bool first = true;
      bool more;
      for (std::size_t n = 0; n < length; ++n) {
        if (!r.next_element(first, more)) return false;
        // n counts the elements already stored: with length 4, the text [1,2] fails at n = 2 as
        // invalid length 2.
        if (!more) return r.fail_unplaced(fmt::format("invalid length {}, expected {}", n, expecting(length)));
        if (!read_u8_text(r, out + n)) return false;
      }
      return true;
    });
  }
  if (p < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type(expecting(length));
}

bool read_byte_array_value(ValueReader& r, Value& in, std::uint8_t* out, std::size_t length) {
  Array* a = in.if_array();
  if (!a) return r.invalid_type(in, expecting(length));
  // Both length checks come before the first store, so a wrong length leaves out untouched, unlike
  // in the text reader.
  if (a->size() < length) return r.fail(fmt::format("invalid length {}, expected {}", a->size(), expecting(length)));
  if (a->size() > length) {
    return r.fail(fmt::format("invalid length {}, expected fewer elements in array", a->size()));
  }
  if (!r.enter()) return false;
  for (std::size_t n = 0; n < length; ++n) {
    if (!read_u8_value(r, (*a)[n], out + n)) return false;
  }
  r.leave();
  return true;
}

void write_byte_array(std::string& out, const std::uint8_t* in, std::size_t length) {
  out.push_back('[');
  for (std::size_t n = 0; n < length; ++n) {
    if (n) out.push_back(',');
    write_u64(out, in[n]);
  }
  out.push_back(']');
}

bool build_byte_array_value(ValueBuilder& b, const std::uint8_t* in, std::size_t length, Value& out) {
  if (!b.enter()) return false;
  Array items;
  items.reserve(length);
  for (std::size_t n = 0; n < length; ++n) items.emplace_back(std::uint64_t{in[n]});
  out = Value(std::move(items));
  b.leave();
  return true;
}

}  // namespace zintu::json
