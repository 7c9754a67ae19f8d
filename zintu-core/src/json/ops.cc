/*
 * Defines operation tables through which the JSON code reads, writes and converts members it knows
 * only by untyped pointer. Each table fixes the storage type behind that pointer, and the integer
 * ones keep their number in a wider type than the range they accept. That range is checked on
 * reading, in text and in Values alike; writing takes the stored number as it is.
 */
#include "zintu/json/ops.h"

#include "zintu/json/schema.h"
#include "zintu/os/utf8.h"

namespace zintu::json {

const TypeOps kPathString = {
    .shape = Shape::String,
    .read_text =
        [](TextReader& r, void* o) {
          const int c = r.peek();
          // read_string_token steps over the opening quote without looking at it, so the quote
          // must be confirmed first.
          if (c != '"') return c < 0 ? r.fail_at_peek("EOF while parsing a value") : r.invalid_type("path string");
          std::string_view s;
          if (!r.read_string_token(s)) return false;
          // The view may lie in the reader's scratch buffer, so the bytes are copied out.
          static_cast<std::string*>(o)->assign(s);
          return true;
        },
    .read_value =
        [](ValueReader& r, Value& v, void* o) {
          auto* s = v.if_string();
          if (!s) return r.invalid_type(v, "path string");
          *static_cast<std::string*>(o) = std::move(*s);
          return true;
        },
    .write = [](std::string& out, const void* i) { write_string(out, *static_cast<const std::string*>(i)); },
    .make_value = [](ValueBuilder& b, const void* i, Value& out) {
      const std::string& path = *static_cast<const std::string*>(i);
      if (!os::is_valid_utf8(path)) return b.fail("path contains invalid UTF-8 characters");
      out = Value(path);
      return true;
    },
};

// The member behind the pointer must be a std::uint16_t, though only 0 to 255 is read; write_u8
// and its companions in numbers.cc expect a std::uint8_t instead.
const TypeOps kU8 = {
    .shape = Shape::U16,
    .read_text =
        [](TextReader& r, void* o) {
          std::uint64_t n;
          if (!r.read_unsigned(n, 255, "u8")) return false;
          *static_cast<std::uint16_t*>(o) = static_cast<std::uint16_t>(n);
          return true;
        },
    .read_value =
        [](ValueReader& r, Value& v, void* o) {
          std::uint64_t n = 0;
          if (!read_unsigned_value(r, v, n, 255, "u8")) return false;
          *static_cast<std::uint16_t*>(o) = static_cast<std::uint16_t>(n);
          return true;
        },
    .write = [](std::string& out, const void* i) { write_u64(out, *static_cast<const std::uint16_t*>(i)); },
    .make_value = [](ValueBuilder&, const void* i, Value& out) {
      out = Value(std::uint64_t{*static_cast<const std::uint16_t*>(i)});
      return true;
    },
};

namespace {
constexpr CustomSchema kU32Schema{"uint32", true, [](SchemaGenerator&) -> Value {
  Object o;
  o.push_back("type", "integer");
  o.push_back("format", "uint32");
  o.push_back("minimum", 0);
  return o;
}};
}  // namespace

// The member must be a std::uint64_t: the readers store all eight bytes, so a 32-bit member would
// be overrun.
const TypeOps kU32 = {
    .shape = Shape::Custom,
    .read_text = [](TextReader& r,
                    void* o) { return r.read_unsigned(*static_cast<std::uint64_t*>(o), UINT32_MAX, "u32"); },
    .read_value = [](ValueReader& r, Value& v,
                     void* o) { return read_unsigned_value(r, v, *static_cast<std::uint64_t*>(o), UINT32_MAX, "u32"); },
    .write = [](std::string& out, const void* i) { write_u64(out, *static_cast<const std::uint64_t*>(i)); },
    .schema = &kU32Schema,
    .make_value = [](ValueBuilder&, const void* i, Value& out) {
      out = Value(*static_cast<const std::uint64_t*>(i));
      return true;
    },
};

}  // namespace zintu::json
