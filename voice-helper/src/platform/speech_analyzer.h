#pragma once
// The analyzer engine's model inventory (SpeechTranscriber's locales and
// their model installation), which exists only on macOS 26 and later. Its
// operations are called only when Process::macos_26_or_later() is true.

#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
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
  [[nodiscard]] virtual std::expected<void, PlatformError> install(const text::Locale& locale) = 0;
};

//! The analyzer's input: an unbounded stream of buffers that the analyzer
//! takes as it goes. add() never blocks; every operation from any thread.
class AnalyzerInputStream {
 public:
  void add(AudioBufferPtr buffer);
  void finish();
  //! The buffers added so far and not taken, and whether the stream finished.
  std::vector<AudioBufferPtr> take_all(bool* finished);

 private:
  std::mutex mu_;
  std::deque<AudioBufferPtr> buffers_;  // guarded by mu_
  bool finished_ = false;               // guarded by mu_
};

struct AnalyzerResult {
  std::string text;  // the plain characters
  bool is_final = false;
};

//! One analyzer with one transcription module, in one locale, reporting
//! volatile results. Every call may block; none runs on the main thread.
class AnalyzerSession {
 public:
  virtual ~AnalyzerSession() = default;
  //! The audio format the analyzer prefers; nothing when it offers none.
  virtual std::optional<AudioFormat> best_available_format() = 0;
  [[nodiscard]] virtual std::expected<void, PlatformError> start(std::shared_ptr<AnalyzerInputStream> input) = 0;
  //! Delivers the results in order on a thread of the analyzer's, then the
  //! end of the sequence: nothing, or the error it ended with.
  virtual void read_results(std::function<void(AnalyzerResult)> on_result,
                            std::function<void(std::optional<PlatformError>)> on_end) = 0;
  [[nodiscard]] virtual std::expected<void, PlatformError> finalize_through_end_of_input() = 0;
  virtual void cancel_and_finish_now() = 0;
};

class SpeechAnalyzerSeam {
 public:
  virtual ~SpeechAnalyzerSeam() = default;
  //! A new analyzer session for `locale`. Only on macOS 26 and later.
  virtual std::shared_ptr<AnalyzerSession> make(const text::Locale& locale) = 0;
};

//! No analyzer engine: the system is never macOS 26 here.
class NoAnalyzerAssets final : public AnalyzerAssetSeam, public SpeechAnalyzerSeam {
 public:
  AnalyzerLocaleLists locales() override { return {}; }
  [[nodiscard]] std::expected<void, PlatformError> install(const text::Locale&) override {
    return std::unexpected(PlatformError{"the analyzer engine does not exist on this system", "zintu.voice", 1});
  }
  std::shared_ptr<AnalyzerSession> make(const text::Locale&) override { return nullptr; }
};

}  // namespace zintu::voice::platform
