/*
 * Feeds the audio of an opened file to a consumer from a background task: open() reports a file
 * that cannot be opened, start() launches the read loop, and stop() raises a flag which that loop
 * polls. The task holds its own shares of the reader and the flag, but only a weak reference to
 * the source. Leaving the read loop by break leads on to the silence and the end callback, while
 * return skips both.
 */
#include "audio/file_source.h"

#include <algorithm>
#include <cmath>

#include "platform/threads.h"

namespace zintu::voice::audio {
namespace {

constexpr int kSilenceChunks = 5;

std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

}  // namespace

FileSource::FileSource(std::shared_ptr<platform::AudioFileReader> file, bool realtime, FileSourcePlatform platform)
    : file_(std::move(file)), realtime_(realtime), platform_(platform), format_(file_->processing_format()) {}

std::expected<std::shared_ptr<FileSource>, protocol::HelperError> FileSource::open(const std::string& path,
                                                                                  bool realtime,
                                                                                  FileSourcePlatform platform) {
  auto file = platform.files.open(path);
  if (!file) {
    return std::unexpected(protocol::HelperError{.code = "io",
                                                 .message = "open " + path + ": " + file.error().description,
                                                 .domain = path,
                                                 .native_code = file.error().code});
  }
  return std::shared_ptr<FileSource>(new FileSource(std::move(*file), realtime, platform));
}

std::expected<void, protocol::HelperError> FileSource::start(BufferFn on_buffer, EndFn on_end, FailureFn on_failure) {
  const double rate = format_.sample_rate;
  // At 44100 Hz a chunk is 4410 frames, at 11025 Hz 1102; the inner maximum keeps a rate below 10
  // Hz from giving a chunk of 0 frames.
  const auto chunk = static_cast<std::uint32_t>(std::floor(std::max(rate / 10.0, 1.0)));
  std::weak_ptr<FileSource> weak = weak_from_this();
  platform_.tasks.run([weak, file = file_, format = format_, chunk, realtime = realtime_, platform = platform_,
                       stop = stop_, on_buffer = std::move(on_buffer), on_end = std::move(on_end),
                       on_failure = std::move(on_failure)] {
    platform::name_thread("fixture-reader");
    auto deadline = platform.sleeper.now();
    // Only whether the source still exists is looked at: the reader never
    // holds it, so it never ends up releasing it.
    if (weak.expired()) return;
    const auto stopped = [&stop] {
      std::lock_guard lock(stop->mu);
      return stop->stopped;
    };
    for (;;) {
      if (stopped()) return;
      if (file->frame_position() >= file->length()) break;
      // Each pass needs a fresh buffer because the previous one was moved into on_buffer.
      auto buffer = platform::AudioBuffer::make(format, chunk);
      if (!buffer) break;
      if (auto read = file->read(*buffer, chunk); !read) {
        platform.main_queue.post([on_failure, error = protocol::HelperError::native(read.error(), "read fixture")] {
          on_failure(error);
        });
        return;
      }
      const std::uint32_t frames = buffer->frame_length();
      // A read of zero frames before the stated length counts as the end, so a file shorter than
      // it claims cannot loop forever.
      if (frames == 0) break;
      on_buffer(std::move(buffer));
      if (realtime) {
        // The deadline advances by the audio's length and not from the current time, so time spent
        // in on_buffer is taken off the sleep: after 0.1 s of audio and 0.03 s of work the sleep
        // is 0.07 s.
        deadline += seconds(frames / format.sample_rate);
        const auto delay = deadline - platform.sleeper.now();
        if (delay > std::chrono::nanoseconds::zero()) platform.sleeper.sleep_for(delay);
      }
      if (weak.expired()) return;
    }
    if (weak.expired() || stopped()) return;
    // The silence is delivered whole even when a stop comes during it.
    for (int i = 0; i < kSilenceChunks; ++i) {
      auto silence = platform::AudioBuffer::make(format, chunk);
      if (!silence) break;
      silence->set_frame_length(chunk);
      on_buffer(std::move(silence));
      if (realtime) platform.sleeper.sleep_for(seconds(chunk / format.sample_rate));
    }
    platform.main_queue.post(on_end);
  });
  return {};
}

void FileSource::stop() {
  std::lock_guard lock(stop_->mu);
  stop_->stopped = true;
}

}  // namespace zintu::voice::audio
