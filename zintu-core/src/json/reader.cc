#include "zintu/json/reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <iterator>
#include <cstddef>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "forms.h"
#include "arena.h"
#include "scan.h"
#include "zintu/json/uuid.h"
#include "zintu/os/utf8.h"

namespace zintu::json {
namespace {


bool is_digit(int c) { return c >= '0' && c <= '9'; }


int hex_digit(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Value::Kind::U64:
      return fmt::format("integer `{}`", n.u);
    case Value::Kind::I64:
      return fmt::format("integer `{}`", n.i);
    default:
      return fmt::format("floating point `{}`", internal::float_form_text(n.f));
  }
}

// Takes the digits from `p` on, but none at or after `most`, into `v`
// (v * 10 + digit each); where they stop. All of [p, most) may be read.
[[gnu::always_inline]] inline const char* take_digits(const char* p, const char* most, std::uint64_t& v) {
  for (; p < most && is_digit(*p); ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  return p;
}

// An integer's value and sign as a number: unsigned when not negative, -0
// as a floating point zero, and a magnitude past the signed range as a
// floating point number.
[[gnu::always_inline]] inline void set_integer(Number& out, bool negative, std::uint64_t v) {
  if (!negative) {
    out.kind = Value::Kind::U64;
    out.u = v;
  } else if (v == 0) {
    out.kind = Value::Kind::F64;
    out.f = -0.0;
  } else if (v <= (std::uint64_t{1} << 63)) {
    out.kind = Value::Kind::I64;
    out.i = static_cast<std::int64_t>(0 - v);
  } else {
    out.kind = Value::Kind::F64;
    out.f = -static_cast<double>(v);
  }
}

// The powers of ten that are exact doubles.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Objects with more members than this find repeated keys through a hash index.
constexpr std::size_t kLinearKeyCheck = 16;

}  // namespace

namespace internal {

// Slots for the nodes of the arrays and objects that read_value has open,
// innermost last. A node is read straight into its slot; when its container
// closes, the container's slots are copied, once, into its block in the
// arena. Slots live in chunks that never move, the k-th holding 128 << k of
// them, so a slot stays put while the values inside it are read.
template <class T>
class SlotStack {
 public:
  std::size_t size() const { return size_; }
  T& push() {
    if (next_ == limit_) enter_chunk();
    ++size_;
    return *next_++;
  }
  //! The slots from `from` on, when they lie in one chunk (as most lists do); else null.
  T* run_from(std::size_t from) { return from >= chunk_first_ ? next_ - (size_ - from) : nullptr; }
  T& at(std::size_t i) {
    const std::size_t k = chunk_of(i);
    return chunks_[k][i - start_of(k)];
  }
  //! Copies the slots from `from` on to `out`.
  void copy_out(std::size_t from, void* out) {
    auto* o = static_cast<char*>(out);
    if (from >= chunk_first_) {  // all in the current chunk, as most lists are
      copy_short(o, reinterpret_cast<const char*>(next_ - (size_ - from)), (size_ - from) * sizeof(T));
      return;
    }
    std::size_t i = from;
    while (i < size_) {
      const std::size_t k = chunk_of(i);
      const std::size_t chunk_end = std::min(size_, start_of(k + 1));
      std::memcpy(o, &chunks_[k][i - start_of(k)], (chunk_end - i) * sizeof(T));
      o += (chunk_end - i) * sizeof(T);
      i = chunk_end;
    }
  }
  //! Gives back the slots from `n` on.
  void truncate(std::size_t n) {
    if (n == size_) return;
    size_ = n;
    const std::size_t k = chunk_of(n);
    chunk_first_ = start_of(k);
    next_ = chunks_[k].get() + (n - chunk_first_);
    limit_ = chunks_[k].get() + (kFirst << k);
  }

 private:
  // Enough for the open lists of most documents: few lists straddle two chunks.
  static constexpr std::size_t kFirst = 128;
  static std::size_t chunk_of(std::size_t i) {
    return static_cast<std::size_t>(std::bit_width(i / kFirst + 1)) - 1;
  }
  static std::size_t start_of(std::size_t k) { return kFirst * ((std::size_t{1} << k) - 1); }
  // At the end of a chunk (or before the first): on to the next, made when new.
  void enter_chunk() {
    const std::size_t k = chunk_of(size_);
    if (k == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<T[]>(kFirst << k));
    chunk_first_ = size_;
    next_ = chunks_[k].get();
    limit_ = next_ + (kFirst << k);
  }
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
  std::size_t chunk_first_ = 0;  // the index of the current chunk's first slot
  T* next_ = nullptr;   // the slot push() gives next
  T* limit_ = nullptr;  // the end of its chunk
};

struct MemberSlot {
  Rep key;
  Rep value;
};

class ValueSlots {
 public:
  SlotStack<Rep> elements;
  SlotStack<MemberSlot> members;
};

}  // namespace internal

TextReader::TextReader(std::string_view text, LoneSurrogates lone)
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()), lone_(lone) {}

TextReader::~TextReader() = default;

void TextReader::restart(std::string_view text) {
  begin_ = text.data();
  cur_ = text.data();
  end_ = text.data() + text.size();
  depth_ = 128;
  skip_stack_.clear();
  arena_hint_ = 0;
  error_.message.clear();
  error_.offset = 0;
  error_.placed = false;
  error_.lone_surrogate = 0;
}

