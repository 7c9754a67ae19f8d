#pragma once
// A segment on the analyzer engine: audio converted to the analyzer's
// preferred format and streamed into it; the visible text is the final
// results so far followed by the latest volatile one, and the final text is
// that text when the results end (or kFinalizeTimeout after the end of
// audio). No confidence.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio_converter.h"
#include "platform/main_queue.h"
#include "platform/speech_analyzer.h"
#include "platform/tasks.h"
#include "recognition/segment_engine.h"
#include "text/locale.h"

namespace zintu::voice::recognition {

//! What an analyzer segment runs on. Every member must outlive the segment's
//! tasks.
struct AnalyzerPlatform {
  platform::SpeechAnalyzerSeam& analyzers;
  platform::AudioConverterSeam& converters;
  platform::MainQueue& main_queue;
  platform::TaskRunner& tasks;
};

class AnalyzerSegment final : public SegmentEngine, public std::enable_shared_from_this<AnalyzerSegment> {
 public:
  //! Makes the analyzer; starts nothing.
  static std::shared_ptr<AnalyzerSegment> make(std::int64_t index, const text::Locale& locale,
                                               const platform::AudioFormat& input_format, SegmentCallbacks callbacks,
                                               AnalyzerPlatform platform);

  //! Prepares conversion and starts the analyzer. Blocks; never on the main
  //! thread. Until it has succeeded, append() drops every buffer.
  [[nodiscard]] std::expected<void, protocol::HelperError> start();

  std::int64_t index() const override { return index_; }
  void append(platform::AudioBufferPtr buffer) override;
  void end_audio() override;
  void cancel() override;

 private:
  AnalyzerSegment(std::int64_t index, text::Locale locale, platform::AudioFormat input_format,
                  SegmentCallbacks callbacks, AnalyzerPlatform platform,
                  std::shared_ptr<platform::AnalyzerSession> analyzer);
  void handle_result(platform::AnalyzerResult result);
  void complete();
  void fail(protocol::HelperError error);
  void timed_out();
  std::shared_ptr<platform::AnalyzerInputStream> take_stream();

  const std::int64_t index_;
  const text::Locale locale_;
  const platform::AudioFormat input_format_;
  const SegmentCallbacks callbacks_;
  const AnalyzerPlatform platform_;
  const std::shared_ptr<platform::AnalyzerSession> analyzer_;
  std::atomic<bool> results_cancelled_{false};  // the results task was cancelled
  std::mutex mu_;
  std::shared_ptr<platform::AnalyzerInputStream> stream_;   // guarded by mu_
  std::shared_ptr<platform::AudioConverter> converter_;     // guarded by mu_
  std::optional<platform::AudioFormat> target_format_;      // guarded by mu_
  // Main thread only.
  std::string finalized_text_;
  std::string last_volatile_;
  bool completed_ = false;
  bool cancelled_ = false;
  bool ended_ = false;
  std::shared_ptr<platform::WorkItem> finalize_timer_;
};

}  // namespace zintu::voice::recognition
