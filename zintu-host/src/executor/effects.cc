#include "executor/effects.h"

#include "browser/worker.h"
#include "executor/connector_calls.h"
#include "host/agent_runtime.h"
#include "host/effect_checks.h"
#include "host/host.h"
#include "host/reports.h"
#include "provider_updates/provider_update.h"

namespace zintu::executor {

using host::finish_operation;
using host::Host;
using host::OperationResults;
using host::PendingEffect;
using host::precheck_effect;
using host::report_effect_failure;

namespace {

using commands::Effect;

AppError effect_error(std::string_view text) { return AppError::from_text(std::string(text)); }

// The effects that start a run of the agent.
bool starts_run(const Effect& effect) {
  return std::holds_alternative<Effect::StartAgent>(effect.v) || std::holds_alternative<Effect::SendPrompt>(effect.v);
}

// Hands a browser effect to the browser worker; false for any other effect.
// The worker finishes the operation result of an open and of an operation;
// a refused message finishes it here with "Browser is busy".
bool hand_to_browser(Service& service, PendingEffect& pending) {
  const Effect& effect = pending.effect;
  std::optional<Uuid> opened;
  if (const auto* open = std::get_if<Effect::OpenBrowser>(&effect.v)) opened = open->window;
  if (const auto* open = std::get_if<Effect::SwitchBrowserProfile>(&effect.v)) opened = open->window;
  const bool operation = std::holds_alternative<Effect::BrowserOperation>(effect.v);
  if (!opened && !operation) return false;
  std::expected<void, AppError> queued = std::unexpected(effect_error(browser::kBrowserBusy));
  if (service.browser && opened) {
    queued = browser::open_browser_window(*service.browser, *opened, pending.principal, pending.command);
  } else if (service.browser) {
    queued = browser::queue_browser_operation(*service.browser, pending);
  }
  if (!queued) (void)finish_operation(*service.host, pending.command, std::unexpected(std::move(queued.error())));
  return true;
}

}  // namespace

void execute_pending_effects(Service& service, TerminalPanes& panes) {
  Host& host = *service.host;
  for (PendingEffect& pending : host.pending_effects.take()) {
    if (auto checked = precheck_effect(host, pending); !checked) {
      if (const auto* open = std::get_if<Effect::OpenTerminal>(&pending.effect.v)) {
        note_terminal_pane(service, open->window, kTerminalAccessChanged);
      }
      // A failure to report is dropped: the effect stays unreported and its
      // command is marked interrupted at the next start.
      (void)report_effect_failure(host, pending, checked.error());
      continue;
    }
    if (provider_updates::start_provider_update(host, pending, provider_updates::default_provider_installer(),
                                                panes.effect_workers)) {
      continue;
    }
    json::Object accepted;
    accepted.push_back("accepted", true);
    if (auto handled = host::execute_agent_effect(host.agents, host.weak_from_this(), pending)) {
      OperationResults::Outcome outcome = json::Value(std::move(accepted));
      if (!*handled) outcome = std::unexpected(std::move(handled->error()));
      (void)finish_operation(host, pending.command, std::move(outcome));
      continue;
    }
    if (starts_run(pending.effect)) {
      // The runtime has no supervised runs to start. The run ends as a
      // refused one would, so that the agent is idle again at once instead
      // of running until the next start.
      (void)report_effect_failure(host, pending, effect_error(kUnsupportedEffect));
      continue;
    }
    if (std::holds_alternative<Effect::OpenTerminal>(pending.effect.v)) {
      open_terminal(service, panes, pending);
      continue;
    }
    if (hand_to_browser(service, pending)) continue;
    if (std::holds_alternative<Effect::CallConnector>(pending.effect.v)) {
      // Its worker finishes the operation result; a host going away, or one
      // built without its connectors, has nobody to ask.
      if (service.host && service.connectors) {
        start_connector_call(std::move(pending), service.host, service.connectors, panes.effect_workers);
      } else {
        (void)finish_operation(host, pending.command, std::unexpected(effect_error(kUnsupportedEffect)));
      }
      continue;
    }
    OperationResults::Outcome outcome = std::unexpected(effect_error(kUnsupportedEffect));
    if (const auto* close = std::get_if<Effect::CloseWindow>(&pending.effect.v)) {
      // Whatever the window's kind: its terminal stops, and the browser
      // worker closes its page and forgets its hand-over.
      close_window_terminal(service, panes, close->window);
      if (service.browser) browser::close_browser_window(*service.browser, close->window);
      outcome = json::Value(std::move(accepted));
    }
    (void)finish_operation(host, pending.command, std::move(outcome));
  }
}

}  // namespace zintu::executor
