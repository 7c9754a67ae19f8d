// Capture sessions with a fake source and fake segments: metering, segment
// rotation, stop, cancel, failure and the races around start and commit.

#include <gtest/gtest.h>

#include "audio/audio_source.h"
#include "capture/capture_session.h"
#include "recognition/recognizer_segment.h"
#include "support/fake_platform.h"

namespace zintu::voice::capture::capture_session_test {
namespace {

using nlohmann::json;
using platform::AudioFormat;
using platform::SampleFormat;
using protocol::HelperError;

// Hands its callbacks to the test, which then plays the audio side by calling them directly. A
// planned failure returns before the callbacks are stored, so they stay empty and must not be
// called after a failed start.
class FakeSource final : public audio::AudioSourceDriver {
 public:
  const AudioFormat& format() const override { return format_; }
  std::expected<void, HelperError> start(BufferFn b, EndFn e, FailureFn f) override {
    ++starts;
    if (start_failure) return std::unexpected(*start_failure);
    on_buffer = std::move(b);
    on_end = std::move(e);
    on_failure = std::move(f);
    return {};
  }
  // Only counts, and keeps the callbacks. A test can thus deliver a buffer after the session has
  // stopped its source, as a real source might do late.
  void stop() override { ++stops; }
  bool can_wait() const override { return waits; }

  // What the session is told about the source. The buffers a test sends carry a format of their
  // own, such as two channels in the metering test.
  AudioFormat format_{48000, 1, SampleFormat::Float32};
  bool waits = false;
  std::optional<HelperError> start_failure;
  BufferFn on_buffer;
  EndFn on_end;
  FailureFn on_failure;
  int starts = 0;
  int stops = 0;
};

// A segment that reports nothing by itself. The test calls the stored callbacks to play the
// recognizer and reads the counters to see what the session asked for.
struct FakeSegment final : recognition::SegmentEngine {
  FakeSegment(std::int64_t i, recognition::SegmentCallbacks c) : index_(i), callbacks(std::move(c)) {}
  std::int64_t index() const override { return index_; }
  void append(platform::AudioBufferPtr) override { ++appended; }
  void wait_for_room() override { ++waited; }
  void end_audio() override { ++ends; }
  void cancel() override { ++cancels; }
  std::int64_t index_;
  recognition::SegmentCallbacks callbacks;
  std::atomic<int> appended{0};
  std::atomic<int> waited{0};
  int ends = 0;
  int cancels = 0;
};

// Shares each segment with the session, so a test can still call back from one that the session
// has let go. A failure that is set applies to every later make until it is cleared, and nothing
// is added to made.
struct FakeSegments final : SegmentFactory {
  std::expected<std::shared_ptr<recognition::SegmentEngine>, HelperError> make(
      std::int64_t index, recognition::SegmentCallbacks callbacks) override {
    if (failure) return std::unexpected(*failure);
    auto segment = std::make_shared<FakeSegment>(index, std::move(callbacks));
    made.push_back(segment);
    return segment;
  }
  std::optional<HelperError> failure;
  std::vector<std::shared_ptr<FakeSegment>> made;
};

struct Fixture : testing::ServerFixture {
  explicit Fixture(double interval = 0.05) {
    // The session is made in the constructor's body because it needs source and segments, which
    // are declared further down and are initialized before the body runs. The capture id 3 appears
    // in every expected event and error.
    session = CaptureSessionState::make(SessionConfig{3, recognition::EngineKind::Recognizer, interval, source,
                                                      std::nullopt, segments},
                                        SessionServices{*server, queue, deferred});
  }
  // Starts the session and runs what it left to do.
  void start() {
    // started stays empty until the session answers, so a start without an answer can be told from
    // one that failed.
    session->start([this](std::expected<void, HelperError> r) { started = r; });
    settle();
  }
  // Deferred work, such as making a segment, goes first, and the main queue then handles what it
  // left there. This is a single round: what the queue defers anew waits for the next call.
  void settle() {
    deferred.run_all();
    run();
  }
  // Returns everything since the session was made, not only what is new, so an index such as
  // events()[7] counts from the very first line.
  std::vector<json> events() {
    server->flush();
    std::vector<json> out;
    for (const auto& line : output.output_lines()) out.push_back(json::parse(line));
    return out;
  }
  // Puts events and replies into one list in the order they were written, which lets a test pin a
  // reply between two events. A reply appears as "reply" and its id.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.contains("event") ? e["event"].get<std::string>() : "reply " + e["id"].dump());
    return out;
  }
  std::vector<json> levels() {
    std::vector<json> out;
    for (const auto& e : events()) if (e.value("event", "") == "capture.level") out.push_back(e);
    return out;
  }
  // Fills each channel with one constant value, so that the expected rms and peak can be worked
  // out by hand. per_channel needs a value for each channel of the format, and the session must
  // have been started, as on_buffer is empty before.
  void buffer(AudioFormat format, std::uint32_t frames, std::vector<float> per_channel) {
    auto b = platform::AudioBuffer::make(format, frames);
    for (std::uint32_t c = 0; c < format.channels; ++c) {
      for (std::uint32_t f = 0; f < frames; ++f) b->float_channel(c)[f] = per_channel[c];
    }
    b->set_frame_length(frames);
    source->on_buffer(b);
  }
  // Sends the answer through the server like an event, so that its place among the events can be
  // checked.
  void commit(std::int64_t id) {
    session->commit([this, id](protocol::Reply r) {
      json message{{"id", id}, {"ok", r.has_value()}};
      if (r) message["result"] = *r; else message["error"] = r.error().json();
      server->send(message);
    });
  }
  FakeSegment& segment(std::size_t i) { return *segments->made.at(i); }

