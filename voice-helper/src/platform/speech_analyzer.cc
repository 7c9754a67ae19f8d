#include "platform/speech_analyzer.h"

namespace zintu::voice::platform {

void AnalyzerInputStream::add(AudioBufferPtr buffer) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    buffers_.push_back(std::move(buffer));
  }
  cv_.notify_all();
}

void AnalyzerInputStream::finish() {
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
  cv_.notify_all();
}

std::optional<AudioBufferPtr> AnalyzerInputStream::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return finished_ || !buffers_.empty(); });
  if (buffers_.empty()) return std::nullopt;
  AudioBufferPtr buffer = std::move(buffers_.front());
  buffers_.pop_front();
  return buffer;
}

std::vector<AudioBufferPtr> AnalyzerInputStream::take_all(bool* finished) {
  std::lock_guard lock(mu_);
  std::vector<AudioBufferPtr> out(buffers_.begin(), buffers_.end());
  buffers_.clear();
  if (finished != nullptr) *finished = finished_;
  return out;
}

}  // namespace zintu::voice::platform