bool TextReader::fail_at_peek(std::string message) {
  error_.message = std::move(message);
  error_.lone_surrogate = 0;
  error_.offset = std::min(position() + 1, static_cast<std::size_t>(end_ - begin_));
  error_.placed = true;
  return false;
}

bool TextReader::fail_at_cursor(std::string message) {
  error_.message = std::move(message);
  error_.lone_surrogate = 0;
  error_.offset = position();
  error_.placed = true;
  return false;
}

bool TextReader::fail_lone_surrogate(std::string message, std::uint32_t unit) {
  fail_at_cursor(std::move(message));
  error_.lone_surrogate = unit;
  return false;
}

bool TextReader::fail_unplaced(std::string message) {
  error_.message = std::move(message);
  error_.lone_surrogate = 0;
  error_.placed = false;
  return false;
}

void TextReader::place_error() {
  if (error_.placed) return;
  error_.offset = position();
  error_.placed = true;
}

std::pair<std::size_t, std::size_t> TextReader::line_and_column(std::size_t offset) const {
  std::string_view before(begin_, offset);
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return {line, offset - line_start};
}

AppError TextReader::take_error() {
  place_error();
  const auto [line, column] = line_and_column(error_.offset);
  return AppError::from_failure({fmt::format("{} at line {} column {}", error_.message, line, column), {}});
}

bool TextReader::finish() {
  if (peek() >= 0) return fail_at_peek("trailing characters");
  return true;
}

// ----- strings -----

bool TextReader::decode_hex_escape(std::uint32_t& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail_at_cursor("EOF while parsing a string");
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_digit(cur_[k]);
    if (h < 0) ok = false;
    v = v << 4 | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  cur_ += 4;
  if (!ok) return fail_at_cursor("invalid escape");
  out = v;
  return true;
}

// A lone surrogate read leniently: U+FFFD in its place, but in a key its
// escape written out (the six characters \ud83d), so that two keys that
// differ only in their lone halves stay two members rather than one taking
// the other's place.
void TextReader::replace_lone(std::uint32_t unit) {
  if (in_key_) {
    fmt::format_to(std::back_inserter(scratch_), "\\u{:04x}", unit);
    return;
  }
  os::append_utf8(scratch_, 0xFFFD);
}

bool TextReader::parse_unicode_escape() {
  const bool replace = lone_ == LoneSurrogates::Replace;
  std::uint32_t n;
  if (!decode_hex_escape(n)) return false;
  for (;;) {
    if (n >= 0xDC00 && n <= 0xDFFF) {
      if (!replace) return fail_lone_surrogate("lone leading surrogate in hex escape", n);
      replace_lone(n);
      return true;
    }
    if (n < 0xD800 || n > 0xDBFF) {
      os::append_utf8(scratch_, n);
      return true;
    }
    // A leading surrogate: a trailing one must follow at once. Read
    // leniently, what follows instead is read as it stands, after the lone
    // one's replacement.
    if (cur_ == end_) return fail_at_cursor("EOF while parsing a string");
    if (*cur_ != '\\') {
      if (replace) {
        replace_lone(n);
        return true;
      }
      ++cur_;
      return fail_lone_surrogate("unexpected end of hex escape", n);
    }
    if (cur_ + 1 == end_) {
      ++cur_;
      return fail_at_cursor("EOF while parsing a string");
    }
    if (cur_[1] != 'u') {
      if (replace) {
        replace_lone(n);
        return true;
      }
      cur_ += 2;
      return fail_lone_surrogate("unexpected end of hex escape", n);
    }
    cur_ += 2;
    std::uint32_t n2;
    if (!decode_hex_escape(n2)) return false;
    if (n2 >= 0xDC00 && n2 <= 0xDFFF) {
      os::append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
      return true;
    }
    if (!replace) return fail_lone_surrogate("lone leading surrogate in hex escape", n);
    // The escape after the lone one is a character of its own (perhaps
    // another leading surrogate).
    replace_lone(n);
    n = n2;
  }
}

bool TextReader::parse_escape() {
  if (cur_ == end_) return fail_at_cursor("EOF while parsing a string");
  char c = *cur_++;
  switch (c) {
    case '"': scratch_.push_back('"'); return true;
    case '\\': scratch_.push_back('\\'); return true;
    case '/': scratch_.push_back('/'); return true;
    case 'b': scratch_.push_back('\b'); return true;
    case 'f': scratch_.push_back('\f'); return true;
    case 'n': scratch_.push_back('\n'); return true;
    case 'r': scratch_.push_back('\r'); return true;
    case 't': scratch_.push_back('\t'); return true;
    case 'u': return parse_unicode_escape();
    default: return fail_at_cursor("invalid escape");
  }
}

bool TextReader::read_string_token(std::string_view& out) {
  ++cur_;  // the opening quote
  const char* start = cur_;
  bool escaped = false;
  bool bad_utf8 = false;
  for (;;) {
    cur_ = internal::scan_string<true>(cur_, end_);
    if (cur_ == end_) return fail_at_cursor("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      if (escaped) {
        scratch_.append(start, cur_);
        out = scratch_;
      } else {
        out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      }
      ++cur_;
      if (bad_utf8) return fail_at_cursor("invalid unicode code point");
      return true;
    }
    if (c == '\\') {
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(start, cur_);
      ++cur_;
      if (!parse_escape()) return false;
      start = cur_;
      continue;
    }
    if (c < 0x20) {
      ++cur_;
      return fail_at_cursor("control character (\\u0000-\\u001F) found while parsing a string");
    }
    const os::Utf8Sequence seq = os::utf8_sequence_at(std::string_view(cur_, static_cast<std::size_t>(end_ - cur_)), 0);
    if (!seq.valid) bad_utf8 = true;
    cur_ += seq.valid ? seq.length : 1;
  }
}

