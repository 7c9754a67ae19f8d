/*
 * Describes audio formats and allocates zeroed sample storage in the one array that fits the
 * sample type; the other array stays empty.
 */
#include "platform/audio_buffer.h"

#include <cmath>

namespace zintu::voice::platform {

std::string AudioFormat::description() const {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%g", sample_rate);
  return "<" + std::to_string(channels) + " ch, " + rate + " Hz, " +
         (common_format == SampleFormat::Float32 ? "Float32" : "Int16") + ">";
}

AudioBuffer::AudioBuffer(const AudioFormat& format, std::uint32_t capacity) : format_(format), capacity_(capacity) {
  // Widened before multiplying, so that channels times capacity is not computed in 32 bits.
  const std::size_t samples = std::size_t{format.channels} * capacity;
  if (format.common_format == SampleFormat::Float32) {
    floats_.assign(samples, 0.0f);
  } else {
    ints_.assign(samples, 0);
  }
}

std::shared_ptr<AudioBuffer> AudioBuffer::make(const AudioFormat& format, std::uint32_t capacity) {
  // Written as `!(rate > 0)` because NaN fails every comparison and is refused this way too.
  if (format.channels == 0 || !(format.sample_rate > 0) || !std::isfinite(format.sample_rate)) return nullptr;
  return std::shared_ptr<AudioBuffer>(new AudioBuffer(format, capacity));
}

}  // namespace zintu::voice::platform
