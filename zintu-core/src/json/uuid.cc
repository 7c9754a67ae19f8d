/*
 * Parses, prints and makes 16-byte UUIDs. Text goes first through accept, which picks one of four
 * spellings by its length and hands the digits to an SSE2 decoder that works on 16 characters at
 * once. Only text refused there is read again, byte by byte, by diagnose, which words the reason.
 * New ids take 16 bytes from a fill function held per thread and then get their version and
 * variant bits. ScopedRandomSource swaps that function for the length of a scope, on its own
 * thread.
 */
#include "zintu/json/uuid.h"

#include <emmintrin.h>

#include <cstring>
#include <span>

#include <fmt/format.h>

#include "zintu/os/random.h"

namespace zintu {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The table starts at -1 throughout, so a byte that is no hex digit reads as negative; 'b' and 'B'
// both read as 11.
struct HexTable {
  signed char value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<signed char>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<signed char>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<signed char>(c - 'A' + 10);
  }
};
constexpr HexTable kHex;

// The parameter is unsigned so that bytes from 0x80 index the upper half of the table and not
// memory before it.
int hex_value(unsigned char c) { return kHex.value[c]; }

// Decodes 32 hex digits into 16 bytes, 16 digits at a time; false when any
// byte is not a hex digit (`out` is then left partly written).
bool decode_hex32(const char* digits, Uuid* out) {
  for (int half = 0; half < 2; ++half) {
    // The load needs no alignment, as the digits may start anywhere in the caller's text. Both
    // rounds together read exactly 32 bytes, which the caller must provide.
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(digits + 16 * half));
    // Bytes from 0x80 are negative, so they fall outside both ranges.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    // Setting bit 0x20 folds 'A' to 'F' (0x41 to 0x46) onto 'a' to 'f', so one range test serves
    // both cases.
    const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
    // The mask has one bit per byte, so 0xFFFF means that all 16 characters are digits or letters
    // in range.
    if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
    // Digits give x - 48 and letters give lower - 87: 'f' is 102 and becomes 15.
    const __m128i nibbles = _mm_or_si128(_mm_and_si128(digit, _mm_sub_epi8(x, _mm_set1_epi8('0'))),
                                         _mm_andnot_si128(digit, _mm_sub_epi8(lower, _mm_set1_epi8('a' - 10))));
    // Each 16-bit lane holds a high digit in its low byte and a low digit in
    // its high byte: the byte is the first times 16 plus the second.
    const __m128i high = _mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4);
    // For the text "4f" the lane is 0x0F04: the low byte shifted gives 0x40, the high byte gives
    // 0x0F, and together they make 0x4F.
    const __m128i bytes = _mm_or_si128(high, _mm_srli_epi16(nibbles, 8));
    // No lane exceeds 0xFF, so the saturating pack keeps the values as they are; only its low 8
    // bytes are stored.
    const __m128i packed = _mm_packus_epi16(bytes, bytes);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out->bytes.data() + 8 * half), packed);
  }
  return true;
}

// Reads 32 hex digits (hyphens between the groups when `hyphenated`) into bytes.
bool read_digits(std::string_view body, bool hyphenated, Uuid* out) {
  if (!hyphenated) return decode_hex32(body.data(), out);
  const char* p = body.data();
  // `body` must be 36 characters long here, which accept ensures by its length cases. The copies
  // below close the gaps: 8 + 4 + 4 + 4 + 12 = 32 digits.
  if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
  char digits[32];
  std::memcpy(digits, p, 8);
  std::memcpy(digits + 8, p + 9, 4);
  std::memcpy(digits + 12, p + 14, 4);
  std::memcpy(digits + 16, p + 19, 4);
  std::memcpy(digits + 20, p + 24, 12);
  return decode_hex32(digits, out);
}

// After a refusal `out` may hold half a value, so callers decode into a local and pass it on only
// on success.
bool accept(std::string_view text, Uuid* out) {
  switch (text.size()) {
    case 32:
      return read_digits(text, false, out);
    case 36:
      return read_digits(text, true, out);
    case 38:
      return text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, out);
    case 45:
      return text.starts_with("urn:uuid:") && read_digits(text.substr(9), true, out);
    default:
      return false;
  }
}

