#pragma once
// The analyzer engine's model inventory (SpeechTranscriber's locales and
// their model installation), which exists only on macOS 26 and later. Its
// operations are called only when Process::macos_26_or_later() is true.

#include <expected>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "text/locale.h"

namespace zintu::voice::platform {

struct AnalyzerLocaleLists {
  std::vector<std::string> supported;  // identifiers, as the platform lists them
  std::vector<std::string> installed;
};

class AnalyzerAssetSeam {
 public:
  virtual ~AnalyzerAssetSeam() = default;
  virtual AnalyzerLocaleLists locales() = 0;
  //! Downloads and installs the progressive-transcription model of `locale`;
  //! succeeds at once when the platform has nothing to install.
  virtual std::expected<void, PlatformError> install(const text::Locale& locale) = 0;
};

//! No analyzer engine: the system is never macOS 26 here.
class NoAnalyzerAssets final : public AnalyzerAssetSeam {
 public:
  AnalyzerLocaleLists locales() override { return {}; }
  std::expected<void, PlatformError> install(const text::Locale&) override {
    return std::unexpected(PlatformError{"the analyzer engine does not exist on this system", "zintu.voice", 1});
  }
};

}  // namespace zintu::voice::platform
