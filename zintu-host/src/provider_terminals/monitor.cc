#include "provider_terminals/monitor.h"

#include <algorithm>
#include <future>
#include <utility>
#include <vector>

#include "host/agent_runtime.h"
#include "host/handle.h"
#include "host/loop_wake.h"
#include "host/provider_table.h"
#include "text/cuts.h"

namespace zintu::provider_terminals {

namespace {

using Kind = identities::IdentityError::Kind;
using MonitorClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kExitPoll{1000};

class WeakHostMonitor final : public MonitorHost {
 public:
  WeakHostMonitor(std::weak_ptr<host::Host> host, std::shared_ptr<identities::IdentityBroker> broker,
                  identities::IdentityRequest request)
      : host_(std::move(host)), broker_(std::move(broker)), request_(std::move(request)) {}
  bool alive() override { return host_.lock() != nullptr; }
  bool runtime_closing() override {
    auto host = host_.lock();
    return host && host::agent_runtime_of(*host)->closing();
  }
  std::optional<identities::IdentityResult<std::chrono::nanoseconds>> renewal_status() override {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    return broker_->identity_renewal_status(request_);
  }
  std::optional<identities::IdentityResult<identities::PreparedIdentity>> require_identity() override {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    return identities::require_running_identity(*broker_, request_);
  }

