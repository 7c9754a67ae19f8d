#pragma once
// Audio files read frame by frame in a processing format of 32-bit float
// samples at the file's own rate and channels.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/audio_buffer.h"
#include "platform/platform_error.h"

namespace zintu::voice::platform {

//! One open file. Used by one thread at a time.
class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;
  virtual AudioFormat processing_format() const = 0;
  //! Frames already read.
  virtual std::int64_t frame_position() const = 0;
  //! Frames in the file.
  virtual std::int64_t length() const = 0;
  //! Reads up to `frames` frames into `buffer` (of the processing format),
  //! setting its frame length to the frames read.
  virtual std::expected<void, PlatformError> read(AudioBuffer& buffer, std::uint32_t frames) = 0;
};

class AudioFileSeam {
 public:
  virtual ~AudioFileSeam() = default;
  virtual std::expected<std::unique_ptr<AudioFileReader>, PlatformError> open(const std::string& path) = 0;
};

//! libsndfile. Its errors have the domain "sndfile" and its error numbers.
class SndfileAudio final : public AudioFileSeam {
 public:
  std::expected<std::unique_ptr<AudioFileReader>, PlatformError> open(const std::string& path) override;
};

}  // namespace zintu::voice::platform
