/*
 * Converts buffers in three steps: channels are mapped into an interleaved float array, the rate
 * is changed if it differs, and the result is written out per channel in the target sample type.
 * The resampler state lives as long as the converter, so consecutive buffers of one stream must go
 * through the same object in order. The scratch arrays are members, which lets their memory be
 * reused between calls.
 */
#include "platform/audio_converter.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zintu::voice::platform {
namespace {

float sample(const AudioBuffer& buffer, std::uint32_t channel, std::uint32_t frame) {
  if (buffer.format().common_format == SampleFormat::Float32) return buffer.float_channel(channel)[frame];
  // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
  return static_cast<float>(buffer.int16_channel(channel)[frame]) / 32768.0f;
}

class SamplerateConverter final : public AudioConverter {
 public:
  SamplerateConverter(const AudioFormat& from, const AudioFormat& to, SRC_STATE* state)
      : from_(from), to_(to), state_(state) {}
  ~SamplerateConverter() override { src_delete(state_); }

  bool convert(const AudioBuffer& input, AudioBuffer& output) override {
    if (!(input.format() == from_) || !(output.format() == to_)) return false;
    const std::uint32_t frames = input.frame_length();
    const std::uint32_t in_channels = from_.channels;
    const std::uint32_t out_channels = to_.channels;
    mixed_.assign(std::size_t{frames} * out_channels, 0.0f);
    for (std::uint32_t f = 0; f < frames; ++f) {
      for (std::uint32_t c = 0; c < out_channels; ++c) {
        float value = 0;
        // Mixing to mono averages: 0.5 and -0.1 give 0.2, so the sum cannot exceed the input's
        // range. In the other case the modulo repeats inputs, so two channels spread over four
        // become 0, 1, 0, 1.
        if (out_channels == 1 && in_channels > 1) {
          for (std::uint32_t k = 0; k < in_channels; ++k) value += sample(input, k, f);
          value /= static_cast<float>(in_channels);
        } else {
          value = sample(input, c % in_channels, f);
        }
        mixed_[std::size_t{f} * out_channels + c] = value;
      }
    }
    const std::uint32_t capacity = output.frame_capacity();
    std::uint32_t produced = 0;
    const std::vector<float>* samples = &mixed_;
    if (from_.sample_rate == to_.sample_rate) {
      // Nothing to resample: the samples pass unfiltered and undelayed.
      produced = std::min(frames, capacity);
    } else {
      resampled_.assign(std::size_t{capacity} * out_channels, 0.0f);
      SRC_DATA data{};
      data.data_in = mixed_.data();
      data.input_frames = frames;
      data.data_out = resampled_.data();
      data.output_frames = capacity;
      // Output rate over input rate: 48000 to 16000 Hz gives 1/3, so 480 frames become about 160.
      data.src_ratio = to_.sample_rate / from_.sample_rate;
      // More input may follow, so the filter holds back its tail for the next call; a buffer can
      // therefore yield fewer frames than the ratio suggests.
      data.end_of_input = 0;
      if (src_process(state_, &data) != 0) return false;
      produced = static_cast<std::uint32_t>(data.output_frames_gen);
      samples = &resampled_;
    }
    for (std::uint32_t c = 0; c < out_channels; ++c) {
      for (std::uint32_t f = 0; f < produced; ++f) {
        // For 16-bit output the value is clamped after scaling: 1.0 becomes 32768, which does not
        // fit, and is stored as 32767.
        const float value = (*samples)[std::size_t{f} * out_channels + c];
        if (to_.common_format == SampleFormat::Float32) {
          output.float_channel(c)[f] = value;
        } else {
          // The inverse of reading 16-bit samples as value / 32768: a 16-bit
          // recording comes back sample for sample.
          output.int16_channel(c)[f] =
              static_cast<std::int16_t>(std::clamp(std::lround(value * 32768.0f), -32768L, 32767L));
        }
      }
    }
    output.set_frame_length(produced);
    return true;
  }

 private:
  const AudioFormat from_;
  const AudioFormat to_;
  SRC_STATE* state_;
  std::vector<float> mixed_;
  std::vector<float> resampled_;
};

}  // namespace

std::unique_ptr<AudioConverter> SamplerateConverters::make(const AudioFormat& from, const AudioFormat& to) {
  if (from.channels == 0 || to.channels == 0 || !(from.sample_rate > 0) || !(to.sample_rate > 0)) return nullptr;
  const double ratio = to.sample_rate / from.sample_rate;
  if (!src_is_valid_ratio(ratio)) return nullptr;
  int error = 0;
  // The state is made for the target's channel count because mixing happens before resampling.
  // From here the converter owns it and frees it in its destructor.
  SRC_STATE* state = src_new(SRC_SINC_FASTEST, static_cast<int>(to.channels), &error);
  if (state == nullptr) return nullptr;
  return std::make_unique<SamplerateConverter>(from, to, state);
}

}  // namespace zintu::voice::platform