  testing::DeferredTasks deferred;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeSegments> segments = std::make_shared<FakeSegments>();
  std::shared_ptr<CaptureSessionState> session;
  std::optional<std::expected<void, HelperError>> started;
};

TEST(VoiceCaptureSessionTest, StartsWithSegmentZeroAndListens) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.started && *f.started);
  EXPECT_EQ(f.session->phase(), Phase::Listening);
  EXPECT_EQ(f.segment(0).index(), 0);
  EXPECT_EQ(f.events(), std::vector<json>{json::parse(R"({"event":"capture.listening","capture":3,"engine":"speech_recognizer"})")});
  // A source that cannot start: its error, no event, still starting.
  Fixture failing;
  // The session passes the source's error on unchanged and does not move to a failed phase by
  // itself.
  failing.source->start_failure = HelperError{.code = "native", .message = "start audio engine: busy"};
  failing.start();
  EXPECT_EQ(failing.started->error().message, "start audio engine: busy");
  EXPECT_EQ(failing.session->phase(), Phase::Starting);
  EXPECT_TRUE(failing.events().empty());
  Fixture no_segment;
  no_segment.segments->failure = HelperError{.code = "recognizer_unavailable", .message = "no recognizer"};
  no_segment.start();
  EXPECT_EQ(no_segment.started->error().code, "recognizer_unavailable");
  // The segment is made before the source is started, so without a segment the source is left
  // untouched.
  EXPECT_EQ(no_segment.source->starts, 0);
}

TEST(VoiceCaptureSessionTest, Metering) {
  Fixture f;
  f.start();
  // Stereo: one silent channel, one at 0.5, 0.05 s at 48 kHz.
  f.buffer({48000, 2}, 2400, {0.0f, 0.5f});
  auto levels = f.levels();
  // 2400 frames at 48 kHz are 0.05 s, exactly the fixture's interval, so one buffer is enough for
  // one level.
  ASSERT_EQ(levels.size(), 1u);
  // The mean is taken over both channels: (0 + 0.25) / 2 is 0.125, and its root is about 0.354.
  // The peak is the largest value in either channel, not an average.
  EXPECT_NEAR(levels[0]["rms"].get<double>(), std::sqrt(0.25 / 2), 1e-9);
  EXPECT_EQ(levels[0]["peak"], 0.5);
  EXPECT_EQ(levels[0]["elapsed_ms"], 50.0);
  // Beyond full scale: at most 1; a buffer of 0 frames meters nothing but is appended.
  f.buffer({48000, 1}, 2400, {3.0f});
  f.buffer({48000, 1}, 0, {0.0f});
  levels = f.levels();
  // Two levels, not three: the buffer of 0 frames must neither divide by its length nor send a
  // level.
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[1]["rms"], 1.0);
  EXPECT_EQ(levels[1]["peak"], 1.0);
  EXPECT_EQ(f.segment(0).appended.load(), 3);
  // elapsed_ms goes on across a commit.
  f.commit(1);
  f.settle();
  f.buffer({48000, 1}, 2400, {0.1f});
  // Three full buffers of 50 ms each make 150. The empty one adds no time, and the new segment
  // does not start the count again.
  EXPECT_EQ(f.levels().back()["elapsed_ms"], 150.0);
  // 0.1f widened to double is about 0.1000000015, which would not equal 0.1. The check holds only
  // when the value is written with the few digits that single precision needs.
  EXPECT_EQ(f.levels().back()["peak"], 0.1);  // single precision, written short
}

