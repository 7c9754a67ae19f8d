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

}  // namespace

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
