// The file source on files that sox makes: chunks, pacing on a virtual
// clock, trailing silence, stops and failures.

#include <gtest/gtest.h>

#include "audio/file_source.h"
#include "platform/audio_file.h"
#include "support/fake_platform.h"
#include "support/pulse_daemon.h"

namespace zintu::voice::audio::file_source_test {
namespace {

using testing::TempFolder;

// One delivered chunk: its frames, whether it was silent, when it came.
struct Chunk {
  std::uint32_t frames;
  bool silent;
  // Seconds on the virtual clock, not wall time.
  double at;
};

// Collects all that a source reports, so that a test can run it to the end and then check the
// record. The queue and the task runner come from the base fixture.
struct Fixture : testing::ServerFixture {
  std::string make_file(const std::string& name, const std::string& sox_args) {
    // The bar splits the arguments around the output path: "-r 16000 -c 1|synth 1.0 sine 440" puts
    // the format options before the path and the effect after it. It must be present, since
    // without it the whole text would be used on both sides.
    const std::string path = folder.path() + "/" + name;
    EXPECT_TRUE(testing::run_command("sox -n " + sox_args.substr(0, sox_args.find('|')) + " " + path + " " +
                                     sox_args.substr(sox_args.find('|') + 1)))
        << sox_args;
    return path;
  }
  std::shared_ptr<FileSource> open(const std::string& path, bool realtime) {
    auto source = FileSource::open(path, realtime, {files, queue, tasks, sleeper});
    EXPECT_TRUE(source) << path;
    return source ? *source : nullptr;
  }
  // Starts the source (the reader runs inline) and then the main queue.
  void run_source(const std::shared_ptr<FileSource>& source,
                  const std::function<void(std::size_t)>& after_chunk = nullptr) {
    // The callbacks write into this fixture, so it must outlive the source's run. A failed
    // assertion here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(source->start(
        [&](platform::AudioBufferPtr buffer) {
          bool silent = true;
          for (std::uint32_t c = 0; c < buffer->format().channels; ++c) {
            // One non-zero sample in any channel clears the flag for the whole chunk.
            for (std::uint32_t i = 0; i < buffer->frame_length(); ++i) silent = silent && buffer->float_channel(c)[i] == 0;
          }
          chunks.push_back({buffer->frame_length(), silent, sleeper.seconds()});
          // Called after the chunk is recorded, so the count it gets includes the current one.
          if (after_chunk) after_chunk(chunks.size());
        },
        [&] {
          ended_on_main = queue.on_main_thread();
          end_at = sleeper.seconds();
        },
        [&](protocol::HelperError error) { failures.push_back(error); }));
    queue.run_ready();
  }

  TempFolder folder;
  platform::SndfileAudio files;
  testing::VirtualSleeper sleeper;
  std::vector<Chunk> chunks;
  // Empty means that no end was reported, which differs from false, an end reported off the main
  // thread.
  std::optional<bool> ended_on_main;
  double end_at = -1;
  std::vector<protocol::HelperError> failures;
};

std::vector<std::uint32_t> frames(const std::vector<Chunk>& chunks) {
  std::vector<std::uint32_t> out;
  for (const auto& c : chunks) out.push_back(c.frames);
  return out;
}

TEST(VoiceFileSourceTest, ChunksSilenceAndTheEnd) {
  Fixture f;
  const auto source = f.open(f.make_file("tone.wav", "-r 44100 -c 2|synth 1.0 sine 440"), false);
  EXPECT_EQ(source->format(), (platform::AudioFormat{44100, 2, platform::SampleFormat::Float32}));
  f.run_source(source);
  // A chunk is a tenth of a second, 4410 frames at 44100 Hz. One second of tone gives ten, and
  // half a second of trailing silence five more.
  ASSERT_EQ(f.chunks.size(), 15u);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(f.chunks[i].frames, 4410u) << i;
    EXPECT_EQ(f.chunks[i].silent, i >= 10) << i;
  }
  EXPECT_EQ(f.ended_on_main, true);
  EXPECT_TRUE(f.failures.empty());
}

TEST(VoiceFileSourceTest, RealTimePacing) {
  Fixture f;
  f.run_source(f.open(f.make_file("tone.wav", "-r 44100 -c 1|synth 1.0 sine 440"), true));
  ASSERT_EQ(f.chunks.size(), 15u);
  for (std::size_t k = 0; k < 15; ++k) EXPECT_NEAR(f.chunks[k].at, 0.1 * k, 1e-6) << k;
  // The end comes after the last chunk has had its time: 15 chunks of 0.1 s make 1.5 s.
  EXPECT_NEAR(f.end_at, 1.5, 1e-6);

  // A shorter last chunk, and pacing by its length.
  Fixture odd;
  odd.run_source(odd.open(odd.make_file("odd.wav", "-r 16000 -c 1|synth 0.25 sine 440"), true));
  // 0.25 s at 16000 Hz is 4000 frames: 1600, 1600 and a rest of 800. The silence then starts with
  // full chunks instead of filling up the short one.
  EXPECT_EQ(frames(odd.chunks), (std::vector<std::uint32_t>{1600, 1600, 800, 1600, 1600, 1600, 1600, 1600}));
  // The fourth chunk is due after 4000 frames, at 0.25 s; a fixed 0.1 s step would put it at 0.3
  // s.
  EXPECT_NEAR(odd.chunks[3].at, 0.25, 1e-6);
  EXPECT_NEAR(odd.end_at, 0.75, 1e-6);
}

