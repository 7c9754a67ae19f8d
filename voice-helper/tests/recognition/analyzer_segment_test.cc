// The analyzer engine's segment on the fake analyzer, with libsamplerate
// converting.

#include <gtest/gtest.h>

#include "audio/audio_source.h"
#include "platform/audio_converter.h"
#include "recognition/analyzer_segment.h"
#include "support/fake_platform.h"
#include "support/segment_recorder.h"

namespace zintu::voice::recognition::analyzer_segment_test {
namespace {

using platform::AudioFormat;
using platform::SampleFormat;

// Drives an analyzer segment on a fake session, with the test in the part of the analyzer. Audio
// passes from append(), converted where the formats differ, into the session's input, where
// streamed() takes it out. Results go the other way: the session sends them, and the segment's
// callbacks reach the recorder as lines of text once the main queue has run, so tests run the
// queue before they compare. Time moves only by clock.advance(), which puts the finalize time-out
// under the test's control. This format is the one the fake analyzer asks for.
const AudioFormat k16k{16000, 1, SampleFormat::Float32};

// Members are destroyed in reverse order: the session and the segment go before the recorder, the
// converters and the analyzers that the segment was made with.
struct Fixture : testing::ServerFixture {
  // Leaves the segment unstarted, which gives a test the chance to change the session first, such
  // as its format or its start failure. The session is the one created by this call, the last in
  // the list. The id 1 comes back in each recorded line.
  std::shared_ptr<AnalyzerSegment> make(AudioFormat input = k16k) {
    segment = AnalyzerSegment::make(1, text::make_locale("en_US"), input, recorder.callbacks(),
                                    {analyzers, converters, queue, tasks});
    session = analyzers.sessions.back();
    return segment;
  }
  std::shared_ptr<AnalyzerSegment> started(AudioFormat input = k16k) {
    make(input);
    EXPECT_TRUE(segment->start());
    return segment;
  }
  // Marks all frames as filled. With 0 frames it gives a buffer that has nothing to convert.
  platform::AudioBufferPtr buffer(AudioFormat format, std::uint32_t frames) {
    auto b = platform::AudioBuffer::make(format, frames);
    b->set_frame_length(frames);
    return b;
  }
  // Takes the buffers out of the input, so the next call returns only what was appended since.
  std::vector<platform::AudioBufferPtr> streamed() { return session->input->take_all(nullptr); }

