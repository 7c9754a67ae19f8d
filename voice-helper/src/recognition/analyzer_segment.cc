/*
 * Turns audio buffers into partial, final or failure callbacks by way of an analyzer session.
 * Reading results and finalizing run as tasks, and what they yield is posted to the main queue,
 * where the text and the main-thread flags change. The stream, converter and target format cross
 * threads under a mutex. After end_audio() the segment ends when the results end, finalizing fails
 * or the timer fires, and completed_ lets only the first of these report.
 */
#include "recognition/analyzer_segment.h"

#include <cmath>

#include "audio/audio_source.h"

namespace zintu::voice::recognition {
namespace {

// Decides whether start() needs a converter. The comparison is exact, so 44100 against 48000, or
// one channel against two, is enough to call for one.
bool same_format(const platform::AudioFormat& a, const platform::AudioFormat& b) {
  return a.sample_rate == b.sample_rate && a.channels == b.channels && a.common_format == b.common_format;
}

}  // namespace

AnalyzerSegment::AnalyzerSegment(std::int64_t index, text::Locale locale, platform::AudioFormat input_format,
                                 SegmentCallbacks callbacks, AnalyzerPlatform platform,
                                 std::shared_ptr<platform::AnalyzerSession> analyzer)
    : index_(index),
      locale_(std::move(locale)),
      input_format_(input_format),
      callbacks_(std::move(callbacks)),
      platform_(platform),
      analyzer_(std::move(analyzer)) {}

std::shared_ptr<AnalyzerSegment> AnalyzerSegment::make(std::int64_t index, const text::Locale& locale,
                                                       const platform::AudioFormat& input_format,
                                                       SegmentCallbacks callbacks, AnalyzerPlatform platform) {
  // A null session is not refused here: start() then finds no format and returns an error, and the
  // tasks that use the session after the end of audio or a cancel test the pointer.
  auto analyzer = platform.analyzers.make(locale);
  return std::shared_ptr<AnalyzerSegment>(
      new AnalyzerSegment(index, locale, input_format, std::move(callbacks), platform, std::move(analyzer)));
}

std::expected<void, protocol::HelperError> AnalyzerSegment::start() {
  const std::string tag = text::bcp47(locale_);
  const auto target = analyzer_ ? analyzer_->best_available_format() : std::nullopt;
  // A null session also ends here, so the code below can use analyzer_ without a test.
  if (!target) {
    return std::unexpected(protocol::HelperError{
        .code = "on_device_unavailable", .message = "SpeechAnalyzer offers no audio format for " + tag, .locale = tag});
  }
  std::shared_ptr<platform::AudioConverter> converter;
  // A converter left null means that the input already fits, and append() then passes buffers
  // through unchanged.
  if (!same_format(*target, input_format_)) {
    converter = platform_.converters.make(input_format_, *target);
    if (!converter) {
      return std::unexpected(protocol::HelperError{
          .code = "native",
          .message = "cannot convert " + input_format_.description() + " to " + target->description(),
          .domain = "AVFAudio"});
    }
  }
  auto stream = std::make_shared<platform::AnalyzerInputStream>();
  if (auto started = analyzer_->start(stream); !started) {
    return std::unexpected(protocol::HelperError::native(started.error(), "start SpeechAnalyzer"));
  }
  {
    // Published together and only after the session has started, so append() sees either no stream
    // at all or the stream with its matching converter and target.
    std::lock_guard lock(mu_);
    stream_ = stream;
    converter_ = std::move(converter);
    target_format_ = target;
  }
  // The reading task owns the session but holds the segment weakly, so a long read does not keep
  // an otherwise released segment alive.
  std::weak_ptr<AnalyzerSegment> weak = weak_from_this();
  platform::MainQueue& queue = platform_.main_queue;
  platform_.tasks.run([weak, &queue, analyzer = analyzer_] {
    // Runs outside the main thread, so it reads the atomic flag and not cancelled_. It only saves
    // useless posts: a cancel can still come between the post and its execution, which is why the
    // handlers test cancelled_ again.
    const auto live = [weak] {
      const auto self = weak.lock();
      return self && !self->results_cancelled_.load();
    };
    analyzer->read_results(
        [weak, &queue, live](platform::AnalyzerResult result) {
          if (!live()) return;
          queue.post([weak, result = std::move(result)]() mutable {
            if (const auto self = weak.lock()) self->handle_result(std::move(result));
          });
        },
        [weak, &queue, live](std::optional<platform::PlatformError> error) {
          // An empty error means that the results ended normally.
          if (!live()) return;
          queue.post([weak, error = std::move(error)] {
            const auto self = weak.lock();
            if (!self) return;
            if (error) {
              self->fail(protocol::HelperError::native(*error, "SpeechAnalyzer results"));
            } else {
              self->complete();
            }
          });
        });
  });
  return {};
}

void AnalyzerSegment::append(platform::AudioBufferPtr buffer) {
  std::shared_ptr<platform::AnalyzerInputStream> stream;
  std::shared_ptr<platform::AudioConverter> converter;
  std::optional<platform::AudioFormat> target;
  {
    // Copies the pointers and lets go of the lock, so that a slow conversion does not block
    // take_stream() on the main thread. The copy also keeps the stream alive if it is taken
    // meanwhile.
    std::lock_guard lock(mu_);
    stream = stream_;
    converter = converter_;
    target = target_format_;
  }
  if (!stream || !target || !buffer) return;
  if (!converter) {
    stream->add(std::move(buffer));
    return;
  }
  // Going from 48000 to 16000 Hz, 1024 frames give floor(341.33) + 64 = 405 frames of room; the
  // margin keeps the rounded-down estimate from being a tight limit.
  const double ratio = target->sample_rate / buffer->format().sample_rate;
  const auto capacity = static_cast<std::uint32_t>(std::floor(ratio * buffer->frame_length())) + 64;
  auto output = platform::AudioBuffer::make(*target, capacity);
  if (!output) return;
  // One buffer in, one buffer out; a failed or empty conversion drops it.
  if (!converter->convert(*buffer, *output) || output->frame_length() == 0) return;
  stream->add(std::move(output));
}

void AnalyzerSegment::handle_result(platform::AnalyzerResult result) {
  if (completed_ || cancelled_) return;
  // A final result is appended, while a volatile one replaces the volatile text before it.
  // Volatile "hel", final "hello", volatile " wor" are shown as "hel", "hello", "hello wor";
  // without the clear, the second would read "hellohel".
  if (result.is_final) {
    finalized_text_ += result.text;
    last_volatile_.clear();
  } else {
    last_volatile_ = std::move(result.text);
  }
  if (callbacks_.partial) callbacks_.partial(index_, finalized_text_ + last_volatile_);
}

// Also reached when finalizing fails, so that case yields the text heard so far and not a failure.
// Volatile text that never became final is included.
void AnalyzerSegment::complete() {
  if (completed_ || cancelled_) return;
  completed_ = true;
  if (finalize_timer_) finalize_timer_->cancel();
  if (callbacks_.final) callbacks_.final(index_, finalized_text_ + last_volatile_, std::nullopt);
}

void AnalyzerSegment::fail(protocol::HelperError error) {
  if (completed_ || cancelled_) return;
  completed_ = true;
  if (finalize_timer_) finalize_timer_->cancel();
  if (callbacks_.failure) callbacks_.failure(index_, std::move(error));
}

// Emptying stream_ under the lock makes later append() calls drop their buffers, and gives the
// stream to one caller only: a cancel() after end_audio() gets null and does not finish it again.
std::shared_ptr<platform::AnalyzerInputStream> AnalyzerSegment::take_stream() {
  std::lock_guard lock(mu_);
  return std::exchange(stream_, nullptr);
}

void AnalyzerSegment::end_audio() {
  if (ended_) return;
  ended_ = true;
  if (const auto stream = take_stream()) stream->finish();
  std::weak_ptr<AnalyzerSegment> weak = weak_from_this();
  platform::MainQueue& queue = platform_.main_queue;
  // The time-out runs from the end of audio and so includes the time that finalizing takes.
  finalize_timer_ = queue.post_after(audio::kFinalizeTimeout, [weak] {
    if (const auto self = weak.lock()) self->timed_out();
  });
  platform_.tasks.run([weak, &queue, analyzer = analyzer_] {
    if (!analyzer) return;
    // On success the result sequence ends and completes the segment itself.
    if (!analyzer->finalize_through_end_of_input()) {
      queue.post([weak] {
        if (const auto self = weak.lock()) self->complete();
      });
    }
  });
}

// Sets completed_ before the session is cancelled, so the end of results that the cancel may bring
// is ignored by complete().
void AnalyzerSegment::timed_out() {
  if (completed_) return;
  if (!cancelled_) {
    completed_ = true;
    if (finalize_timer_) finalize_timer_->cancel();
    if (callbacks_.final) callbacks_.final(index_, finalized_text_ + last_volatile_, std::nullopt);
  }
  platform_.tasks.run([analyzer = analyzer_] {
    if (analyzer) analyzer->cancel_and_finish_now();
  });
}

// Two flags are needed: cancelled_ silences work already posted to the main queue, and
// results_cancelled_ stops the reading task from posting more. Both are set before the session is
// told to finish, so its ending is not reported.
void AnalyzerSegment::cancel() {
  cancelled_ = true;
  if (finalize_timer_) finalize_timer_->cancel();
  if (const auto stream = take_stream()) stream->finish();
  results_cancelled_ = true;
  platform_.tasks.run([analyzer = analyzer_] {
    if (analyzer) analyzer->cancel_and_finish_now();
  });
}

}  // namespace zintu::voice::recognition
