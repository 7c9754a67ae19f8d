#pragma once
// The user's current locale and preferred languages.

#include <string>
#include <vector>

namespace zintu::voice::platform {

class LocaleEnvironment {
 public:
  virtual ~LocaleEnvironment() = default;
  //! The current locale's identifier. Read afresh on every call.
  virtual std::string current_locale() = 0;
  //! The preferred languages' identifiers, most preferred first.
  virtual std::vector<std::string> preferred_languages() = 0;
};

//! From the environment: the current locale is the first set of LC_ALL,
//! LC_MESSAGES and LANG without its encoding ("en_GB.UTF-8" is en_GB; C and
//! POSIX are en_US_POSIX); the preferred languages are LANGUAGE's entries,
//! then the current locale.
class EnvironmentLocale final : public LocaleEnvironment {
 public:
  std::string current_locale() override;
  std::vector<std::string> preferred_languages() override;
};

}  // namespace zintu::voice::platform