TEST(VoiceFileSourceTest, EmptyAndSlowFiles) {
  Fixture empty;
  // Trimming to zero length leaves a valid file without frames, so only the five silent chunks
  // come.
  empty.run_source(empty.open(empty.make_file("empty.wav", "-r 16000 -c 1 -b 16|trim 0 0"), false));
  EXPECT_EQ(frames(empty.chunks), std::vector<std::uint32_t>(5, 1600));
  EXPECT_EQ(empty.ended_on_main, true);
  Fixture slow;  // 8 Hz: chunks of one frame
  slow.run_source(slow.open(slow.make_file("slow.wav", "-r 8 -c 1 -b 16|synth 0.5 sine 1"), false));
  // A tenth of a second at 8 Hz is 0.8 frames, yet a chunk holds one. Half a second gives 4
  // chunks, and 5 silent ones make 9. The parentheses matter: they build nine elements of value 1,
  // where braces would list 9 and 1.
  EXPECT_EQ(frames(slow.chunks), std::vector<std::uint32_t>(9, 1));
}

TEST(VoiceFileSourceTest, Stops) {
  Fixture early;
  const auto source = early.open(early.make_file("tone.wav", "-r 16000 -c 1|synth 1.0 sine 440"), false);
  early.run_source(source, [&](std::size_t n) {
    // Stops from within the delivery of the third of ten tone chunks: no later chunk, no silence
    // and no end may follow.
    if (n == 3) source->stop();
  });
  EXPECT_EQ(early.chunks.size(), 3u);
  EXPECT_FALSE(early.ended_on_main);
  Fixture silence;
  const auto during = silence.open(silence.make_file("tone.wav", "-r 16000 -c 1|synth 0.2 sine 440"), false);
  silence.run_source(during, [&](std::size_t n) {
    // 0.2 s of tone is two chunks, so the third is the first silent one; all 2 + 5 = 7 still
    // arrive.
    if (n == 3) during->stop();  // in the silence: it goes on, and ends
  });
  EXPECT_EQ(silence.chunks.size(), 7u);
  EXPECT_EQ(silence.ended_on_main, true);
}

// Reads fail after the first chunk.
class FailingFiles final : public platform::AudioFileSeam {
 public:
  class Reader final : public platform::AudioFileReader {
   public:
    platform::AudioFormat processing_format() const override { return {16000, 1, platform::SampleFormat::Float32}; }
    std::int64_t frame_position() const override { return position_; }
    // Ten chunks long, so the source has to come back for a second read.
    std::int64_t length() const override { return 16000; }
    std::expected<void, platform::PlatformError> read(platform::AudioBuffer& buffer, std::uint32_t frames) override {
      // The position is 0 only before the first read, so that read succeeds and moves it, and each
      // later one fails.
      if (position_ > 0) return std::unexpected(platform::PlatformError{"disk gone", "sndfile", 5});
      buffer.set_frame_length(frames);
      position_ += frames;
      return {};
    }

   private:
    std::int64_t position_ = 0;
  };
  std::expected<std::unique_ptr<platform::AudioFileReader>, platform::PlatformError> open(const std::string&) override {
    return std::make_unique<Reader>();
  }
};

TEST(VoiceFileSourceTest, Failures) {
  Fixture f;
  // A missing file is reported by open itself, before there is a source to start; 2 is the
  // system's "no such file" number.
  const auto missing = FileSource::open("/nonexistent/voice.wav", false, {f.files, f.queue, f.tasks, f.sleeper});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (protocol::HelperError{.code = "io",
                                                    .message = "open /nonexistent/voice.wav: No such file or directory",
                                                    .domain = "/nonexistent/voice.wav",
                                                    .native_code = 2}));
  FailingFiles failing;
  auto source = FileSource::open("/any", false, {failing, f.queue, f.tasks, f.sleeper});
  ASSERT_TRUE(source);
  f.run_source(*source);
  // The chunk read before the failure is still delivered, but no trailing silence follows it.
  EXPECT_EQ(f.chunks.size(), 1u);
  // A failure replaces the end: exactly one of the two reports is expected here.
  EXPECT_FALSE(f.ended_on_main);
  ASSERT_EQ(f.failures.size(), 1u);
  // The reader's domain and number pass through unchanged, while its message gains a prefix.
  EXPECT_EQ(f.failures[0], (protocol::HelperError{.code = "native", .message = "read fixture: disk gone",
                                                  .domain = "sndfile", .native_code = 5}));
}

}  // namespace
}  // namespace zintu::voice::audio::file_source_test
