/*
 * Runs one recognition task and reduces its reports to partial texts and a single ending. Each
 * report is posted to the main queue, where handle() forwards partials, gives a final result to
 * finish() and sends errors through classify(). Once the audio has ended, certain errors close the
 * segment with its last partial text instead of failing it. The timer covers a recogniser that
 * never answers, and finished_ lets only the first ending report.
 */
#include "recognition/recognizer_segment.h"

#include "audio/audio_source.h"

namespace zintu::voice::recognition {

RecognizerSegment::RecognizerSegment(std::int64_t index, SegmentCallbacks callbacks, bool on_device,
                                     platform::MainQueue& main_queue)
    : index_(index), callbacks_(std::move(callbacks)), on_device_(on_device), main_queue_(main_queue) {}

// Posted work and the timer hold the segment weakly, so it can be destroyed in mid-recognition;
// the task and timer are then stopped, since nobody is left to report to.
RecognizerSegment::~RecognizerSegment() {
  if (finalize_timer_) finalize_timer_->cancel();
  if (task_) task_->cancel();
}

std::shared_ptr<RecognizerSegment> RecognizerSegment::start(std::int64_t index, platform::RecognizerSeam& recognizer,
                                                            const text::Locale& locale, bool on_device,
                                                            bool punctuation, std::vector<std::string> contextual,
                                                            SegmentCallbacks callbacks,
                                                            platform::MainQueue& main_queue) {
  auto segment = std::shared_ptr<RecognizerSegment>(new RecognizerSegment(index, std::move(callbacks), on_device, main_queue));
  std::weak_ptr<RecognizerSegment> weak = segment;
  const platform::RecognitionOptions options{on_device, punctuation, std::move(contextual)};
  // The callback holds the segment weakly because the segment owns the task: a strong pointer
  // could close a cycle and keep both alive.
  segment->task_ = recognizer.start_task(locale, options, [weak, &main_queue](platform::RecognitionReport report) {
    main_queue.post([weak, report = std::move(report)]() mutable {
      if (const auto self = weak.lock()) self->handle(std::move(report));
    });
  });
  return segment;
}

void RecognizerSegment::append(platform::AudioBufferPtr buffer) {
  if (task_) task_->append(std::move(buffer));
}

void RecognizerSegment::wait_for_room() {
  if (task_) task_->wait_for_room();
}

void RecognizerSegment::handle(platform::RecognitionReport report) {
  if (finished_ || cancelled_) return;
  // A result takes precedence: an error in the same report is not looked at, and a report with
  // neither changes nothing.
  if (report.result) {
    platform::RecognitionResult& result = *report.result;
    if (result.is_final) {
      // Stays empty when there are no segment confidences, which keeps "unknown" apart from a
      // confidence of 0. Values 0.5, 0.75 and 1.0 give 2.25 / 3 = 0.75.
      std::optional<double> confidence;
      if (!result.segment_confidences.empty()) {
        double sum = 0;
        for (const float c : result.segment_confidences) sum += static_cast<double>(c);
        confidence = sum / static_cast<double>(result.segment_confidences.size());
      }
      finish(std::move(result.text), confidence);
    } else {
      // Copied before the text is moved out, because classify() and timed_out() may need it as the
      // final text.
      last_partial_ = result.text;
      if (callbacks_.partial) callbacks_.partial(index_, std::move(result.text));
    }
    return;
  }
  if (report.error) classify(*report.error);
}

// The order of the tests matters. Assistant error 1110 after end_audio() finishes with the last
// partial text; the same error while audio is still coming falls through to the last branch and
// fails the segment. Code 1107 counts as a network error only when recognition is not on the
// device.
void RecognizerSegment::classify(const platform::PlatformError& error) {
  const bool assistant = error.domain == "kAFAssistantErrorDomain";
  if (ended_ && assistant && (error.code == 1110 || error.code == 1101 || error.code == 216)) {
    finish(last_partial_, std::nullopt);
  } else if (ended_ && error.domain == "kLSRErrorDomain") {
    finish(last_partial_, std::nullopt);
  } else if (error.domain == "NSURLErrorDomain" || (!on_device_ && assistant && error.code == 1107)) {
    fail(protocol::HelperError{.code = "network_unavailable",
                               .message = error.description,
                               .domain = error.domain,
                               .native_code = error.code});
  } else {
    fail(protocol::HelperError::native(error, "recognition"));
  }
}

void RecognizerSegment::finish(std::string text, std::optional<double> confidence) {
  if (finished_) return;
  // Set before the callback runs, so a call back into the segment cannot produce a second ending.
  finished_ = true;
  if (finalize_timer_) finalize_timer_->cancel();
  if (callbacks_.final) callbacks_.final(index_, std::move(text), confidence);
}

void RecognizerSegment::fail(protocol::HelperError error) {
  if (finished_) return;
  finished_ = true;
  if (finalize_timer_) finalize_timer_->cancel();
  // Unlike finish(), a failure also cancels the task, so that recognition does not go on for a
  // segment that has already ended.
  if (task_) task_->cancel();
  if (callbacks_.failure) callbacks_.failure(index_, std::move(error));
}

void RecognizerSegment::end_audio() {
  if (ended_) return;
  ended_ = true;
  // With no task there is no queued audio to wait for, so the time-out starts at once.
  if (!task_) return arm_finalize_timer();
  std::weak_ptr<RecognizerSegment> weak = weak_from_this();
  // The time-out counts from when the recogniser has taken the last audio:
  // a long file may still be queued for it when its reading ends.
  task_->end_audio([weak, &queue = main_queue_] {
    queue.post([weak] {
      if (const auto self = weak.lock()) self->arm_finalize_timer();
    });
  });
}

void RecognizerSegment::arm_finalize_timer() {
  // The segment may have finished or been cancelled while this call was waiting in the main queue.
  // A timer already armed is kept, not restarted.
  if (finished_ || cancelled_ || finalize_timer_) return;
  std::weak_ptr<RecognizerSegment> weak = weak_from_this();
  finalize_timer_ = main_queue_.post_after(audio::kFinalizeTimeout, [weak] {
    if (const auto self = weak.lock()) self->timed_out();
  });
}

void RecognizerSegment::timed_out() {
  if (finished_) return;
  // A report provoked by this cancel goes through the main queue, so handle() meets it with
  // finished_ already set and drops it.
  if (task_) task_->cancel();
  if (!finished_) {
    finished_ = true;
    if (finalize_timer_) finalize_timer_->cancel();
    if (callbacks_.final) callbacks_.final(index_, last_partial_, std::nullopt);
  }
}

// Reports already queued still reach handle(), and the flag is what makes it drop them.
void RecognizerSegment::cancel() {
  cancelled_ = true;
  if (finalize_timer_) finalize_timer_->cancel();
  if (task_) task_->cancel();
}

}  // namespace zintu::voice::recognition
