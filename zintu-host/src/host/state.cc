#include "host/state.h"

#include "host/device_guard.h"

namespace zintu::host {

std::expected<domain::AppState, AppError> load_app_state(Host& host) {
  auto held = host.store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // TODO(merge): the account service marks the devices whose account grant
  // is missing or expired in this copy, once it is part of the host.
  return store::load_state(held->store);
}

std::expected<void, AppError> ensure_device_permission(Host& host, const domain::Principal& principal,
                                                       const Uuid& desktop, bool approval) {
  if (principal.kind != domain::Principal::Kind::Device) return {};
  auto state = load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return check_device_permission(*state, principal, desktop, approval);
}

std::expected<void, AppError> ensure_agent_run_current(Host& host, const Uuid& agent,
                                                       const std::optional<Uuid>& run) {
  auto state = load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Agent* found = state->agent(agent);
  if (found == nullptr) return std::unexpected(AppError::from_text("Agent no longer exists"));
  if (found->run != run) return std::unexpected(AppError::from_text("Context belongs to an older run"));
  if (state->archived_agent_ids.contains(agent)) return std::unexpected(AppError::from_text("Agent was archived"));
  return {};
}

}  // namespace zintu::host