TEST(VoiceCaptureSessionTest, OnlyASourceThatCanWaitWaitsForItsSegment) {
  for (const bool waits : {false, true}) {
    Fixture f;
    f.source->waits = waits;
    f.start();
    // One wait is expected for each buffer from a source that can wait, and none otherwise. The
    // buffers are appended in both cases.
    for (int i = 0; i < 3; ++i) f.buffer({48000, 1}, 480, {0.1f});
    EXPECT_EQ(f.segment(0).appended.load(), 3) << waits;
    EXPECT_EQ(f.segment(0).waited.load(), waits ? 3 : 0) << waits;
  }
}

TEST(VoiceCaptureSessionTest, LevelIntervals) {
  // A buffer of 2048 frames lasts about 42.7 ms. One passes 0.01 s, two make 85.3 ms and pass 0.05
  // s, and 5 s are 240000 frames, or 117.2 buffers, so the 118th is the first to reach it.
  for (const auto& [interval, every] : std::vector<std::pair<double, int>>{{0.01, 1}, {0.05, 2}, {5.0, 118}}) {
    Fixture f(interval);
    f.start();
    std::vector<int> at;
    f.server->flush();
    std::size_t seen = f.output.output_lines().size();
    // 240 buffers leave room for the second level of the longest interval, which is due at 2 x 118
    // = 236.
    for (int i = 1; i <= 240; ++i) {
      f.buffer({48000, 1}, 2048, {0.1f});
      f.server->flush();
      const std::size_t lines = f.output.output_lines().size();
      if (lines > seen) at.push_back(i);
      seen = lines;
    }
    ASSERT_FALSE(at.empty()) << interval;
    EXPECT_EQ(at[0], every) << interval;
    // The second gap must equal the first, so the time beyond the interval is not carried over.
    // Carrying the 35.3 ms left at 0.05 s would bring the next level after one buffer instead of
    // two.
    if (at.size() > 1) {
      EXPECT_EQ(at[1] - at[0], every) << interval;
    }
  }
}

TEST(VoiceCaptureSessionTest, CommitRotatesSegments) {
  Fixture f;
  f.start();
  f.commit(7);
  f.settle();
  // The commit ends the old segment's audio but does not wait for its text, which the test
  // delivers only afterwards.
  EXPECT_EQ(f.segment(0).ends, 1);
  f.segment(0).callbacks.final(0, "first", 0.5);
  f.run();
  // The new current segment ended on its own: its final is forwarded, and the
  // next commit drops it without ending its audio.
  f.segment(1).callbacks.final(1, "second", std::nullopt);
  f.run();
  f.commit(8);
  f.settle();
  // This segment had already given its final, so the commit has no audio to end. A second final
  // for it would otherwise be waited for.
  EXPECT_EQ(f.segment(1).ends, 0);
  const auto events = f.events();
  // Each rotation announces the new segment before the commit is answered, and the final of the
  // old segment may follow later under its own number.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"capture.listening", "capture.segment", "reply 7", "capture.final",
                                                 "capture.final", "capture.segment", "reply 8"}));
  EXPECT_EQ(events[1], json::parse(R"({"event":"capture.segment","capture":3,"segment":1})"));
  // The reply names the segment that is now current, not the one that was closed.
  EXPECT_EQ(events[2]["result"], json::parse(R"({"segment":1})"));
  EXPECT_EQ(events[3], json::parse(R"({"event":"capture.final","capture":3,"segment":0,"text":"first","confidence":0.5})"));
  EXPECT_EQ(events[4], json::parse(R"({"event":"capture.final","capture":3,"segment":1,"text":"second"})"));
  // Commit while committing.
  f.commit(9);
  f.commit(10);
  f.settle();
  EXPECT_EQ(f.events()[7]["error"],
            json::parse(R"({"code":"session_not_active","message":"capture 3 is committing","native_code":3})"));
  // A failed commit leaves the old segment current.
  f.segments->failure = HelperError{.code = "recognizer_unavailable", .message = "no recognizer"};
  f.commit(11);
  f.settle();
  // Back to listening and not stuck in committing, so a later commit is possible.
  EXPECT_EQ(f.session->phase(), Phase::Listening);
  EXPECT_EQ(f.events().back()["error"]["code"], "recognizer_unavailable");
}

