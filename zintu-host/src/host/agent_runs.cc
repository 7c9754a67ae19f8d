#include "host/agent_runs.h"

#include "host/loop_wake.h"
#include "host/messages.h"

namespace zintu::host {
namespace {

AppError error(std::string_view text) { return AppError::from_text(std::string(text)); }

}  // namespace

RunGuard::RunGuard(std::shared_ptr<AgentRunTable> table, Uuid agent) : table_(std::move(table)), agent_(agent) {}

RunGuard& RunGuard::operator=(RunGuard&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    agent_ = other.agent_;
  }
  return *this;
}

RunGuard::~RunGuard() { release(); }

void RunGuard::release() {
  if (table_) table_->remove(agent_);
  table_.reset();
}

std::expected<std::optional<RunGuard>, AppError> AgentRunTable::claim(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(error(kLaunchOwnershipUnavailable));
  if (closing_.load() || slots_.contains(agent)) return std::optional<RunGuard>{};
  slots_.emplace(agent, RunSlot{RunSlotKind::LaunchClaim, std::nullopt});
  return std::optional<RunGuard>(RunGuard(shared_from_this(), agent));
}

std::expected<RunGuard, AppError> AgentRunTable::claim_or_refuse(const Uuid& agent, std::string_view busy) {
  auto claimed = claim(agent);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (!*claimed) return std::unexpected(AppError::from_text(std::string(busy)));
  return std::move(**claimed);
}

std::expected<RunGuard, AppError> AgentRunTable::reserve(const Uuid& agent, RunSlot slot) {
  {
    auto guard = mu_.lock();
    if (!guard) return std::unexpected(error(kLaunchOwnershipUnavailable));
    if (closing_.load()) return std::unexpected(error(kShuttingDown));
    if (slots_.contains(agent)) return std::unexpected(error(kAgentAlreadyActive));
    if (slots_.size() >= kMaxActiveAgents) return std::unexpected(error(kTooManyAgents));
    slots_.emplace(agent, std::move(slot));
  }
  generation_.fetch_add(1);
  return RunGuard(shared_from_this(), agent);
}

std::expected<std::optional<RunGuard>, AppError> AgentRunTable::reserve_for_run(const Uuid& agent, const Uuid& run) {
  {
    auto guard = mu_.lock();
    if (!guard) return std::unexpected(error(kLaunchOwnershipUnavailable));
    if (closing_.load() || slots_.contains(agent) || slots_.size() >= kMaxActiveAgents) {
      return std::optional<RunGuard>{};
    }
    slots_.emplace(agent, RunSlot{RunSlotKind::ReservedRun, run});
  }
  generation_.fetch_add(1);
  return std::optional<RunGuard>(RunGuard(shared_from_this(), agent));
}

std::expected<std::optional<RunGuard>, AppError> AgentRunTable::take_reserved_run(const Uuid& agent, const Uuid& run) {
  {
    auto guard = mu_.lock();
    if (!guard) return std::unexpected(error(kLaunchOwnershipUnavailable));
    if (closing_.load()) return std::unexpected(error(kShuttingDown));
    auto it = slots_.find(agent);
    if (it == slots_.end() || it->second != RunSlot{RunSlotKind::ReservedRun, run}) return std::optional<RunGuard>{};
    it->second = RunSlot{RunSlotKind::SupervisedRun, std::nullopt};
    changed_.notify_all();
  }
  generation_.fetch_add(1);
  return std::optional<RunGuard>(RunGuard(shared_from_this(), agent));
}

std::expected<AgentRunTable::Locked, AppError> AgentRunTable::lock() {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(error(kLaunchOwnershipUnavailable));
  return Locked(std::move(*guard), this);
}

void AgentRunTable::Locked::reserve_run(const Uuid& agent, const Uuid& run) {
  table_->slots_.insert_or_assign(agent, RunSlot{RunSlotKind::ReservedRun, run});
  table_->changed_.notify_all();
  table_->generation_.fetch_add(1);
}

void AgentRunTable::Locked::release(RunGuard& guard) {
  if (!guard.armed()) return;
  if (table_->erase_slot(guard.agent())) table_->released_runs_.fetch_add(1);
  table_->generation_.fetch_add(1);
  guard.disarm();
  wake_host_loop();
}

bool AgentRunTable::has_entry(const Uuid& agent) {
  auto guard = mu_.lock();
  return !guard || slots_.contains(agent);
}

bool AgentRunTable::has_provider_tui(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return true;
  auto it = slots_.find(agent);
  return it != slots_.end() && it->second.kind == RunSlotKind::ProviderTui;
}

bool AgentRunTable::active_agent_flag(const Uuid& agent) {
  if (closing_.load()) return false;
  auto guard = mu_.lock();
  if (!guard) return false;
  auto it = slots_.find(agent);
  return it != slots_.end() && it->second.kind == RunSlotKind::ProviderTui;
}

std::optional<bool> AgentRunTable::try_provider_tui(const Uuid& agent) {
  if (mu_.failed()) return std::nullopt;
  auto guard = mu_.try_lock();
  if (!guard) return std::nullopt;
  auto it = slots_.find(agent);
  return it != slots_.end() && it->second.kind == RunSlotKind::ProviderTui;
}

std::optional<RunSlot> AgentRunTable::slot(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return std::nullopt;
  auto it = slots_.find(agent);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

std::size_t AgentRunTable::size() {
  auto guard = mu_.lock();
  return guard ? slots_.size() : 0;
}

void AgentRunTable::drop_reserved_runs() {
  auto guard = mu_.lock();
  if (!guard) return;
  std::erase_if(slots_, [](const auto& entry) { return entry.second.kind == RunSlotKind::ReservedRun; });
  changed_.notify_all();
}

bool AgentRunTable::wait_while_held(const Uuid& agent, const RunSlot& held, std::chrono::milliseconds limit) {
  auto guard = mu_.lock();
  if (!guard) return false;
  return changed_.wait_for(guard->lock(), limit, [&] {
    const auto it = slots_.find(agent);
    return mu_.failed() || it == slots_.end() || it->second != held;
  }) && !mu_.failed();
}

void AgentRunTable::poison_for_test() {
  if (auto guard = mu_.lock()) guard->poison();
}

bool AgentRunTable::erase_slot(const Uuid& agent) {
  auto it = slots_.find(agent);
  if (it == slots_.end()) return false;
  const bool released = it->second.kind != RunSlotKind::LaunchClaim;
  slots_.erase(it);
  changed_.notify_all();
  return released;
}

void AgentRunTable::remove(const Uuid& agent) {
  bool released = false;
  if (auto guard = mu_.lock()) released = erase_slot(agent);
  if (released) released_runs_.fetch_add(1);
  generation_.fetch_add(1);
  wake_host_loop();
}

}  // namespace zintu::host