bool TextReader::skip_string() {
  ++cur_;
  for (;;) {
    cur_ = internal::scan_string<false>(cur_, end_);
    if (cur_ == end_) return fail_at_cursor("EOF while parsing a string");
    char c = *cur_;
    if (c == '"') {
      ++cur_;
      return true;
    }
    if (c == '\\') {
      ++cur_;
      if (cur_ == end_) return fail_at_cursor("EOF while parsing a string");
      char e = *cur_++;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          std::uint32_t ignored;
          if (!decode_hex_escape(ignored)) return false;
          break;
        }
        default:
          return fail_at_cursor("invalid escape");
      }
      continue;
    }
    ++cur_;
    return fail_at_cursor("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// ----- literals and numbers -----

bool TextReader::read_literal(std::string_view rest) {
  ++cur_;
  for (char expected : rest) {
    if (cur_ == end_) return fail_at_cursor("EOF while parsing a value");
    if (*cur_++ != expected) return fail_at_cursor("expected ident");
  }
  return true;
}

bool TextReader::read_number_token(Number& out) {
  // A number of at most 19 digits without an exponent, the usual one, read
  // without the checks that the general reading below makes at each digit;
  // anything else is left to it, from the start.
  if (end_ - cur_ >= 22) {
    const char* p = cur_;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    const char* const digits = p;
    if (is_digit(*p) && !(*p == '0' && is_digit(p[1]))) {
      std::uint64_t v = 0;
      const char* most = p + 19;
      p = take_digits(p, most, v);
      std::size_t fraction = 0;
      const bool point = *p == '.';
      if (point) {
        const char* const first = ++p;
        most = p + (19 - (p - 1 - digits));
        p = take_digits(p, most, v);
        fraction = static_cast<std::size_t>(p - first);
      }
      const char next = *p;
      if (!is_digit(next) && next != 'e' && next != 'E' && next != '.' && (!point || fraction != 0)) {
        if (!point) {
          cur_ = p;
          set_integer(out, negative, v);
          return true;
        }
        if (v <= (std::uint64_t{1} << 53)) {
          // As below: digits and a power of ten that are both exact doubles.
          cur_ = p;
          const double d = static_cast<double>(v) / kExactPowers[fraction];
          out.kind = Value::Kind::F64;
          out.f = negative ? -d : d;
          return true;
        }
      }
    }
  }
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
  }
  if (cur_ == end_) return fail_at_cursor("EOF while parsing a value");
  std::uint64_t significand = 0;
  bool overflow = false;
  int int_digits = 0;  // significant digits before the point
  char first = *cur_;
  if (first == '0') {
    ++cur_;
    if (cur_ < end_ && is_digit(*cur_)) return fail_at_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (cur_ < end_ && is_digit(*cur_)) {
      unsigned d = static_cast<unsigned>(*cur_ - '0');
      if (!overflow) {
        if (significand > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++int_digits;
      ++cur_;
    }
  } else {
    ++cur_;
    return fail_at_cursor("invalid number");
  }
  bool is_float = false;
  int leading_fraction_zeros = 0;
  bool fraction_nonzero = false;
  int fraction_digits = 0;  // those taken into `significand`
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    const char* digits = cur_;
    while (cur_ < end_ && is_digit(*cur_)) {
      const unsigned d = static_cast<unsigned>(*cur_ - '0');
      if (d != 0) fraction_nonzero = true;
      if (!fraction_nonzero) ++leading_fraction_zeros;
      if (!overflow) {
        if (significand > (UINT64_MAX - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
          ++fraction_digits;
        }
      }
      ++cur_;
    }
    if (cur_ == digits) {
      if (cur_ < end_) return fail_at_peek("invalid number");
      return fail_at_peek("EOF while parsing a value");
    }
    is_float = true;
  }
  long long exponent = 0;
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    bool negative_exp = false;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) {
      negative_exp = *cur_ == '-';
      ++cur_;
    }
    if (cur_ == end_) return fail_at_cursor("EOF while parsing a value");
    if (!is_digit(*cur_)) {
      ++cur_;
      return fail_at_cursor("invalid number");
    }
    while (cur_ < end_ && is_digit(*cur_)) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*cur_ - '0');
      ++cur_;
    }
    if (negative_exp) exponent = -exponent;
    is_float = true;
  }
  if (!is_float && !overflow) {
    set_integer(out, negative, significand);
    return true;
  }
  out.kind = Value::Kind::F64;
  // Digits and a power of ten that are both exact doubles: one multiplication
  // or division, rounded once, gives the correctly rounded value, as the
  // general conversion below does.
  const long long scale = exponent - fraction_digits;
  if (!overflow && significand <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
    double d = static_cast<double>(significand);
    d = scale < 0 ? d / kExactPowers[-scale] : d * kExactPowers[scale];
    out.f = negative ? -d : d;
    return true;
  }
  double d = 0;
  auto res = std::from_chars(start, cur_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range either way: too large is refused, too small is zero.
    long long e10 = int_digits > 0 ? exponent + int_digits - 1 : exponent - leading_fraction_zeros - 1;
    if (e10 > 0) return fail_at_cursor("number out of range");
    d = negative ? -0.0 : 0.0;
  }
  out.f = d;
  return true;
}

