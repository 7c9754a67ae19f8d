#pragma once
// A segment on the platform's speech recognizer: partial texts while audio
// comes, one final text with a confidence (the mean of the best
// transcription's segment confidences), errors classified by domain and code,
// and a finish with the last partial text when the recognizer is silent for
// kFinalizeTimeout after it has taken in the last audio.

#include <memory>
#include <string>
#include <vector>

#include "platform/main_queue.h"
#include "platform/speech_recognizer.h"
#include "recognition/segment_engine.h"

namespace zintu::voice::recognition {

class RecognizerSegment final : public SegmentEngine, public std::enable_shared_from_this<RecognizerSegment> {
 public:
  //! Starts recognising at once. `recognizer` and `main_queue` must outlive
  //! the segment.
  static std::shared_ptr<RecognizerSegment> start(std::int64_t index, platform::RecognizerSeam& recognizer,
                                                  const text::Locale& locale, bool on_device, bool punctuation,
                                                  std::vector<std::string> contextual, SegmentCallbacks callbacks,
                                                  platform::MainQueue& main_queue);
  ~RecognizerSegment() override;

  std::int64_t index() const override { return index_; }
  void append(platform::AudioBufferPtr buffer) override;
  void wait_for_room() override;
  void end_audio() override;
  void cancel() override;

 private:
  RecognizerSegment(std::int64_t index, SegmentCallbacks callbacks, bool on_device, platform::MainQueue& main_queue);
  void handle(platform::RecognitionReport report);
  void classify(const platform::PlatformError& error);
  void finish(std::string text, std::optional<double> confidence);
  void fail(protocol::HelperError error);
  void arm_finalize_timer();
  void timed_out();

  const std::int64_t index_;
  const SegmentCallbacks callbacks_;
  const bool on_device_;
  platform::MainQueue& main_queue_;
  std::shared_ptr<platform::RecognitionTask> task_;  // set once at start; append() and wait_for_room() use it from the audio thread
  // Main thread only.
  bool finished_ = false;
  std::string last_partial_;
  bool cancelled_ = false;
  bool ended_ = false;
  std::shared_ptr<platform::WorkItem> finalize_timer_;
};

}  // namespace zintu::voice::recognition
