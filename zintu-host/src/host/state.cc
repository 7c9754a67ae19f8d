#include "host/state.h"

#include "host/device_guard.h"

namespace zintu::host {

std::expected<std::shared_ptr<const domain::AppState>, AppError> shared_app_state(Host& host) {
  // The committed state while the database still holds it, without waiting
  // for a commit in progress; else the store reads and checks it.
  if (host.published_state) {
    if (auto published = host.published_state->current()) return published;
  }
  auto held = host.store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // TODO(merge): the account service marks the devices whose account grant
  // is missing or expired in a copy of this state, once it is part of the host.
  return store::shared_state(held->store);
}

std::expected<domain::AppState, AppError> load_app_state(Host& host) {
  auto shared = shared_app_state(host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

std::expected<void, AppError> ensure_device_permission(Host& host, const domain::Principal& principal,
                                                       const Uuid& desktop, bool approval) {
  if (principal.kind != domain::Principal::Kind::Device) return {};
  auto state = shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return check_device_permission(**state, principal, desktop, approval);
}

std::expected<void, AppError> ensure_agent_run_current(Host& host, const Uuid& agent,
                                                       const std::optional<Uuid>& run) {
  auto shared = shared_app_state(host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const domain::AppState& state = **shared;
  const domain::Agent* found = state.agent(agent);
  if (found == nullptr) return std::unexpected(AppError::from_text("Agent no longer exists"));
  if (found->run != run) return std::unexpected(AppError::from_text("Context belongs to an older run"));
  if (state.archived_agent_ids.contains(agent)) return std::unexpected(AppError::from_text("Agent was archived"));
  return {};
}

}  // namespace zintu::host
