/*
 * Runs the watch over a provider tool's terminal against real shell processes, with a scripted
 * host giving the credential answers. The watch asks how long the credential lasts, requires the
 * identity again when renewal is due and at exit, and ends on a tool exit, a credential failure, a
 * shutdown or a stopped session server. What went wrong lands in an ExitNoteCell, which keeps the
 * first note; the tests compare it as text. The scripted host is used by the test and the watch at
 * once, so its switches and counters are atomic and its answers are taken under a lock, and tests
 * fill in the answers before the watch starts. The remaining tests cover the notice texts, the
 * retry rules, the real host behind a weak reference, and a monitor started on its own thread from
 * a MonitorPlan.
 */
#include "provider_terminals/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "executor/startup.h"
#include "host/state.h"
#include "test_support.h"
#include "zintu/providers/claude.h"
#include "zintu/store/command_rules.h"

namespace zintu::provider_terminals::monitor_test {
namespace {

using host::testing::eventually;
using host::testing::outcome_message;
using identities::IdentityError;
using identities::IdentityResult;
using std::chrono::milliseconds;

// The host as the watch sees it: scripted renewal answers, each used once
// (the last one repeats), and switches for its shutdown.
class ScriptedMonitorHost final : public MonitorHost {
 public:
  // gone and closing are separate because the watch ends differently: a host that is gone leaves a
  // note that Zintu closed, a closing runtime leaves none.
  bool alive() override { return !gone.load(); }
  bool runtime_closing() override { return closing.load(); }
  // Two layers of failure: an empty optional means the host is gone, an error inside it means that
  // the credential itself failed.
  std::optional<IdentityResult<std::chrono::nanoseconds>> renewal_status() override {
    std::lock_guard lock(mutex);
    // Counted before the gone check, so a test can wait for this counter to know that the watch is
    // running.
    ++asked_status;
    if (gone.load()) return std::nullopt;
    return take(statuses);
  }
  std::optional<IdentityResult<identities::PreparedIdentity>> require_identity() override {
    std::lock_guard lock(mutex);
    ++required;
    // Counts the same calls as required, in a counter that a test can still read after the host
    // was moved into a plan and destroyed.
    ++*require_calls;
    if (gone.load()) return std::nullopt;
    return take(requires_);
  }

  // Needs at least one answer in the queue, as front() on an empty deque is undefined, and the
  // caller must hold the mutex. With answers A and B, four calls give A, B, B, B.
  template <class T>
  static T take(std::deque<T>& answers) {
    T answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return answer;
  }

