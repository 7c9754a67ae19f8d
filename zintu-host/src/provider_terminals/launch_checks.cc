#include "provider_terminals/launch_checks.h"

#include <algorithm>

namespace zintu::provider_terminals {

bool launch_config_eq(const LaunchConfig& a, const LaunchConfig& b) { return a == b; }

[[nodiscard]] std::expected<TerminalLaunchSnapshot, AppError> capture_terminal_launch(const domain::AppState& state,
                                                                       const Uuid& window) {
  const auto w = std::ranges::find(state.windows, window, &domain::Window::id);
  if (w == state.windows.end()) return fail("The provider terminal was closed before launch");
  if (w->kind != domain::WindowKind::ProviderTerminal) return fail("The provider terminal changed before launch");
  const domain::Agent* agent = state.agent(w->owner);
  if (!agent) return fail(domain::kAgentGone);
  if (agent->desktop != w->desktop) return fail("The provider terminal's desktop changed before launch");
  return TerminalLaunchSnapshot{w->id, agent->id, w->desktop, w->kind, agent->config};
}

[[nodiscard]] std::expected<void, AppError> check_terminal_launch_unchanged(const TerminalLaunchSnapshot& snapshot,
                                                             const domain::AppState& state, const Uuid& agent) {
  const bool window_holds = std::ranges::any_of(state.windows, [&](const domain::Window& w) {
    return w.id == snapshot.window && w.owner == snapshot.agent && w.desktop == snapshot.desktop &&
           w.kind == snapshot.kind;
  });
  if (agent != snapshot.agent || !window_holds) return fail(kTerminalClosedOrChanged);
  const domain::Agent* a = state.agent(agent);
  if (!a || a->desktop != snapshot.desktop || !launch_config_eq(a->config, snapshot.config)) {
    return fail(kTerminalConfigChanged);
  }
  return {};
}

}  // namespace zintu::provider_terminals