bool TextReader::skip_number() {
  if (*cur_ == '-') ++cur_;
  char c = cur_ < end_ ? *cur_ : '\0';
  ++cur_;
  if (c == '0') {
    if (cur_ < end_ && is_digit(*cur_)) return fail_at_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  } else {
    if (cur_ > end_) cur_ = end_;
    return fail_at_cursor("invalid number");
  }
  if (cur_ < end_ && *cur_ == '.') {
    ++cur_;
    const char* digits = cur_;
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
    if (cur_ == digits) return fail_at_peek("invalid number");
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_ || !is_digit(*cur_)) {
      if (cur_ < end_) ++cur_;
      return fail_at_cursor("invalid number");
    }
    while (cur_ < end_ && is_digit(*cur_)) ++cur_;
  }
  return true;
}

// ----- structure -----

bool TextReader::enter() {
  if (--depth_ == 0) return fail_at_peek("recursion limit exceeded");
  ++cur_;
  return true;
}

bool TextReader::next_element(bool& first, bool& more) {
  int c = peek();
  if (c < 0) return fail_at_peek("EOF while parsing a list");
  if (c == ']') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
    more = true;
    return true;
  }
  if (c != ',') return fail_at_peek("expected `,` or `]`");
  ++cur_;
  c = peek();
  if (c == ']') return fail_at_peek("trailing comma");
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  more = true;
  return true;
}

bool TextReader::next_key(bool& first, bool& more) {
  int c = peek();
  if (c < 0) return fail_at_peek("EOF while parsing an object");
  if (c == '}') {
    more = false;
    return true;
  }
  if (first) {
    first = false;
    if (c != '"') return fail_at_peek("key must be a string");
    more = true;
    return true;
  }
  if (c != ',') return fail_at_peek("expected `,` or `}`");
  ++cur_;
  c = peek();
  if (c == '"') {
    more = true;
    return true;
  }
  if (c == '}') return fail_at_peek("trailing comma");
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  return fail_at_peek("key must be a string");
}

bool TextReader::colon() {
  int c = peek();
  if (c == ':') {
    ++cur_;
    return true;
  }
  if (c < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("expected `:`");
}

bool TextReader::end_array() {
  int c = peek();
  if (c == ']') {
    ++cur_;
    return true;
  }
  if (c == ',') {
    ++cur_;
    if (peek() == ']') return fail_at_peek("trailing comma");
    return fail_at_peek("trailing characters");
  }
  if (c < 0) return fail_at_peek("EOF while parsing a list");
  return fail_at_peek("trailing characters");
}

bool TextReader::end_object() {
  int c = peek();
  if (c == '}') {
    ++cur_;
    return true;
  }
  if (c == ',') return fail_at_peek("trailing comma");
  if (c < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("trailing characters");
}

void TextReader::end_array_quiet() {
  int c = peek();
  if (c == ']') {
    ++cur_;
  } else if (c == ',') {
    ++cur_;
    peek();
  }
}

void TextReader::end_object_quiet() {
  if (peek() == '}') ++cur_;
}

std::size_t TextReader::count_elements_ahead(std::size_t& span) const {
  std::size_t count = 0;
  std::size_t depth = 0;
  const char* p = cur_;
  while ((p = internal::scan_structure(p, end_)) < end_) {
    switch (*p) {
      case '"':
        // To the closing quote; an escaped byte is stepped over with its backslash.
        for (++p;;) {
          p = internal::scan_string<false>(p, end_);
          if (p == end_ || *p == '"') break;
          p += *p == '\\' && end_ - p > 1 ? 2 : 1;
        }
        break;
      case '[':
      case '{':
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) {
          span = static_cast<std::size_t>(p - cur_);
          return count;
        }
        --depth;
        break;
      case ',':
        if (depth == 0) ++count;
        break;
      default:
        break;
    }
    if (p < end_) ++p;
  }
  span = static_cast<std::size_t>(p - cur_);
  return count;
}

bool TextReader::skip_value() {
  // Open brackets are kept on a stack of bytes rather than in recursion.
  std::string& stack = skip_stack_;
  stack.clear();
  int enclosing = 0;
  for (;;) {
    int c = peek();
    if (c < 0) return fail_at_peek("EOF while parsing a value");
    int frame = 0;
    switch (c) {
      case 'n':
        if (!read_literal("ull")) return false;
        break;
      case 't':
        if (!read_literal("rue")) return false;
        break;
      case 'f':
        if (!read_literal("alse")) return false;
        break;
      case '"':
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) stack.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        ++cur_;
        frame = c;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_at_peek("expected value");
    }
    bool accept_comma;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!stack.empty()) {
      accept_comma = true;
      frame = static_cast<unsigned char>(stack.back());
      stack.pop_back();
    } else {
      return true;
    }
    for (;;) {
      int d = peek();
      if (d == ',' && accept_comma) {
        ++cur_;
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        ++cur_;
        if (stack.empty()) return true;
        frame = static_cast<unsigned char>(stack.back());
        stack.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail_at_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (accept_comma) return fail_at_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    if (frame == '{') {
      int d = peek();
      if (d < 0) return fail_at_peek("EOF while parsing an object");
      if (d != '"') return fail_at_peek("key must be a string");
      if (!skip_string()) return false;
      if (!colon()) return false;
    }
    enclosing = frame;
  }
}

// ----- refusals and scalars -----

bool TextReader::invalid_type(std::string_view expecting) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      if (!read_literal("ull")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view s;
      if (!read_string_token(s)) return false;
      found = "string " + internal::debug_string(s);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number_token(n)) return false;
        found = describe_number(n);
        break;
      }
      return fail_at_peek("expected value");
  }
  return fail_at_cursor(fmt::format("invalid type: {}, expected {}", found, expecting));
}

