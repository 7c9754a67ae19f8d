/*
 * Brings text to NFC through ICU and compares texts in that form, so a precomposed "é" equals "e"
 * with a combining accent.
 */
#include "text/normalize.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace zintu::voice::text {

std::string nfc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance belongs to ICU and must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  if (U_FAILURE(status)) return std::string(utf8);
  const icu::UnicodeString out = normalizer->normalize(in, status);
  // A failed normalisation hands back the input bytes as they came.
  if (U_FAILURE(status)) return std::string(utf8);
  std::string result;
  out.toUTF8String(result);
  return result;
}

int compare_nfc(std::string_view a, std::string_view b) {
  // UTF-8 bytes order as their scalar values do.
  return nfc(a).compare(nfc(b));
}

}  // namespace zintu::voice::text
