#pragma once
// The one speech queue of the helper: accepted utterances wait first in,
// first out and are handed to the synthesiser one at a time; each one's life
// is reported as "speech.*" events. Main thread only: the synthesiser's
// reports are moved to the main queue before they touch anything.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/main_queue.h"
#include "platform/speech_synthesizer.h"
#include "protocol/server.h"
#include "speech/speech_params.h"

namespace zintu::voice::speech {

class SpeechController : public std::enable_shared_from_this<SpeechController> {
 public:
  //! `server`, `synthesizers` and `main_queue` must outlive the controller.
  static std::shared_ptr<SpeechController> make(protocol::Server& server, platform::SynthesizerSeam& synthesizers,
                                                platform::MainQueue& main_queue);

  void speak(std::int64_t id, const SpeechParams& params, bool interrupt);
  void stop_all(platform::SpeechBoundary boundary);
  //! True when `id` was speaking or queued.
  bool stop(std::int64_t id, platform::SpeechBoundary boundary);
  bool pause(std::optional<std::int64_t> id, platform::SpeechBoundary boundary);
  bool resume(std::optional<std::int64_t> id);
  //! Drops the queue without events and stops the current utterance at once.
  void shutdown();

 private:
  using Entry = std::pair<std::int64_t, platform::UtterancePtr>;
  SpeechController(protocol::Server& server, platform::MainQueue& main_queue);
  void pump();
  std::optional<std::int64_t> id_of(const platform::Utterance* utterance) const;
  void finished(const platform::Utterance* utterance, std::string_view event);
  void report(const platform::Utterance* utterance, std::string_view event);

  protocol::Server& server_;
  platform::MainQueue& main_queue_;
  std::unique_ptr<platform::Synthesizer> synthesizer_;
  std::deque<Entry> queue_;
  std::optional<Entry> current_;
  std::optional<std::int64_t> stop_requested_;
};

}  // namespace zintu::voice::speech
