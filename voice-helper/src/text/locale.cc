/*
 * Wraps ICU's locale and collation calls. Identifiers are brought to one ICU id form by
 * make_locale, and the other functions read that id to write tags, extract parts or open a
 * collator. ICU failures never reach the caller as errors: each function has a fallback value.
 */
#include "text/locale.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>

namespace zintu::voice::text {
namespace {

constexpr int kCapacity = 256;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> part(const Locale& locale,
                                int32_t (*get)(const char*, char*, int32_t, UErrorCode*)) {
  char buffer[kCapacity];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = get(locale.id.c_str(), buffer, kCapacity, &status);
  // A length of 0 means the locale lacks this part. A length equal to the capacity is only a
  // warning to ICU, so it has to be excluded here.
  if (U_FAILURE(status) || n <= 0 || n >= kCapacity) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

Locale make_locale(std::string_view identifier) {
  const std::string text(identifier);
  char buffer[kCapacity];
  // A whole BCP-47 tag first; anything else as a locale id.
  UErrorCode status = U_ZERO_ERROR;
  int32_t parsed = 0;
  int32_t n = uloc_forLanguageTag(text.c_str(), buffer, kCapacity, &parsed, &status);
  // ICU can accept just the front of a tag and ignore the rest; requiring parsed to equal the
  // whole length stops such a partial result from being used.
  if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && parsed == static_cast<int32_t>(text.size()) &&
      n > 0) {
    return Locale{std::string(buffer, static_cast<std::size_t>(n))};
  }
  // ICU calls do nothing when handed a failed status, so it must be reset before the second
  // attempt.
  status = U_ZERO_ERROR;
  n = uloc_canonicalize(text.c_str(), buffer, kCapacity, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n < 0) return Locale{text};
  return Locale{std::string(buffer, static_cast<std::size_t>(n))};
}

std::string bcp47(const Locale& locale) {
  char buffer[kCapacity];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = uloc_toLanguageTag(locale.id.c_str(), buffer, kCapacity, /*strict=*/false, &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || n <= 0) return "und";
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Compares the written tags, so ids that differ in form can still be the same locale; operator==
// compares the raw ids.
bool same_locale(const Locale& a, const Locale& b) { return lower(bcp47(a)) == lower(bcp47(b)); }

Locale base_language_locale(const Locale& locale) {
  // Variants and keywords are dropped: "en_US@calendar=gregorian" becomes "en_US". Missing parts
  // add nothing, not even an underscore.
  std::string id = language_code(locale).value_or("");
  if (auto s = script(locale)) id += "_" + *s;
  if (auto region = part(locale, uloc_getCountry)) id += "_" + *region;
  return Locale{id};
}

std::optional<std::string> language_code(const Locale& locale) { return part(locale, uloc_getLanguage); }

std::optional<std::string> script(const Locale& locale) { return part(locale, uloc_getScript); }

CaseInsensitiveCollator::CaseInsensitiveCollator(const Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(locale.id.c_str(), &status);
  if (U_FAILURE(status)) {
    collator = nullptr;
  } else {
    // Secondary strength compares base letters and accents but leaves out the third level, where
    // letter case lies.
    ucol_setStrength(collator, UCOL_SECONDARY);
  }
  collator_ = collator;
}

CaseInsensitiveCollator::~CaseInsensitiveCollator() {
  // The collator is owned here, which is why copying is deleted: a copy would close it twice.
  if (collator_ != nullptr) ucol_close(static_cast<UCollator*>(collator_));
}

int CaseInsensitiveCollator::compare(std::string_view a, std::string_view b) const {
  if (collator_ != nullptr) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = ucol_strcollUTF8(static_cast<UCollator*>(collator_), a.data(),
                                                static_cast<int32_t>(a.size()), b.data(),
                                                static_cast<int32_t>(b.size()), &status);
    if (U_SUCCESS(status)) return r;
  }
  // Reached without a collator or when ICU fails on the texts; the order is then that of the
  // lower-cased bytes.
  const std::string la = lower(a), lb = lower(b);
  return la < lb ? -1 : (la == lb ? 0 : 1);
}

}  // namespace zintu::voice::text