bool TextReader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    out = true;
    return read_literal("rue");
  }
  if (c == 'f') {
    out = false;
    return read_literal("alse");
  }
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  return invalid_type("a boolean");
}

bool TextReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  int c = peek();
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(expecting);
  Number n;
  if (!read_number_token(n)) return false;
  if (n.kind == Value::Kind::U64 && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.kind == Value::Kind::F64) {
    return fail_at_cursor(fmt::format("invalid type: {}, expected {}", describe_number(n), expecting));
  }
  return fail_at_cursor(fmt::format("invalid value: {}, expected {}", describe_number(n), expecting));
}

bool TextReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expecting) {
  int c = peek();
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(expecting);
  Number n;
  if (!read_number_token(n)) return false;
  if (n.kind == Value::Kind::F64) {
    return fail_at_cursor(fmt::format("invalid type: {}, expected {}", describe_number(n), expecting));
  }
  bool fits = n.kind == Value::Kind::U64 ? n.u <= static_cast<std::uint64_t>(max) : (n.i >= min && n.i <= max);
  if (!fits) return fail_at_cursor(fmt::format("invalid value: {}, expected {}", describe_number(n), expecting));
  out = n.kind == Value::Kind::U64 ? static_cast<std::int64_t>(n.u) : n.i;
  return true;
}

bool TextReader::read_f64(double& out) {
  int c = peek();
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type("f64");
  Number n;
  if (!read_number_token(n)) return false;
  out = n.kind == Value::Kind::U64 ? static_cast<double>(n.u)
        : n.kind == Value::Kind::I64 ? static_cast<double>(n.i)
                                     : n.f;
  return true;
}

bool TextReader::read_string(std::string& out) {
  int c = peek();
  if (c == '"') {
    std::string_view s;
    if (!read_string_token(s)) return false;
    out.assign(s);
    return true;
  }
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  return invalid_type("a string");
}

bool TextReader::read_uuid(Uuid& out) {
  int c = peek();
  if (c == '"') {
    std::string_view s;
    if (!read_string_token(s)) return false;
    std::string refusal = uuid_refusal(s, &out);
    if (!refusal.empty()) return fail_at_cursor("UUID parsing failed: " + refusal);
    return true;
  }
  if (c < 0) return fail_at_peek("EOF while parsing a value");
  return invalid_type("a formatted UUID string");
}

