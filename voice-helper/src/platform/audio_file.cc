#include "platform/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zintu::voice::platform {
namespace {

constexpr std::string_view kSndfileDomain = "sndfile";

class SndfileReader final : public AudioFileReader {
 public:
  SndfileReader(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~SndfileReader() override { sf_close(file_); }

  AudioFormat processing_format() const override {
    return {static_cast<double>(info_.samplerate), static_cast<std::uint32_t>(info_.channels), SampleFormat::Float32};
  }
  std::int64_t frame_position() const override { return position_; }
  std::int64_t length() const override { return info_.frames; }

  std::expected<void, PlatformError> read(AudioBuffer& buffer, std::uint32_t frames) override {
    const std::uint32_t channels = buffer.format().channels;
    if (frames > buffer.frame_capacity()) frames = buffer.frame_capacity();
    interleaved_.resize(std::size_t{frames} * channels);
    const sf_count_t got = sf_readf_float(file_, interleaved_.data(), frames);
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
      return std::unexpected(PlatformError{sf_strerror(file_), std::string(kSndfileDomain), sf_error(file_)});
    }
    for (std::uint32_t c = 0; c < channels; ++c) {
      float* out = buffer.float_channel(c);
      for (sf_count_t f = 0; f < got; ++f) out[f] = interleaved_[static_cast<std::size_t>(f) * channels + c];
    }
    buffer.set_frame_length(static_cast<std::uint32_t>(got));
    position_ += got;
    return {};
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
  std::int64_t position_ = 0;
  std::vector<float> interleaved_;
};

class SndfileWriter final : public AudioFileWriter {
 public:
  explicit SndfileWriter(SNDFILE* file) : file_(file) {}
  ~SndfileWriter() override { sf_close(file_); }

  std::expected<void, PlatformError> write(const AudioBuffer& buffer) override {
    const std::uint32_t channels = buffer.format().channels;
    const std::uint32_t frames = buffer.frame_length();
    sf_count_t written = 0;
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
    if (written != static_cast<sf_count_t>(frames)) {
      return std::unexpected(PlatformError{sf_strerror(file_), std::string(kSndfileDomain), sf_error(file_)});
    }
    return {};
  }

 private:
  SNDFILE* file_;
  std::vector<short> ints_;
  std::vector<float> floats_;
};

std::string lower_extension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::expected<std::unique_ptr<AudioFileWriter>, PlatformError> SndfileAudio::create(const std::string& path,
                                                                                    const AudioFormat& format,
                                                                                    bool sixteen_bit) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(PlatformError{std::strerror(errno), "errno", errno});
  ::close(fd);
  const std::string ext = lower_extension(path);
  int container = sixteen_bit ? SF_FORMAT_WAV : SF_FORMAT_CAF;
  if (ext == "wav" || ext == "wave") container = SF_FORMAT_WAV;
  if (ext == "caf") container = SF_FORMAT_CAF;
  if (ext == "aif" || ext == "aiff") container = SF_FORMAT_AIFF;
  const int encoding = sixteen_bit || format.common_format == SampleFormat::Int16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT;
  SF_INFO info{};
  info.samplerate = static_cast<int>(format.sample_rate);
  info.channels = static_cast<int>(format.channels);
  info.format = container | encoding;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    const int code = sf_error(nullptr);
    return std::unexpected(PlatformError{sf_strerror(nullptr), std::string(kSndfileDomain), code});
  }
  return std::make_unique<SndfileWriter>(file);
}

std::expected<std::unique_ptr<AudioFileReader>, PlatformError> SndfileAudio::open(const std::string& path) {
  // The system's own error first, for a file that cannot be opened at all.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PlatformError{std::strerror(errno), "errno", errno});
  ::close(fd);
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    const int code = sf_error(nullptr);
    return std::unexpected(PlatformError{sf_strerror(nullptr), std::string(kSndfileDomain), code});
  }
  if (info.channels < 1 || info.samplerate < 1) {
    sf_close(file);
    return std::unexpected(PlatformError{"the file has no audio channel", std::string(kSndfileDomain), SF_ERR_UNRECOGNISED_FORMAT});
  }
  return std::make_unique<SndfileReader>(file, info);
}

}  // namespace zintu::voice::platform
