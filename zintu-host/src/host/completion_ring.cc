/*
 * Keeps finished runs in two lock-guarded containers: a bounded history that evicts from the
 * front, and a list of unstored ends drained whole, whose atomic flag spares readers the lock
 * while it is empty.
 */
#include "host/completion_ring.h"

#include <algorithm>

#include <deque>
#include <utility>
#include <vector>

#include "host/messages.h"

namespace zintu::host {

std::expected<void, AppError> CompletionRing::push(FinishedRun run) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text(std::string(kCompletionQueueUnavailable)));
  // Evicting first means 128 records become 127, then 128 again after the append.
  if (runs_.size() >= kCapacity) runs_.pop_front();
  runs_.push_back(std::move(run));
  return {};
}

std::deque<FinishedRun> CompletionRing::snapshot() {
  auto guard = mu_.lock();
  if (!guard) return {};
  return runs_;
}

void CompletionRing::forget_agent(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  std::erase_if(runs_, [&](const FinishedRun& run) { return run.agent == agent; });
}

bool UnstoredRunEnds::keep(commands::RuntimeEvent::AgentFinished end) {
  auto guard = mu_.lock();
  if (!guard) return false;
  ends_.push_back(std::move(end));
  any_.store(true);
  return true;
}

std::vector<commands::RuntimeEvent::AgentFinished> UnstoredRunEnds::take() {
  if (!any_.load()) return {};
  auto guard = mu_.lock();
  if (!guard) return {};
  // Cleared under the lock, so a concurrent keep() either lands in this batch or sets the flag
  // again afterwards; a failed lock above leaves it set.
  any_.store(false);
  return std::exchange(ends_, {});
}

bool UnstoredRunEnds::holds(const Uuid& agent) {
  if (!any_.load()) return false;
  auto guard = mu_.lock();
  if (!guard) return false;
  return std::ranges::any_of(ends_, [&](const commands::RuntimeEvent::AgentFinished& end) { return end.agent == agent; });
}

}  // namespace zintu::host
