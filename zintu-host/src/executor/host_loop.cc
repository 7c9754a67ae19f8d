#include "executor/host_loop.h"

#include <signal.h>

#include <atomic>
#include <thread>

#include "account/service.h"
#include "agents/follow_ups.h"
#include "agents/process_groups.h"
#include "browser/worker.h"
#include "computer/driver_state.h"
#include "connectors/connectors.h"
#include "executor/effects.h"
#include "remote_hosting/invitations.h"
#include "remote_hosting/native_pane_calls.h"
#include "remote_service/remote.h"
#include "sign_ins/sign_ins.h"
#include "host/execute.h"
#include "executor/effects.h"
#include "host/host.h"
#include "host/loop_wake.h"
#include "host/reports.h"
#include "host/state.h"
#include "process/logging.h"
#include "projects_deletion/workspaces.h"

namespace zintu::executor {

using host::execute_command;
using host::Host;
using host::host_loop_wakeup;
using host::shared_app_state;
using host::wake_host_loop;
using process::log_target;

namespace {

std::atomic<bool> g_stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is written from a signal handler");

void install_stop_handler_for(int signal_number) {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal_number, &action, nullptr);
}

// How long the shutdown waits for the browser worker to kill its Chromes.
constexpr std::chrono::seconds kBrowserShutdownWait{5};
// How long it waits for the effect workers still running (connector calls
// end with their sessions; a provider update is interrupted).
constexpr std::chrono::seconds kEffectWorkersShutdownWait{2};

// The shutdown steps, each once. The queued effects are neither run nor
// reported: their commands stay pending in the store and are marked
// interrupted at the next start. Every thread the loop started is joined
// here, each within a bound; one still running past it is logged and left
// to the process's keeper.
void shut_down(Service& service, TerminalPanes& panes, const ClientStop& stopping) {
  Host& host = *service.host;
  if (stopping.begin) stopping.begin();
  // A deletion's removal ends after the private copy it is at; what it
  // leaves, its record names, and the next start removes.
  if (service.deletions) service.deletions->stop();
  // No remote request begins once the host stops: the remote state closes
  // first; its thread is waited for below.
  if (service.remote) remote_service::request_service_stop(*service.remote);
  // The browser worker is told first, so that it kills its Chromes while
  // the rest stops; it is joined once the terminals are gone.
  if (service.browser) (void)browser::stop_browser_worker(*service.browser);
  // A tool's call that the host has in hand is answered, or cut so that its
  // tool bridge answers it, while the tool runs: a tool killed first would
  // take no answer, and its session would hold the call unanswered.
  if (stopping.settle && stopping.settle()) std::this_thread::sleep_for(kToolAnswerMoment);
  // Terminal programs are killed first, without waiting for their ends;
  // launches still running are joined with the monitors below.
  panes.live_terminals.clear();
  panes.launching_terminals.clear();
  panes.results->close();
  if (service.browser) (void)service.browser->join_worker(kBrowserShutdownWait);
  // No agent may start once the host stops, and no run outlives it: their
  // threads are joined once their process groups are killed.
  host.runs->close();
  if (service.sign_ins) service.sign_ins->close();
  // A computer operation in hand fails at its next check; the driver server
  // goes before the agents' processes.
  computer::stop_computer_driver();
  host.agents->shutdown();
  // A provider terminal's monitor seals its credential once its tool is gone,
  // with the host's services; none may still be at it when the host goes.
  if (!wait_for_provider_monitors(panes)) {
    log_target("zintu_host::serve")->warn("A provider terminal monitor did not finish before shutdown");
  }
  if (service.connectors) connectors::close_connectors(*service.connectors);
  // Connector calls have ended with their sessions; a provider update stops
  // the step it is at and ends its processes.
  (void)panes.effect_workers.stop(kEffectWorkersShutdownWait, "a connector call or a provider update");
  // The remote service's thread gets at most two seconds to end.
  if (service.remote) remote_service::stop_remote_service(*service.remote);
  // The account worker stops at its next wait; it gets at most two seconds.
  if (service.account) account::close_account_service(*service.account);
}

// Every browser window of the state opens again, as the local user, with
// nobody waiting for the outcome.
void reopen_saved_browsers(Service& service, const domain::AppState& state) {
  if (!service.browser) return;
  for (const domain::Window& window : state.windows) {
    if (window.kind != domain::WindowKind::Browser) continue;
    if (!browser::open_browser_window(*service.browser, window.id, domain::Principal::user(), std::nullopt)) {
      log_target("zintu_host::serve")->warn("Browser window {} could not be reopened: Browser is busy",
                                            window.id.to_string());
    }
  }
}
// A viewer's queued input as the browser worker takes it: its check is the
// remote service's own, run again by the worker before it applies the input.
browser::PaneInput browser_pane_input(const std::shared_ptr<remote_service::RemoteState>& remote,
                                      native_panes::QueuedNativeInput queued) {
  const std::weak_ptr<remote_service::RemoteState> weak = remote;
  auto check = [weak, caller = queued.caller, request = queued.request](
                   const wire::NativePaneInput& input) -> std::expected<std::uint64_t, AppError> {
    auto state = weak.lock();
    if (!state) return std::unexpected(AppError::from_text(std::string(remote_hosting::kZintuUnavailable)));
    wire::NativeInputRequest again = request;
    again.input = input;
    try {
      auto sequence = remote_hosting::submit_browser_input(*state, caller, again);
      if (!sequence) return std::unexpected(AppError::from_text(sequence.error().message));
      return *sequence;
    } catch (const std::exception&) {
      return std::unexpected(AppError::from_text(std::string(remote_hosting::kZintuUnavailable)));
    }
  };
  return browser::PaneInput{.reply = std::move(queued.reply),
                            .check = std::move(check),
                            .input = std::move(queued.request.input),
                            .window = queued.request.window,
                            .queued_at = queued.queued_at,
                            .still_wanted = std::move(queued.still_wanted),
                            .input_generation = queued.frame_sequence};
}

}  // namespace

