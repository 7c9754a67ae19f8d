/*
 * Limits evaluations per key by count, by bytes and to one at a time. A successful admit marks the
 * key busy until finish clears the mark; the counts stay, so finished evaluations still weigh on
 * their window.
 */
#include "host/evaluation_rates.h"

#include <algorithm>
#include <limits>

namespace zintu::host {

namespace {

// Whole seconds from `from` to `to`.
std::chrono::seconds whole_seconds(std::chrono::steady_clock::time_point from,
                                   std::chrono::steady_clock::time_point to) {
  // The cast drops fractions: 59.9 seconds count as 59, so a window of 60 has not yet ended.
  return std::chrono::duration_cast<std::chrono::seconds>(to - from);
}

}  // namespace

std::expected<void, EvaluationRateTable::Refusal> EvaluationRateTable::admit(const Uuid& key, std::uint16_t limit,
                                                                             std::uint64_t size) {
  auto held = mu_.lock();
  if (!held) return std::unexpected(Refusal::Unavailable);
  const auto now = clock_();
  std::erase_if(windows_, [&](const auto& entry) {
    // An entry in flight is kept however old, since finish must still find it.
    return !entry.second.in_flight && whole_seconds(entry.second.window_start, now) >= kIdleLimit;
  });
  auto found = windows_.find(key);
  if (found == windows_.end()) {
    // Tested before the insertion, so the table can reach 256 entries: at 255 a new key still
    // enters.
    if (windows_.size() > kKeyLimit) return std::unexpected(Refusal::Busy);
    found = windows_.emplace(key, EvaluationWindow{now}).first;
  }
  EvaluationWindow& window = found->second;
  // Must precede the window reset, which would clear the in-flight mark.
  if (window.in_flight) return std::unexpected(Refusal::Busy);
  if (whole_seconds(window.window_start, now) >= kWindow) window = EvaluationWindow{now};
  const std::uint16_t cap = std::clamp<std::uint16_t>(limit, 1, kCountCap);
  if (window.window_count >= cap) return std::unexpected(Refusal::RateLimited);
  // Saturates instead of wrapping, as a wrapped sum could look small and pass the byte limit.
  const std::uint64_t bytes = window.window_bytes > std::numeric_limits<std::uint64_t>::max() - size
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : window.window_bytes + size;
  if (bytes > kByteLimit) return std::unexpected(Refusal::RateLimited);
  window.window_count += 1;
  window.window_bytes = bytes;
  window.in_flight = true;
  return {};
}

void EvaluationRateTable::finish(const Uuid& key) {
  auto held = mu_.lock();
  if (!held) return;
  if (auto found = windows_.find(key); found != windows_.end()) found->second.in_flight = false;
}

std::size_t EvaluationRateTable::size() {
  auto held = mu_.lock();
  return held ? windows_.size() : 0;
}

}  // namespace zintu::host