TEST(VoiceCaptureSessionTest, StopWaitsForFinals) {
  Fixture idle;  // nothing open: stopped at once
  idle.start();
  idle.segment(0).callbacks.final(0, "done", std::nullopt);
  idle.run();
  // The only segment has given its final, so there is nothing to wait for. The second stop adds no
  // second capture.stopped, and the segment's audio is not ended again.
  idle.session->stop();
  idle.session->stop();
  idle.run();
  EXPECT_EQ(idle.names(), (std::vector<std::string>{"capture.listening", "capture.final", "capture.stopped"}));
  EXPECT_EQ(idle.segment(0).ends, 0);

  Fixture f;
  bool terminal = false;
  f.session->set_on_terminal([&] { terminal = true; });
  // A stop in the starting phase is ignored and not remembered: the start that follows goes on to
  // listen as usual.
  f.session->stop();  // while starting: nothing
  f.start();
  f.commit(1);
  f.settle();
  f.session->stop();
  f.session->stop();  // while stopping: nothing
  // The second stop does not reach the source again, and segment 1 has its audio ended just once.
  EXPECT_EQ(f.source->stops, 1);
  EXPECT_EQ(f.segment(1).ends, 1);
  f.segment(1).callbacks.final(1, "b", std::nullopt);
  f.run();
  // Segment 0, closed by the commit, still owes its final. The stop waits for every open segment
  // and not just the current one, and the finals may come in either order.
  EXPECT_FALSE(terminal);
  // A segment that is closing may still send partial texts, and they are forwarded during the
  // stop.
  f.segment(0).callbacks.partial(0, "still");
  f.segment(0).callbacks.final(0, "a", std::nullopt);
  f.run();
  EXPECT_TRUE(terminal);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"capture.listening", "capture.segment", "reply 1", "capture.final",
                                                 "capture.partial", "capture.final", "capture.stopped"}));
  // The source's end is a stop.
  Fixture ended;
  ended.start();
  // Called on the test's thread, and the phase is checked with no run of the queue between, so the
  // session starts stopping within the call.
  ended.source->on_end();
  EXPECT_EQ(ended.session->phase(), Phase::Stopping);
}

TEST(VoiceCaptureSessionTest, ASilentSegmentEndsTheStopWithinTheTimeOut) {
  // Real recognizer segments on the fake recognizer, on the fixture's clock.
  struct RecognizerSegments final : SegmentFactory {
    explicit RecognizerSegments(testing::ServerFixture& f) : f(f) {}
    std::expected<std::shared_ptr<recognition::SegmentEngine>, HelperError> make(
        std::int64_t index, recognition::SegmentCallbacks callbacks) override {
      return recognition::RecognizerSegment::start(index, f.recognizer, text::make_locale("en-US"), true, true, {},
                                                    std::move(callbacks), f.queue);
    }
    testing::ServerFixture& f;
  };
  Fixture f;
  // Replaces the session the fixture made, which was never started, by one with real recognizer
  // segments on the same source, queue and server.
  f.session = CaptureSessionState::make(
      SessionConfig{3, recognition::EngineKind::Recognizer, 0.05, f.source, std::nullopt,
                    std::make_shared<RecognizerSegments>(f)},
      SessionServices{*f.server, f.queue, f.deferred});
  f.start();
  // Only a partial result is reported. The recognizer sends nothing more in this test, so the
  // final expected at the end has to come from the time-out.
  f.recognizer.tasks[0]->report({.result = platform::RecognitionResult{.text = "go"}});
  f.run();
  f.session->stop();
  f.run();
  // The stop alone must not finish the session: without a final from the recognizer, the partial
  // is still the last line.
  EXPECT_EQ(f.names().back(), "capture.partial");
  // Time moves only when the test advances the clock, so nothing really waits. Going forward by
  // exactly the time-out has to be enough for the final and then the stopped event.
  f.clock.advance(audio::kFinalizeTimeout);
  f.run();
  EXPECT_EQ(f.names(), (std::vector<std::string>{"capture.listening", "capture.partial", "capture.final", "capture.stopped"}));
}

