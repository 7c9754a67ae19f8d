#include "platform/speech_recognizer.h"

#include <algorithm>
#include <filesystem>

namespace zintu::voice::platform {

std::vector<PocketsphinxModels::Model> PocketsphinxModels::models() const {
  namespace fs = std::filesystem;
  std::vector<Model> out;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path folder = it->path();
    const std::string name = folder.filename().string();
    Model model{text::make_locale(name), (folder / name).string(), (folder / (name + ".lm.bin")).string(),
                (folder / ("cmudict-" + name + ".dict")).string()};
    if (fs::is_regular_file(fs::path(model.acoustic_model) / "mdef", ec) &&
        fs::is_regular_file(model.language_model, ec) && fs::is_regular_file(model.dictionary, ec)) {
      out.push_back(std::move(model));
    }
  }
  std::sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.locale.id < b.locale.id; });
  return out;
}

std::optional<PocketsphinxModels::Model> PocketsphinxModels::model_for(const text::Locale& locale) const {
  for (Model& model : models()) {
    if (text::same_locale(model.locale, locale)) return std::move(model);
  }
  return std::nullopt;
}

std::vector<std::string> PocketsphinxModels::supported_locales() {
  std::vector<std::string> out;
  for (const Model& model : models()) out.push_back(text::bcp47(model.locale));
  return out;
}

std::optional<RecognizerInfo> PocketsphinxModels::recognizer(const text::Locale& locale) {
  if (!model_for(locale)) return std::nullopt;
  return RecognizerInfo{.on_device = true, .available = true};
}

}  // namespace zintu::voice::platform