namespace {

// The closing quote of the string whose bytes start at `s`, or null when a
// byte needs the step-by-step reading (an escape, a control byte, a broken
// character) or fewer than 64 bytes remain to look at. `Stops` gives the
// string stops of 64 bytes.
template <std::uint64_t (*Stops)(const char*)>
[[gnu::always_inline]] inline const char* plain_string_end(const char* s, const char* end) {
  const char* p = s;
  // 64 bytes looked at from the string's start: most strings end in them.
  for (;;) {
    if (end - p < 64) return nullptr;
    const std::uint64_t stops = Stops(p);
    if (stops == 0) {
      p += 64;
      continue;
    }
    const char* at = p + __builtin_ctzll(stops);
    const auto c = static_cast<unsigned char>(*at);
    if (c == '"') return at;
    if (c < 0x80) return nullptr;  // an escape or a control byte
    // A multi-byte character: checked, then on after it.
    const os::Utf8Sequence seq = os::utf8_sequence_at(std::string_view(at, static_cast<std::size_t>(end - at)), 0);
    if (!seq.valid) return nullptr;
    p = at + seq.length;
  }
}

const char* plain_string_end_sse2(const char* s, const char* end) {
  return plain_string_end<internal::string_stops64>(s, end);
}

[[gnu::target("avx2")]] const char* plain_string_end_avx2(const char* s, const char* end) {
  return plain_string_end<internal::string_stops64_avx2>(s, end);
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

namespace {

static_assert(std::endian::native == std::endian::little, "short strings are taken as the low bytes of a word");
static_assert(offsetof(internal::Rep, size_) == 8 && offsetof(internal::Rep, kind_) == 12 &&
              offsetof(internal::Rep, flags_) == 13 && offsetof(internal::Rep, spare_) == 14);

// A node's size, kind and flags (and the spare bytes, zero) in one store.
[[gnu::always_inline]] inline void set_header(internal::Rep& r, std::uint32_t size, std::uint8_t kind,
                                              std::uint8_t flags) {
  const std::uint64_t word = size | std::uint64_t{kind} << 32 | std::uint64_t{flags} << 40;
  std::memcpy(reinterpret_cast<char*>(&r) + offsetof(internal::Rep, size_), &word, sizeof word);
}

// The node of the `n` bytes at `s`, which need no unescaping and of which at
// least 8 may be read.
[[gnu::always_inline]] inline void plain_string_node(internal::Rep& r, const char* s, std::size_t n,
                                                     internal::Arena* a) {
  r.arena_ = a;
  if (n < sizeof(r.small_)) {
    std::uint64_t w;
    std::memcpy(&w, s, sizeof w);
    r.u_ = w & ((std::uint64_t{1} << (8 * n)) - 1);
    set_header(r, static_cast<std::uint32_t>(n), internal::kStringKind, internal::kInline);
    return;
  }
  auto* p = static_cast<char*>(a->allocate(internal::round8(n + 1)));
  internal::copy_short(p, s, n);
  p[n] = 0;
  r.ptr_ = p;
  set_header(r, static_cast<std::uint32_t>(n), internal::kStringKind, 0);
}

// The node of a string of `n` (below 16) bytes, the first of `x`; its first
// 8 bytes, zero after its end.
[[gnu::always_inline]] inline std::uint64_t short_string_node(internal::Rep& r, __m128i x, unsigned n,
                                                              internal::Arena* a) {
  const auto word = static_cast<std::uint64_t>(_mm_cvtsi128_si64(x));
  r.arena_ = a;
  if (n < sizeof(r.small_)) {
    const std::uint64_t head = word & ((std::uint64_t{1} << (8 * n)) - 1);
    r.u_ = head;
    set_header(r, n, internal::kStringKind, internal::kInline);
    return head;
  }
  // 8 to 15 bytes: 16 with the NUL and the zeros after it, round8(n + 1).
  const __m128i iota = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), iota);
  auto* p = static_cast<char*>(a->allocate(16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_and_si128(x, keep));
  r.ptr_ = p;
  set_header(r, n, internal::kStringKind, 0);
  return word;
}

// A string whose opening quote is at `q` and which needs no unescaping: its
// node in `r` (kept in `a`), and where the text goes on after its closing
// quote. Null, nothing made, for any other string or one that ends near the
// end of the text: it is then read step by step.
[[gnu::always_inline]] inline const char* plain_string(const char* q, const char* end, internal::Rep& r,
                                                       internal::Arena* a) {
  const char* s = q + 1;
  const char* from = s;  // the bytes before it are plain
  if (end - s >= 48) {
    // Keys, identifiers and other short strings end in their first 16 bytes:
    // the node is made from the bytes just looked at.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const unsigned stops = internal::string_stops<true>(x);
    if (stops != 0) {
      const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
      if ((stops & (0 - stops) & quotes) == 0) goto search;  // an escape, a control byte or a multi-byte character
      const unsigned n = static_cast<unsigned>(__builtin_ctz(stops));
      short_string_node(r, x, n, a);
      return s + n + 1;
    }
    // Then 16 at a time up to 48 bytes.
    for (std::size_t done = 16; done < 48; done += 16) {
      const unsigned more = internal::string_stops<true>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + done)));
      if (more == 0) continue;
      const std::size_t at = done + static_cast<std::size_t>(__builtin_ctz(more));
      if (s[at] != '"') {
        from = s + done;
        goto search;
      }
      plain_string_node(r, s, at, a);
      return s + at + 1;
    }
    from = s + 48;
  }
search:
  const char* at = kHasAvx2 ? plain_string_end_avx2(from, end) : plain_string_end_sse2(from, end);
  if (at == nullptr || static_cast<std::size_t>(at - s) > 0xFFFFFFFFu) return nullptr;
  plain_string_node(r, s, static_cast<std::size_t>(at - s), a);
  return at + 1;
}

// The first 8 bytes of a string's node, zero after its end.
std::uint64_t string_head(const internal::Rep& r) {
  if (r.flags_ & internal::kInline) return r.u_;
  std::uint64_t head;
  std::memcpy(&head, r.ptr_, sizeof head);
  return head;
}

// plain_string for a key, which also gives its string_head: most keys end in
// their first 16 bytes, and their head is taken from the bytes looked at.
[[gnu::always_inline]] inline const char* plain_key(const char* q, const char* end, internal::Rep& r,
                                                    internal::Arena* a, std::uint64_t& head) {
  const char* s = q + 1;
  if (end - s >= 48) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const unsigned stops = internal::string_stops<true>(x);
    const unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
    if ((stops & (0 - stops) & quotes) != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(stops));
      head = short_string_node(r, x, n, a);
      return s + n + 1;
    }
  }
  const char* after = plain_string(q, end, r, a);
  if (after != nullptr) head = string_head(r);
  return after;
}

}  // namespace

namespace {

void scalar_node(internal::Rep& r, std::uint8_t kind, internal::Arena* a) {
  r.u_ = 0;
  r.size_ = 0;
  r.kind_ = kind;
  r.flags_ = 0;
  r.spare_ = 0;
  r.arena_ = a;
}

}  // namespace

