#pragma once
// espeak-ng's voices and synthesis. espeak-ng keeps global state, so every
// call into it runs on one "espeak" thread of this object's; speaking renders
// an utterance there and plays it on a "speech-out" thread of the synthesiser
// through a PulseAudio stream (paced in real time without one).
//
// A voice is an espeak-ng voice: its file name as identifier, its name, its
// first language; quality default, gender as espeak-ng numbers it, no traits.
// The voice for a language is espeak-ng's own choice for it. Rate, pitch and
// volume map onto espeak-ng's words per minute (80 to 450, 175 at 0.5), pitch
// (0 to 100, 50 at 1) and volume (0 to 100). Pausing holds the stream's data
// (its buffer kept to about 100 ms); a stop at a word boundary ends at the
// start of the next word.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/locale_environment.h"
#include "platform/speech_synthesizer.h"

namespace zintu::voice::platform {

class EspeakSpeech final : public VoiceSeam, public SynthesizerSeam {
 public:
  //! `environment` gives the current language and must outlive this object.
  explicit EspeakSpeech(LocaleEnvironment& environment);
  ~EspeakSpeech() override;

  std::vector<VoiceInfo> voices() override;
  std::optional<VoiceInfo> voice_with_identifier(const std::string& identifier) override;
  std::optional<VoiceInfo> voice_with_language(const std::optional<std::string>& language) override;
  std::string current_language_code() override;
  std::unique_ptr<Synthesizer> make(SynthesizerReports reports) override;

  //! Runs `job` on the espeak thread, after the jobs queued before it.
  void post(std::function<void()> job);
  //! Runs `job` on the espeak thread and waits for it.
  void call(const std::function<void()>& job);
  //! Samples per second of what espeak-ng renders (on the espeak thread).
  int sample_rate() const { return sample_rate_; }

 private:
  void run(std::stop_token stop);

  LocaleEnvironment& environment_;
  std::mutex voices_mu_;
  std::optional<std::vector<VoiceInfo>> voices_;  // guarded by voices_mu_
  int sample_rate_ = 0;  // set on the espeak thread before any job runs
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace zintu::voice::platform
