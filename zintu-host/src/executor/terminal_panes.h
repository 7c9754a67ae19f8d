#pragma once
// Terminal panes of the host loop. Opening one takes long, so the loop never
// does it itself: it starts one launch worker thread per window, and a later
// pass takes the worker's result from the launch-result channel, checks that
// the pane is still wanted, shares the terminal with viewers and keeps it in
// `live_terminals`. Dropping a live terminal kills its program.
//
// TerminalPanes belongs to the loop's thread; workers reach it only through
// the channel, which any thread may send on.

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "executor/startup.h"
#include "host/effect_queue.h"
#include "host_projects/terminals.h"
#include "provider_terminals/launch_checks.h"
#include "provider_terminals/launch_paths.h"
#include "zintu/domain/config.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/os/message_queue.h"
#include "zintu/os/worker_thread.h"
#include "zintu/terminal/replies.h"
#include "zintu/terminal/session.h"

namespace zintu::host {
class Host;
}  // namespace zintu::host

namespace zintu::provider_terminals {
struct ProviderTerminalStartup;
}  // namespace zintu::provider_terminals

namespace zintu::executor {

inline constexpr std::uint16_t kTerminalRows = 30;
inline constexpr std::uint16_t kTerminalColumns = 90;

inline constexpr std::string_view kDesktopTerminalFailed =
    "The desktop terminal could not start. Check its working folder and shell, then reopen this terminal.";
inline constexpr std::string_view kProviderTerminalFailed =
    "The provider terminal could not start. Check this desktop's account, permissions and tools, then reopen this "
    "terminal.";
inline constexpr std::string_view kTooManySharedTerminals =
    "This desktop has too many shared terminals. Close a terminal pane, then reopen this one.";
inline constexpr std::string_view kSavedTerminalStopped =
    "This saved terminal is stopped. Restore its agent, then close and reopen this pane to resume.";
inline constexpr std::string_view kTerminalAccessChanged =
    "This terminal's access changed before it could start. Check desktop permissions, then reopen it.";

//! One terminal whose program runs, kept under its window.
struct LiveTerminal {
  //! Registered with the native pane registry, which keeps only a weak
  //! reference: the last owner is this entry.
  std::shared_ptr<terminal::TerminalSession> session;
  //! A shell terminal's launch reservation of its owner agent.
  std::optional<host_projects::TerminalLaunchReservation> reservation;
  //! A provider terminal: its monitor's record, which kills the tool when
  //! dropped.
  std::shared_ptr<provider_terminals::ProviderTerminalStartup> provider;
  //! Whether the pane shows why the provider terminal stopped.
  bool stop_shown = false;
};

//! Why a launch failed; a provider terminal's failure may carry its stage.
struct TerminalLaunchFailure {
  AppError error;
  std::optional<provider_terminals::TerminalFailureKind> kind;
};

struct TerminalLaunchResult {
  //! The OpenTerminal command; none for a reopened saved terminal.
  std::optional<Uuid> command;
  Uuid window;
  std::expected<LiveTerminal, TerminalLaunchFailure> outcome;
};

//! Many senders (launch workers), one receiver (the loop): a message queue
//! without bound that wakes the loop. Once closed, what is sent is dropped,
//! which kills a terminal it holds.
class LaunchResultChannel {
 public:
  void send(TerminalLaunchResult result);
  std::vector<TerminalLaunchResult> take_all();
  void close();

 private:
  os::MessageQueue<TerminalLaunchResult> queue_;
};

//! The loop's terminal state, and the threads of the effects the loop hands
//! off: it owns them and joins them at shutdown (each holds the host and
//! what it reports to, so that one left behind outlives the loop safely).
struct TerminalPanes {
  TerminalPanes() = default;
  TerminalPanes(const TerminalPanes&) = delete;
  TerminalPanes& operator=(const TerminalPanes&) = delete;
  ~TerminalPanes() { results->close(); }

  std::map<Uuid, LiveTerminal> live_terminals;
  //! Windows whose launch worker has not reported yet.
  std::set<Uuid> launching_terminals;
  //! The provider terminals' monitors ("zintu-tui-…"), started by the launch
  //! workers and kept after their windows are gone: a monitor seals its
  //! credential after its tool ended. Shared with the launch workers.
  const std::shared_ptr<os::WorkerGroup> provider_monitors = std::make_shared<os::WorkerGroup>();
  const std::shared_ptr<LaunchResultChannel> results = std::make_shared<LaunchResultChannel>();
  //! The launch workers ("zintu-term-open"), one per window launching.
  os::WorkerGroup launch_workers;
  //! The workers of the other effects that take long and report on their
  //! own: connector calls ("zintu-conn-call") and provider updates
  //! ("zintu-prov-upd").
  os::WorkerGroup effect_workers;
};

//! Light: #29302e on #f6f7f3; Dark and System: #dce7e8 on #111619.
terminal::TerminalColors terminal_colors(domain::Appearance appearance);

//! The OpenTerminal executor, after the pre-check: answers at once when the
//! window's terminal is live or launching, else starts its launch.
void open_terminal(Service& service, TerminalPanes& panes, const host::PendingEffect& pending);

//! At start-up: every saved terminal window is launched again, without an
//! operation result, unless its owner is archived.
void reopen_saved_terminals(Service& service, TerminalPanes& panes, const domain::AppState& state);

//! Starts the launch worker of a window (thread "zintu-term-open", held by
//! `panes`), which shares the service's components for its run; every
//! failure arrives as a result on `panes.results`.
void spawn_terminal_launch(const Service& service, const Uuid& window, const domain::Principal& principal,
                           std::optional<Uuid> command, TerminalPanes& panes);

//! The work of a launch worker; a provider terminal needs the launch intent
//! taken when its launch was decided, and its monitor goes into `monitors`.
[[nodiscard]] std::expected<LiveTerminal, TerminalLaunchFailure> open_terminal_pane(
    const Service& service, const Uuid& window, const domain::Principal& principal,
    const std::optional<provider_terminals::TerminalLaunchSnapshot>& intent, os::WorkerGroup& monitors);

//! Shows, in its pane, why each provider terminal that has stopped stopped.
void show_stopped_provider_terminals(Service& service, TerminalPanes& panes);

//! Takes every launch result: keeps the terminals still wanted and finishes
//! each command's operation result.
void receive_launch_results(Service& service, TerminalPanes& panes);

//! Notes in the window's pane why it has no terminal, on the current state;
//! ignored when the state cannot be loaded.
void note_terminal_pane(Service& service, const Uuid& window, std::string_view text);

//! CloseWindow: drops the window's live terminal and its registration.
void close_window_terminal(Service& service, TerminalPanes& panes, const Uuid& window);

//! At shutdown, once the terminals are dropped: joins the launch workers
//! (at most kLaunchShutdownWait: a launch still running has its result
//! dropped, which kills its terminal), then waits, at most `limit`, until
//! every provider terminal's monitor has finished (sealed its credential and
//! let go of its launch), so that none still works while the host goes.
//! Whether all monitors have finished; those still running are left to the
//! process's keeper.
inline constexpr std::chrono::seconds kLaunchShutdownWait{5};
inline constexpr std::chrono::seconds kProviderMonitorShutdownWait{15};
bool wait_for_provider_monitors(TerminalPanes& panes,
                                std::chrono::milliseconds limit = kProviderMonitorShutdownWait);

//! After a change: drops terminals whose window is gone and recolours the
//! others from their desktop's appearance.
void reconcile_live_terminals(Service& service, TerminalPanes& panes, const domain::AppState& state);

}  // namespace zintu::executor
