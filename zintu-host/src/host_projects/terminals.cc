/*
 * Counts active terminal launches per agent behind one mutex and refuses when that lock cannot be
 * had. `admit` adds one and hands out a reservation, whose destructor calls `release` to take it
 * off again.
 */
#include "host_projects/terminals.h"

namespace zintu::host_projects {

TerminalLaunchReservation::~TerminalLaunchReservation() {
  if (ledger_) ledger_->release(agent_);
}

std::expected<TerminalLaunchReservation, AppError> TerminalLedger::admit(const Uuid& agent) {
  auto held = mu_.lock();
  if (!held) return std::unexpected(AppError::from_text(std::string(kTerminalOwnershipUnavailable)));
  std::size_t total = 0;
  for (const auto& [id, count] : active_) total += count;
  // Tested before `active_[agent]` is touched, so a refused launch leaves no entry behind.
  if (total >= kMaxTerminalLaunches) return std::unexpected(AppError::from_text(std::string(kTooManyLaunches)));
  ++active_[agent];
  return TerminalLaunchReservation(shared_from_this(), agent);
}

std::expected<void, AppError> TerminalLedger::check_none(const Uuid& agent) {
  auto held = mu_.lock();
  if (!held) return std::unexpected(AppError::from_text(std::string(kTerminalOwnershipUnavailable)));
  if (active_.contains(agent)) return std::unexpected(AppError::from_text(std::string(kStopTerminals)));
  return {};
}

void TerminalLedger::release(const Uuid& agent) {
  auto held = mu_.lock();
  // A failed ledger refuses everything anyway; nothing to count down.
  if (!held) return;
  auto it = active_.find(agent);
  // `check_none` only asks whether the key exists, so a count reaching zero must be erased.
  if (it != active_.end() && --it->second == 0) active_.erase(it);
}

}  // namespace zintu::host_projects
