#pragma once
// Recognition locales: which locales the helper offers, how a requested
// locale is matched or a default chosen, how each is supported by the two
// recognition engines, and the installation of analyzer models. No state;
// any thread (the platform is called on the caller's thread).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/locale_environment.h"
#include "platform/platform_error.h"
#include "platform/process.h"
#include "platform/speech_analyzer.h"
#include "platform/speech_recognizer.h"
#include "protocol/helper_error.h"
#include "text/locale.h"

namespace zintu::voice::locales {

using text::Locale;

//! The analyzer engine's locale lists; a value exists only on macOS 26 and later.
struct AnalyzerLocales {
  std::vector<Locale> supported;
  std::vector<Locale> installed;
  //! "installed", "downloadable" or nothing.
  std::optional<std::string> support(const Locale& locale) const;
};

struct LocaleSupport {
  std::string identifier;
  std::optional<std::string> analyzer;
  bool recognizer_on_device = false;
  bool recognizer_available = false;
  bool recognizer_supported = false;

  //! "installed", "downloadable" or "unsupported".
  std::string on_device() const;
  nlohmann::json json() const;
};

//! What the locale functions read the platform through. Every member must
//! outlive their use.
struct LocaleServices {
  platform::Process& process;
  platform::LocaleEnvironment& environment;
  platform::RecognizerSeam& recognizer;
  platform::AnalyzerAssetSeam& analyzer;
};

//! A locale of `supported`: the requested one, or a default from `system` and
//! then `preferred_languages`; nothing when none matches.
std::optional<Locale> select_recognition_locale(const std::optional<std::string>& requested, const Locale& system,
                                                const std::vector<std::string>& preferred_languages,
                                                std::vector<Locale> supported,
                                                const std::function<bool(const Locale&)>& is_installed);
//! The locales offered for recognition, ordered by BCP-47 identifier.
std::vector<Locale> recognition_locales(platform::RecognizerSeam& recognizer,
                                        const std::optional<AnalyzerLocales>& analyzer);
//! The requested or default recognition locale, or "locale_unsupported".
[[nodiscard]] std::expected<Locale, protocol::HelperError> resolve_locale(LocaleServices services,
                                                            const std::optional<std::string>& requested,
                                                            const std::optional<AnalyzerLocales>& analyzer);
LocaleSupport locale_support(platform::RecognizerSeam& recognizer, const Locale& locale,
                             const std::optional<AnalyzerLocales>& analyzer);
//! The analyzer's lists; nothing below macOS 26.
std::optional<AnalyzerLocales> analyzer_locales(LocaleServices services);

//! A failure of the installation: the helper's own, or the platform's as it came.
using InstallError = std::variant<protocol::HelperError, platform::PlatformError>;
[[nodiscard]] std::expected<void, InstallError> install_analyzer_assets(LocaleServices services, const Locale& locale);

}  // namespace zintu::voice::locales