 private:
  std::weak_ptr<host::Host> host_;
  const std::shared_ptr<identities::IdentityBroker> broker_;
  identities::IdentityRequest request_;
};

bool excused(const identities::IdentityError& error, bool retries_expired_login) {
  return retries_expired_login && (error.kind() == Kind::OwnerNeedsRelogin || error.kind() == Kind::OwnerCredentialExpired);
}

// Fills the note (when empty) and stops the tool.
void record_exit_note(ExitNoteCell& note, terminal::TerminalSession& session, std::string detail, ExitNotice notice) {
  note.record(std::move(detail), notice);
  session.kill();
}

void record_credential_failure(ExitNoteCell& note, terminal::TerminalSession& session, std::string_view what,
                               const AppError& error, const identities::IdentityError* identity) {
  record_exit_note(note, session, std::string(what) + error.text(), notice_for_credential_failure(identity));
}

// Why no renewal wait could be had: the error, and the identity error
// beneath it that chooses the notice.
struct RenewalWaitFailure {
  AppError error;
  std::optional<identities::IdentityError> identity;
};

[[nodiscard]] std::expected<std::chrono::nanoseconds, RenewalWaitFailure> renewal_wait(std::chrono::nanoseconds interval,
                                                                         MonitorHost& host, bool retry_soon) {
  if (retry_soon) return std::min<std::chrono::nanoseconds>(interval, kRenewalRetry);
  auto status = host.renewal_status();
  if (!status) return std::unexpected(RenewalWaitFailure{AppError::from_text("Zintu is shutting down"), std::nullopt});
  if (!*status) return std::unexpected(RenewalWaitFailure{status->error().to_app_error(), status->error()});
  return std::min(**status, interval);
}

}  // namespace

std::string_view exit_notice_text(ExitNotice notice) {
  switch (notice) {
    case ExitNotice::Stopped:
      return "The provider terminal stopped. Reopen it to continue; check this desktop's provider account if it stops "
             "again.";
    case ExitNotice::SignInChanged:
      return "The provider sign-in changed. Reopen this terminal to use the account now saved on this desktop.";
    case ExitNotice::SignInExpired:
      return "Provider sign-in expired or is no longer valid. Zintu on your Mac renews cloud sign-ins while it is open; "
             "otherwise transfer the account again from cloud desktop settings, then reopen this terminal.";
    case ExitNotice::NotRenewed:
      return "The provider credential could not be renewed. Check this desktop's provider account and connection, then "
             "reopen this terminal.";
  }
  return {};
}

ExitNotice notice_for_credential_failure(const identities::IdentityError* identity) {
  if (!identity) return ExitNotice::NotRenewed;
  switch (identity->kind()) {
    case Kind::OwnerLoginChanged:
      return ExitNotice::SignInChanged;
    case Kind::OwnerNotLoggedIn:
    case Kind::OwnerNeedsRelogin:
    case Kind::OwnerCredentialExpired:
      return ExitNotice::SignInExpired;
    case Kind::RefreshFailed:
      return identity->transient() ? ExitNotice::NotRenewed : ExitNotice::SignInExpired;
    default:
      return ExitNotice::NotRenewed;
  }
}

void ExitNoteCell::record(std::string detail, ExitNotice notice) {
  record(std::move(detail), std::string(exit_notice_text(notice)));
}

void ExitNoteCell::record(std::string detail, std::string notice) {
  std::lock_guard lock(mutex_);
  if (!note_) note_ = TerminalExitNote{std::move(detail), std::move(notice)};
}

namespace {

// Whether a line of a tool's screen is only its frame (box-drawing lines
// and borders) or its prompt with nothing typed: no word of why it ended.
bool frame_or_empty_prompt(std::string_view line) {
  std::size_t at = 0;
  std::string left;
  while (at < line.size()) {
    const auto c = static_cast<unsigned char>(line[at]);
    // U+2500 to U+257F, the box-drawing block: E2 94 80 to E2 95 BF.
    if (c == 0xE2 && at + 2 < line.size() && (static_cast<unsigned char>(line[at + 1]) == 0x94 ||
                                              static_cast<unsigned char>(line[at + 1]) == 0x95)) {
      at += 3;
      continue;
    }
    if (c != ' ') left.push_back(line[at]);
    ++at;
  }
  return left.empty() || left == "\u276F" || left == ">" || left == "\u203A";
}

}  // namespace

std::string tool_exit_notice(int status, std::string_view screen, const providers::StderrLineReader& explain) {
  // The last lines that say something, trimmed, oldest first.
  std::vector<std::string> lines;
  std::size_t end = screen.size();
  while (end > 0 && lines.size() < kExitNoticeLines) {
    const std::size_t start = screen.rfind('\n', end - 1);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    std::string line(screen.substr(from, end - from));
    // A window's note is one line of text.
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    const std::size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && !frame_or_empty_prompt(line)) {
      lines.insert(lines.begin(), line.substr(first, line.find_last_not_of(' ') + 1 - first));
    }
    end = start == std::string_view::npos ? 0 : start;
  }
  const std::string head = "The provider tool exited with status " + std::to_string(status);
  // A line the tool's reader knows says what to do instead; reopening the
  // terminal would only fail the same way. Such a refusal ends the tool
  // with status 1; a tool killed or ended otherwise did not end for it.
  if (explain && status == 1) {
    for (const std::string& line : lines) {
      if (std::optional<std::string> note = explain(line).note) {
        return std::string(text::cut_at_char_boundary(head + ": " + *note, kExitNoticeBytes));
      }
    }
  }
  constexpr std::string_view kShowed = ". It showed: ";
  constexpr std::string_view kTail = " Reopen this terminal to start it again.";
  if (lines.empty()) return head + "." + std::string(kTail);
  std::string last;
  for (const std::string& line : lines) last += (last.empty() ? "" : " | ") + line;
  // The tool's words end in a full stop before the way on.
  const std::size_t fixed = head.size() + kShowed.size() + 1 + kTail.size();
  last = std::string(text::cut_at_char_boundary(last, kExitNoticeBytes > fixed ? kExitNoticeBytes - fixed : 0));
  if (!last.ends_with('.') && !last.ends_with('!') && !last.ends_with('?')) last.push_back('.');
  return head + std::string(kShowed) + last + std::string(kTail);
}

void ExitNoteCell::overwrite(std::string detail, ExitNotice notice) {
  std::lock_guard lock(mutex_);
  note_ = TerminalExitNote{std::move(detail), std::string(exit_notice_text(notice))};
}

std::optional<TerminalExitNote> ExitNoteCell::note() const {
  std::lock_guard lock(mutex_);
  return note_;
}

std::unique_ptr<MonitorHost> host_monitor(std::weak_ptr<host::Host> host,
                                          std::shared_ptr<identities::IdentityBroker> broker,
                                          identities::IdentityRequest request) {
  return std::make_unique<WeakHostMonitor>(std::move(host), std::move(broker), std::move(request));
}

