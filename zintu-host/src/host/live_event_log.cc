#include "host/live_event_log.h"

#include "zintu/json/writer.h"

namespace zintu::host {
namespace {

// `text` is scratch space, kept between the events of a batch.
std::uint64_t encoded_size(const json::Value& event, std::string& text) {
  text.clear();
  json::write_value(text, event);
  return text.size();
}

}  // namespace

void LiveEventLogs::begin(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  if (logs_.size() >= kLiveLogAgents && !logs_.contains(agent)) logs_.erase(logs_.begin());
  logs_.insert_or_assign(agent, Kept{});
}

void LiveEventLogs::append(const Uuid& agent, std::vector<json::Value> events) {
  // Measured before the lock: the other runs append to their own logs.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(events.size());
  std::string text;
  for (const json::Value& event : events) sizes.push_back(encoded_size(event, text));
  auto guard = mu_.lock();
  if (!guard) return;
  auto it = logs_.find(agent);
  if (it == logs_.end()) return;
  LiveEventLog& log = it->second.log;
  std::deque<std::uint64_t>& kept_sizes = it->second.sizes;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint64_t size = sizes[i];
    if (size > kLiveLogBytes) {
      log.truncated = true;
      continue;
    }
    while (log.events.size() >= kLiveLogEvents || (!log.events.empty() && log.bytes + size > kLiveLogBytes)) {
      const std::uint64_t dropped = kept_sizes.front();
      log.bytes = dropped > log.bytes ? 0 : log.bytes - dropped;
      log.events.pop_front();
      kept_sizes.pop_front();
      log.truncated = true;
    }
    log.bytes += size;
    log.events.push_back(std::move(events[i]));
    kept_sizes.push_back(size);
  }
}

std::expected<std::optional<LiveEventLog>, AppError> LiveEventLogs::read(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text("Presentation stream unavailable"));
  auto it = logs_.find(agent);
  if (it == logs_.end()) return std::optional<LiveEventLog>{};
  return std::optional<LiveEventLog>(it->second.log);
}

}  // namespace zintu::host