  std::mutex mutex;
  // By default a renewal is due after 30 ms, so a running watch soon comes round to
  // require_identity.
  std::deque<IdentityResult<std::chrono::nanoseconds>> statuses{std::chrono::nanoseconds(milliseconds(30))};
  // Succeeds by default. The underscore is needed because requires is a keyword.
  std::deque<IdentityResult<identities::PreparedIdentity>> requires_{identities::PreparedIdentity{}};
  std::atomic<bool> gone{false};
  std::atomic<bool> closing{false};
  std::atomic<int> required{0};
  std::atomic<int> asked_status{0};
  //! Outlives the host when the monitor thread owns it.
  std::shared_ptr<std::atomic<int>> require_calls = std::make_shared<std::atomic<int>>(0);
};

// Runs the script through /bin/sh, so a test chooses the tool's output, lifetime and exit status.
terminal::TerminalSession fake_tool(const std::string& script) {
  terminal::CommandSpec command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.cwd = "/";
  auto session = terminal::spawn_terminal_session_with_scrollback(std::move(command), 24, 80, 100);
  EXPECT_TRUE(session) << session.error().message();
  return std::move(*session);
}

// Joins detail and notice so that one comparison covers both; an empty cell gives the fixed text
// "no note".
std::string note_of(const ExitNoteCell& cell) {
  auto note = cell.note();
  return note ? note->detail + " | " + note->notice : "no note";
}

const std::string kStoppedNotice(exit_notice_text(ExitNotice::Stopped));

TEST(ProviderTerminalMonitorTest, ExitNoticeKeepsTheLastLines) {
  std::string screen;
  // Nine lines with blanks around the text and an empty line after each. The notice keeps the last
  // three that hold text, trimmed: 7, 8 and 9.
  for (int i = 1; i <= 9; ++i) screen += "  line " + std::to_string(i) + "\t  \n\n";
  EXPECT_EQ(tool_exit_notice(1, screen),
            "The provider tool exited with status 1. It showed: line 7 | line 8 | line 9. Reopen this terminal to "
            "start it again.");
  const std::string notice = tool_exit_notice(1, std::string(2000, 'x'));
  // The tool's words are shortened until the whole notice fits the limit exactly; the advice at
  // the end must survive the cut.
  EXPECT_EQ(notice.size(), kExitNoticeBytes);
  EXPECT_TRUE(notice.ends_with("xxx. Reopen this terminal to start it again.")) << notice;
  // Claude Code's prompt box: its frame and an empty prompt say nothing.
  const std::string rule = [] {
    // Appends a string, not a char: this box-drawing character takes three bytes in UTF-8.
    std::string line;
    for (int i = 0; i < 51; ++i) line += "\u2500";
    return line;
  }();
  // Three screens: a message above an empty prompt box, the box alone, and a prompt with typed
  // text. The box alone leaves nothing to quote, so the "It showed" part is dropped; typed text is
  // quoted together with its prompt sign.
  for (const auto& [shown, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {"Crashed!\n" + rule + "\n\u276F \n" + rule + "\n", "It showed: Crashed! Reopen"},
           {"\u256D\u2500\u2500\u256E\n\u2502 > \u2502\n\u2570\u2500\u2500\u256F\n", "status 1. Reopen"},
           {rule + "\n\u276F why does my build fail\n" + rule + "\n",
            "It showed: \u276F why does my build fail. Reopen"}}) {
    EXPECT_NE(tool_exit_notice(1, shown).find(want), std::string::npos) << tool_exit_notice(1, shown);
  }
}

TEST(ProviderTerminalMonitorTest, ExitNoticeGivesTheWayOutOfAFailureTheToolsReaderKnows) {
  // The reader is an optional last argument; the calls in the test above go without one and get
  // the general advice.
  const providers::StderrLineReader claude = providers::claude_stderr_lines();
  const std::string refusal =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  // Whole, though the refusal and its way out are longer than the tool's
  // words with "It showed" may be.
  EXPECT_EQ(tool_exit_notice(1, "Welcome\n" + refusal + "\n\n", claude),
            "The provider tool exited with status 1: " + refusal + ". " + std::string(providers::kClaudeRootRemedy));
  // The reader does not recognise this line, so the notice falls back to the general wording.
  EXPECT_EQ(tool_exit_notice(1, "line 1\n", claude),
            "The provider tool exited with status 1. It showed: line 1. Reopen this terminal to start it again.");
  // A prompt typed into the tool that speaks of root, or the refusal on the
  // screen of a tool that ended otherwise (killed), has no such way out.
  const std::string draft = "\u276F why does my build fail with root/sudo privileges";
  EXPECT_EQ(tool_exit_notice(1, draft + "\n", claude),
            "The provider tool exited with status 1. It showed: " + draft + ". Reopen this terminal to start it again.");
  // 137 is 128 + 9, the status a shell gives for a process ended by SIGKILL. The same refusal text
  // now counts as plain screen content.
  EXPECT_EQ(tool_exit_notice(137, refusal + "\n", claude),
            "The provider tool exited with status 137. It showed: " + refusal + ". Reopen this terminal to start it "
            "again.");
}

TEST(ProviderTerminalMonitorTest, ExitStatusAndSealing) {
  // Ends with the separator that note_of puts between detail and notice.
  const std::string exited = "Provider TUI exited with status 2; inspect its terminal output | ";
  for (const auto& [script, want] : {std::pair<std::string, std::string>{"exit 0", "no note"},
                                     {"exit 2", exited + "The provider tool exited with status 2. Reopen this "
                                                         "terminal to start it again."},
                                     // Why it ended is on its screen.
                                     {"printf 'one\\n\\n  two  \\n'; exit 2",
                                      exited + "The provider tool exited with status 2. It showed: one | two. "
                                               "Reopen this terminal to start it again."}}) {
    ScriptedMonitorHost host;
    auto session = fake_tool(script);
    ExitNoteCell note;
    // Runs on this thread and returns when the watch is over. The braces hold the session, a check
    // whether the session server stopped (empty: there is none), and whether an expired login is
    // retried.
    watch_provider_terminal(host, {session, {}, false}, note, milliseconds(200));
    EXPECT_EQ(note_of(note), want) << script;
    // Even a tool that exits with 0 has its identity required once more. Renewals may add calls,
    // hence at least one and not exactly one.
    EXPECT_GE(host.required.load(), 1) << "sealed at exit";
  }

  // A seal that fails leaves its note; the first recorded note wins over it.
  ScriptedMonitorHost host;
  // No renewal is due before the tool ends, however slowly it starts, so the
  // one scripted failure is the seal's.
  host.statuses = {std::chrono::nanoseconds(std::chrono::minutes(10))};
  host.requires_ = {std::unexpected(IdentityError::owner_login_changed(domain::Provider::Claude))};
  auto session = fake_tool("exit 0");
  ExitNoteCell note;
  watch_provider_terminal(host, {session, {}, false}, note, milliseconds(200));
  EXPECT_EQ(note_of(note), "The provider TUI credential could not be sealed at exit: " +
                               IdentityError::owner_login_changed(domain::Provider::Claude).message() + " | " +
                               std::string(exit_notice_text(ExitNotice::SignInChanged)));
  // A later record must not replace the first: the first note tells the cause, later ones may be
  // mere consequences.
  note.record("later", ExitNotice::NotRenewed);
  EXPECT_TRUE(note_of(note).starts_with("The provider TUI credential could not be sealed"));
}

// Two ways to fail: reading how long the credential lasts, and renewing it. Either one ends a tool
// that is still running.
TEST(ProviderTerminalMonitorTest, CredentialFailuresStopTheTool) {
  {
    ScriptedMonitorHost host;
    host.statuses = {std::unexpected(IdentityError::io(13))};
    // Sleeps far longer than the test should take, so a prompt return of the watch means that it
    // did not wait for the tool.
    auto session = fake_tool("sleep 600");
    ExitNoteCell note;
    watch_provider_terminal(host, {session, {}, false}, note);
    EXPECT_TRUE(note_of(note).starts_with("The provider TUI credential could not be read: ")) << note_of(note);
    // Polls, because the process may take a moment to end after the watch has returned.
    EXPECT_TRUE(eventually([&] { return session.wait_for_exit(milliseconds(50)).has_value(); })) << "killed";
  }
  {
    ScriptedMonitorHost host;
    host.requires_ = {std::unexpected(IdentityError::owner_login_changed(domain::Provider::Codex))};
    auto session = fake_tool("sleep 600");
    ExitNoteCell note;
    // Retrying is switched on here, yet a changed login still ends the terminal: the retry covers
    // an expired login, not other failures.
    watch_provider_terminal(host, {session, {}, true}, note, milliseconds(100));
    EXPECT_EQ(note.note()->notice, exit_notice_text(ExitNotice::SignInChanged));
    EXPECT_TRUE(note.note()->detail.starts_with("The provider TUI credential could not be renewed: "));
  }
}

TEST(ProviderTerminalMonitorTest, ExpiredAccountHomeLoginRetriesSoon) {
  const auto expired = std::unexpected(IdentityError::owner_credential_expired(domain::Provider::Claude));
  // An account home of Claude: the expiry is retried; the terminal keeps running.
  host::testing::TempDir tmp;
  // The tool loops until this file appears, so the test decides when it ends. The loop then ends
  // with status 0, which by itself leaves no note.
  const std::string quit = (tmp.path() / "quit").string();
  ScriptedMonitorHost claude;
  // A single answer repeats, so each renewal and the seal at exit all meet the expiry.
  claude.requires_ = {expired};
  auto session = fake_tool("while [ ! -e " + quit + " ]; do sleep 0.02; done");
  ExitNoteCell note;
  // Needs its own thread, since the test has to look at the note while the tool runs. The locals
  // captured by reference must live until join().
  std::thread watching([&] { watch_provider_terminal(claude, {session, {}, true}, note, milliseconds(50)); });
  // Three calls show that neither the first nor the second expiry ended the watch. The 50 ms limit
  // also caps the wait for a retry, so this does not take long.
  EXPECT_TRUE(eventually([&] { return claude.required.load() >= 3; }));
  EXPECT_EQ(note_of(note), "no note");
  // After an expiry the wait is ten seconds at most, and the scripted 30 ms is not used: with a
  // limit of 300 s the result is 10 s.
  EXPECT_EQ(next_renewal_wait(std::chrono::seconds(300), claude, true).value(), std::chrono::seconds(10));
  host::testing::write_file(quit, "");
  watching.join();
  EXPECT_EQ(note_of(note), "no note") << "an excused expiry at the seal leaves no note either";

  // The same for Antigravity (no retry) ends the terminal with the expiry notice.
  ScriptedMonitorHost antigravity;
  // The scripted host knows nothing of the provider's rules; what makes this expiry final is the
  // false passed to the watch below.
  antigravity.requires_ = {std::unexpected(IdentityError::owner_credential_expired(domain::Provider::Antigravity))};
  auto other = fake_tool("sleep 600");
  ExitNoteCell other_note;
  watch_provider_terminal(antigravity, {other, {}, false}, other_note, milliseconds(50));
  EXPECT_EQ(other_note.note()->notice, exit_notice_text(ExitNotice::SignInExpired));
}

TEST(ProviderTerminalMonitorTest, OnlyAccountHomesOfCodexClaudeAndGrokRetryAnExpiredLogin) {
  using domain::Provider;
  using identities::AccountSource;
  struct Case {
    Provider provider;
    AccountSource source;
    bool retries;
  };
  // Provider and source both have to fit: Antigravity and OpenCode fail with an account home,
  // Claude fails with its native login and Codex with a key.
  const Case cases[] = {
      {Provider::Claude, {AccountSource::Home{"/h", "Work"}}, true},
      {Provider::Codex, {AccountSource::Home{"/h", "Work"}}, true},
      {Provider::Grok, {AccountSource::Home{"/h", "Work"}}, true},
      {Provider::Antigravity, {AccountSource::Home{"/h", "Work"}}, false},
      {Provider::OpenCode, {AccountSource::Home{"/h", "Work"}}, false},
      {Provider::Claude, {AccountSource::Native{}}, false},
      {Provider::Codex, {AccountSource::ApiKey{"OPENAI_API_KEY", "k"}}, false},
  };
  for (const Case& c : cases) {
    identities::IdentityRequest request;
    request.provider = c.provider;
    request.source = c.source;
    EXPECT_EQ(retries_expired_login(request), c.retries) << static_cast<int>(c.provider);
  }
}

TEST(ProviderTerminalMonitorTest, RenewalWaitIsCapped) {
  ScriptedMonitorHost host;
  // The shorter of limit and remaining time wins: 900 s against 300 s gives 300 s, and 42 s
  // against 300 s gives 42 s.
  host.statuses = {std::chrono::nanoseconds(std::chrono::seconds(900))};
  EXPECT_EQ(next_renewal_wait(std::chrono::seconds(300), host, false).value(), std::chrono::seconds(300));
  host.statuses = {std::chrono::nanoseconds(std::chrono::seconds(42))};
  EXPECT_EQ(next_renewal_wait(std::chrono::seconds(300), host, false).value(), std::chrono::seconds(42));
  // The retry wait obeys the limit as well: 10 s against 3 s gives 3 s.
  EXPECT_EQ(next_renewal_wait(std::chrono::seconds(3), host, true).value(), std::chrono::seconds(3));
  // The status is now an empty optional, which comes back as the shutdown error and not as a wait.
  host.gone = true;
  EXPECT_EQ(next_renewal_wait(std::chrono::seconds(300), host, false).error().message(), "Zintu is shutting down");
}

TEST(ProviderTerminalMonitorTest, ShutdownAndSessionServer) {
  {
    ScriptedMonitorHost host;
    // Set before the watch starts, so the very first look at the host already finds the runtime
    // closing.
    host.closing = true;
    auto session = fake_tool("sleep 600");
    ExitNoteCell note;
    watch_provider_terminal(host, {session, {}, false}, note);
    EXPECT_EQ(note_of(note), "no note") << "killed by the shutdown, without a note";
    // Waits for no time at all: the tool must have ended by the time the watch returns.
    EXPECT_TRUE(session.wait_for_exit(milliseconds(0)).has_value());
  }
  {
    ScriptedMonitorHost host;
    auto session = fake_tool("sleep 600");
    ExitNoteCell note;
    std::thread watching([&] { watch_provider_terminal(host, {session, {}, false}, note); });
    // The host must not vanish before the watch has asked it once; otherwise this would test a
    // host that was gone from the start.
    ASSERT_TRUE(eventually([&] { return host.asked_status.load() >= 1; }));
    host.gone = true;
    watching.join();
    EXPECT_EQ(note_of(note), "Zintu closed while the provider TUI was running | " + kStoppedNotice);
  }
  {
    ScriptedMonitorHost host;
    auto session = fake_tool("sleep 600");
    ExitNoteCell note;
    // The check reports a stopped server at once, so the tool is ended although the host and the
    // credential are fine.
    watch_provider_terminal(host, {session, [] { return true; }, false}, note);
    EXPECT_EQ(note_of(note), "The provider session server stopped; reopen the provider terminal | " + kStoppedNotice);
  }
}

TEST(ProviderTerminalMonitorTest, HostThroughAWeakReference) {
  host::testing::TempDir tmp;
  // Shares a pointer to the rules with an empty owner: it keeps nothing alive, and nothing is
  // deleted when the last copy goes.
  auto opened = executor::open_host(
      tmp.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()));
  ASSERT_TRUE(opened) << opened.error().report();
  // Moved out of the result, so that clearing service below really lets go of the host.
  executor::Service service = std::move(*opened);
  std::shared_ptr<host::Host> running = service.host;
  identities::IdentityRequest request;
  request.provider = domain::Provider::Claude;
  request.agent = new_id();
  request.account = identities::AccountRef{identities::AccountRef::Account{new_id()}};
  request.source = identities::AccountSource{identities::AccountSource::ApiKey{"ANTHROPIC_API_KEY", "sk-test"}};
  // Gets a strong pointer but must not keep the host alive by it, as the end of this test checks.
  auto monitor = host_monitor(running, service.identities, request);
  EXPECT_TRUE(monitor->alive());
  EXPECT_FALSE(monitor->runtime_closing());
  // Has to come before require_identity(), which checks the identity that was prepared here.
  ASSERT_TRUE(identities::prepare_running_identity(*service.identities, request));
  ASSERT_TRUE(monitor->require_identity().value()) << "the prepared identity passes its check";
  // Both strong references have to go, this one and the one in service, before the host can end.
  running.reset();
  service = {};
  EXPECT_FALSE(monitor->alive());
  // Checks the outer optional: the host is gone, which is different from a credential error inside
  // it.
  EXPECT_FALSE(monitor->renewal_status());
  EXPECT_FALSE(monitor->require_identity());
}

// A plan in which each step succeeds, so that a test replaces just the step it is about. It takes
// over the host, so whatever a test wants to read later must be fetched beforehand.
MonitorPlan monitor_plan(std::string script, std::unique_ptr<ScriptedMonitorHost> host) {
  MonitorPlan plan;
  plan.agent = new_id();
  plan.command.program = "/bin/sh";
  plan.command.args = {"-c", std::move(script)};
  plan.command.cwd = "/";
  plan.save_record = [] { return std::expected<void, AppError>(); };
  plan.recheck = [] { return std::expected<void, AppError>(); };
  plan.host = std::move(host);
  plan.interval = milliseconds(100);
  return plan;
}

// The refusals follow the order of the start: shutdown, saving the record, the re-checks around
// the session server, and last the spawn. The error of each comes back from the start call itself.
TEST(ProviderTerminalMonitorThreadTest, StartupRefusalsInOrder) {
  auto closing = std::make_unique<ScriptedMonitorHost>();
  closing->closing = true;
  bool saved = false;
  MonitorPlan plan = monitor_plan("exit 0", std::move(closing));
  plan.save_record = [&] {
    saved = true;
    return std::expected<void, AppError>();
  };
  EXPECT_EQ(outcome_message(start_provider_terminal_monitor(std::move(plan))), "Zintu is shutting down");
  // A closing host is refused before the record is written, so no record is left for a terminal
  // that never started.
  EXPECT_FALSE(saved);

  plan = monitor_plan("exit 0", std::make_unique<ScriptedMonitorHost>());
  plan.save_record = [] { return std::expected<void, AppError>(fail("The TUI resume binding is too large")); };
  EXPECT_EQ(outcome_message(start_provider_terminal_monitor(std::move(plan))), "The TUI resume binding is too large");

  // A change seen after the session server started releases the server.
  int rechecks = 0;
  // Observes the server's lifetime without prolonging it.
  std::weak_ptr<void> server_alive;
  plan = monitor_plan("exit 0", std::make_unique<ScriptedMonitorHost>());
  plan.recheck = [&]() -> std::expected<void, AppError> {
    // Passes the first time and fails the second, which falls after the server's start. The count
    // of 2 below confirms that both checks ran.
    if (++rechecks == 2) return fail("The provider TUI configuration changed before launch");
    return {};
  };
  // The starter receives the command by reference and may rewrite it before the tool is spawned.
  plan.start_session_server = [&](terminal::CommandSpec& command) -> std::expected<StartedSessionServer, AppError> {
    command.args.back() = "exit 0";
    auto keep = std::make_shared<int>(1);
    server_alive = keep;
    // Once this returns, the plan's side holds the sole strong reference, so the weak pointer
    // expires as soon as the server is released.
    return StartedSessionServer{[] { return false; }, keep};
  };
  EXPECT_EQ(outcome_message(start_provider_terminal_monitor(std::move(plan))),
            "The provider TUI configuration changed before launch");
  EXPECT_EQ(rechecks, 2);
  // Polled, as the release need not be complete when the refusal arrives.
  EXPECT_TRUE(eventually([&] { return server_alive.expired(); }));

  plan = monitor_plan("exit 0", std::make_unique<ScriptedMonitorHost>());
  plan.command.program = "/nonexistent/tool";
  const std::string spawn_failure = outcome_message(start_provider_terminal_monitor(std::move(plan)));
  EXPECT_NE(spawn_failure.find("/nonexistent/tool"), std::string::npos) << spawn_failure;
}

TEST(ProviderTerminalMonitorThreadTest, StartsWatchesAndFinishes) {
  host::testing::TempDir tmp;
  const std::string quit = (tmp.path() / "quit").string();
  auto host = std::make_unique<ScriptedMonitorHost>();
  // Fetched before the host is moved into the plan; afterwards the pointer is empty and the host
  // may be destroyed with the monitor.
  const std::shared_ptr<std::atomic<int>> sealed = host->require_calls;
  MonitorPlan plan = monitor_plan("echo tool started; while [ ! -e " + quit + " ]; do sleep 0.02; done; exit 3",
                                  std::move(host));
  auto started = start_provider_terminal_monitor(std::move(plan));
  ASSERT_TRUE(started) << started.error().message();
  // The start returns while the tool still runs; it cannot have finished before the quit file
  // exists.
  EXPECT_FALSE(started->finished->load());
  host::testing::write_file(quit, "");
  // finished is the signal that the note may be read, so the note has to be recorded and the
  // identity sealed before it is set.
  ASSERT_TRUE(eventually([&] { return started->finished->load(); }));
  EXPECT_EQ(note_of(*started->note), "Provider TUI exited with status 3; inspect its terminal output | The provider "
                                     "tool exited with status 3. It showed: tool started. Reopen this terminal to "
                                     "start it again.");
  EXPECT_GE(sealed->load(), 1) << "sealed at exit";
}

TEST(ProviderTerminalMonitorTest, NoticeTable) {
  using P = domain::Provider;
  // The two refresh_failed rows differ in the flag: false asks for a new sign-in, true counts as a
  // renewal that did not work this time. Unrelated errors and no error at all also give
  // NotRenewed.
  const std::pair<std::optional<IdentityError>, ExitNotice> cases[] = {
      {IdentityError::owner_login_changed(P::Claude), ExitNotice::SignInChanged},
      {IdentityError::owner_not_logged_in(P::Claude), ExitNotice::SignInExpired},
      {IdentityError::owner_needs_relogin(P::Codex), ExitNotice::SignInExpired},
      {IdentityError::owner_credential_expired(P::Grok), ExitNotice::SignInExpired},
      {IdentityError::refresh_failed(P::Claude, false, "no"), ExitNotice::SignInExpired},
      {IdentityError::refresh_failed(P::Claude, true, "later"), ExitNotice::NotRenewed},
      {IdentityError::json("bad"), ExitNotice::NotRenewed},
      {std::nullopt, ExitNotice::NotRenewed},
  };
  for (const auto& [error, want] : cases) {
    // The function takes a pointer, null for no error; the last row covers that case.
    EXPECT_EQ(notice_for_credential_failure(error ? &*error : nullptr), want) << (error ? error->message() : "none");
  }
}

}  // namespace
}  // namespace zintu::provider_terminals::monitor_test
