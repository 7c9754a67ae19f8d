// Conversion to the recogniser's 16-bit format: the same rate passes the
// samples unchanged, another rate is resampled.

#include <gtest/gtest.h>

#include "platform/audio_converter.h"

namespace zintu::voice::platform::audio_converter_test {
namespace {

TEST(VoiceAudioConverterTest, SameRateKeepsSixteenBitSamplesExactly) {
  SamplerateConverters converters;
  const AudioFormat from{16000, 1, SampleFormat::Float32};
  const AudioFormat to{16000, 1, SampleFormat::Int16};
  const auto converter = converters.make(from, to);
  ASSERT_TRUE(converter);
  // As a 16-bit file reads as floats: each sample over 32768.
  const std::vector<std::int16_t> samples{0, 1, -1, 12345, -23456, 32767, -32768};
  auto input = AudioBuffer::make(from, static_cast<std::uint32_t>(samples.size()));
  for (std::size_t i = 0; i < samples.size(); ++i) input->float_channel(0)[i] = samples[i] / 32768.0f;
  input->set_frame_length(static_cast<std::uint32_t>(samples.size()));
  auto output = AudioBuffer::make(to, 64);
  ASSERT_TRUE(converter->convert(*input, *output));
  ASSERT_EQ(output->frame_length(), samples.size());
  EXPECT_EQ(std::vector<std::int16_t>(output->int16_channel(0), output->int16_channel(0) + samples.size()), samples);
}

TEST(VoiceAudioConverterTest, AnotherRateIsResampledAndStereoMixed) {
  SamplerateConverters converters;
  const AudioFormat from{48000, 2, SampleFormat::Float32};
  const AudioFormat to{16000, 1, SampleFormat::Int16};
  const auto converter = converters.make(from, to);
  ASSERT_TRUE(converter);
  std::uint32_t produced = 0;
  for (int chunk = 0; chunk < 10; ++chunk) {
    auto input = AudioBuffer::make(from, 4800);
    for (std::uint32_t f = 0; f < 4800; ++f) {
      input->float_channel(0)[f] = 0.5f;
      input->float_channel(1)[f] = 0.0f;
    }
    input->set_frame_length(4800);
    auto output = AudioBuffer::make(to, 1700);
    ASSERT_TRUE(converter->convert(*input, *output));
    produced += output->frame_length();
    if (chunk == 9) { EXPECT_NEAR(output->int16_channel(0)[output->frame_length() - 1], 0.25 * 32768, 200); }
  }
  // A second of audio, less what the filter holds back.
  EXPECT_NEAR(produced, 16000, 200);
}

}  // namespace
}  // namespace zintu::voice::platform::audio_converter_test
