#pragma once
// Converting audio between formats: rate, channel count and sample type.

#include <memory>

#include "platform/audio_buffer.h"

namespace zintu::voice::platform {

//! One conversion stream; keeps its filter state from buffer to buffer. Used
//! by one thread at a time.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  //! Converts all of `input` into `output` (of the target format), setting
  //! its frame length; what does not fit is dropped. False on an error.
  virtual bool convert(const AudioBuffer& input, AudioBuffer& output) = 0;
};

class AudioConverterSeam {
 public:
  virtual ~AudioConverterSeam() = default;
  //! A converter from `from` to `to`; null when there can be none.
  virtual std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) = 0;
};

//! libsamplerate for the rate; channels are mixed down to one by their mean,
//! one is copied to all, otherwise channel c takes input channel c modulo the
//! input's count.
class SamplerateConverters final : public AudioConverterSeam {
 public:
  std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to) override;
};

}  // namespace zintu::voice::platform
