#include <unicode/uchar.h>

#include "vt100/utf8.h"

namespace zintu::vt100 {

int char_width(char32_t cp) {
  if (cp >= 0x80 && cp < 0xA0) return -1;
  if (cp == 0xAD) return 1;  // the soft hyphen shows
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_FORMAT_CHAR:
      return 0;
    default:
      break;
  }
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;  // Hangul medial vowels and final consonants
  const int ea = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  return ea == U_EA_WIDE || ea == U_EA_FULLWIDTH ? 2 : 1;
}

}  // namespace zintu::vt100
