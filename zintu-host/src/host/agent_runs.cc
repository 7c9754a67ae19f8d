#include "host/agent_runs.h"

#include "host/messages.h"

namespace zintu::host {

LaunchReservation::LaunchReservation(std::shared_ptr<AgentRunTable> table, Uuid agent)
    : table_(std::move(table)), agent_(agent) {}

LaunchReservation& LaunchReservation::operator=(LaunchReservation&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    agent_ = other.agent_;
  }
  return *this;
}

LaunchReservation::~LaunchReservation() { release(); }

void LaunchReservation::release() {
  if (table_) table_->remove(agent_);
  table_.reset();
}

std::expected<std::optional<LaunchReservation>, AppError> AgentRunTable::claim(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text(std::string(kLaunchOwnershipUnavailable)));
  if (closing_.load() || entries_.contains(agent)) return std::optional<LaunchReservation>{};
  entries_.insert(agent);
  return std::optional<LaunchReservation>(LaunchReservation(shared_from_this(), agent));
}

bool AgentRunTable::has_entry(const Uuid& agent) {
  auto guard = mu_.lock();
  return !guard || entries_.contains(agent);
}

void AgentRunTable::remove(const Uuid& agent) {
  auto guard = mu_.lock();
  if (!guard) return;
  entries_.erase(agent);
  generation_.fetch_add(1);
}

}  // namespace zintu::host
