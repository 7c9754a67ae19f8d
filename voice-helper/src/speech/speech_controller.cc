/*
 * Speaks queued utterances one at a time on one synthesiser and sends events about their progress.
 * speak() adds to the queue and pump() hands over the next entry when none is current; the
 * synthesiser's finished or cancelled report clears the current entry and pumps again. Reports
 * name an utterance by pointer and events by id, so a report is matched with the current entry and
 * dropped if it belongs to another.
 */
#include "speech/speech_controller.h"

namespace zintu::voice::speech {

SpeechController::SpeechController(protocol::Server& server, platform::MainQueue& main_queue)
    : server_(server), main_queue_(main_queue) {}

std::shared_ptr<SpeechController> SpeechController::make(protocol::Server& server,
                                                        platform::SynthesizerSeam& synthesizers,
                                                        platform::MainQueue& main_queue) {
  auto controller = std::shared_ptr<SpeechController>(new SpeechController(server, main_queue));
  // Weak because the controller owns the synthesiser that receives these callbacks; a strong
  // pointer could keep both alive for good.
  std::weak_ptr<SpeechController> weak = controller;
  // Reports come on the synthesiser's thread: each goes to the main queue.
  const auto hop = [weak, &main_queue](auto fn) {
    return [weak, &main_queue, fn](platform::UtterancePtr u) {
      // Capturing u keeps the utterance alive until it has been compared, so its address cannot
      // meanwhile be reused by a newer one and match wrongly.
      main_queue.post([weak, fn, u] {
        if (const auto self = weak.lock()) fn(*self, u.get());
      });
    };
  };
  platform::SynthesizerReports reports;
  reports.started = hop([](SpeechController& c, const platform::Utterance* u) { c.report(u, "speech.started"); });
  // Written out because its two extra arguments do not fit hop().
  reports.range = [weak, &main_queue](platform::UtterancePtr u, std::int64_t location, std::int64_t length) {
    main_queue.post([weak, u, location, length] {
      const auto self = weak.lock();
      if (!self) return;
      if (const auto id = self->id_of(u.get())) {
        self->server_.event("speech.range", {{"utterance", *id}, {"location", location}, {"length", length}});
      }
    });
  };
  reports.paused = hop([](SpeechController& c, const platform::Utterance* u) { c.report(u, "speech.paused"); });
  reports.continued = hop([](SpeechController& c, const platform::Utterance* u) { c.report(u, "speech.resumed"); });
  reports.finished = hop([](SpeechController& c, const platform::Utterance* u) { c.finished(u, "speech.finished"); });
  reports.cancelled = hop([](SpeechController& c, const platform::Utterance* u) { c.finished(u, "speech.cancelled"); });
  controller->synthesizer_ = synthesizers.make(std::move(reports));
  return controller;
}

std::optional<std::int64_t> SpeechController::id_of(const platform::Utterance* utterance) const {
  if (current_ && current_->second.get() == utterance) return current_->first;
  return std::nullopt;
}

void SpeechController::report(const platform::Utterance* utterance, std::string_view event) {
  if (const auto id = id_of(utterance)) server_.event(event, {{"utterance", *id}});
}

void SpeechController::speak(std::int64_t id, const SpeechParams& params, bool interrupt) {
  // Must come before the new entry is queued, or that entry would be dropped too. With 1 current
  // and 2 queued, an interrupting 3 cancels 2 at once, then waits until the synthesiser reports
  // the end of 1.
  if (interrupt) stop_all(platform::SpeechBoundary::Immediate);
  queue_.emplace_back(id, params.make_utterance());
  pump();
}

void SpeechController::pump() {
  if (current_ || queue_.empty()) return;
  // Made current before speaking starts, so that the first report already finds its id.
  current_ = std::move(queue_.front());
  queue_.pop_front();
  synthesizer_->speak(current_->second);
}

void SpeechController::stop_all(platform::SpeechBoundary boundary) {
  // The queue is emptied first, so the end of the current utterance cannot start one that is being
  // dropped.
  auto dropped = std::exchange(queue_, {});
  for (const auto& [id, utterance] : dropped) server_.event("speech.cancelled", {{"utterance", id}});
  if (current_) {
    // The current entry stays in place until the synthesiser reports its end; finished() then
    // sends the event and clears this mark.
    stop_requested_ = current_->first;
    synthesizer_->stop(boundary);
  }
}

// The event for the current utterance follows with the synthesiser's report, while a queued one is
// cancelled here at once. An id that is neither gives false.
bool SpeechController::stop(std::int64_t id, platform::SpeechBoundary boundary) {
  if (current_ && current_->first == id) {
    stop_requested_ = id;
    synthesizer_->stop(boundary);
    return true;
  }
  const auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Entry& e) { return e.first == id; });
  if (it == queue_.end()) return false;
  queue_.erase(it);
  server_.event("speech.cancelled", {{"utterance", id}});
  return true;
}

bool SpeechController::pause(std::optional<std::int64_t> id, platform::SpeechBoundary boundary) {
  // No id means whichever utterance is current; an id that is still queued gives false.
  if (!current_ || (id && *id != current_->first)) return false;
  return synthesizer_->pause(boundary);
}

bool SpeechController::resume(std::optional<std::int64_t> id) {
  if (!current_ || (id && *id != current_->first)) return false;
  return synthesizer_->resume();
}

void SpeechController::shutdown() {
  // Cleared without events, and before the stop, so that the end of the current utterance starts
  // nothing new.
  queue_.clear();
  if (current_) synthesizer_->stop(platform::SpeechBoundary::Immediate);
}

void SpeechController::finished(const platform::Utterance* utterance, std::string_view event) {
  if (!current_ || current_->second.get() != utterance) return;
  const std::int64_t id = current_->first;
  current_.reset();
  // An utterance asked to stop is reported as cancelled even if the synthesiser says it finished,
  // as can happen when the stop comes near its end.
  if (stop_requested_ == id) {
    stop_requested_.reset();
    event = "speech.cancelled";
  }
  // Sent before pump(), so the end of one utterance is announced before the next is handed to the
  // synthesiser.
  server_.event(event, {{"utterance", id}});
  pump();
}

}  // namespace zintu::voice::speech
