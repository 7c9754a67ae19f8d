/*
 * Turns the JSON of a speech request into checked values and those values into an utterance.
 * Checks run one after another and the first failure returns at once, so a caller gets either a
 * complete SpeechParams or a single error.
 */
#include "speech/speech_params.h"

#include "protocol/constants.h"
#include "protocol/params.h"
#include "speech/voices.h"
#include "text/graphemes.h"

namespace zintu::voice::speech {
namespace {

using protocol::HelperError;

// A number within [low, high] (a NaN is not), narrowed to single precision.
[[nodiscard]] std::expected<std::optional<float>, HelperError> bounded(const nlohmann::json& params, std::string_view key,
                                                         double low, double high, std::string_view message) {
  // Three outcomes: a missing number is a success holding nothing, one in range is a success
  // holding it, and one out of range is an error. A pitch of 2.5 against 0.5 to 2.0 fails, while
  // 2.0 itself passes.
  const auto value = protocol::param_double(params, key);
  if (!value) return std::optional<float>();
  // Written as a negated "inside" test because every comparison with a NaN is false; testing for
  // "outside" would let it through.
  if (!(*value >= low && *value <= high)) return std::unexpected(HelperError::invalid(std::string(message)));
  return std::optional<float>(static_cast<float>(*value));
}

}  // namespace

platform::UtterancePtr SpeechParams::make_utterance() const {
  // The values are matched by position. Rate, pitch and volume share one type, so swapping them
  // would still compile.
  return std::make_shared<const platform::Utterance>(platform::Utterance{text, voice, rate, pitch, volume});
}

[[nodiscard]] std::expected<SpeechParams, HelperError> make_speech_params(const nlohmann::json& params,
                                                            platform::VoiceSeam& voices) {
  SpeechParams out;
  const auto text = protocol::param_string(params, "text");
  if (!text || text::is_blank(*text)) return std::unexpected(HelperError::invalid("text is empty"));
  // The limit counts grapheme clusters, not bytes, so an accented letter made of two code points
  // uses up one.
  if (text::grapheme_count(*text) > protocol::kMaxTextChars) {
    return std::unexpected(HelperError::invalid("text exceeds " + std::to_string(protocol::kMaxTextChars) + " chars"));
  }
  out.text = *text;
  auto voice = resolve_voice(voices, protocol::param_string(params, "voice"), protocol::param_string(params, "language"));
  if (!voice) return std::unexpected(voice.error());
  // May still be empty after a success: with neither voice nor language requested, finding no
  // voice is not an error.
  out.voice = std::move(*voice);
  auto rate = bounded(params, "rate", 0.0, 1.0, "rate must be within 0.0...1.0");
  if (!rate) return std::unexpected(rate.error());
  auto pitch = bounded(params, "pitch", 0.5, 2.0, "pitch must be within 0.5...2.0");
  if (!pitch) return std::unexpected(pitch.error());
  auto volume = bounded(params, "volume", 0.0, 1.0, "volume must be within 0.0...1.0");
  if (!volume) return std::unexpected(volume.error());
  out.rate = *rate;
  out.pitch = *pitch;
  out.volume = *volume;
  return out;
}

platform::SpeechBoundary boundary(const nlohmann::json& params) {
  // A missing boundary compares unequal to "word", so it and a value such as "Word" both mean
  // Immediate; nothing is rejected.
  return protocol::param_string(params, "boundary") == "word" ? platform::SpeechBoundary::Word
                                                              : platform::SpeechBoundary::Immediate;
}

}  // namespace zintu::voice::speech
