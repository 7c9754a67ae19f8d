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
  [[nodiscard]] virtual std::expected<void, PlatformError> read(AudioBuffer& buffer, std::uint32_t frames) = 0;
};

class AudioFileSeam {
 public:
  virtual ~AudioFileSeam() = default;
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioFileReader>, PlatformError> open(const std::string& path) = 0;
};

//! A file being written; closed (and flushed) when destroyed.
class AudioFileWriter {
 public:
  virtual ~AudioFileWriter() = default;
  //! Appends the buffer's frames.
  [[nodiscard]] virtual std::expected<void, PlatformError> write(const AudioBuffer& buffer) = 0;
};

class AudioFileWriterSeam {
 public:
  virtual ~AudioFileWriterSeam() = default;
  //! Creates (or truncates) the file at `path` for buffers of `format`. The
  //! container follows the path's extension (".wav", ".caf", ".aif"; other
  //! extensions: WAVE for 16-bit output, else CAF); the samples are 16-bit
  //! integers when `sixteen_bit` is set, else the buffers' own type.
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioFileWriter>, PlatformError> create(const std::string& path,
                                                                                const AudioFormat& format,
                                                                                bool sixteen_bit) = 0;
};

//! libsndfile. Its errors have the domain "sndfile" and its error numbers;
//! a file the system cannot open gives the system's error, domain "errno".
//! Only regular files are opened or created, without ever waiting for the
//! other end of a FIFO: a folder fails with "Is a directory", a FIFO, socket
//! or device node with "Is a FIFO, not a regular file" (and so on, EINVAL).
class SndfileAudio final : public AudioFileSeam, public AudioFileWriterSeam {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<AudioFileReader>, PlatformError> open(const std::string& path) override;
  [[nodiscard]] std::expected<std::unique_ptr<AudioFileWriter>, PlatformError> create(const std::string& path,
                                                                        const AudioFormat& format,
                                                                        bool sixteen_bit) override;
};

}  // namespace zintu::voice::platform
