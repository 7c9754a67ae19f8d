// The recognizer engine's segment on the fake recognizer: results, error
// classes, the finalize time-out and cancelling.

#include <gtest/gtest.h>

#include "audio/audio_source.h"
#include "recognition/recognizer_segment.h"
#include "support/fake_platform.h"
#include "support/segment_recorder.h"

namespace zintu::voice::recognition::recognizer_segment_test {
namespace {

using platform::PlatformError;
using platform::RecognitionReport;
using platform::RecognitionResult;
using testing::SegmentRecorder;

// Plays a fake recognition task against a recognizer segment and compares the callbacks, recorded
// as lines of text. A report can hold a result, an error, both or neither; the helpers build the
// usual ones, and the fixture's report() passes one to the task and runs the main queue, from
// which the segment calls back. The first final text, failure or cancel ends the segment, and
// later reports change nothing. Time moves only by clock.advance(), with run_ready() after it to
// let a due time-out run.
RecognitionReport partial(std::string text) { return {.result = RecognitionResult{.text = std::move(text)}}; }
// The confidences are given per segment and reported as their mean; an empty list leaves the final
// text without a confidence.
RecognitionReport final_result(std::string text, std::vector<float> confidences) {
  return {.result = RecognitionResult{.text = std::move(text), .segment_confidences = std::move(confidences), .is_final = true}};
}
// The message is fixed, so that the domain and the code alone make the difference between errors.
RecognitionReport error(std::string domain, std::int64_t code) {
  return {.error = PlatformError{"it broke", std::move(domain), code}};
}

struct Fixture : testing::ServerFixture {
  // The task is the one created by this call, the last in the list. The id 2 comes back in each
  // recorded line, and on_device is also one of the inputs that decide how an error is classed.
  std::shared_ptr<RecognizerSegment> start(bool on_device = true) {
    segment = RecognizerSegment::start(2, recognizer, text::make_locale("en-US"), on_device, true, {"zintu"},
                                       recorder.callbacks(), queue);
    task = recognizer.tasks.back();
    return segment;
  }
  // Runs the queue at once, so the callbacks of a report are recorded before the next one is sent.
  void report(RecognitionReport r) {
    task->report(std::move(r));
    queue.run_ready();
  }
  SegmentRecorder recorder;
  std::shared_ptr<RecognizerSegment> segment;
  std::shared_ptr<testing::FakeRecognitionTask> task;
};

// An equal partial is passed on again, a result wins over an error in the same report, and a
// report with neither is skipped. After the final text another final and an error are ignored.
TEST(VoiceRecognizerSegmentTest, ResultsBecomePartialsAndOneFinal) {
  Fixture f;
  f.start();
  EXPECT_TRUE(f.task->options.on_device);
  EXPECT_EQ(f.task->options.contextual, std::vector<std::string>{"zintu"});
  f.report(partial("go"));
  f.report(partial("go"));
  f.report({.result = RecognitionResult{.text = "go for"}, .error = PlatformError{"ignored", "x", 1}});
  f.report({});
  // (0.5 + 1.0) / 2 gives the 0.75 in the recorded line.
  f.report(final_result("go forward", {0.5f, 1.0f}));
  f.report(final_result("again", {}));
  f.report(error("x", 1));
  EXPECT_EQ(f.recorder.calls, (std::vector<std::string>{"partial 2 go", "partial 2 go", "partial 2 go for",
                                                        "final 2 go forward 0.75"}));
  Fixture none;
  none.start();
  none.report(final_result("quiet", {}));
  EXPECT_EQ(none.recorder.calls, std::vector<std::string>{"final 2 quiet -"});
}

// The class of an error depends on its domain and code, on whether the audio has ended and on
// whether recognition runs on the device. After the end, 1110, 1101, 216 and the local recognition
// error complete with the last partial text; before it, 1110 and the local error are native
// failures. A URL error is a network failure either way, and 1107 is one only when recognition is
// not on the device.
TEST(VoiceRecognizerSegmentTest, ErrorClasses) {
  struct Case {
    std::string_view name;
    bool on_device;
    bool ended;
    std::string domain;
    std::int64_t code;
    std::string_view want;
  };
  const Case cases[] = {
      {"end of speech after the end", true, true, "kAFAssistantErrorDomain", 1110, "final 2 go -"},
      {"1101 after the end", true, true, "kAFAssistantErrorDomain", 1101, "final 2 go -"},
      {"216 after the end", true, true, "kAFAssistantErrorDomain", 216, "final 2 go -"},
      {"end of speech before the end", true, false, "kAFAssistantErrorDomain", 1110,
       "failure 2 native recognition: it broke"},
      {"local recognition after the end", true, true, "kLSRErrorDomain", 42, "final 2 go -"},
      {"local recognition before the end", true, false, "kLSRErrorDomain", 42, "failure 2 native recognition: it broke"},
      {"URL error on the device", true, false, "NSURLErrorDomain", -1009, "failure 2 network_unavailable it broke"},
      {"URL error after the end", true, true, "NSURLErrorDomain", -1009, "failure 2 network_unavailable it broke"},
      {"1107 on a server", false, false, "kAFAssistantErrorDomain", 1107, "failure 2 network_unavailable it broke"},
      {"1107 on the device", true, false, "kAFAssistantErrorDomain", 1107, "failure 2 native recognition: it broke"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.start(c.on_device);
    f.report(partial("go"));
    // Must come before the error is reported, as the segment judges the error by its state at that
    // time.
    if (c.ended) f.segment->end_audio();
    f.report(error(c.domain, c.code));
    f.report(final_result("late", {1.0f}));
    // The partial and one outcome make two; a third would mean that the late result got through.
    // The assertion also guards the index below.
    ASSERT_EQ(f.recorder.calls.size(), 2u) << c.name;
    EXPECT_EQ(f.recorder.calls[1], c.want) << c.name;
    const bool failed = c.want.starts_with("failure");
    // A failure cancels the task too, while an error taken as the end leaves it alone.
    EXPECT_EQ(f.task->cancels, failed ? 1 : 0) << c.name;
  }
  Fixture f;
  f.start();
  f.report(error("NSURLErrorDomain", -1009));
  // The network error carries the platform's fields.
  EXPECT_EQ(f.recorder.calls, std::vector<std::string>{"failure 2 network_unavailable it broke"});
}

// When no final result arrives in time, the last partial text becomes the final one, without a
// confidence, and the task is cancelled.
TEST(VoiceRecognizerSegmentTest, TheFinalizeTimeOut) {
  Fixture f;
  f.start();
  f.report(partial("go for"));
  f.segment->end_audio();
  f.segment->end_audio();  // one time-out only
  EXPECT_EQ(f.task->ends, 1);
  f.queue.run_ready();  // the recogniser has taken the last audio
  // One millisecond short of the time-out only the partial is recorded; the next millisecond
  // completes the segment.
  f.clock.advance(audio::kFinalizeTimeout - std::chrono::milliseconds(1));
  f.queue.run_ready();
  EXPECT_EQ(f.recorder.calls.size(), 1u);
  f.clock.advance(std::chrono::milliseconds(1));
  f.queue.run_ready();
  f.report(final_result("go forward", {1.0f}));  // too late
  EXPECT_EQ(f.recorder.calls, (std::vector<std::string>{"partial 2 go for", "final 2 go for -"}));
  EXPECT_EQ(f.task->cancels, 1);

  Fixture quiet;  // no partial: the empty text
  quiet.start();
  quiet.segment->end_audio();
  quiet.queue.run_ready();
  quiet.clock.advance(audio::kFinalizeTimeout);
  quiet.queue.run_ready();
  // The two spaces enclose the empty text.
  EXPECT_EQ(quiet.recorder.calls, std::vector<std::string>{"final 2  -"});
}

TEST(VoiceRecognizerSegmentTest, TheTimeOutCountsFromWhenTheLastAudioIsTaken) {
  // A long file: its reading has ended while the recogniser still works
  // through what is queued for it, for longer than the time-out.
  Fixture f;
  f.start();
  // Keeps the fake from reporting the audio as taken until take() is called.
  f.task->hold_taken = true;
  f.report(partial("go"));
  f.segment->end_audio();
  // Three time-outs pass without effect, because the count has not begun.
  f.clock.advance(audio::kFinalizeTimeout * 3);
  f.queue.run_ready();
  f.report(partial("go forward"));
  f.task->take();
  f.queue.run_ready();
  // Counted from take(), one millisecond is left, and the recogniser's own final text still wins.
  f.clock.advance(audio::kFinalizeTimeout - std::chrono::milliseconds(1));
  f.queue.run_ready();
  f.report(final_result("go forward ten meters", {1.0f}));
  EXPECT_EQ(f.recorder.calls, (std::vector<std::string>{"partial 2 go", "partial 2 go forward",
                                                        "final 2 go forward ten meters 1"}));
  // Cancelled before the audio is taken: no time-out is armed afterwards.
  Fixture cancelled;
  cancelled.start();
  cancelled.task->hold_taken = true;
  cancelled.segment->end_audio();
  cancelled.segment->cancel();
  cancelled.task->take();
  cancelled.clock.advance(audio::kFinalizeTimeout * 2);
  cancelled.queue.run_ready();
  EXPECT_TRUE(cancelled.recorder.calls.empty());
  EXPECT_EQ(cancelled.task->cancels, 1);
}

// After cancel() neither reports nor the time-out lead to a callback, and the task is cancelled
// once.
TEST(VoiceRecognizerSegmentTest, CancelSilencesTheSegment) {
  Fixture f;
  f.start();
  auto buffer = platform::AudioBuffer::make({16000, 1, platform::SampleFormat::Float32}, 160);
  f.segment->append(buffer);
  f.segment->end_audio();
  f.segment->cancel();
  // Goes well past the time-out, so one that was still armed would show up as a final call.
  f.clock.advance(audio::kFinalizeTimeout * 2);
  f.queue.run_ready();
  f.report(partial("late"));
  f.report(final_result("late", {}));
  EXPECT_TRUE(f.recorder.calls.empty());
  EXPECT_EQ(f.task->appended.size(), 1u);
  EXPECT_EQ(f.task->cancels, 1);
  // A released segment hears nothing either.
  Fixture gone;
  gone.start();
  auto task = gone.task;
  // Gives up the fixture's reference without a cancel() while the task lives on and still reports.
  gone.segment.reset();
  task->report(partial("late"));
  gone.queue.run_ready();
  EXPECT_TRUE(gone.recorder.calls.empty());
}

}  // namespace
}  // namespace zintu::voice::recognition::recognizer_segment_test
