#include "host/live_event_log.h"

namespace zintu::host {

void LiveEventLogs::begin(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  if (logs_.size() >= kLiveLogAgents && !logs_.contains(agent)) logs_.erase(logs_.begin());
  logs_.insert_or_assign(agent, LiveEventLog{});
}

void LiveEventLogs::append(const Uuid& agent, std::vector<std::string> events) {
  auto guard = mu_.lock();
  if (!guard) return;
  auto it = logs_.find(agent);
  if (it == logs_.end()) return;
  LiveEventLog& log = it->second;
  for (std::string& event : events) {
    const std::uint64_t size = event.size();
    if (size > kLiveLogBytes) {
      log.truncated = true;
      continue;
    }
    while (log.events.size() >= kLiveLogEvents || (!log.events.empty() && log.bytes + size > kLiveLogBytes)) {
      const std::uint64_t dropped = log.events.front().size();
      log.bytes = dropped > log.bytes ? 0 : log.bytes - dropped;
      log.events.pop_front();
      log.truncated = true;
    }
    log.bytes += size;
    log.events.push_back(std::move(event));
  }
}

std::expected<std::optional<LiveEventLog>, AppError> LiveEventLogs::read(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text("Presentation stream unavailable"));
  auto it = logs_.find(agent);
  if (it == logs_.end()) return std::optional<LiveEventLog>{};
  return std::optional<LiveEventLog>(it->second);
}

void LiveEventLogs::forget(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  logs_.erase(agent);
}

}  // namespace zintu::host
