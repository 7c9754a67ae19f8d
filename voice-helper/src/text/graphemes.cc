/*
 * Measures UTF-8 text through ICU: its length in grapheme clusters, and whether it is blank.
 */
#include "text/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace zintu::voice::text {

std::size_t grapheme_count(std::string_view utf8) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator the count falls back to code points, which may be higher than the
  // number of clusters.
  if (U_FAILURE(status) || !it) return static_cast<std::size_t>(text.countChar32());
  it->setText(text);
  std::size_t count = 0;
  // first() is the boundary at 0, so each further boundary closes one cluster: "e", a combining
  // accent and "x" give 2.
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

}  // namespace zintu::voice::text

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace zintu::voice::text {

bool is_blank(std::string_view utf8) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // U8_NEXT yields a negative value for ill-formed bytes, which therefore count as content;
    // empty text is blank.
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace zintu::voice::text
