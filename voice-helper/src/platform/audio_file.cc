/*
 * Reads and writes sound files through libsndfile on descriptors that are opened and checked here
 * first. Opening yields a descriptor for a regular file, then a libsndfile handle on it, and last
 * a reader or writer object that owns both. Buffers keep one array per channel while libsndfile
 * uses interleaved frames, so both classes rearrange samples through a scratch array. Errors carry
 * either the domain "errno" with the system's code or "sndfile" with the library's code.
 */
#include "platform/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace zintu::voice::platform {
namespace {

constexpr std::string_view kSndfileDomain = "sndfile";

PlatformError system_error(int code) { return PlatformError{std::strerror(code), "errno", code}; }

// Only regular files are read or written: opening a FIFO waits for its other
// end, and a device or a socket is no audio file. Nothing for a regular file.
std::optional<PlatformError> not_regular(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  // A directory has an errno value of its own; the other kinds have none, so they share EINVAL and
  // differ in their text.
  if (S_ISDIR(mode)) return system_error(EISDIR);
  const char* what = S_ISFIFO(mode)                     ? "Is a FIFO, not a regular file"
                     : S_ISSOCK(mode)                   ? "Is a socket, not a regular file"
                     : S_ISCHR(mode) || S_ISBLK(mode)   ? "Is a device, not a regular file"
                                                        : "Not a regular file";
  return PlatformError{what, "errno", EINVAL};
}

// Opens `path` with `flags`, never waiting, and only if it is a regular file:
// it is looked at before the open (so that no device is opened) and the
// descriptor again after it (the path may have changed in between).
[[nodiscard]] std::expected<int, PlatformError> open_regular(const std::string& path, int flags) {
  struct stat before {};
  // A missing path is accepted just when the flags allow creating it. For reading, ENOENT is
  // returned from here, as is any other failure of `stat`.
  if (::stat(path.c_str(), &before) == 0) {
    if (auto refused = not_regular(before.st_mode)) return std::unexpected(*refused);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return std::unexpected(system_error(errno));
  }
  // O_NONBLOCK keeps the open from waiting if the path has become a FIFO since the check, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The mode applies to a newly
  // created file, less the umask.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return std::unexpected(system_error(errno));
  struct stat after {};
  std::optional<PlatformError> refused;
  if (::fstat(fd, &after) != 0) {
    refused = system_error(errno);
  } else {
    refused = not_regular(after.st_mode);
  }
  // Non-blocking mode was wanted for the open alone; it is cleared before libsndfile gets the
  // descriptor. The `!refused` test keeps an earlier error from being overwritten.
  if (!refused && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) refused = system_error(errno);
  // Failures after the open meet here, so the descriptor is closed once and is handed to the
  // caller just on success.
  if (refused) {
    ::close(fd);
    return std::unexpected(*refused);
  }
  return fd;
}

class SndfileReader final : public AudioFileReader {
 public:
  SndfileReader(int fd, SNDFILE* file, const SF_INFO& info) : fd_(fd), file_(file), info_(info) {}
  ~SndfileReader() override {
    // The handle was opened with SF_FALSE, so `sf_close` leaves the descriptor open. It must come
    // first, since the library may still use the descriptor.
    sf_close(file_);
    ::close(fd_);
  }

  AudioFormat processing_format() const override {
    // Samples are delivered as Float32 whatever encoding the file has, because reading goes
    // through `sf_readf_float`.
    return {static_cast<double>(info_.samplerate), static_cast<std::uint32_t>(info_.channels), SampleFormat::Float32};
  }
  std::int64_t frame_position() const override { return position_; }
  std::int64_t length() const override { return info_.frames; }

  std::expected<void, PlatformError> read(AudioBuffer& buffer, std::uint32_t frames) override {
    // The buffer must be Float32 and have the file's channel count: libsndfile writes frames of
    // the file's width into the scratch array, which is sized by the buffer's.
    const std::uint32_t channels = buffer.format().channels;
    // A request beyond the capacity is shortened, not refused, so the caller has to look at the
    // frame length afterwards.
    if (frames > buffer.frame_capacity()) frames = buffer.frame_capacity();
    interleaved_.resize(std::size_t{frames} * channels);
    const sf_count_t got = sf_readf_float(file_, interleaved_.data(), frames);
    // Zero frames without an error is the end of the file: the call succeeds and leaves a frame
    // length of 0.
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
      return std::unexpected(PlatformError{sf_strerror(file_), std::string(kSndfileDomain), sf_error(file_)});
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
      float* out = buffer.float_channel(c);
      // In the interleaved array, frame 3 of channel 1 in a stereo file is at 3 * 2 + 1 = 7.
      for (sf_count_t f = 0; f < got; ++f) out[f] = interleaved_[static_cast<std::size_t>(f) * channels + c];
    }
    buffer.set_frame_length(static_cast<std::uint32_t>(got));
    // Advances by the frames really delivered, so `frame_position` stays right after a short read.
    position_ += got;
    return {};
  }

