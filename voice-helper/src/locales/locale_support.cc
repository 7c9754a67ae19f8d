/*
 * Merges the locales of two recognition engines, picks one for a request, and reports how far each
 * engine supports it. The analyzer lists are read once by the caller and passed down as an
 * optional: no value means that the engine does not exist here, while empty lists mean that it
 * offers nothing. Resolving a locale builds the merged list, then selects from it, asking for the
 * support of a candidate to prefer models already on the device. Failures come back as values, not
 * exceptions.
 */
#include "locales/locale_support.h"

#include <algorithm>

namespace zintu::voice::locales {
namespace {

constexpr std::string_view kNeedsMacos26 =
    "SpeechAnalyzer needs macOS 26; SFSpeechRecognizer on-device models are installed from System Settings > "
    "Keyboard > Dictation";

bool contains(const std::vector<Locale>& list, const Locale& locale) {
  // Compares with `same_locale` and not `==`, because the engines' lists and a request may spell
  // one locale differently.
  return std::any_of(list.begin(), list.end(), [&](const Locale& l) { return text::same_locale(l, locale); });
}

void sort_by_identifier(std::vector<Locale>& list) {
  // The sort is stable, so locales with equal BCP-47 identifiers keep their incoming order and the
  // first match stays predictable.
  std::stable_sort(list.begin(), list.end(),
                   [](const Locale& a, const Locale& b) { return text::bcp47(a) < text::bcp47(b); });
}

std::vector<Locale> to_locales(const std::vector<std::string>& identifiers) {
  std::vector<Locale> out;
  out.reserve(identifiers.size());
  for (const auto& id : identifiers) out.push_back(text::make_locale(id));
  return out;
}

}  // namespace

std::optional<std::string> AnalyzerLocales::support(const Locale& locale) const {
  // The installed list must be tested first: a locale found in both lists would otherwise be
  // reported as "downloadable".
  if (contains(installed, locale)) return "installed";
  if (contains(supported, locale)) return "downloadable";
  return std::nullopt;
}

std::string LocaleSupport::on_device() const {
  // One engine with a local model is enough. With the analyzer at "downloadable" and
  // `recognizer_on_device` true, the answer is "installed".
  if (analyzer == "installed" || recognizer_on_device) return "installed";
  if (analyzer == "downloadable") return "downloadable";
  return "unsupported";
}

nlohmann::json LocaleSupport::json() const {
  nlohmann::json out{{"identifier", identifier},
                     {"on_device", on_device()},
                     {"recognizer_on_device", recognizer_on_device},
                     {"recognizer_available", recognizer_available},
                     {"recognizer_supported", recognizer_supported}};
  // The key is left out, not set to null, when the analyzer is absent or does not know the locale.
  if (analyzer) out["analyzer"] = *analyzer;
  return out;
}

std::optional<Locale> select_recognition_locale(const std::optional<std::string>& requested, const Locale& system,
                                                const std::vector<std::string>& preferred_languages,
                                                std::vector<Locale> supported,
                                                const std::function<bool(const Locale&)>& is_installed) {
  // `supported` is taken by value so that it can be sorted here; every "first match" below
  // therefore means the lowest identifier, whatever order the caller used.
  sort_by_identifier(supported);
  // An explicit request is matched as a whole or refused. It does not fall back to another region
  // of the same language; an empty string counts as no request.
  if (requested && !requested->empty()) {
    const Locale wanted = text::make_locale(*requested);
    for (const Locale& offered : supported) {
      if (text::same_locale(offered, wanted)) return offered;
    }
    return std::nullopt;
  }
  std::vector<Locale> candidates{system};
  for (const auto& language : preferred_languages) candidates.push_back(text::make_locale(language));
  // Candidates are tried in order, and one is finished before the next: first its base locale
  // itself, then offered locales with the same language and script. If the base is de-AT and only
  // de-CH and de-DE match it, an installed de-DE wins; with neither or both installed, de-CH is
  // returned.
  for (const Locale& candidate : candidates) {
    const Locale base = text::base_language_locale(candidate);
    for (const Locale& offered : supported) {
      if (text::same_locale(offered, base)) return offered;
    }
    const auto language = text::language_code(base);
    // Without a language code there is nothing to compare, and two missing codes would count as
    // equal in the loop below.
    if (!language) continue;
    const auto base_script = text::script(base);
    std::vector<const Locale*> matches;
    for (const Locale& offered : supported) {
      if (text::language_code(offered) == language && text::script(offered) == base_script) matches.push_back(&offered);
    }
    if (matches.empty()) continue;
    for (const Locale* match : matches) {
      if (is_installed(*match)) return *match;
    }
    return *matches.front();
  }
  return std::nullopt;
}

std::vector<Locale> recognition_locales(platform::RecognizerSeam& recognizer,
                                        const std::optional<AnalyzerLocales>& analyzer) {
  std::vector<Locale> set;
  for (Locale& locale : to_locales(recognizer.supported_locales())) {
    // Within the recognizer's own list just exact duplicates are dropped, whereas analyzer locales
    // are compared by `same_locale`. For a locale known to both engines the recognizer's form is
    // thus the one offered.
    if (std::find(set.begin(), set.end(), locale) == set.end()) set.push_back(std::move(locale));
  }
  if (analyzer) {
    for (const Locale& locale : analyzer->supported) {
      if (!contains(set, locale)) set.push_back(locale);
    }
  }
  sort_by_identifier(set);
  return set;
}

[[nodiscard]] std::expected<Locale, protocol::HelperError> resolve_locale(LocaleServices services,
                                                            const std::optional<std::string>& requested,
                                                            const std::optional<AnalyzerLocales>& analyzer) {
  const Locale current = text::make_locale(services.environment.current_locale());
  const auto preferred = services.environment.preferred_languages();
  // The callback asks the recognizer about a locale when it is called, which happens for language
  // and script matches, not for the whole list.
  auto selected = select_recognition_locale(
      requested, current, preferred, recognition_locales(services.recognizer, analyzer),
      [&](const Locale& locale) { return locale_support(services.recognizer, locale, analyzer).on_device() == "installed"; });
  if (selected) return *selected;
  // The error names the text as the client sent it, or the base form of the current locale when
  // none was requested.
  const std::string identifier =
      requested && !requested->empty()
          ? *requested
          : text::bcp47(text::base_language_locale(text::make_locale(services.environment.current_locale())));
  return std::unexpected(protocol::HelperError{.code = "locale_unsupported", .message = identifier, .locale = identifier});
}

LocaleSupport locale_support(platform::RecognizerSeam& recognizer, const Locale& locale,
                             const std::optional<AnalyzerLocales>& analyzer) {
  const auto made = recognizer.recognizer(locale);
  LocaleSupport out;
  out.identifier = text::bcp47(locale);
  if (analyzer) out.analyzer = analyzer->support(locale);
  // Without a recognizer for this locale all three flags are false; `made` must be tested before
  // its fields are read.
  out.recognizer_on_device = made && made->on_device;
  out.recognizer_available = made && made->available;
  out.recognizer_supported = made.has_value();
  return out;
}

std::optional<AnalyzerLocales> analyzer_locales(LocaleServices services) {
  // The version check comes before the call, so the analyzer is not asked for lists below macOS
  // 26.
  if (!services.process.macos_26_or_later()) return std::nullopt;
  const platform::AnalyzerLocaleLists lists = services.analyzer.locales();
  return AnalyzerLocales{to_locales(lists.supported), to_locales(lists.installed)};
}

[[nodiscard]] std::expected<void, InstallError> install_analyzer_assets(LocaleServices services, const Locale& locale) {
  if (!services.process.macos_26_or_later()) {
    return std::unexpected(protocol::HelperError{
        .code = "asset_install_failed", .message = std::string(kNeedsMacos26), .locale = text::bcp47(locale)});
  }
  auto installed = services.analyzer.install(locale);
  // The platform error is kept as it is in the variant; the caller chooses the code that a client
  // sees.
  if (!installed) return std::unexpected(std::move(installed.error()));
  return {};
}

}  // namespace zintu::voice::locales
