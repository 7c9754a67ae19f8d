/*
 * Decides whether a principal may operate the computer, and keeps the two process-wide flags that
 * shut agents out while the user holds a browser. The decision itself is made in the
 * check_computer_access overload that takes a loaded state; the host overloads load the state and
 * delegate to it. A running operation remembers the access generation it began with and calls
 * AccessRecheck, which notices any flag published since then.
 */
#include "computer/access.h"

#include <atomic>

#include "computer/driver_state.h"
#include "computer_generations/computer_generations.h"
#include "host/control_authority.h"
#include "host/state.h"

namespace zintu::computer {

namespace access {

// Either flag alone refuses every agent, whichever window was handed over.
std::atomic<bool> browsers_paused{false};
std::atomic<bool> browser_user_hold{false};

AppError refusal(std::string_view text) { return AppError::from_text(std::string(text)); }


// The counters move before the flag, so that an operation that still saw the
// old flag fails its generation comparison, and every observation made
// before it is older than the next one's number.
void publish(std::atomic<bool>& flag, bool value) {
  computer_generations::advance_generations();
  computer_generations::advance_observation_sequence();
  flag.store(value);
  // Switching off only loosens access, so no running operation has to finish first.
  if (!value || !driver_state().configured()) return;
  // Taken and released at once: the wait is for the operation in progress.
  auto held = driver_state().lock();
}

}  // namespace access

void set_browsers_paused(bool paused) { access::publish(access::browsers_paused, paused); }
void set_browser_user_hold(bool held) { access::publish(access::browser_user_hold, held); }
bool browser_user_hold() { return access::browser_user_hold.load(); }
bool browsers_paused() { return access::browsers_paused.load(); }

[[nodiscard]] std::expected<void, AppError> check_computer_access(const domain::AppState& state,
                                                    const domain::Principal& principal) {
  switch (principal.kind) {
    case domain::Principal::Kind::User:
      // Returns without reading the state, which is why callers may pass an empty one for a
      // principal that is not an agent.
      return {};
    case domain::Principal::Kind::Device:
      return std::unexpected(access::refusal(kDeviceRefused));
    case domain::Principal::Kind::Agent:
      break;
  }
  const domain::Agent* agent = state.agent(principal.id);
  if (agent == nullptr) return std::unexpected(access::refusal(host::kAgentGone));
  // The order picks the message: an archived agent without Full access hears about the access, not
  // the archive.
  if (agent->config.permission != domain::Permission::FullAccess) {
    return std::unexpected(access::refusal(kNeedsFullAccess));
  }
  if (state.archived_agent_ids.contains(principal.id)) return std::unexpected(access::refusal(kAgentArchived));
  if (access::browsers_paused.load() || access::browser_user_hold.load()) {
    return std::unexpected(access::refusal(kBrowserHeld));
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_computer_access(host::Host& host, const domain::Principal& principal) {
  // Skipping the load means the local user is still admitted when the state cannot be loaded.
  if (principal.kind != domain::Principal::Kind::Agent) return check_computer_access(domain::AppState{}, principal);
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return check_computer_access(**state, principal);
}

std::expected<void, AppError> AccessRecheck::operator()() const {
  // Compared before the flags are read, since they can miss a change: a hold switched on and off
  // again leaves both false, yet the generation has moved.
  if (computer_generations::access_generation() != access_snapshot) {
    return std::unexpected(access::refusal(kAccessChanged));
  }
  if (authorize) {
    if (auto ok = authorize(); !ok) return ok;
  }
  // The host is dereferenced only for an agent, so it may stay null for other principals but must
  // be set for an agent.
  if (principal.kind != domain::Principal::Kind::Agent) return check_computer_access(domain::AppState{}, principal);
  return check_computer_access(*host, principal);
}

[[nodiscard]] std::expected<void, AppError> verify_computer_operation(const AccessRecheck& recheck, std::uint64_t expected_generation) {
  // Runs first, so when both generations moved the caller hears that access changed, not that the
  // state did.
  if (auto ok = recheck(); !ok) return ok;
  if (computer_generations::state_generation() != expected_generation) {
    return std::unexpected(access::refusal(kStateChanged));
  }
  return {};
}

[[nodiscard]] std::expected<json::Value, AppError> computer_access_status(const domain::AppState& state, const Uuid& agent) {
  const domain::Agent* found = state.agent(agent);
  if (found == nullptr) return std::unexpected(access::refusal(host::kAgentGone));
  json::Object status;
  status.push_back("host", "linux_vm");
  status.push_back("full_access", found->config.permission == domain::Permission::FullAccess);
  status.push_back("enabled_for_desktop", true);
  // Can differ from full_access: an archived agent with Full access reads true there and false
  // here. The reason for a refusal is not passed on.
  status.push_back("authorized_now", check_computer_access(state, domain::Principal::agent(agent)).has_value());
  status.push_back("requires_driver_and_os_permissions", true);
  status.push_back("tool", "zintu_computer");
  return json::Value(std::move(status));
}

[[nodiscard]] std::expected<json::Value, AppError> computer_access_status(host::Host& host, const Uuid& agent) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return computer_access_status(**state, agent);
}

}  // namespace zintu::computer
