#pragma once
// Speech synthesis: the installed voices, and synthesisers that speak one
// utterance at a time, reporting its start, word ranges, pauses, resumptions
// and its end, or render an utterance into audio buffers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"

namespace zintu::voice::platform {

//! A voice as the platform describes it. Quality: 1 default, 2 enhanced,
//! 3 premium; gender: 0 unspecified, 1 male, 2 female; traits: bit 1
//! novelty, bit 2 personal.
struct VoiceInfo {
  std::string identifier;
  std::string name;
  std::string language;
  std::int64_t quality = 1;
  std::int64_t gender = 0;
  std::uint64_t traits = 0;
  bool operator==(const VoiceInfo&) const = default;
};

class VoiceSeam {
 public:
  virtual ~VoiceSeam() = default;
  //! Every installed voice in the platform's order.
  virtual std::vector<VoiceInfo> voices() = 0;
  virtual std::optional<VoiceInfo> voice_with_identifier(const std::string& identifier) = 0;
  //! The platform's own choice for a language code; for none its default voice.
  virtual std::optional<VoiceInfo> voice_with_language(const std::optional<std::string>& language) = 0;
  //! The user's current language code, as "en-US".
  virtual std::string current_language_code() = 0;
};

//! One utterance: its text, voice and prosody (absent values keep the
//! platform's defaults). Synthesisers know an utterance by its address.
struct Utterance {
  std::string text;
  std::optional<VoiceInfo> voice;
  std::optional<float> rate;    // 0 to 1
  std::optional<float> pitch;   // multiplier, 0.5 to 2
  std::optional<float> volume;  // 0 to 1
};
using UtterancePtr = std::shared_ptr<const Utterance>;

enum class SpeechBoundary : std::uint8_t { Immediate = 1, Word = 2 };

//! What a synthesiser reports about an utterance it speaks, on a thread of
//! its own. Ranges are in UTF-16 code units of the utterance's text. A report
//! holds its utterance, so that no other takes its address meanwhile.
struct SynthesizerReports {
  std::function<void(UtterancePtr)> started;
  std::function<void(UtterancePtr, std::int64_t location, std::int64_t length)> range;
  std::function<void(UtterancePtr)> paused;
  std::function<void(UtterancePtr)> continued;
  std::function<void(UtterancePtr)> finished;
  std::function<void(UtterancePtr)> cancelled;
};

//! One synthesiser. Its operations may be called from one thread at a time.
class Synthesizer {
 public:
  virtual ~Synthesizer() = default;
  //! Speaks `utterance`; reports started, ranges, pauses and continues, then
  //! exactly one of finished and cancelled.
  virtual void speak(UtterancePtr utterance) = 0;
  //! Ends the utterance being spoken at the boundary.
  virtual void stop(SpeechBoundary boundary) = 0;
  //! Whether it will pause.
  virtual bool pause(SpeechBoundary boundary) = 0;
  //! Whether it will continue.
  virtual bool resume() = 0;
  //! Renders `utterance` into buffers handed to `on_buffer` in order, on a
  //! thread of its own; a buffer of zero frames marks the end.
  virtual void write(UtterancePtr utterance, std::function<void(AudioBufferPtr)> on_buffer) = 0;
};

class SynthesizerSeam {
 public:
  virtual ~SynthesizerSeam() = default;
  virtual std::unique_ptr<Synthesizer> make(SynthesizerReports reports) = 0;
};

}  // namespace zintu::voice::platform
