/*
 * Appends JSON text to a string the caller owns, after whatever it already holds. Each scalar kind
 * has its own writer; write_value walks a Value tree, hands the leaves to those writers and puts
 * brackets, commas and colons around them. Numbers go through internal::append_with, whose
 * callback gets a buffer of the stated size and returns the end of what it wrote, so the size must
 * cover the longest possible text.
 */
#include "zintu/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "forms.h"
#include "scan.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/json/written_size.h"

namespace zintu::json {

void write_null(std::string& out) { out.append("null"); }

void write_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

// Twenty characters hold the largest value, 18446744073709551615.
void write_u64(std::string& out, std::uint64_t n) {
  internal::append_with(out, 20, [n](char* p) { return std::to_chars(p, p + 20, n).ptr; });
}

// The longest text, -9223372036854775808, is also 20 characters with its sign.
void write_i64(std::string& out, std::int64_t n) {
  internal::append_with(out, 20, [n](char* p) { return std::to_chars(p, p + 20, n).ptr; });
}

void write_f64(std::string& out, double d) {
  // JSON has no text for NaN or the infinities, so they become null.
  if (!std::isfinite(d)) {
    write_null(out);
    return;
  }
  // Whole numbers below 2^53 (sizes, positions, counts) have an exact integer
  // text; the general form gives the same digits with ".0" after them.
  const double m = std::fabs(d);
  if (m < 9007199254740992.0 && m == std::floor(m)) {
    // At most 19 characters: a sign, 16 digits and ".0". The value 3 is written as 3.0.
    internal::append_with(out, 20, [d, m](char* p) {
      // Testing the sign bit rather than d < 0 keeps the sign of negative zero, which comes out as
      // -0.0.
      if (std::signbit(d)) *p++ = '-';
      p = std::to_chars(p, p + 16, static_cast<std::uint64_t>(m)).ptr;
      *p++ = '.';
      *p++ = '0';
      return p;
    });
    return;
  }
  // The shortest text in plain notation: a fraction without an exponent is
  // the fixed form already; anything else takes the general way.
  const std::size_t before = out.size();
  internal::append_with(out, 32, [d](char* p) {
    char* end = std::to_chars(p, p + 32, d).ptr;
    bool point = false;
    for (const char* q = p; q < end; ++q) {
      // Returning p appends nothing, and the unchanged size then sends the number to the general
      // way. 0.5 is finished here, while 1e-7 has an exponent and goes on.
      if (*q == 'e') return p;
      point = point || *q == '.';
    }
    return point ? end : p;
  });
  if (out.size() != before) return;
  internal::append_float_json(out, d);
}

void write_string(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* special = internal::scan_string<false>(p, end);
  if (special == end) {  // nothing to escape: copied whole
    internal::append_with(out, s.size() + 2, [p, &s](char* d) {
      *d++ = '"';
      std::memcpy(d, p, s.size());
      d += s.size();
      *d++ = '"';
      return d;
    });
    return;
  }
  out.push_back('"');
  // Here run is the start of the plain bytes not yet copied and p the next byte to escape. Each
  // turn copies the bytes between them, writes the escape and moves run past it; the tail after
  // the last escape is copied behind the loop.
  const char* run = p;
  p = special;
  for (;;) {
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    out.append(run, p);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    run = ++p;
    p = internal::scan_string<false>(p, end);
  }
  out.append(run, end);
  out.push_back('"');
}

// Counts the escaped text without its surrounding quotes. Each special byte is already counted
// once in s.size(), so only the excess is added: one that is written as six characters adds five.
std::size_t written_size(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  std::size_t size = s.size();
  for (p = internal::scan_string<false>(p, end); p != end; p = internal::scan_string<false>(p + 1, end)) {
    size += written_size(static_cast<unsigned char>(*p)) - 1;
  }
  return size;
}

void write_uuid(std::string& out, const Uuid& id) {
  // 36 characters of identifier between two quotes.
  internal::append_with(out, 38, [&id](char* p) {
    *p = '"';
    id.format_to(p + 1);
    p[37] = '"';
    return p + 38;
  });
}

namespace {

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: write_null(out); break;
    case Value::Kind::Bool: write_bool(out, v.as_bool()); break;
    case Value::Kind::U64: write_u64(out, v.as_u64()); break;
    case Value::Kind::I64: write_i64(out, v.as_i64()); break;
    case Value::Kind::F64: write_f64(out, v.as_f64()); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    default: break;
  }
}

// One open array or object and how far it has been written.
struct Frame {
  // Borrowed from the tree being written, which must not change until write_value returns.
  const Value* container;
  // Index of the next child; zero also means that no comma is due yet.
  std::size_t next;
};

}  // namespace

void write_value(std::string& out, const Value& v) {
  if (!v.is_array() && !v.is_object()) {
    write_scalar(out, v);
    return;
  }
  // The open containers are kept in a vector, so deep nesting does not use up the call stack. Each
  // turn writes the pending value, if there is one, then lets the innermost container either close
  // or name its next child as pending.
  std::vector<Frame> stack;
  const Value* pending = &v;
  for (;;) {
    if (pending) {
      if (pending->is_array()) {
        out.push_back('[');
        stack.push_back({pending, 0});
      } else if (pending->is_object()) {
        out.push_back('{');
        stack.push_back({pending, 0});
      } else {
        write_scalar(out, *pending);
      }
      pending = nullptr;
    }
    if (stack.empty()) return;
    // This reference ends with the next push_back, so the index is advanced through it before the
    // child is opened in the following turn.
    Frame& top = stack.back();
    if (top.container->is_array()) {
      const Array& items = top.container->as_array();
      if (top.next == items.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (top.next) out.push_back(',');
      pending = &items[top.next++];
    } else {
      const Object& object = top.container->as_object();
      if (top.next == object.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (top.next) out.push_back(',');
      const Member& m = object.members()[top.next++];
      write_string(out, m.key);
      out.push_back(':');
      pending = &m.value;
    }
  }
}

std::string debug_text(std::string_view s) { return internal::debug_string(s); }

std::string to_text(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace zintu::json
