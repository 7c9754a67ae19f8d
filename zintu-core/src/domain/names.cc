/*
 * Lower-cases names across Unicode and tests whether a name is still free. Text outside ASCII goes
 * from UTF-8 to UTF-16, through ICU's lower-casing and back, while pure ASCII text skips ICU.
 */
#include "zintu/domain/names.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zintu::domain {

namespace {

std::vector<UChar> to_utf16(std::string_view text) {
  // One UTF-16 unit per input byte is enough, since no UTF-8 sequence yields more units than it
  // has bytes; the extra one leaves room for the terminator.
  std::vector<UChar> out(text.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string to_utf8(const std::vector<UChar>& text) {
  // A unit needs at most three bytes, and a surrogate pair takes four for two units, so this size
  // cannot overflow.
  std::string out(text.size() * 3 + 1, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), static_cast<int32_t>(text.size()),
              &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::vector<UChar> wide = to_utf16(text);
  // Lower-casing may lengthen the text (İ becomes i and a combining dot); ask
  // for the length first when the first guess is short.
  std::vector<UChar> lower(wide.size() + 16);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                static_cast<int32_t>(wide.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow ICU still reports the full length. The status must be reset, because ICU
    // functions return at once when it holds a failure.
    lower.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                          static_cast<int32_t>(wide.size()), "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  lower.resize(static_cast<std::size_t>(length));
  return to_utf8(lower);
}

// Only the candidate is lower-cased, so the entries of taken must be lower-case already: "Atlas"
// clashes with "atlas", but a stored "Atlas" would go unnoticed.
bool is_name_free(std::span<const std::string> taken, std::string_view candidate) {
  const std::string lower = unicode_lower(candidate);
  return std::ranges::find(taken, lower) == taken.end();
}

}  // namespace zintu::domain
