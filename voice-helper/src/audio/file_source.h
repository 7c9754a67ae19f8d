#pragma once
// An audio file delivered as if it were live input: chunks of 100 ms (at
// least one frame) on a "fixture-reader" thread, optionally paced to real
// time, then five chunks of silence, then the end on the main queue.

#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_source.h"
#include "platform/audio_file.h"
#include "platform/main_queue.h"
#include "platform/sleeper.h"
#include "platform/tasks.h"

namespace zintu::voice::audio {

//! What a file source runs on. Every member must outlive the source's thread.
struct FileSourcePlatform {
  platform::AudioFileSeam& files;
  platform::MainQueue& main_queue;
  platform::TaskRunner& tasks;
  platform::Sleeper& sleeper;
};

class FileSource final : public AudioSourceDriver, public std::enable_shared_from_this<FileSource> {
 public:
  //! Opens `path` as given; fails with "io", "open <path>: <description>",
  //! the path as domain and the platform's code.
  [[nodiscard]] static std::expected<std::shared_ptr<FileSource>, protocol::HelperError> open(const std::string& path, bool realtime,
                                                                               FileSourcePlatform platform);

  const platform::AudioFormat& format() const override { return format_; }
  //! Starts the reader; never fails. `on_buffer` runs on the reader thread,
  //! `on_end` and `on_failure` on the main queue.
  [[nodiscard]] std::expected<void, protocol::HelperError> start(BufferFn on_buffer, EndFn on_end, FailureFn on_failure) override;
  //! The reader stops at its next chunk: no later chunk, no silence, no end.
  void stop() override;
  //! The reader may be held up by its consumer inside `on_buffer`.
  bool can_wait() const override { return true; }

 private:
  struct Stop {
    std::mutex mu;
    bool stopped = false;  // guarded by mu
  };
  FileSource(std::shared_ptr<platform::AudioFileReader> file, bool realtime, FileSourcePlatform platform);

  const std::shared_ptr<platform::AudioFileReader> file_;
  const bool realtime_;
  const FileSourcePlatform platform_;
  const platform::AudioFormat format_;
  const std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
};

}  // namespace zintu::voice::audio