void hand_native_inputs_to_browser(Service& service) {
  if (!service.remote) return;
  for (native_panes::QueuedNativeInput& queued : native_panes::take_native_inputs(*service.native_panes)) {
    if (!service.browser) {
      queued.reply.send(std::unexpected(std::string(browser::kBrowserBusy)));
      continue;
    }
    browser::queue_browser_pane_input(*service.browser, browser_pane_input(service.remote->state, std::move(queued)));
  }
}

void drain_connector_queues(Service& service) {
  if (!service.connectors) return;
  Host& host = *service.host;
  for (const connectors::ConnectorNotice& notice : service.connectors->take_notices()) {
    host::queue_host_notice(*host.agents, notice.agent, new_id(),
                            agents::connector_decision_notice(connectors::decision_name(notice.decision),
                                                              notice.connector, notice.tool, notice.consent));
  }
  for (domain::Connector& record : service.connectors->take_queued_upserts()) {
    static_cast<void>(execute_command(host, domain::Principal::user(),
                                      commands::CommandEnvelope::create(commands::Action{
                                          commands::Action::UpsertConnector{std::move(record)}})));
  }
}

void on_stop_signal(int) {
  g_stop_requested.store(true, std::memory_order_relaxed);
  wake_host_loop();
}

bool stop_requested() { return g_stop_requested.load(std::memory_order_relaxed); }

void install_stop_handlers() {
  (void)host_loop_wakeup();  // made before a handler can reach it
  install_stop_handler_for(SIGTERM);
  // Ctrl-C, a closed terminal (the one `make run` was started from) and
  // Ctrl-\ stop the host as asked, instead of ending it with its socket left
  // behind. One ignored when the host started stays ignored, as the one who
  // started it asked, and it serves on: a hang-up under `nohup` or a
  // daemon's keeper, Ctrl-C meant for what a start script runs in the
  // foreground after starting the host with `&`.
  for (const int signal_number : {SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) {
      install_stop_handler_for(signal_number);
    }
  }
}

[[nodiscard]] std::expected<void, AppError> run_host_effect_loop(Service& service, const ClientStop& stopping) {
  install_stop_handlers();
  Host& host = *service.host;
  const auto log = log_target("zintu_host::serve");
  TerminalPanes panes;
  // A failed load ends the loop with its error, but only after the shutdown
  // steps: nothing the host started may outlive it.
  const auto fail = [&](AppError error) -> std::expected<void, AppError> {
    shut_down(service, panes, stopping);
    return std::unexpected(std::move(error));
  };
  {
    auto first = shared_app_state(host);
    if (!first) return fail(std::move(first.error()));
    reopen_saved_browsers(service, **first);
    reopen_saved_terminals(service, panes, **first);
    // Every enabled connector connects, on the connectors' own thread.
    if (service.connectors) service.connectors->connect_all((*first)->connectors);
  }
  log->info("Zintu host is serving {}", host.data_dir.native());
  agents::note_unguarded_runs();

  std::uint64_t seen_changes = 0;
  for (;;) {
    if (stop_requested()) break;
    agents::start_follow_up_worker(host.agents, service.host, service.projects.get());
    drain_connector_queues(service);
    receive_launch_results(service, panes);
    execute_pending_effects(service, panes);
    hand_native_inputs_to_browser(service);
    show_stopped_provider_terminals(service, panes);
    for (const commands::RuntimeEvent::AgentFinished& end : host::store_unstored_run_ends(host)) {
      log->info("The end of agent {}'s run {} is stored", end.agent.to_string(), end.run.to_string());
    }
    const std::uint64_t changes = host.change_counter.load();
    if (changes != seen_changes) {
      // The store's kept state, shared: no copy and, unless another
      // connection wrote, no read of the snapshot.
      auto state = shared_app_state(host);
      if (!state) return fail(std::move(state.error()));
      reconcile_live_terminals(service, panes, **state);
      const std::uint64_t revision = (*state)->revision;
      // Let go of the state before the remote service reads it again: while a
      // commit of a large state is in progress that read waits for the store,
      // and the commit waits for this share to go before it copies the state.
      state->reset();
      // Paired devices learn of the revision; devices gone from the state lose access.
      if (service.remote) remote_hosting::publish_remote_state(*service.remote, revision);
      log->debug("State changed to revision {}", revision);
      seen_changes = changes;
    }
    host_loop_wakeup().wait(-1, kHostLoopBeat);
  }
  shut_down(service, panes, stopping);
  return {};
}

}  // namespace zintu::executor
