#include "host/operation_results.h"

#include "zintu/format.h"

namespace zintu::host {
namespace {

AppError unavailable() { return AppError::from_text("Zintu observations are unavailable"); }

// What a value holds in memory, about: its strings and keys, and a node each.
std::size_t value_bytes(const json::Value& value) {
  constexpr std::size_t kNode = sizeof(json::Value);
  if (const auto* text = value.if_string()) return kNode + text->size();
  if (value.is_array()) {
    std::size_t total = kNode;
    for (const json::Value& item : value.as_array()) total += value_bytes(item);
    return total;
  }
  if (value.is_object()) {
    std::size_t total = kNode;
    for (const json::Member& member : value.as_object()) total += kNode + member.key.size() + value_bytes(member.value);
    return total;
  }
  return kNode;
}

}  // namespace

std::expected<void, AppError> OperationResults::open(const Uuid& command, std::size_t effects) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(unavailable());
  if (entries_.size() >= kOperationResultsPruneAt) {
    std::erase_if(entries_, [&](const auto& item) {
      if (!item.second.complete()) return false;
      held_bytes_ -= item.second.bytes;
      return true;
    });
  }
  if (auto it = entries_.find(command); it != entries_.end()) held_bytes_ -= it->second.bytes;
  entries_.insert_or_assign(command, Entry{.outstanding = effects});
  return {};
}

std::expected<void, AppError> OperationResults::finish(const Uuid& command, Outcome outcome,
                                                       const Acknowledge& acknowledge) {
  {
    auto guard = mu_.lock();
    if (!guard) return std::unexpected(unavailable());
    auto it = entries_.find(command);
    if (it == entries_.end()) return std::unexpected(AppError::from_text("Unknown operation result"));
    Entry& entry = it->second;
    if (entry.outstanding == 0) return {};
    if (outcome) {
      const std::size_t bytes = value_bytes(*outcome);
      entry.bytes += bytes;
      held_bytes_ += bytes;
      entry.values->push_back(std::move(*outcome));
    } else {
      entry.errors.push_back(outcome.error().text());
    }
    if (--entry.outstanding > 0) return {};
    entry.acknowledging = true;
  }
  // The journal waits for the store, which may be busy for a while: the
  // table stays free for the other commands meanwhile. Nothing removes or
  // replaces an entry being acknowledged, now or later (open() is only for
  // a command just committed, whose effects have not run).
  std::expected<Acknowledgement, AppError> acknowledgement;
  try {
    acknowledgement = acknowledge();
  } catch (...) {
    // A holder that failed fails the table, as if it had held its lock.
    if (auto failing = mu_.lock()) failing->poison();
    throw;
  }
  if (acknowledgement && *acknowledgement == Acknowledgement::Deferred) return {};
  if (!acknowledgement) return acknowledged(command, std::unexpected(std::move(acknowledgement.error())));
  return acknowledged(command, {});
}

std::expected<void, AppError> OperationResults::acknowledged(const Uuid& command,
                                                             std::expected<void, AppError> journaled) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(unavailable());
  if (auto it = entries_.find(command); it != entries_.end()) {
    it->second.acknowledging = false;
    it->second.completed = ++completions_;
  }
  shed_locked(command);
  if (!journaled) return journaled;
  changed_.notify_all();
  return {};
}

std::expected<json::Array, AppError> OperationResults::wait(const Uuid& command, std::chrono::nanoseconds timeout) {
  auto shared = wait_shared(command, timeout);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

std::expected<std::shared_ptr<const json::Array>, AppError> OperationResults::wait_shared(
    const Uuid& command, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(unavailable());
  for (;;) {
    auto it = entries_.find(command);
    if (it == entries_.end()) {
      return std::unexpected(
          AppError::from_text("The operation's live result is no longer available; it will not be repeated"));
    }
    const Entry& entry = it->second;
    if (entry.complete()) {
      if (entry.errors.empty() && entry.values_dropped) {
        return std::unexpected(AppError::from_text(
            "The operation has finished, but its result is no longer held; it will not be repeated"));
      }
      if (entry.errors.empty()) return entry.values;
      return std::unexpected(AppError::from_text(fmt::format("{}", fmt::join(entry.errors, "; "))));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(AppError::from_text("Operation result timed out; execution may still be in progress"));
    }
    // Counted while asleep, so that the values it waits for are not let go
    // between its wake-up and its look.
    ++it->second.waiters;
    changed_.wait_for(guard->lock(), deadline - now);
    if (mu_.failed()) return std::unexpected(unavailable());
    // Only open() replaces or removes an entry, and never one still waiting.
    if (auto again = entries_.find(command); again != entries_.end() && again->second.waiters > 0) {
      --again->second.waiters;
    }
  }
}

std::expected<std::size_t, AppError> OperationResults::size() {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(unavailable());
  return entries_.size();
}

std::expected<std::size_t, AppError> OperationResults::held_bytes() {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(unavailable());
  return held_bytes_;
}

void OperationResults::shed_locked(const Uuid& latest) {
  while (held_bytes_ > byte_bound_) {
    Entry* earliest = nullptr;
    for (auto& [command, entry] : entries_) {
      if (command == latest || !entry.complete() || entry.bytes == 0 || entry.waiters > 0) continue;
      if (earliest == nullptr || entry.completed < earliest->completed) earliest = &entry;
    }
    if (earliest == nullptr) return;
    held_bytes_ -= earliest->bytes;
    earliest->bytes = 0;
    // A reply being written from the values keeps them until it is done.
    earliest->values = std::make_shared<json::Array>();
    earliest->values_dropped = true;
  }
}

}  // namespace zintu::host
