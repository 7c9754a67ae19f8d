#include "executor/terminal_panes.h"

#include <algorithm>
#include <filesystem>

#include "environment/private_home.h"
#include "executor/wiring.h"
#include "host/device_guard.h"
#include "host/host.h"
#include "host/loop_wake.h"
#include "host/reports.h"
#include "host/state.h"
#include "host_projects/launch.h"
#include "host_projects/lookups.h"
#include "host_projects/store.h"
#include "native_panes/pane_registry.h"
#include "process/logging.h"
#include "provider_terminals/terminal_preparation.h"

namespace zintu::executor {

using host::check_device_permission;
using host::finish_operation;
using host::Host;
using host::OperationResults;
using host::PendingEffect;
using host::shared_app_state;
using host::wake_host_loop;

namespace {

using domain::Window;
using domain::WindowKind;

TerminalLaunchFailure launch_failure(std::string_view text) {
  return TerminalLaunchFailure{AppError::from_text(std::string(text)), std::nullopt};
}

TerminalLaunchFailure launch_failure(AppError error) { return TerminalLaunchFailure{std::move(error), std::nullopt}; }

const Window* find_window(const domain::AppState& state, const Uuid& id) {
  const auto it = std::find_if(state.windows.begin(), state.windows.end(), [&](const Window& w) { return w.id == id; });
  return it == state.windows.end() ? nullptr : &*it;
}

OperationResults::Outcome accepted() {
  json::Object object;
  object.push_back("accepted", true);
  return json::Value(std::move(object));
}

// A desktop terminal: a confined zsh in the owner agent's folder, prepared in
// the desktop's profile.
[[nodiscard]] std::expected<LiveTerminal, TerminalLaunchFailure> open_shell_pane(const Service& service, const Window& window,
                                                                   const domain::Desktop& desktop) {
  const Host& host = *service.host;
  if (!service.projects) return std::unexpected(launch_failure(host_projects::kFolderServiceUnavailable));
  auto reservation = host_projects::reserve_terminal_launch(*service.projects, window.owner);
  if (!reservation) return std::unexpected(launch_failure(std::move(reservation.error())));
  auto chosen = host_projects::terminal_launch_folder(*service.projects, window.owner);
  if (!chosen) return std::unexpected(launch_failure(std::move(chosen.error())));
  std::optional<std::filesystem::path> folder;
  if (*chosen) folder = std::filesystem::path((*chosen)->workspace);
  const std::filesystem::path path = provider_terminals::agent_work_folder(folder, host.data_dir, window.owner);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(launch_failure(AppError::from_failure(os_failure(ec.value()))));
  auto command = environment::desktop_shell_command(path, host.data_dir, desktop.id);
  if (!command) return std::unexpected(launch_failure(std::move(command.error())));
  auto session = terminal::spawn_terminal_session(std::move(*command), kTerminalRows, kTerminalColumns,
                                                  terminal_colors(desktop.appearance));
  if (!session) return std::unexpected(launch_failure(std::move(session.error())));
  LiveTerminal live{std::make_shared<terminal::TerminalSession>(std::move(*session)), std::nullopt};
  live.reservation.emplace(std::move(*reservation));
  return live;
}

// A provider terminal: the provider's own terminal interface for the
// window's owner agent, watched by its monitor.
[[nodiscard]] std::expected<LiveTerminal, TerminalLaunchFailure> open_provider_pane(const Service& service, const Window& window, const domain::Desktop& desktop, const domain::Principal& principal,
    const provider_terminals::TerminalLaunchSnapshot& intent, os::WorkerGroup& monitors) {
  auto opened =
      provider_terminals::open_provider_terminal(*service.host, terminal_components(service), principal, window.owner, kTerminalRows,
                                  kTerminalColumns, terminal_colors(desktop.appearance), intent,
      [&monitors](provider_terminals::MonitorPlan plan) {
        return provider_terminals::start_provider_terminal_monitor_in(monitors, std::move(plan));
      });
  if (!opened) {
    TerminalLaunchFailure failure{provider_terminals::preparation_detail(opened.error()), std::nullopt};
    if (const auto* staged = std::get_if<provider_terminals::ProviderTerminalFailure>(&opened.error()))
      failure.kind = staged->kind;
    return std::unexpected(std::move(failure));
  }
  LiveTerminal live;
  live.session = opened->terminal.session;
  live.provider = std::make_shared<provider_terminals::ProviderTerminalStartup>(std::move(*opened));
  return live;
}

}  // namespace

void LaunchResultChannel::send(TerminalLaunchResult result) {
  // Once closed, the result is dropped here, which kills a terminal it holds.
  if (queue_.try_send(std::move(result)) == os::QueueSend::Sent) wake_host_loop();
}

std::vector<TerminalLaunchResult> LaunchResultChannel::take_all() { return queue_.take_all(); }

void LaunchResultChannel::close() { queue_.close(); }

terminal::TerminalColors terminal_colors(domain::Appearance appearance) {
  if (appearance == domain::Appearance::Light) return {{0x29, 0x30, 0x2e}, {0xf6, 0xf7, 0xf3}};
  return {{0xdc, 0xe7, 0xe8}, {0x11, 0x16, 0x19}};
}

void open_terminal(Service& service, TerminalPanes& panes, const PendingEffect& pending) {
  const Uuid window = std::get<commands::Effect::OpenTerminal>(pending.effect.v).window;
  // A window never launches twice at once: a second request is only answered.
  if (panes.live_terminals.contains(window) || !panes.launching_terminals.insert(window).second) {
    (void)finish_operation(*service.host, pending.command, accepted());
    return;
  }
  spawn_terminal_launch(service, window, pending.principal, pending.command, panes);
}

void reopen_saved_terminals(Service& service, TerminalPanes& panes, const domain::AppState& state) {
  for (const Window& window : state.windows) {
    if (window.kind != WindowKind::Terminal && window.kind != WindowKind::ProviderTerminal) continue;
    if (state.archived_agent_ids.contains(window.owner)) {
      native_panes::set_pane_note(*service.native_panes, state, window.id, kSavedTerminalStopped);
      continue;
    }
    panes.launching_terminals.insert(window.id);
    spawn_terminal_launch(service, window.id, domain::Principal::user(), std::nullopt, panes);
  }
}

void spawn_terminal_launch(const Service& service, const Uuid& window, const domain::Principal& principal,
                           std::optional<Uuid> command, TerminalPanes& panes) {
  const std::shared_ptr<LaunchResultChannel>& results = panes.results;
  const auto failed = [&](TerminalLaunchFailure failure) {
    results->send(TerminalLaunchResult{command, window, std::unexpected(std::move(failure))});
  };
  auto state = shared_app_state(*service.host);
  if (!state) return failed(launch_failure(std::move(state.error())));
  const Window* found = find_window(**state, window);
  if (!found) return failed(launch_failure("Terminal closed"));
  std::optional<provider_terminals::TerminalLaunchSnapshot> intent;
  if (found->kind == WindowKind::ProviderTerminal) {
    auto captured = provider_terminals::capture_terminal_launch(**state, window);
    if (!captured) return failed(launch_failure(std::move(captured.error())));
    intent = std::move(*captured);
  }
  auto started = panes.launch_workers.start(
      "zintu-term-open", os::Overdue::Reap,
      [service, window, principal, command, results, intent, monitors = panes.provider_monitors] {
        auto outcome = open_terminal_pane(service, window, principal, intent, *monitors);
        results->send(TerminalLaunchResult{command, window, std::move(outcome)});
      });
  if (!started) failed(launch_failure("The terminal worker could not start"));
}

[[nodiscard]] std::expected<LiveTerminal, TerminalLaunchFailure> open_terminal_pane(
    const Service& service, const Uuid& window_id, const domain::Principal& principal,
    const std::optional<provider_terminals::TerminalLaunchSnapshot>& intent, os::WorkerGroup& monitors) {
  Host& host = *service.host;
  auto state = shared_app_state(host);
  if (!state) return std::unexpected(launch_failure(std::move(state.error())));
  const Window* window = find_window(**state, window_id);
  if (!window) return std::unexpected(launch_failure("Terminal closed"));
  if (principal.kind == domain::Principal::Kind::Device) {
    auto again = shared_app_state(host);
    if (!again) return std::unexpected(launch_failure(std::move(again.error())));
    if (auto allowed = check_device_permission(**again, principal, window->desktop, false); !allowed) {
      return std::unexpected(launch_failure("The device no longer has permission for this action"));
    }
  }
  if ((*state)->archived_agent_ids.contains(window->owner)) {
    return std::unexpected(launch_failure("Restore this agent before opening its terminal"));
  }
  const domain::Desktop* desktop = (*state)->desktop(window->desktop);
  if (!desktop) return std::unexpected(launch_failure("Desktop closed"));
  switch (window->kind) {
    case WindowKind::ProviderTerminal:
      if (!intent) return std::unexpected(launch_failure("The provider terminal launch intent is unavailable"));
      return open_provider_pane(service, *window, *desktop, principal, *intent, monitors);
    case WindowKind::Terminal:
      return open_shell_pane(service, *window, *desktop);
    default:
      return std::unexpected(launch_failure("Not a terminal pane"));
  }
}

void receive_launch_results(Service& service, TerminalPanes& panes) {
  Host& host = *service.host;
  for (TerminalLaunchResult& result : panes.results->take_all()) {
    panes.launching_terminals.erase(result.window);
    OperationResults::Outcome outcome = accepted();
    auto state = shared_app_state(host);
    const Window* window = state ? find_window(**state, result.window) : nullptr;
    if (!state) {
      outcome = std::unexpected(std::move(state.error()));
    } else if (!window) {
      outcome = std::unexpected(AppError::from_text("Terminal closed during launch"));
    } else if ((*state)->archived_agent_ids.contains(window->owner)) {
      outcome = std::unexpected(AppError::from_text("Agent archived during terminal launch"));
    } else if (!result.outcome) {
      // The worker's own error stays on the host (in its log, beside what
      // the user was shown); the pane says what to do.
      std::string_view text = kDesktopTerminalFailed;
      if (window->kind == WindowKind::ProviderTerminal) {
        text = result.outcome.error().kind ? provider_terminals::terminal_failure_message(*result.outcome.error().kind)
                                           : kProviderTerminalFailed;
      }
      process::log_target("zintu_host::serve")
          ->warn("Terminal window {} could not open: {}. Its pane shows: {}", result.window.to_string(),
                 result.outcome.error().error.text(), text);
      native_panes::set_pane_note(*service.native_panes, **state, result.window, text);
      outcome = std::unexpected(AppError::from_text(std::string(text)));
    } else if (native_panes::register_terminal_pane(*service.native_panes, result.window, result.outcome->session,
                                              result.outcome->provider
                                                  ? std::optional<std::string>(result.outcome->provider->working_folder)
                                                  : std::nullopt) == 0) {
      native_panes::set_pane_note(*service.native_panes, **state, result.window, kTooManySharedTerminals);
      outcome = std::unexpected(AppError::from_text(std::string(kTooManySharedTerminals)));
    } else {
      // An older terminal of the same window is dropped, killing its program.
      panes.live_terminals.erase(result.window);
      panes.live_terminals.emplace(result.window, std::move(*result.outcome));
    }
    // A terminal left in `result` (the pane is no longer wanted) is killed
    // when the result goes.
    if (result.command) (void)finish_operation(host, *result.command, std::move(outcome));
  }
}

void note_terminal_pane(Service& service, const Uuid& window, std::string_view text) {
  if (auto state = shared_app_state(*service.host)) {
    native_panes::set_pane_note(*service.native_panes, **state, window, text);
  }
}

void close_window_terminal(Service& service, TerminalPanes& panes, const Uuid& window) {
  panes.live_terminals.erase(window);
  native_panes::remove_terminal_pane(*service.native_panes, window);
}

void reconcile_live_terminals(Service& service, TerminalPanes& panes, const domain::AppState& state) {
  for (auto it = panes.live_terminals.begin(); it != panes.live_terminals.end();) {
    const Window* window = find_window(state, it->first);
    if (!window) {
      native_panes::remove_terminal_pane(*service.native_panes, it->first);
      it = panes.live_terminals.erase(it);
      continue;
    }
    if (const domain::Desktop* desktop = state.desktop(window->desktop)) {
      it->second.session->set_colors(terminal_colors(desktop->appearance));
    }
    ++it;
  }
}

bool wait_for_provider_monitors(TerminalPanes& panes, std::chrono::milliseconds limit) {
  // A launch still running may start a monitor: the launches go first.
  (void)panes.launch_workers.join(kLaunchShutdownWait, "opening a terminal");
  return panes.provider_monitors->join(limit, "sealing a provider terminal's credential") == 0;
}

void show_stopped_provider_terminals(Service& service, TerminalPanes& panes) {
  for (auto& [window, live] : panes.live_terminals) {
    if (!live.provider || live.stop_shown || !live.provider->terminal.finished->load()) continue;
    live.stop_shown = true;
    if (auto notice = provider_terminals::provider_terminal_stopped_notice(live.provider->terminal)) {
      // Its tool has ended: viewers see why, in place of its last screen,
      // and so does the host's log, as for a terminal that could not open.
      process::log_target("zintu_host::serve")
          ->warn("Terminal window {} stopped. Its pane shows: {}", window.to_string(), *notice);
      native_panes::remove_terminal_pane(*service.native_panes, window);
      note_terminal_pane(service, window, *notice);
    }
  }
}

}  // namespace zintu::executor
