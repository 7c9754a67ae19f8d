/*
 * Reads the locale settings from the process environment on each call and keeps no state; the
 * language list ends with the current locale, so it is never empty.
 */
#include "platform/locale_environment.h"

#include <cstdlib>
#include <string_view>

namespace zintu::voice::platform {
namespace {

// "en_GB.UTF-8@euro" is en_GB: the encoding and modifier go.
std::string without_encoding(std::string_view value) {
  return std::string(value.substr(0, value.find_first_of(".@")));
}

}  // namespace

std::string EnvironmentLocale::current_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    const std::string id = without_encoding(value);
    // The first variable with a value decides, even when it names no locale: LC_ALL=C with
    // LANG=de_DE gives en_US_POSIX, not de_DE.
    if (id.empty() || id == "C" || id == "POSIX") break;
    return id;
  }
  return "en_US_POSIX";
}

std::vector<std::string> EnvironmentLocale::preferred_languages() {
  std::vector<std::string> out;
  if (const char* value = std::getenv("LANGUAGE"); value != nullptr) {
    std::string_view rest(value);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string entry = without_encoding(rest.substr(0, colon));
      // Empty entries are skipped: "de::fr" gives de, then fr.
      if (!entry.empty()) out.push_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  out.push_back(current_locale());
  return out;
}

}  // namespace zintu::voice::platform