  testing::FakeSpeechAnalyzers analyzers;
  platform::SamplerateConverters converters;
  testing::SegmentRecorder recorder;
  std::shared_ptr<AnalyzerSegment> segment;
  std::shared_ptr<testing::FakeAnalyzerSession> session;
};

// A volatile result replaces the pending text, while a final one is kept and later results are
// added behind it. After the final "hello", " wor" makes "hello wor" and " world" replaces it to
// make "hello world". The end of the results turns the text into one final call, with "-" for the
// missing confidence.
TEST(VoiceAnalyzerSegmentTest, VolatileAndFinalResultsMakeTheText) {
  Fixture f;
  f.started();
  for (auto [text, is_final] : std::vector<std::pair<std::string, bool>>{
           {"hel", false}, {"hello", false}, {"hello", true}, {" wor", false}, {" world", true}}) {
    f.session->send(text, is_final);
  }
  f.session->end();
  // Nothing may be called back after the final text.
  f.session->send("late", true);
  f.queue.run_ready();
  EXPECT_EQ(f.recorder.calls, (std::vector<std::string>{"partial 1 hel", "partial 1 hello", "partial 1 hello",
                                                        "partial 1 hello wor", "partial 1 hello world",
                                                        "final 1 hello world -"}));
  Fixture joined;
  joined.started();
  // Texts are joined as they come, without a separator: a space appears only where a result brings
  // one.
  joined.session->send("hello", true);
  joined.session->send("world", true);
  joined.session->send(" again", false);  // still pending at the end: part of the final
  joined.session->end();
  joined.queue.run_ready();
  EXPECT_EQ(joined.recorder.calls.back(), "final 1 helloworld again -");
  Fixture failing;
  failing.started();
  failing.session->end(platform::PlatformError{"model gone", "SpeechErrorDomain", 3});
  failing.queue.run_ready();
  EXPECT_EQ(failing.recorder.calls, std::vector<std::string>{"failure 1 native SpeechAnalyzer results: model gone"});
}

TEST(VoiceAnalyzerSegmentTest, AudioIsConvertedToTheAnalyzersFormat) {
  Fixture same;
  same.started();
  auto b = same.buffer(k16k, 1600);
  same.segment->append(b);
  ASSERT_EQ(same.streamed(), std::vector<platform::AudioBufferPtr>{b});  // unconverted, the buffer itself

  Fixture f;
  f.make({48000, 2, SampleFormat::Float32});
  f.segment->append(f.buffer({48000, 2, SampleFormat::Float32}, 4800));  // before start: dropped
  ASSERT_TRUE(f.segment->start());
  // Four buffers are appended in all, and the three sent after start() are the ones that arrive.
  for (int i = 0; i < 3; ++i) f.segment->append(f.buffer({48000, 2, SampleFormat::Float32}, 4800));
  const auto converted = f.streamed();
  ASSERT_EQ(converted.size(), 3u);
  for (const auto& out : converted) {
    // 4800 frames at 48000 Hz make 1600 at 16000 Hz, and the capacity is 64 above that. The length
    // is only checked to be above 0, since a streaming resampler may hold frames back between
    // calls.
    EXPECT_EQ(out->frame_capacity(), 1664u);
    EXPECT_EQ(out->format(), k16k);
    EXPECT_GT(out->frame_length(), 0u);
  }
  Fixture cd;
  cd.started({44100, 1, SampleFormat::Float32});
  cd.segment->append(cd.buffer({44100, 1, SampleFormat::Float32}, 2048));
  cd.segment->append(cd.buffer({44100, 1, SampleFormat::Float32}, 0));  // nothing converted: dropped
  const auto out = cd.streamed();
  ASSERT_EQ(out.size(), 1u);
  // 2048 * 16000 / 44100 is 743.04; cut to 743, with the same 64 on top, it gives 807.
  EXPECT_EQ(out[0]->frame_capacity(), 807u);
  // After the end of audio, or a cancel, buffers are dropped.
  cd.segment->end_audio();
  cd.segment->append(cd.buffer({44100, 1, SampleFormat::Float32}, 2048));
  bool finished = false;
  // The flag reports that the input was closed, which is what end_audio() does beyond dropping
  // later buffers.
  EXPECT_TRUE(cd.session->input->take_all(&finished).empty());
  EXPECT_TRUE(finished);
  same.segment->cancel();
  same.segment->append(same.buffer(k16k, 1600));
  EXPECT_TRUE(same.streamed().empty());
}

// start() returns its failure as the error value. The locale made from "en_US" is reported as
// "en-US", and a platform error keeps its domain and code under the code "native", with the failed
// step put before its message.
TEST(VoiceAnalyzerSegmentTest, StartFailures) {
  Fixture none;
  none.make();
  none.session->format.reset();
  EXPECT_EQ(none.segment->start().error(),
            (protocol::HelperError{.code = "on_device_unavailable",
                                   .message = "SpeechAnalyzer offers no audio format for en-US",
                                   .locale = "en-US"}));
  Fixture refused;
  refused.make();
  refused.session->start_failure = platform::PlatformError{"busy", "SpeechErrorDomain", 9};
  EXPECT_EQ(refused.segment->start().error(),
            (protocol::HelperError{.code = "native", .message = "start SpeechAnalyzer: busy",
                                   .domain = "SpeechErrorDomain", .native_code = 9}));
}

// Covers the ways a segment ends after end_audio() when the analyzer does not finish by itself:
// the time-out, a failing finalize and a cancel.
TEST(VoiceAnalyzerSegmentTest, TheFinalizeTimeOutAndCancel) {
  Fixture f;
  f.started();
  f.session->send("so far", false);
  f.segment->end_audio();
  f.segment->end_audio();
  EXPECT_EQ(f.session->finalizes.load(), 1);
  // The session has not ended its results, so the time-out completes in its place: it cancels the
  // session and makes the pending "so far" the final text. What the session sends afterwards is
  // ignored.
  f.clock.advance(audio::kFinalizeTimeout);
  f.queue.run_ready();
  EXPECT_EQ(f.session->cancels.load(), 1);
  f.session->send("later", true);
  f.session->end();
  f.queue.run_ready();
  EXPECT_EQ(f.recorder.calls, (std::vector<std::string>{"partial 1 so far", "final 1 so far -"}));
  // A failing finalize completes with the text so far.
  Fixture finalize;
  finalize.started();
  finalize.session->finalize_failure = platform::PlatformError{"no", "x", 1};
  finalize.session->send("text", false);
  finalize.segment->end_audio();
  finalize.queue.run_ready();
  EXPECT_EQ(finalize.recorder.calls.back(), "final 1 text -");
  // Cancel after the end: disarmed, and nothing is called back.
  Fixture cancelled;
  cancelled.started();
  cancelled.segment->end_audio();
  cancelled.segment->cancel();
  cancelled.session->send("x", true);
  cancelled.session->end();
  cancelled.clock.advance(audio::kFinalizeTimeout);
  cancelled.queue.run_ready();
  EXPECT_TRUE(cancelled.recorder.calls.empty());
  // The one cancel comes from cancel() itself; a time-out still armed would have added a second.
  EXPECT_EQ(cancelled.session->cancels.load(), 1);
}

}  // namespace
}  // namespace zintu::voice::recognition::analyzer_segment_test