[[nodiscard]] std::expected<std::chrono::nanoseconds, AppError> next_renewal_wait(std::chrono::nanoseconds interval,
                                                                   MonitorHost& host, bool retry_soon) {
  auto wait = renewal_wait(interval, host, retry_soon);
  if (!wait) return std::unexpected(std::move(wait.error().error));
  return *wait;
}

bool retries_expired_login(const identities::IdentityRequest& request) {
  return std::holds_alternative<identities::AccountSource::Home>(request.source.v) &&
         host::host_provider_facts(request.provider).renews_owner_login;
}

void watch_provider_terminal(MonitorHost& host, WatchedTerminal terminal, ExitNoteCell& note,
                             std::chrono::nanoseconds interval) {
  terminal::TerminalSession& session = terminal.session;
  // The next wait; a failure is recorded and stops the tool.
  const auto next_wait = [&](std::string_view what, bool retry_soon) -> std::optional<std::chrono::nanoseconds> {
    auto wait = renewal_wait(interval, host, retry_soon);
    if (wait) return *wait;
    record_credential_failure(note, session, what, wait.error().error,
                              wait.error().identity ? &*wait.error().identity : nullptr);
    return std::nullopt;
  };

  // The first wait; a credential that cannot be read stops the tool at once.
  auto first = next_wait("The provider TUI credential could not be read: ", false);
  if (!first) return;
  std::chrono::nanoseconds wait = *first;
  auto start = MonitorClock::now();
  bool retry_soon = false;
  // A tool killed for the host's shutdown ends without a note.
  bool shutdown_kill = false;

  // Watching until the tool exits, renewing the credential when it is due.
  for (;;) {
    const auto due = start + wait;
    const auto now = MonitorClock::now();
    const auto until_due =
        due > now ? std::chrono::duration_cast<std::chrono::milliseconds>(due - now) : std::chrono::milliseconds(0);
    if (auto status = session.wait_for_exit(std::min(kExitPoll, until_due))) {
      if (*status != 0 && !shutdown_kill) {
        note.record("Provider TUI exited with status " + std::to_string(*status) + "; inspect its terminal output",
                    tool_exit_notice(*status, session.snapshot().plain_text, terminal.explain_exit));
      }
      break;
    }
    if (!host.alive()) {
      record_exit_note(note, session, "Zintu closed while the provider TUI was running", ExitNotice::Stopped);
      continue;
    }
    if (host.runtime_closing()) {
      shutdown_kill = true;
      session.kill();
      continue;
    }
    if (terminal.server_stopped && terminal.server_stopped()) {
      record_exit_note(note, session, "The provider session server stopped; reopen the provider terminal",
                       ExitNotice::Stopped);
      continue;
    }
    if (MonitorClock::now() - start < wait) continue;

    // Renewal.
    if (auto required = host.require_identity(); required && *required) {
      retry_soon = false;
    } else if (!required) {
      record_exit_note(note, session, "Zintu closed while the provider TUI was running", ExitNotice::Stopped);
    } else if (excused(required->error(), terminal.retries_expired_login)) {
      retry_soon = true;
    } else {
      record_credential_failure(note, session, "The provider TUI credential could not be renewed: ",
                                required->error().to_app_error(), &required->error());
    }
    if (auto next = next_wait("The provider TUI credential could not be read: ", retry_soon)) wait = *next;
    start = MonitorClock::now();
  }

  // Sealing the credential once the tool has exited.
  if (!host.alive()) return;
  auto sealed = host.require_identity();
  if (!sealed || *sealed || excused(sealed->error(), terminal.retries_expired_login)) return;
  record_credential_failure(note, session, "The provider TUI credential could not be sealed at exit: ",
                            sealed->error().to_app_error(), &sealed->error());
}

}  // namespace zintu::provider_terminals

