/*
 * Decides, from the state as it is now, whether a queued effect may still run. Effects that use a
 * provider account are checked for that first, whoever asked for them; a device's effects then go
 * through check_device, which finds the desktop concerned and leaves the decision to
 * check_device_permission. Both stages share one loaded state.
 */
#include "host/effect_checks.h"

#include "host/device_guard.h"
#include "host/host.h"
#include "host/state.h"
#include "zintu/access/access.h"
#include "zintu/access/provider_access.h"

namespace zintu::host {
namespace {

using commands::Effect;
using domain::Principal;

AppError check_error(std::string_view text) { return AppError::from_text(std::string(text)); }

// The agent an effect acts for, when it acts for one.
std::optional<Uuid> effect_agent(const Effect& effect) {
  return std::visit(
      [](const auto& e) -> std::optional<Uuid> {
        // Decided at compile time from whether the effect type has a member called `agent`, so a
        // new effect type with such a member is covered without a change here.
        if constexpr (requires { e.agent; }) {
          return e.agent;
        } else {
          return std::nullopt;
        }
      },
      effect.v);
}

bool needs_account_check(const Effect& effect) {
  return std::holds_alternative<Effect::StartAgent>(effect.v) || std::holds_alternative<Effect::SendPrompt>(effect.v) ||
         std::holds_alternative<Effect::OpenTerminal>(effect.v);
}

std::optional<Uuid> effect_window(const Effect& effect) {
  if (const auto* e = std::get_if<Effect::OpenBrowser>(&effect.v)) return e->window;
  if (const auto* e = std::get_if<Effect::SwitchBrowserProfile>(&effect.v)) return e->window;
  if (const auto* e = std::get_if<Effect::BrowserOperation>(&effect.v)) return e->window;
  return std::nullopt;
}

[[nodiscard]] std::expected<void, AppError> check_device(const domain::AppState& state, const PendingEffect& pending) {
  const Effect& effect = pending.effect;
  // Provider updates belong to no desktop, so they are settled here by settings rights; further
  // down they would fail for lack of one.
  if (std::holds_alternative<Effect::UpdateProvider>(effect.v) ||
      std::holds_alternative<Effect::UpgradeProviderMajor>(effect.v)) {
    for (const domain::Device& device : state.devices) {
      if (device.id == pending.principal.id && access::device_can_manage_settings(device)) return {};
    }
    return std::unexpected(check_error("Settings administration was revoked before the provider update started"));
  }
  if (std::holds_alternative<Effect::CloseWindow>(effect.v)) return {};
  std::optional<Uuid> desktop;
  // An effect that names an agent is never looked up by window. If that agent is gone, the desktop
  // stays empty and the effect is refused below.
  if (auto agent = effect_agent(effect)) {
    if (const domain::Agent* found = state.agent(*agent)) desktop = found->desktop;
  } else if (auto window = effect_window(effect)) {
    for (const domain::Window& w : state.windows) {
      if (w.id == *window) desktop = w.desktop;
    }
  }
  if (!desktop) return std::unexpected(check_error("The action's desktop is no longer available"));
  const bool approval = std::holds_alternative<Effect::CallConnector>(effect.v) ||
                        std::holds_alternative<Effect::PermissionResolved>(effect.v);
  return check_device_permission(state, pending.principal, *desktop, approval);
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> precheck_effect(Host& host, const PendingEffect& pending) {
  const Effect& effect = pending.effect;
  std::shared_ptr<const domain::AppState> state;
  const auto load = [&]() -> std::expected<void, AppError> {
    // Loads at most once, so the account check and the device check judge the same state. An
    // effect that needs neither returns without loading.
    if (state) return {};
    auto loaded = shared_app_state(host);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    state = std::move(*loaded);
    return {};
  };
  if (needs_account_check(effect)) {
    if (auto ok = load(); !ok) return ok;
    // The dereference relies on every type listed in needs_account_check having an `agent` member;
    // one added there without it would dereference an empty optional.
    if (auto ok = access::check_agent_account_access(*state, pending.principal, *effect_agent(effect)); !ok) return ok;
  }
  if (pending.principal.kind != Principal::Kind::Device) return {};
  if (auto ok = load(); !ok) return ok;
  return check_device(*state, pending);
}

}  // namespace zintu::host