bool TextReader::read_value(Value& out) {
  if (!slots_) slots_ = std::make_unique<internal::ValueSlots>();
  internal::Rep root;
  const int c = peek();
  if (c != '[' && c != '{') {
    // A scalar or a string stands alone: no arena.
    if (!read_node(root, nullptr)) return false;
    Value v;
    internal::Access::rep(v) = root;
    out = std::move(v);
    return true;
  }
  // A document of its own: its nodes go to an arena sized from the text.
  const std::size_t rest = static_cast<std::size_t>(end_ - cur_);
  internal::Arena* a = internal::Arena::create(arena_hint_ != 0 ? arena_hint_ : std::min<std::size_t>(rest, 16384));
  if (!read_node(root, a)) {
    internal::Arena::destroy(a);
    return false;
  }
  root.flags_ |= internal::kOwnsArena;
  Value v;  // frees the arena unless `out` takes it
  internal::Access::rep(v) = root;
  out = std::move(v);
  return true;
}

bool TextReader::read_node(internal::Rep& out, internal::Arena* a) {
  if (cur_ < end_ && *cur_ == '"') return read_string_node(out, a);
  int c = peek();
  switch (c) {
    case 'n':
      scalar_node(out, 0, a);
      return read_literal("ull");
    case 't':
      scalar_node(out, 1, a);
      out.b_ = true;
      return read_literal("rue");
    case 'f':
      scalar_node(out, 1, a);
      return read_literal("alse");
    case '"':
      return read_string_node(out, a);
    case '[':
      return read_array_node(out, a);
    case '{':
      return read_object_node(out, a);
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!read_number_token(n)) return false;
        if (n.kind == Value::Kind::U64) {
          scalar_node(out, 2, a);
          out.u_ = n.u;
        } else if (n.kind == Value::Kind::I64) {
          scalar_node(out, 3, a);
          out.i_ = n.i;
        } else {
          scalar_node(out, 4, a);
          out.d_ = n.f;
        }
        return true;
      }
      if (c < 0) return fail_at_peek("EOF while parsing a value");
      return fail_at_peek("expected value");
  }
}

[[gnu::always_inline]] inline bool TextReader::read_string_node(internal::Rep& out, internal::Arena* a) {
  if (a != nullptr) {
    if (const char* after = plain_string(cur_, end_, out, a)) {
      cur_ = after;
      return true;
    }
  }
  std::string_view text;
  if (!read_string_token(text)) return false;
  internal::make_string(out, text, a);
  return true;
}

// The value of a member or an element, whose first byte (or white space
// before it) is at `p`, into `out`; where the text goes on after it, or null
// after a failure. Strings, the most frequent values, are read here with the
// cursor kept in a register; the rest through read_node.
[[gnu::always_inline]] inline const char* TextReader::read_item_at(const char* p, const char* end,
                                                                   internal::Rep& out, internal::Arena* a) {
  if (p < end && *p == '"') {
    if (const char* after = plain_string(p, end, out, a)) return after;
    cur_ = p;
    std::string_view text;
    if (!read_string_token(text)) return nullptr;
    internal::make_string(out, text, a);
    return cur_;
  }
  cur_ = p;
  if (!read_node(out, a)) return nullptr;
  return cur_;
}

namespace {

// Whether `c`, standing right after '[' or an element's ',', starts an
// element at once (no white space before it, not the list's end).
bool element_follows(char c) { return c != ']' && c != ' ' && c != '\n' && c != '\t' && c != '\r'; }

}  // namespace

bool TextReader::read_array_node(internal::Rep& out, internal::Arena* a) {
  if (!enter()) return false;
  internal::SlotStack<internal::Rep>& stack = slots_->elements;
  const std::size_t base = stack.size();
  // The cursor is kept in `p` and given to cur_ around each call that reads it.
  const char* const end = end_;
  const char* p = cur_;
  bool first = true;
  bool more;
  for (;;) {
    // The usual steps are taken here; next_element takes the rest (white
    // space, the end, every failure).
    if (!first && end - p >= 2 && p[0] == ',' && element_follows(p[1])) {
      ++p;
    } else if (first && p < end && element_follows(*p)) {
      first = false;
    } else {
      cur_ = p;
      if (!next_element(first, more)) {
        stack.truncate(base);
        return false;
      }
      p = cur_;
      if (!more) break;
    }
    p = read_item_at(p, end, stack.push(), a);
    if (p == nullptr) {
      stack.truncate(base);
      return false;
    }
  }
  cur_ = p;
  leave();
  const std::size_t n = stack.size() - base;
  internal::Rep r;
  r.ptr_ = nullptr;
  set_header(r, static_cast<std::uint32_t>(n), internal::kArrayKind, 0);
  r.arena_ = a;
  if (n != 0) {
    r.ptr_ = a->allocate(n * sizeof(internal::Rep));
    stack.copy_out(base, r.ptr_);
  }
  stack.truncate(base);
  out = r;
  return end_array();
}

