// The recognizer engine on pocketsphinx with the en-US model: a recording
// through a file source into a segment.

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "audio/file_source.h"
#include "platform/audio_converter.h"
#include "platform/audio_file.h"
#include "platform/sleeper.h"
#include "platform/speech_recognizer.h"
#include "recognition/recognizer_segment.h"
#include "support/fake_platform.h"
#include "support/pulse_daemon.h"
#include "support/segment_recorder.h"

namespace zintu::voice::recognition::pocketsphinx_test {
namespace {

// Runs the engine end to end: sox turns a raw recording into a WAV file, a file source reads it
// and hands the buffers to a recognizer segment, and the segment calls back with partial texts and
// then a final one. The test thread runs the main queue until a final result or a failure stops
// it, and checks the results after that. A guard thread stops the queue after two minutes, which
// turns a hang into a failed check.
TEST(VoicePocketsphinxTest, TheRecordingIsRecognised) {
  testing::TempFolder folder;
  const std::string wav = folder.path() + "/goforward.wav";
  // Raw audio has no header, so sox must be told the layout: 16000 Hz, signed, 16 bits, one
  // channel.
  ASSERT_TRUE(testing::run_command("sox -t raw -r 16000 -e signed -b 16 -c 1 "
                                   "/usr/share/pocketsphinx/test/data/goforward.raw " + wav));
  // A clock that stands still: the finalize time-out must not cut the
  // decoding short on a loaded machine; what is tested here is pocketsphinx.
  testing::ManualClock clock;
  platform::MainQueue queue(clock);
  platform::SamplerateConverters converters;
  platform::PocketsphinxModels recognizer(converters);
  platform::SndfileAudio files;
  platform::SystemSleeper sleeper;
  platform::ThreadTaskRunner tasks;
  std::vector<std::string> partials;
  std::optional<std::string> final_text;
  std::optional<double> confidence;
  std::vector<std::string> failures;
  SegmentCallbacks callbacks{
      [&](std::int64_t, std::string text) { partials.push_back(std::move(text)); },
      [&](std::int64_t, std::string text, std::optional<double> c) {
        final_text = std::move(text);
        confidence = c;
        queue.stop();
      },
      [&](std::int64_t, protocol::HelperError e) {
        failures.push_back(e.message);
        queue.stop();
      },
  };
  const auto segment = RecognizerSegment::start(0, recognizer, text::make_locale("en-US"), true, false, {},
                                                std::move(callbacks), queue);
  auto source = audio::FileSource::open(wav, false, {files, queue, tasks, sleeper});
  ASSERT_TRUE(source);
  // The first two callbacks hold the segment by shared pointer, which keeps it alive for as long
  // as the source keeps them.
  ASSERT_TRUE((*source)->start([segment](platform::AudioBufferPtr b) { segment->append(std::move(b)); },
                               [segment] { segment->end_audio(); }, [&](protocol::HelperError) { queue.stop(); }));
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lock(mu);
    // wait_for() gives false only if done is still unset when the time is up, so a normal end does
    // not stop the queue from here.
    if (!cv.wait_for(lock, std::chrono::minutes(2), [&] { return done; })) queue.stop();
  });
  queue.run();
  {
    // Setting done under the lock means that the guard cannot miss the wake-up between its check
    // and its wait.
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The guard uses locals by reference and must have ended before they are destroyed.
  guard.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_TRUE(final_text);
  EXPECT_NE(final_text->find("forward"), std::string::npos) << *final_text;
  EXPECT_FALSE(partials.empty());
  ASSERT_TRUE(confidence);
  EXPECT_GT(*confidence, 0.0);
  EXPECT_LE(*confidence, 1.0);
}

}  // namespace
}  // namespace zintu::voice::recognition::pocketsphinx_test
