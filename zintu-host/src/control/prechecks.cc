#include "control/prechecks.h"

#include <algorithm>
#include <utility>

#include "intelligence/guard.h"

namespace zintu::control {

[[nodiscard]] std::expected<void, AppError> check_grant_preconditions(ControlHost& control, std::string_view token,
                                                        const domain::AppState& state) {
  return intelligence::authorize_control_token_in_state(control, token, state);
}

[[nodiscard]] std::expected<void, AppError> check_terminal_window_close(const domain::AppState& state, const Uuid& window) {
  const bool browser = std::ranges::any_of(state.windows, [&](const domain::Window& w) {
    return w.id == window && w.kind == domain::WindowKind::Browser;
  });
  if (!browser) return fail(kTerminalClosesBrowsersOnly);
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_routed_start_preconditions(ControlHost& control, std::string_view token,
                                                               const std::optional<workflows::RoutingScope>& scope,
                                                               account::AccountService* account,
                                                               IntelligenceAccessSlot& slot,
                                                               const domain::AppState& state) {
  if (auto ok = check_grant_preconditions(control, token, state); !ok) return ok;
  if (!scope) return {};
  if (auto ok = workflows::check_routing_inputs_unchanged(scope->inputs, state); !ok) return ok;
  if (account == nullptr) return fail(account::kAccountUnavailable);
  slot.reset();
  auto held = account::ensure_intelligence_access_unchanged(*account, scope->credential);
  if (!held) return std::unexpected(std::move(held.error()));
  slot.emplace(std::move(*held));
  return {};
}

}  // namespace zintu::control