 private:
  const int fd_;  // owned; libsndfile reads through it
  SNDFILE* file_;
  SF_INFO info_;
  std::int64_t position_ = 0;
  std::vector<float> interleaved_;
};

class SndfileWriter final : public AudioFileWriter {
 public:
  SndfileWriter(int fd, SNDFILE* file) : fd_(fd), file_(file) {}
  ~SndfileWriter() override {
    // Closing the handle completes the file, including the lengths in its header, and so needs the
    // descriptor still open.
    sf_close(file_);
    ::close(fd_);
  }

  std::expected<void, PlatformError> write(const AudioBuffer& buffer) override {
    const std::uint32_t channels = buffer.format().channels;
    const std::uint32_t frames = buffer.frame_length();
    sf_count_t written = 0;
    // 16-bit buffers go through the short interface, so that they reach a 16-bit file without a
    // detour through float.
    if (buffer.format().common_format == SampleFormat::Int16) {
      ints_.resize(std::size_t{frames} * channels);
      for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t f = 0; f < frames; ++f) ints_[std::size_t{f} * channels + c] = buffer.int16_channel(c)[f];
      }
      written = sf_writef_short(file_, ints_.data(), frames);
    } else {
      floats_.resize(std::size_t{frames} * channels);
      for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t f = 0; f < frames; ++f) floats_[std::size_t{f} * channels + c] = buffer.float_channel(c)[f];
      }
      written = sf_writef_float(file_, floats_.data(), frames);
    }
    // A short write counts as a failure, even though some of the frames may already be in the
    // file.
    if (written != static_cast<sf_count_t>(frames)) {
      return std::unexpected(PlatformError{sf_strerror(file_), std::string(kSndfileDomain), sf_error(file_)});
    }
    return {};
  }

 private:
  const int fd_;  // owned; libsndfile writes through it
  SNDFILE* file_;
  std::vector<short> ints_;
  std::vector<float> floats_;
};

std::string lower_extension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.b/take" has no extension, while
  // "/a.b/take.WAV" gives "wav".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  // `tolower` is defined for unsigned char values and EOF, so a negative char has to be cast
  // first.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::expected<std::unique_ptr<AudioFileWriter>, PlatformError> SndfileAudio::create(const std::string& path,
                                                                                    const AudioFormat& format,
                                                                                    bool sixteen_bit) {
  const auto fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return std::unexpected(fd.error());
  const std::string ext = lower_extension(path);
  // The default applies when the extension is not one of those below. "take.aiff" becomes AIFF in
  // either case, while "take" becomes WAV with `sixteen_bit` and CAF without.
  int container = sixteen_bit ? SF_FORMAT_WAV : SF_FORMAT_CAF;
  if (ext == "wav" || ext == "wave") container = SF_FORMAT_WAV;
  if (ext == "caf") container = SF_FORMAT_CAF;
  if (ext == "aif" || ext == "aiff") container = SF_FORMAT_AIFF;
  // The condition groups as (sixteen_bit || Int16): either one selects 16-bit PCM, and just a
  // Float32 format without the flag is stored as float.
  const int encoding = sixteen_bit || format.common_format == SampleFormat::Int16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT;
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.sample_rate);
  info.channels = static_cast<int>(format.channels);
  info.format = container | encoding;
  SNDFILE* file = sf_open_fd(*fd, SFM_WRITE, &info, SF_FALSE);
  if (file == nullptr) {
    // There is no handle to ask after a failed open, so the library's error is read with a null
    // one.
    const int code = sf_error(nullptr);
    ::close(*fd);
    return std::unexpected(PlatformError{sf_strerror(nullptr), std::string(kSndfileDomain), code});
  }
  // From here the writer owns the descriptor and the handle; until this point each failure path
  // closes what it opened.
  return std::make_unique<SndfileWriter>(*fd, file);
}

std::expected<std::unique_ptr<AudioFileReader>, PlatformError> SndfileAudio::open(const std::string& path) {
  // The system's own error first, for a file that cannot be opened at all.
  const auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(*fd, SFM_READ, &info, SF_FALSE);
  if (file == nullptr) {
    const int code = sf_error(nullptr);
    ::close(*fd);
    return std::unexpected(PlatformError{sf_strerror(nullptr), std::string(kSndfileDomain), code});
  }
  // Later code sizes arrays and builds a format from these two values, so a file with either below
  // 1 is turned away before a reader exists.
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    ::close(*fd);
    return std::unexpected(PlatformError{"the file has no audio channel", std::string(kSndfileDomain), SF_ERR_UNRECOGNISED_FORMAT});
  }
  return std::make_unique<SndfileReader>(*fd, file, info);
}

}  // namespace zintu::voice::platform
