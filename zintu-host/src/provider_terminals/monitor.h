#pragma once
// Watching a running provider terminal: its identity's credential is renewed
// while the tool runs, the terminal is stopped when the credential can no
// longer be used, when the host or the terminal's session server goes away,
// and the credential is sealed once the tool has exited. Whenever the watch
// stops a terminal it leaves an exit note: a technical detail and one of four
// fixed notices telling the user what to do.
//
// The watch runs on the terminal's monitor thread; the exit note is shared
// with the launcher's record of the terminal under its own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/identities/broker.h"
#include "zintu/identities/running_identity.h"
#include "zintu/json/uuid.h"
#include "zintu/os/worker_thread.h"
#include "zintu/supervisor/pipes.h"
#include "zintu/terminal/command.h"
#include "zintu/terminal/replies.h"
#include "zintu/terminal/session.h"

namespace zintu::host {
class Host;
}  // namespace zintu::host

namespace zintu::provider_terminals {

inline constexpr std::chrono::seconds kRenewalInterval{300};
inline constexpr std::chrono::seconds kRenewalRetry{10};

enum class ExitNotice : std::uint8_t { Stopped, SignInChanged, SignInExpired, NotRenewed };
std::string_view exit_notice_text(ExitNotice notice);

//! The notice for a credential failure (`identity` none: not an identity error).
ExitNotice notice_for_credential_failure(const identities::IdentityError* identity);

//! What a tool that exited by itself with a failure status shows in its
//! window: the status and the last lines of its screen that hold something
//! (at most 3, joined by " | "), which say why far better than a guess; one
//! line of at most 256 bytes, as a window's note must be. A line that
//! `explain` (the tool's error output reader, when it has one) gives a note
//! for is a failure the tool's words alone do not mend: the notice is the
//! status and that note, which says what to do.
inline constexpr std::size_t kExitNoticeLines = 3;
inline constexpr std::size_t kExitNoticeBytes = 256;
std::string tool_exit_notice(int status, std::string_view screen,
                             const providers::StderrLineReader& explain = nullptr);

struct TerminalExitNote {
  std::string detail;
  std::string notice;
  friend bool operator==(const TerminalExitNote&, const TerminalExitNote&) = default;
};

//! The exit note of one terminal: the first recorded note wins.
class ExitNoteCell {
 public:
  //! Fills the note when it is empty.
  void record(std::string detail, ExitNotice notice);
  void record(std::string detail, std::string notice);
  //! Replaces the note (a failure of the monitor itself).
  void overwrite(std::string detail, ExitNotice notice);
  std::optional<TerminalExitNote> note() const;

 private:
  mutable std::mutex mutex_;
  std::optional<TerminalExitNote> note_;
};

//! What the watch asks of the host; each call finds out anew whether the
//! host still exists (none when it is gone).
class MonitorHost {
 public:
  virtual ~MonitorHost() = default;
  virtual bool alive() = 0;
  //! Whether the agent runtime is shutting down.
  virtual bool runtime_closing() = 0;
  virtual std::optional<identities::IdentityResult<std::chrono::nanoseconds>> renewal_status() = 0;
  virtual std::optional<identities::IdentityResult<identities::PreparedIdentity>> require_identity() = 0;
};

//! The host's answers for `request`, through a weak reference, the identity
//! home being the provider identities `broker`'s.
std::unique_ptr<MonitorHost> host_monitor(std::weak_ptr<host::Host> host,
                                          std::shared_ptr<identities::IdentityBroker> broker,
                                          identities::IdentityRequest request);

//! The wait before the next renewal: at most `interval`, at most 10 seconds
//! when `retry_soon`, else what the broker says; "Zintu is shutting down"
//! when the host is gone.
[[nodiscard]] std::expected<std::chrono::nanoseconds, AppError> next_renewal_wait(std::chrono::nanoseconds interval,
                                                                   MonitorHost& host, bool retry_soon);

//! The terminal being watched.
struct WatchedTerminal {
  terminal::TerminalSession& session;
  //! Whether the terminal's session server has stopped; empty without one.
  std::function<bool()> server_stopped;
  //! Whether an expired Zintu account-home login of this provider is only
  //! retried soon (Codex, Claude and Grok on an account home).
  bool retries_expired_login = false;
  //! Reads the tool's last lines when it exits failed; empty for none.
  providers::StderrLineReader explain_exit;
};

//! Whether an expired login of `request`'s account is only retried soon: a
//! Zintu account home of Codex, Claude or Grok.
bool retries_expired_login(const identities::IdentityRequest& request);

//! Watches until the tool has exited and its credential is sealed.
void watch_provider_terminal(MonitorHost& host, WatchedTerminal terminal, ExitNoteCell& note,
                             std::chrono::nanoseconds interval = kRenewalInterval);

//! A started session server: whether it has stopped, and what keeps it
//! running (released with the terminal).
struct StartedSessionServer {
  std::function<bool()> stopped;
  std::shared_ptr<void> keep;
};

//! Everything the monitor thread needs to start and watch one terminal.
struct MonitorPlan {
  //! Names the thread ("zintu-tui-" and the start of the identifier).
  Uuid agent;
  terminal::CommandSpec command;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  terminal::TerminalColors colors;
  //! Stores the terminal's companion record.
  std::function<std::expected<void, AppError>()> save_record;
  //! Checks the launch against a fresh state.
  std::function<std::expected<void, AppError>()> recheck;
  //! Starts the terminal's session server (it may point the command at it);
  //! empty when the terminal has none.
  std::function<std::expected<StartedSessionServer, AppError>(terminal::CommandSpec&)> start_session_server;
  std::unique_ptr<MonitorHost> host;
  bool retries_expired_login = false;
  //! Reads the tool's last lines when it exits failed; empty for none.
  providers::StderrLineReader explain_exit;
  std::chrono::nanoseconds interval = kRenewalInterval;
  //! What the launch holds (the agent's run slot, its reservation, control
  //! grant and temporary directories): let go, with the rest of the plan,
  //! before a startup failure is reported and once the watch has returned.
  std::shared_ptr<void> launch;
};

//! A terminal the monitor started: the session it watches, its exit note and
//! whether the watch has returned.
struct MonitoredTerminal {
  std::shared_ptr<terminal::TerminalSession> session;
  std::shared_ptr<ExitNoteCell> note;
  std::shared_ptr<std::atomic<bool>> finished;
};

//! Starts the monitor thread in `monitors` (its owner's group, which waits
//! for it at shutdown: it ends once its tool has ended and its credential is
//! sealed) and waits for its startup: the started terminal, or the first
//! failure ("Zintu is shutting down", the record's, the re-check's, the
//! session server's or the terminal's). "Could not start the provider TUI
//! monitor" when the thread cannot be made, "The provider TUI monitor stopped
//! during startup" when it ends without a report.
[[nodiscard]] std::expected<MonitoredTerminal, AppError> start_provider_terminal_monitor_in(os::WorkerGroup& monitors,
                                                                             MonitorPlan plan);
//! The same for a caller without a group of its own: the thread is held by
//! the process's keeper.
[[nodiscard]] std::expected<MonitoredTerminal, AppError> start_provider_terminal_monitor(MonitorPlan plan);

}  // namespace zintu::provider_terminals
