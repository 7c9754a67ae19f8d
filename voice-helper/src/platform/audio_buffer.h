#pragma once
// Uncompressed audio: a format (rate, channels, sample type) and buffers of
// non-interleaved samples, one array per channel. A buffer is shared by
// reference; whoever hands one on does not touch it afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zintu::voice::platform {

enum class SampleFormat : std::uint8_t { Float32 = 1, Int16 = 2 };

struct AudioFormat {
  double sample_rate = 0;
  std::uint32_t channels = 0;
  SampleFormat common_format = SampleFormat::Float32;

  //! For messages: "<2 ch, 44100 Hz, Float32>".
  std::string description() const;
  bool operator==(const AudioFormat&) const = default;
};

class AudioBuffer {
 public:
  //! A buffer of `capacity` frames, all samples 0 and no frame holding audio;
  //! null when the format has no channel or no positive rate.
  static std::shared_ptr<AudioBuffer> make(const AudioFormat& format, std::uint32_t capacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frame_capacity() const { return capacity_; }
  std::uint32_t frame_length() const { return length_; }
  //! At most the capacity.
  void set_frame_length(std::uint32_t frames) { length_ = frames < capacity_ ? frames : capacity_; }

  //! The samples of `channel` (Float32 buffers).
  float* float_channel(std::uint32_t channel) { return floats_.data() + std::size_t{channel} * capacity_; }
  const float* float_channel(std::uint32_t channel) const { return floats_.data() + std::size_t{channel} * capacity_; }
  //! The samples of `channel` (Int16 buffers).
  std::int16_t* int16_channel(std::uint32_t channel) { return ints_.data() + std::size_t{channel} * capacity_; }
  const std::int16_t* int16_channel(std::uint32_t channel) const { return ints_.data() + std::size_t{channel} * capacity_; }

 private:
  AudioBuffer(const AudioFormat& format, std::uint32_t capacity);

  AudioFormat format_;
  std::uint32_t capacity_;
  std::uint32_t length_ = 0;
  std::vector<float> floats_;
  std::vector<std::int16_t> ints_;
};

using AudioBufferPtr = std::shared_ptr<AudioBuffer>;

}  // namespace zintu::voice::platform
