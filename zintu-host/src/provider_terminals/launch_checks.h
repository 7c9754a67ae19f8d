#pragma once
// The two checks that make a provider terminal launch use one consistent
// picture of its window and agent: the snapshot taken when the launch is
// decided, and its re-check against a freshly loaded state right before the
// provider tool starts.
//
// Plain values and pure checks; any thread may call them.

#include <expected>

#include "zintu/domain/config.h"
#include "zintu/domain/desktop.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::provider_terminals {

inline constexpr std::string_view kTerminalClosedOrChanged = "The provider terminal was closed or changed before launch";
inline constexpr std::string_view kTerminalConfigChanged = "The provider TUI configuration changed before launch";

//! The provider, model, effort, permission and account a terminal is launched with.
using LaunchConfig = domain::AgentConfig;

//! Equal when all five members are equal (an absent model or account equals only an absent one).
bool launch_config_eq(const LaunchConfig& a, const LaunchConfig& b);

//! The window and agent configuration a launch was decided on.
struct TerminalLaunchSnapshot {
  Uuid window;
  //! The window's owner: the agent the terminal belongs to.
  Uuid agent;
  Uuid desktop;
  domain::WindowKind kind = domain::WindowKind::ProviderTerminal;
  LaunchConfig config;
};

//! The snapshot of provider-terminal window `window`. Fails with "The provider
//! terminal was closed before launch", "The provider terminal changed before
//! launch" (not a provider terminal), "Agent no longer exists", or "The
//! provider terminal's desktop changed before launch".
[[nodiscard]] std::expected<TerminalLaunchSnapshot, AppError> capture_terminal_launch(const domain::AppState& state,
                                                                                     const Uuid& window);

//! Fails with "The provider terminal was closed or changed before launch" when
//! `agent` is not the snapshot's or its window changed, and with "The provider
//! TUI configuration changed before launch" when the agent left the desktop,
//! is gone, or its configuration differs.
[[nodiscard]] std::expected<void, AppError> check_terminal_launch_unchanged(const TerminalLaunchSnapshot& snapshot,
                                                                           const domain::AppState& state,
                                                                           const Uuid& agent);

}  // namespace zintu::provider_terminals
