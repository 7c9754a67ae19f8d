#include "connection/trim.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace zintu::connection::detail {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a complete "\uXXXX" escape; -1 when it is not one.
long code_unit(std::string_view escape) {
  if (escape.size() != 6 || escape[1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int d = hex_digit(escape[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

void MessageTrimmer::put(std::string_view bytes) {
  if (overflowed_) return;
  if (out_.size() + bytes.size() > text_limit_) {
    overflowed_ = true;
    return;
  }
  // Grown by an eighth at a time rather than doubled, so that a long kept
  // string does not hold twice its room while it is parsed.
  if (out_.size() + bytes.size() > out_.capacity()) {
    out_.reserve(out_.size() + bytes.size() + std::max<std::size_t>(4096, out_.size() / 8));
  }
  out_.append(bytes);
}

void MessageTrimmer::unit(std::string_view text, std::size_t decoded) {
  if (decoded_ > string_limit_) cutting_ = true;
  if (!cutting_) put(text);
  decoded_ += decoded;
}

void MessageTrimmer::flush_held() {
  if (held_.empty()) return;
  const std::string held = std::exchange(held_, {});
  unit(held, 3);
}

void MessageTrimmer::end_escape() {
  const std::string escape = std::exchange(escape_, {});
  const long v = code_unit(escape);
  if (v >= 0xD800 && v <= 0xDBFF) {
    flush_held();
    held_ = escape;
    return;
  }
  if (v >= 0xDC00 && v <= 0xDFFF && !held_.empty()) {
    const std::string pair = std::exchange(held_, {}) + escape;
    unit(pair, 4);
    return;
  }
  flush_held();
  unit(escape, v < 0 || v < 0x80 ? 1 : v < 0x800 ? 2 : 3);
}

bool MessageTrimmer::feed(std::string_view bytes) {
  for (const char ch : bytes) {
    if (overflowed_) return false;
    const auto c = static_cast<unsigned char>(ch);
    if (!in_string_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') {
        in_string_ = true;
        decoded_ = 0;
        cutting_ = false;
      }
      put(std::string_view(&ch, 1));
      continue;
    }
    if (!escape_.empty()) {
      escape_.push_back(ch);
      if ((escape_.size() == 2 && ch != 'u') || escape_.size() == 6) end_escape();
      continue;
    }
    if (c == '\\') {
      escape_.push_back(ch);
      continue;
    }
    if (c == '"') {
      flush_held();
      in_string_ = false;
      put(std::string_view(&ch, 1));
      continue;
    }
    // A continuation byte belongs to the character before it, kept or not
    // with it; the cut falls only where a character starts.
    if (c >= 0x80 && c < 0xC0) {
      if (!cutting_) put(std::string_view(&ch, 1));
      ++decoded_;
      continue;
    }
    flush_held();
    unit(std::string_view(&ch, 1), 1);
  }
  return !overflowed_;
}

std::string MessageTrimmer::take() {
  std::string out = std::exchange(out_, {});
  overflowed_ = false;
  in_string_ = false;
  decoded_ = 0;
  cutting_ = false;
  escape_.clear();
  held_.clear();
  return out;
}

}  // namespace zintu::connection::detail
