#include "host/operation_results.h"

#include "zintu/format.h"

namespace zintu::host {
namespace {

AppError unavailable() { return AppError::from_text("Zintu observations are unavailable"); }

}  // namespace

std::expected<void, AppError> OperationResults::open(const Uuid& command, std::size_t effects) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(unavailable());
  if (entries_.size() >= kOperationResultsPruneAt) {
    std::erase_if(entries_, [](const auto& item) { return item.second.complete(); });
  }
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
      entry.values.push_back(std::move(*outcome));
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
  if (auto it = entries_.find(command); it != entries_.end()) it->second.acknowledging = false;
  if (!journaled) return journaled;
  changed_.notify_all();
  return {};
}

std::expected<json::Array, AppError> OperationResults::wait(const Uuid& command, std::chrono::nanoseconds timeout) {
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
      if (entry.errors.empty()) return entry.values;
      return std::unexpected(AppError::from_text(fmt::format("{}", fmt::join(entry.errors, "; "))));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected(AppError::from_text("Operation result timed out; execution may still be in progress"));
    }
    changed_.wait_for(guard->lock(), deadline - now);
    if (mu_.failed()) return std::unexpected(unavailable());
  }
}

std::expected<std::size_t, AppError> OperationResults::size() {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(unavailable());
  return entries_.size();
}

}  // namespace zintu::host
