/*
 * Keeps a bounded event log per agent in one map under one lock. begin() must come first, since
 * append() ignores an agent without an entry. seal() swaps the events for one compressed text plus
 * their sizes, and unseal() cuts that text apart again, in place for append() and on a copy for
 * read().
 */
#include "host/live_event_log.h"

#include <string_view>

#include "zintu/terminal_snapshot_codec/zlib_stream.h"

namespace zintu::host {

namespace codec = terminal_snapshot_codec;

void LiveEventLogs::begin(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  // The log given up is the first in key order, whatever its age; an agent that already has one
  // costs nobody else theirs.
  if (logs_.size() >= kLiveLogAgents && !logs_.contains(agent)) logs_.erase(logs_.begin());
  logs_.insert_or_assign(agent, Kept{});
}

bool LiveEventLogs::unseal(Kept& kept) {
  if (!kept.packed) return true;
  std::string text;
  const bool whole = codec::inflate_bounded(*kept.packed, kLiveLogBytes, text) == codec::Inflated::Ok;
  kept.packed.reset();
  std::size_t at = 0;
  for (const std::uint32_t size : kept.sizes) {
    // `at` never passes the text's end, so the subtraction cannot wrap. Sizes 3 and 5 must use up
    // exactly 8 bytes, or the whole log counts as damaged.
    if (!whole || size > text.size() - at) break;
    kept.log.events.emplace_back(text, at, size);
    at += size;
  }
  kept.sizes.clear();
  if (!whole || at != text.size()) {
    kept.log.events.clear();
    kept.log.bytes = 0;
    kept.log.truncated = true;
    return false;
  }
  return true;
}

void LiveEventLogs::append(const Uuid& agent, std::vector<std::string> events) {
  auto guard = mu_.lock();
  if (!guard) return;
  auto it = logs_.find(agent);
  if (it == logs_.end()) return;
  (void)unseal(it->second);
  LiveEventLog& log = it->second.log;
  for (std::string& event : events) {
    const std::uint64_t size = event.size();
    if (size > kLiveLogBytes) {
      log.truncated = true;
      continue;
    }
    // With 524000 bytes held, a 1000-byte event would pass 524288; dropping an 800-byte front
    // leaves 523200, and it fits. Oversized events were refused above, so an emptied log always
    // has room.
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

void LiveEventLogs::seal(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  auto it = logs_.find(agent);
  // Sealing twice would replace the packed text with that of an empty deque.
  if (it == logs_.end() || it->second.packed || it->second.log.events.empty()) return;
  Kept& kept = it->second;
  // The events' texts are compressed one after another where they are: a
  // joined copy of up to 512 KiB would be a fresh mapping to fault in.
  std::vector<std::string_view> texts;
  texts.reserve(kept.log.events.size());
  std::vector<std::uint32_t> sizes;
  sizes.reserve(kept.log.events.size());
  for (const std::string& event : kept.log.events) {
    texts.emplace_back(event);
    sizes.push_back(static_cast<std::uint32_t>(event.size()));
  }
  // Kept as it is when zlib fails: still readable, only larger.
  std::optional<std::string> packed = codec::deflate_fast(texts);
  if (!packed) return;
  packed->shrink_to_fit();
  kept.packed = std::move(packed);
  kept.sizes = std::move(sizes);
  // Only the events go, and only after the views into them are done with; `bytes` and `truncated`
  // stay, so unseal() need not recompute them.
  kept.log.events = {};
}

std::expected<std::optional<LiveEventLog>, AppError> LiveEventLogs::read(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text("Presentation stream unavailable"));
  auto it = logs_.find(agent);
  if (it == logs_.end()) return std::optional<LiveEventLog>{};
  if (!it->second.packed) return std::optional<LiveEventLog>(it->second.log);
  // A copy unpacked for the reader; the log stays sealed.
  Kept copy{it->second.log, it->second.packed, it->second.sizes};
  (void)unseal(copy);
  return std::optional<LiveEventLog>(std::move(copy.log));
}

void LiveEventLogs::forget(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  logs_.erase(agent);
}

}  // namespace zintu::host
