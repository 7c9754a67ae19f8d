#include "host/state.h"

#include <algorithm>

#include "host/device_guard.h"
#include "host/host.h"

namespace zintu::host {

namespace {

// Whether the state lists a device that came through the account.
bool holds_account_devices(const domain::AppState& state) {
  if (!state.account_host || state.account_host->devices.empty()) return false;
  return std::any_of(state.devices.begin(), state.devices.end(),
                     [&](const domain::Device& d) { return state.account_host->devices.contains(d.id); });
}

}  // namespace

[[nodiscard]] std::expected<std::shared_ptr<const domain::AppState>, AppError> shared_app_state(Host& host) {
  std::shared_ptr<const domain::AppState> state;
  // The committed state while the database still holds it, without waiting
  // for a commit in progress; else the store reads and checks it.
  if (host.published_state) state = host.published_state->current();
  if (!state) {
    auto held = host.store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    auto stored = store::shared_state(held->store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    state = std::move(*stored);
  }
  // Devices of the account keep their access only while their grant is
  // current; the stored state is shared, so a copy is stripped (after the
  // store lock is released).
  if (!host.account_guards.apply_grants || !holds_account_devices(*state)) return state;
  auto stripped = std::make_shared<domain::AppState>(*state);
  host.account_guards.apply_grants(*stripped);
  return stripped;
}

[[nodiscard]] std::expected<domain::AppState, AppError> load_app_state(Host& host) {
  auto shared = shared_app_state(host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return **shared;
}

[[nodiscard]] std::expected<void, AppError> ensure_device_permission(Host& host, const domain::Principal& principal,
                                                       const Uuid& desktop, bool approval) {
  if (principal.kind != domain::Principal::Kind::Device) return {};
  auto state = shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return check_device_permission(**state, principal, desktop, approval);
}

[[nodiscard]] std::expected<void, AppError> ensure_agent_run_current(Host& host, const Uuid& agent,
                                                       const std::optional<Uuid>& run) {
  auto shared = shared_app_state(host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const domain::AppState& state = **shared;
  const domain::Agent* found = state.agent(agent);
  if (found == nullptr) return std::unexpected(AppError::from_text(std::string(domain::kAgentGone)));
  if (found->run != run) return std::unexpected(AppError::from_text("Context belongs to an older run"));
  if (state.archived_agent_ids.contains(agent)) return std::unexpected(AppError::from_text("Agent was archived"));
  return {};
}

[[nodiscard]] std::expected<void, AppError> run_store_operation(Host& host, const StoreOperation& operation) {
  {
    auto held = host.store.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto done = operation(held->store); !done) return done;
  }
  // The host loop tells the viewers of the new revision.
  host.change_counter.fetch_add(1);
  return {};
}

[[nodiscard]] std::expected<void, AppError> commit_account_device_sync(Host& host, const store::AccountBindingIdentity& binding,
                                                         std::uint64_t revision,
                                                         std::vector<spaces::AccountDevice> devices,
                                                         std::optional<std::vector<spaces::AccountSpaceShare>> shares) {
  return run_store_operation(host, [&](store::Store& store) -> std::expected<void, AppError> {
    auto synced = store::sync_account_devices(store, binding, revision, std::move(devices), std::move(shares));
    if (!synced) return std::unexpected(std::move(synced.error()));
    return {};
  });
}

}  // namespace zintu::host