namespace {

// Of a key, a bit that is the same for equal keys (of a hash of their length
// and string_head): a key whose bit no earlier key of its object has is new
// without comparing it to them.
[[gnu::always_inline]] inline std::uint64_t key_bit(std::uint64_t head, std::uint32_t size) {
  return std::uint64_t{1} << (((head ^ size) * 0x9E3779B97F4A7C15u) >> 58);
}

std::string_view key_view(const internal::Rep& r) {
  return {(r.flags_ & internal::kInline) ? r.small_ : static_cast<const char*>(r.ptr_), r.size_};
}

bool same_key(const internal::Rep& x, const internal::Rep& y) {
  if (x.size_ != y.size_) return false;
  if (x.flags_ & internal::kInline) return x.u_ == y.u_;  // both inline: of equal size
  return std::memcmp(x.ptr_, y.ptr_, x.size_) == 0;
}

using KeyIndex = std::optional<std::unordered_map<std::string_view, std::size_t>>;

// Of an object being read, the slot for the value of the member just taken
// (the last on the stack, from `base` on): a repeated key keeps its first
// place, and its value is read over the earlier one.
[[gnu::noinline]] internal::Rep* repeated_key_slot(internal::SlotStack<internal::MemberSlot>& stack, std::size_t base,
                                                   KeyIndex& index, internal::Arena* a) {
  const std::size_t count = stack.size() - 1 - base;  // the members before it
  internal::MemberSlot& taken = stack.at(base + count);
  // A copy of an inline key: the index's views must not point into slots.
  auto stable_view = [a](const internal::Rep& k) {
    if (!(k.flags_ & internal::kInline)) return key_view(k);
    char* copy = static_cast<char*>(a->allocate(8));
    std::memcpy(copy, k.small_, 8);
    return std::string_view(copy, k.size_);
  };
  internal::MemberSlot* earlier = nullptr;
  if (count <= kLinearKeyCheck) {
    if (internal::MemberSlot* run = stack.run_from(base)) {
      for (std::size_t i = 0; i < count; ++i) {
        if (same_key(run[i].key, taken.key)) {
          earlier = &run[i];
          break;
        }
      }
    } else {
      for (std::size_t i = 0; i < count && earlier == nullptr; ++i) {
        internal::MemberSlot& m = stack.at(base + i);
        if (same_key(m.key, taken.key)) earlier = &m;
      }
    }
  } else {
    // Larger objects find repeated keys through a hash index.
    if (!index) {
      index.emplace();
      for (std::size_t i = 0; i < count; ++i) index->emplace(stable_view(stack.at(base + i).key), i);
    }
    auto it = index->find(key_view(taken.key));
    if (it != index->end()) {
      earlier = &stack.at(base + it->second);
    } else {
      index->emplace(stable_view(taken.key), count);
    }
  }
  if (earlier == nullptr) return &taken.value;
  stack.truncate(base + count);
  return &earlier->value;
}

}  // namespace

bool TextReader::read_object_node(internal::Rep& out, internal::Arena* a) {
  if (!enter()) return false;
  internal::SlotStack<internal::MemberSlot>& stack = slots_->members;
  const std::size_t base = stack.size();
  auto fail = [&stack, base] {
    stack.truncate(base);
    return false;
  };
  KeyIndex index;  // made once the object grows large
  std::uint64_t seen = 0;  // key_bit of the keys taken so far
  // The cursor is kept in `p` and given to cur_ around each call that reads it.
  const char* const end = end_;
  const char* p = cur_;
  bool first = true;
  bool more;
  for (;;) {
    // Straight to the key's quote in the usual case; next_key takes the rest.
    if (end - p >= 2 && (first ? p[0] == '"' : p[0] == ',' && p[1] == '"')) {
      p += first ? 0 : 1;
      first = false;
    } else {
      cur_ = p;
      if (!next_key(first, more)) return fail();
      p = cur_;
      if (!more) break;
    }
    internal::MemberSlot& m = stack.push();
    std::uint64_t head;
    if (const char* after = plain_key(p, end, m.key, a, head)) {
      p = after;
    } else {
      cur_ = p;
      std::string_view read;
      in_key_ = true;
      const bool key_read = read_key(read);
      in_key_ = false;
      if (!key_read) return fail();
      internal::make_string(m.key, read, a);
      head = string_head(m.key);
      p = cur_;
    }
    internal::Rep* slot = &m.value;
    const std::uint64_t bit = key_bit(head, m.key.size_);
    if ((seen & bit) != 0 || stack.size() - base > kLinearKeyCheck + 1) slot = repeated_key_slot(stack, base, index, a);
    seen |= bit;
    if (p < end && *p == ':') {
      ++p;
    } else {
      cur_ = p;
      if (!colon()) return fail();
      p = cur_;
    }
    p = read_item_at(p, end, *slot, a);
    if (p == nullptr) return fail();
  }
  cur_ = p;
  leave();
  const std::size_t n = stack.size() - base;
  internal::Rep r;
  r.ptr_ = nullptr;
  set_header(r, static_cast<std::uint32_t>(n), internal::kObjectKind, 0);
  r.arena_ = a;
  if (n != 0) {
    r.ptr_ = a->allocate(n * sizeof(Member));
    stack.copy_out(base, r.ptr_);
  }
  stack.truncate(base);
  out = r;
  return end_object();
}

[[nodiscard]] std::optional<LoneSurrogate> lone_surrogate_in(std::string_view text) {
  TextReader reader(text);
  Value value;
  if (reader.read_value(value) && reader.finish()) return std::nullopt;
  const ReadError& error = reader.error();
  if (error.lone_surrogate == 0) return std::nullopt;
  const auto [line, column] = reader.line_and_column(error.offset);
  return LoneSurrogate{.unit = error.lone_surrogate, .line = line, .column = column};
}

[[nodiscard]] std::expected<Value, AppError> parse_value(std::string_view text, LoneSurrogates lone) {
  TextReader reader(text, lone);
  reader.arena_hint_ = text.size();
  Value value;
  if (!reader.read_value(value) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

}  // namespace zintu::json
