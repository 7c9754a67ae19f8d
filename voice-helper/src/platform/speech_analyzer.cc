/*
 * Hands buffers over in the order added, under one mutex; those added after finish() are dropped.
 */
#include "platform/speech_analyzer.h"

namespace zintu::voice::platform {

void AnalyzerInputStream::add(AudioBufferPtr buffer) {
  std::lock_guard lock(mu_);
  if (!finished_) buffers_.push_back(std::move(buffer));
}

void AnalyzerInputStream::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
}

std::vector<AudioBufferPtr> AnalyzerInputStream::take_all(bool* finished) {
  std::lock_guard lock(mu_);
  std::vector<AudioBufferPtr> out(buffers_.begin(), buffers_.end());
  buffers_.clear();
  // Read under the same lock as the buffers: once true, no later call returns any.
  if (finished != nullptr) *finished = finished_;
  return out;
}

}  // namespace zintu::voice::platform