namespace zintu::provider_terminals {

namespace {

// Linux keeps 15 bytes of a thread name: "zintu-tui-" and the start of the
// agent identifier.
std::string monitor_thread_name(const Uuid& agent) {
  std::string name = "zintu-tui-" + agent.to_string();
  name.resize(15);
  return name;
}

using StartupPromise = std::promise<std::expected<MonitoredTerminal, AppError>>;

// Lets go of the plan and everything the launch held.
void drop_plan(MonitorPlan& plan) { MonitorPlan dropped = std::move(plan); }

// Starting: the session server, when there is one, and the
// terminal; the first failure is returned.
[[nodiscard]] std::expected<terminal::TerminalSession, AppError> start_monitored_terminal(MonitorPlan& plan,
                                                                           std::optional<StartedSessionServer>& server) {
  if (!plan.host->alive() || plan.host->runtime_closing()) return fail("Zintu is shutting down");
  if (auto saved = plan.save_record(); !saved) return std::unexpected(std::move(saved.error()));
  const auto recheck = [&]() -> std::expected<void, AppError> {
    if (!plan.host->alive()) return fail("Zintu is shutting down");
    return plan.recheck();
  };
  if (auto same = recheck(); !same) return std::unexpected(std::move(same.error()));
  if (plan.start_session_server) {
    auto started = plan.start_session_server(plan.command);
    if (!started) return std::unexpected(std::move(started.error()));
    server = std::move(*started);
    if (auto same = recheck(); !same) return std::unexpected(std::move(same.error()));
  }
  return terminal::spawn_terminal_session(plan.command, plan.rows, plan.cols, plan.colors);
}

void run_provider_terminal_monitor(MonitorPlan plan, StartupPromise startup) {
  std::optional<StartedSessionServer> server;
  std::optional<std::expected<terminal::TerminalSession, AppError>> spawned;
  try {
    spawned = start_monitored_terminal(plan, server);
  } catch (...) {
    // The launcher hears that the monitor stopped: the promise goes unkept.
  }
  if (!spawned || !*spawned) {
    // A launcher that hears of a failure finds the agent's slot free again.
    server.reset();
    drop_plan(plan);
    if (spawned) startup.set_value(std::unexpected(std::move(spawned->error())));
    return;
  }

  // The started terminal goes to the launcher, which may have stopped waiting.
  MonitoredTerminal started{std::make_shared<terminal::TerminalSession>(std::move(**spawned)),
                            std::make_shared<ExitNoteCell>(), std::make_shared<std::atomic<bool>>(false)};
  spawned.reset();
  startup.set_value(started);

  // Watching, until the tool has exited and its credential is sealed.
  try {
    watch_provider_terminal(*plan.host,
                            {*started.session, server ? server->stopped : std::function<bool()>(),
                             plan.retries_expired_login, plan.explain_exit},
                            *started.note, plan.interval);
  } catch (...) {
    started.note->overwrite("The provider TUI monitor failed", ExitNotice::Stopped);
    started.session->kill();
  }
  // What the terminal held is let go before the launcher hears it finished.
  server.reset();
  drop_plan(plan);
  started.finished->store(true);
  host::wake_host_loop();  // which shows the stopped terminal
}

}  // namespace

[[nodiscard]] std::expected<MonitoredTerminal, AppError> start_provider_terminal_monitor_in(os::WorkerGroup& monitors,
                                                                             MonitorPlan plan) {
  StartupPromise startup;
  auto result = startup.get_future();
  std::string name = monitor_thread_name(plan.agent);
  // The monitor holds its plan and reaches the host only weakly: it may
  // outlive the wait of its owner.
  auto started = monitors.start_named(std::move(name), os::Overdue::Reap,
                                      [plan = std::move(plan), startup = std::move(startup)]() mutable {
                                        run_provider_terminal_monitor(std::move(plan), std::move(startup));
                                      });
  if (!started) return fail("Could not start the provider TUI monitor");
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail("The provider TUI monitor stopped during startup");
  }
}

[[nodiscard]] std::expected<MonitoredTerminal, AppError> start_provider_terminal_monitor(MonitorPlan plan) {
  // Its one thread goes to the process's keeper once the startup is known.
  os::WorkerGroup monitor;
  auto started = start_provider_terminal_monitor_in(monitor, std::move(plan));
  monitor.hand_to_keeper();
  return started;
}

}  // namespace zintu::provider_terminals
