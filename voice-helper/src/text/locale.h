#pragma once
// Locales as the helper names and compares them: made from any identifier
// (underscores and any letter case welcome), written as BCP-47 identifiers,
// split into language code, script and region. Backed by ICU; pure functions,
// callable from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zintu::voice::text {

//! A locale: its canonical ICU locale id ("en_US", "zh_Hans_CN",
//! "en_US@calendar=gregorian"). Make one with make_locale().
struct Locale {
  std::string id;
  bool operator==(const Locale&) const = default;
};

//! The locale an identifier names, BCP-47 ("en-US") or locale id ("en_us").
//! Identifiers that mean nothing still give a locale, which matches nothing.
Locale make_locale(std::string_view identifier);
//! Its BCP-47 identifier: "en-US", "zh-Hans-CN", "und" for none.
std::string bcp47(const Locale& locale);
//! True when the BCP-47 identifiers are equal ignoring letter case.
bool same_locale(const Locale& a, const Locale& b);
//! The locale reduced to its language code, script and region.
Locale base_language_locale(const Locale& locale);
std::optional<std::string> language_code(const Locale& locale);
std::optional<std::string> script(const Locale& locale);

//! Compares texts as people of `locale` expect, ignoring letter case (but
//! not accents). One instance per thread.
class CaseInsensitiveCollator {
 public:
  explicit CaseInsensitiveCollator(const Locale& locale);
  ~CaseInsensitiveCollator();
  CaseInsensitiveCollator(const CaseInsensitiveCollator&) = delete;
  CaseInsensitiveCollator& operator=(const CaseInsensitiveCollator&) = delete;

  //! Negative, zero or positive as `a` sorts before, with or after `b`.
  int compare(std::string_view a, std::string_view b) const;

 private:
  void* collator_;  // UCollator; null when ICU has none, then bytes compare case-folded
};

}  // namespace zintu::voice::text
