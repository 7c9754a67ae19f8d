#pragma once
// The checked text, voice and prosody of a speech request.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/speech_synthesizer.h"
#include "protocol/helper_error.h"

namespace zintu::voice::speech {

struct SpeechParams {
  std::string text;  // as sent, never trimmed
  std::optional<platform::VoiceInfo> voice;
  std::optional<float> rate;
  std::optional<float> pitch;
  std::optional<float> volume;

  //! A new utterance of these values.
  platform::UtterancePtr make_utterance() const;
  //! The voice's identifier, or the empty string.
  std::string voice_id() const { return voice ? voice->identifier : std::string(); }
};

//! Reads and checks "text", "voice" and "language", "rate", "pitch" and
//! "volume", in that order; the first failure is the answer.
[[nodiscard]] std::expected<SpeechParams, protocol::HelperError> make_speech_params(const nlohmann::json& params,
                                                                      platform::VoiceSeam& voices);

//! `word` when "boundary" is exactly "word", else `immediate`.
platform::SpeechBoundary boundary(const nlohmann::json& params);

}  // namespace zintu::voice::speech