// The length in bytes of the UTF-8 character that starts with `lead`.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// Expects text that accept has refused: text with no defect would still fall through to the last
// message. The checks run from bad characters to group count to group lengths, and the first that
// fails is reported.
std::string diagnose(std::string_view text) {
  const std::size_t len = text.size();
  if (len == 0 || len > 45) return fmt::format("invalid length: found {}", len);

  std::string_view body = text;
  std::size_t offset = 0;
  bool hyphenated = false;
  std::size_t used_length = len;
  if (len == 36) {
    hyphenated = true;
  } else if (len == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
    hyphenated = true;
    used_length = 36;
  } else if (len == 45 && text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    hyphenated = true;
    used_length = 36;
  } else if (len >= 2 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, len - 2);
    offset = 1;
    hyphenated = true;
  } else if (text.starts_with("urn:uuid:")) {
    body = text.substr(9);
    offset = 9;
    hyphenated = true;
  }

  std::size_t hyphens = 0;
  std::size_t hyphen_at[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '-') {
      // Positions are kept for the first four hyphens, but all are counted, so a fifth shows up as
      // "expected 5, found 6".
      if (hyphens < 4) hyphen_at[hyphens] = i;
      ++hyphens;
      // One hyphen is enough to have the text judged by its groups and no longer by its total
      // length.
      hyphenated = true;
      continue;
    }
    if (hex_value(c) < 0) {
      std::size_t n = std::min(utf8_length(c), body.size() - i);
      return fmt::format("invalid character: found `{}` at {}", body.substr(i, n), i + offset);
    }
  }
  // Here the body is hex digits throughout: 31 bare digits give "invalid length: found 31".
  if (!hyphenated) return fmt::format("invalid length: found {}", used_length);
  if (hyphens != 4) return fmt::format("invalid group count: expected 5, found {}", hyphens + 1);

  constexpr std::size_t kHyphen[4] = {8, 13, 18, 23};
  constexpr std::size_t kGroupStart[4] = {0, 9, 14, 19};
  constexpr std::size_t kGroupLength[4] = {8, 4, 4, 4};
  for (int g = 0; g < 4; ++g) {
    // The first misplaced hyphen is reported. Those before it are in place, so it lies at or after
    // its group's start and the subtraction cannot wrap.
    if (hyphen_at[g] != kHyphen[g]) {
      return fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLength[g],
                         hyphen_at[g] - kGroupStart[g]);
    }
  }
  // With all four hyphens in place the last group starts at 24: a bare text of 35 characters gives
  // "expected 12, found 11".
  return fmt::format("invalid group length in group {}: expected {}, found {}", 4, 12, used_length - 24);
}

void os_random(void*, std::uint8_t* out) { os::fill_random(std::span<std::uint8_t>(out, 16)); }

// The source is per thread, so replacing it on one thread leaves ids made on the others as they
// were.
thread_local ScopedRandomSource::Fill g_fill = &os_random;
thread_local void* g_context = nullptr;

}  // namespace

std::string uuid_refusal(std::string_view text, Uuid* parsed) {
  Uuid value;
  if (accept(text, &value)) {
    if (parsed) *parsed = value;
    return {};
  }
  return diagnose(text);
}

std::expected<Uuid, AppError> Uuid::parse(std::string_view text) {
  Uuid value;
  if (accept(text, &value)) return value;
  return std::unexpected(AppError::from_failure({"UUID parsing failed: " + diagnose(text), {}}));
}

namespace {

// The two hex digits of every byte.
struct HexPairs {
  char pair[256][2];
  constexpr HexPairs() : pair() {
    for (int b = 0; b < 256; ++b) {
      // The high digit comes first: 0xA7 gives 'a', then '7'.
      pair[b][0] = kHexDigits[b >> 4];
      pair[b][1] = kHexDigits[b & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

}  // namespace

// Writes exactly 36 characters and no terminator; `out` must have room for them.
void Uuid::format_to(char* out) const {
  // Where each byte's two digits go; the hyphens stand between the groups.
  constexpr int kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int b = 0; b < 16; ++b) std::memcpy(out + kAt[b], kHexPairs.pair[bytes[b]], 2);
  out[8] = out[13] = out[18] = out[23] = '-';
}

std::string Uuid::to_string() const {
  std::string s(36, '\0');
  format_to(s.data());
  return s;
}

Uuid uuid_v4(std::array<std::uint8_t, 16> random) {
  Uuid id{random};
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 become the
  // variant, binary 10: 0xFF turns into 0x4F and 0xBF. The other 122 bits stay as given.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Uuid new_id() {
  std::array<std::uint8_t, 16> random{};
  g_fill(g_context, random.data());
  return uuid_v4(random);
}

// Scopes nest by each remembering what it replaced, so they must end in reverse order and on the
// thread that began them. `context` is kept as a bare pointer and must stay valid until the scope
// ends.
ScopedRandomSource::ScopedRandomSource(Fill fill, void* context)
    : previous_fill_(g_fill), previous_context_(g_context) {
  g_fill = fill;
  g_context = context;
}

ScopedRandomSource::~ScopedRandomSource() {
  g_fill = previous_fill_;
  g_context = previous_context_;
}

}  // namespace zintu