TEST(VoiceCaptureSessionTest, CancelAndFailureEndEverything) {
  Fixture f;
  f.start();
  f.commit(1);
  f.settle();
  f.session->stop();
  // Both segments are open at this point: 0 closed by the commit without a final, and 1 closed by
  // the stop. The cancel has to reach both, and the repeated cancel neither of them again.
  f.session->cancel();  // while stopping
  f.session->cancel();
  EXPECT_EQ(f.segment(0).cancels, 1);
  EXPECT_EQ(f.segment(1).cancels, 1);
  // What segments report after the cancel is dropped: neither text shows up among the names below.
  f.segment(0).callbacks.final(0, "late", std::nullopt);
  f.segment(1).callbacks.partial(1, "late");
  f.run();
  // 4800 frames are 0.1 s, more than the 0.05 s interval, so a level follows even after
  // capture.cancelled, while segment 1 gets no audio.
  f.buffer({48000, 1}, 4800, {0.2f});  // still delivered: metered, appended nowhere
  EXPECT_EQ(f.names(), (std::vector<std::string>{"capture.listening", "capture.segment", "reply 1", "capture.cancelled",
                                                 "capture.level"}));
  EXPECT_EQ(f.segment(1).appended.load(), 0);

  Fixture failing;  // a closing segment fails during a stop
  failing.start();
  failing.session->stop();
  // The failure turns the stop into capture.failed, which is the last event: neither the late
  // final nor a capture.stopped follows it.
  failing.segment(0).callbacks.failure(0, HelperError{.code = "native", .message = "recognition: gone"});
  failing.segment(0).callbacks.final(0, "late", std::nullopt);
  failing.run();
  const auto events = failing.events();
  EXPECT_EQ(failing.names(), (std::vector<std::string>{"capture.listening", "capture.failed"}));
  EXPECT_EQ(events[1], json::parse(R"({"event":"capture.failed","capture":3,"error":{"code":"native","message":"recognition: gone"}})"));
  Fixture source_failure;
  source_failure.start();
  source_failure.source->on_failure(HelperError{.code = "native", .message = "audio input configuration changed; capture stopped", .domain = "AVFAudio"});
  EXPECT_EQ(source_failure.session->phase(), Phase::Failed);
  // A failure of the source also cancels the segment that was listening, so it is not left waiting
  // for more audio.
  EXPECT_EQ(source_failure.segment(0).cancels, 1);
}

TEST(VoiceCaptureSessionTest, RacesAroundStartAndCommit) {
  // A cancel while segment 0 is being made: the start learns it, nothing starts.
  Fixture f;
  // start is called without settling, so the deferred work that makes segment 0 has not run when
  // the cancel comes.
  f.session->start([&](std::expected<void, HelperError> r) { f.started = r; });
  f.session->cancel();
  f.settle();
  EXPECT_EQ(f.started->error(), (HelperError{.code = "session_not_active", .message = "capture 3 is cancelled", .native_code = 3}));
  // The segment is still made when the deferred work runs, and the session has to cancel it then,
  // or it would stay open with no one to end it.
  EXPECT_EQ(f.segment(0).cancels, 1);
  EXPECT_EQ(f.source->starts, 0);
  EXPECT_EQ(f.names(), std::vector<std::string>{"capture.cancelled"});
  // A stop while the next segment is made: it is dropped, and the commit answered.
  Fixture c;
  c.start();
  c.commit(5);
  // Comes before the deferred work of the commit has run, so segment 1 is made for a session that
  // is already stopping.
  c.session->stop();
  c.settle();
  // Cancelled and not merely ended: the new segment never became current, so the stop must not
  // wait for a final from it.
  EXPECT_EQ(c.segment(1).cancels, 1);
  EXPECT_EQ(c.events().back()["error"],
            json::parse(R"({"code":"session_not_active","message":"capture 3 is stopping","native_code":3})"));
}

}  // namespace
}  // namespace zintu::voice::capture::capture_session_test
