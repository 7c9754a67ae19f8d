#include "zintu/supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::supervisor_test {
namespace {

using namespace zintu::providers::testing;

using namespace std::chrono_literals;
using terminal::testing::TempTree;

const std::string kFake = std::string(ZINTU_PROVIDERS_FAKES) + "/fake-provider";

// Each line becomes a Text record; "session X" announces a session id.
class TestParser : public RunEventParser {
 public:
  void parse_line(std::string_view line, std::vector<RunEvent>& events) override {
    if (line.starts_with("session ")) sid_ = std::string(line.substr(8));
    events.push_back(RunEvent{RunEvent::Text{std::string(line)}});
  }
  void finish(std::vector<RunEvent>&) override {}
  std::optional<std::string> session_id() const override { return sid_; }

 private:
  std::optional<std::string> sid_;
};

terminal::ProcessCommand command(const std::string& program, std::vector<std::string> args) {
  terminal::ProcessCommand c;
  c.program = program;
  c.argv = {program};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.envp = {"PATH=/usr/bin:/bin"};
  c.cwd = "/";
  return c;
}

RunDriver lines(std::optional<std::string> payload = std::nullopt) {
  return RunDriver{RunDriver::Lines{std::move(payload), std::make_unique<TestParser>()}};
}

SupervisedProcess::Parts start(std::vector<std::string> args, RunDriver driver = lines(),
                               std::optional<std::string> resume = std::nullopt,
                               std::optional<std::chrono::nanoseconds> limit = std::nullopt,
                               const std::string& program = kFake) {
  auto started = start_supervised_process(command(program, std::move(args)), std::move(driver), resume, limit);
  EXPECT_TRUE(started) << started.error().message();
  return std::move(*started).into_parts();
}

RunEvent::Exit exit_of(const std::vector<RunEvent>& events) {
  EXPECT_FALSE(events.empty());
  const auto* exit = events.empty() ? nullptr : std::get_if<RunEvent::Exit>(&events.back().v);
  EXPECT_NE(exit, nullptr) << "Exit is the last record";
  return exit ? *exit : RunEvent::Exit{};
}

}  // namespace
}  // namespace zintu::providers::supervisor_test

// Readable failures: an Exit record as its fields (beside RunEvent, where the test
// macros look for a printer).
namespace zintu::providers {
void PrintTo(const RunEvent::Exit& e, std::ostream* os) {
  *os << "Exit{tail=\"" << e.stderr_tail << "\", code=" << (e.exit_code ? std::to_string(*e.exit_code) : "none")
      << ", signal=" << (e.signal ? std::to_string(*e.signal) : "none") << ", outcome=" << static_cast<int>(e.outcome)
      << "}";
}
}  // namespace zintu::providers

namespace zintu::providers::supervisor_test {
namespace {


TEST(SupervisorTest, ExitsAndOutcomes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> resume;
    std::vector<RunEvent> want;
  };
  const Case cases[] = {
      {{"exit", "0"}, std::nullopt, {RunEvent{RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}}}},
      {{"out", "hello", "out", "session s-2", "err", "warning", "exit", "0"},
       "abc",
       {RunEvent{RunEvent::SessionId{"abc"}}, RunEvent{RunEvent::Text{"hello"}}, RunEvent{RunEvent::Text{"session s-2"}},
        RunEvent{RunEvent::Exit{"warning\n", 0, std::nullopt, RunOutcome::Completed}}}},
      {{"err", "bad", "exit", "3"}, std::nullopt, {RunEvent{RunEvent::Exit{"bad\n", 3, std::nullopt, RunOutcome::Failed}}}},
  };
  for (const Case& c : cases) {
    auto parts = start(c.args, lines(), c.resume);
    EXPECT_EQ(collect(parts.events), c.want) << c.args[0];
    EXPECT_TRUE(has_exited(*parts.control));
  }
  // The parser's session id reaches the shared cell.
  auto parts = start({"out", "session s-9", "exit", "0"}, lines(), "old");
  collect(parts.events);
  EXPECT_EQ(parts.control->session.get(), "s-9");
}

TEST(SupervisorTest, ErrorOutputLinesTellOfRetriesBeforeTheExit) {
  RunDriver driver = lines();
  driver.stderr_lines = [](std::string_view line) {
    StderrLine read;
    if (line.starts_with("retrying ")) {
      read = StderrLine{RunEvent{RunEvent::Retrying{std::string(line.substr(9))}}, false};
    }
    return read;
  };
  auto parts = start({"err", "retrying 500 from the model", "out", "hello", "err", "plain", "exit", "1"},
                     std::move(driver));
  const std::vector<RunEvent> events = collect(parts.events);
  const std::vector<RunEvent> want = {RunEvent{RunEvent::Retrying{"500 from the model"}},
                                      RunEvent{RunEvent::Exit{"plain\n", 1, std::nullopt, RunOutcome::Failed}}};
  // The stdout line races the stderr one; both come before the exit.
  std::vector<RunEvent> without_text;
  for (const RunEvent& e : events) {
    if (!std::holds_alternative<RunEvent::Text>(e.v)) without_text.push_back(e);
  }
  EXPECT_EQ(without_text, want);
  EXPECT_EQ(events.size(), 3u);
}

TEST(SupervisorTest, PayloadReachesStandardInput) {
  auto parts = start({"echo-input", "exit", "0"}, lines("line one\nline two\n"));
  const auto events = collect(parts.events);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (RunEvent{RunEvent::Text{"line one"}}));
  EXPECT_EQ(events[1], (RunEvent{RunEvent::Text{"line two"}}));
  // Without a payload the provider reads end of file at once.
  auto empty = start({"echo-input", "exit", "0"});
  EXPECT_EQ(exit_of(collect(empty.events)).exit_code, 0);
}

TEST(SupervisorTest, KillProcessGroup) {
  auto parts = start({"sleep", "30"});
  kill_process_group(*parts.control);
  EXPECT_TRUE(parts.control->cancel_requested());
  EXPECT_EQ(exit_of(collect(parts.events)), (RunEvent::Exit{"", std::nullopt, 9, RunOutcome::Cancelled}));
}

TEST(SupervisorTest, InterruptSendsSigintWithoutAHook) {
  struct Case {
    bool install_hook;
    bool hook_succeeds;
    int want_signal;
  };
  // A failing hook falls back to SIGINT.
  for (const Case& c : {Case{false, false, SIGINT}, Case{true, false, SIGINT}}) {
    // sleep itself, not the shell script: a shell that is sent SIGINT while
    // it starts its foreground command acts on it only once that command ends.
    auto parts = start({"30"}, lines(), std::nullopt, std::nullopt, "/bin/sleep");
    int calls = 0;
    if (c.install_hook) {
      parts.control->set_interrupt_hook([&]() -> LaunchResult<void> {
        ++calls;
        return std::unexpected(LaunchError::protocol("no ACP session to cancel yet"));
      });
    }
    interrupt_process(*parts.control);
    const RunEvent::Exit exit = exit_of(collect(parts.events));
    EXPECT_EQ(exit.signal, c.want_signal);
    EXPECT_EQ(exit.outcome, RunOutcome::Cancelled);
    EXPECT_EQ(calls, c.install_hook ? 1 : 0);
  }
}

TEST(SupervisorTest, InterruptEscalatesToSigkill) {
  // A hook that succeeds sends no SIGINT; the process that ignores the
  // request is killed later.
  auto hooked = start({"sleep", "30"});
  bool called = false;
  hooked.control->set_interrupt_hook([&]() -> LaunchResult<void> {
    called = true;
    return {};
  });
  // One ignoring SIGINT outright, once it says so.
  auto stubborn = start({"ignore-int", "out", "ready", "sleep", "30"});
  EXPECT_EQ(stubborn.events.recv(), (RunEvent{RunEvent::Text{"ready"}}));
  interrupt_process(*hooked.control);
  interrupt_process(*stubborn.control);
  EXPECT_TRUE(called);
  EXPECT_EQ(exit_of(collect(hooked.events)), (RunEvent::Exit{"", std::nullopt, 9, RunOutcome::Cancelled}));
  EXPECT_EQ(exit_of(collect(stubborn.events)), (RunEvent::Exit{"", std::nullopt, 9, RunOutcome::Cancelled}));

  // A process that ends soon after the request is not killed.
  auto quick = start({"ignore-int", "out", "ready", "sleep", "0.2", "exit", "0"});
  EXPECT_EQ(quick.events.recv(), (RunEvent{RunEvent::Text{"ready"}}));
  interrupt_process(*quick.control);
  EXPECT_EQ(exit_of(collect(quick.events)), (RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Cancelled}));
}

TEST(SupervisorTest, TimeLimit) {
  auto parts = start({"sleep", "30"}, lines(), std::nullopt, 1500ms);
  const auto events = collect(parts.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (RunEvent{RunEvent::Error{"run timed out after 1 s"}}));
  const RunEvent::Exit exit = exit_of(events);
  EXPECT_EQ(exit.outcome, RunOutcome::Failed);
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_TRUE(parts.control->timed_out());
  EXPECT_TRUE(parts.control->cancel_requested());
  // A process that ends within its limit gets no notice.
  auto quick = start({"exit", "0"}, lines(), std::nullopt, 30s);
  EXPECT_EQ(collect(quick.events).size(), 1u);
}

class ScriptedDriver : public SessionDriver {
 public:
  explicit ScriptedDriver(RunOutcome outcome) : outcome_(outcome) {}
  RunOutcome run(UniqueFd stdin_fd, UniqueFd stdout_fd, const std::shared_ptr<ProcessControl>&,
                 const RunEventSender& sender) override {
    stdin_fd.reset();
    char buf[256];
    while (::read(stdout_fd.get(), buf, sizeof buf) > 0) {
    }
    send_run_event(sender, RunEvent{RunEvent::FinalText{"from driver"}});
    return outcome_;
  }

 private:
  RunOutcome outcome_;
};

TEST(SupervisorTest, OutputFailuresAndSessionOutcomes) {
  // A session driver's Cancelled beats exit status 0.
  auto cancelled = start({"out", "x", "exit", "0"},
                         RunDriver{RunDriver::Session{std::make_unique<ScriptedDriver>(RunOutcome::Cancelled)}});
  const auto events = collect(cancelled.events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (RunEvent{RunEvent::FinalText{"from driver"}}));
  EXPECT_EQ(exit_of(events), (RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Cancelled}));

  auto failed = start({"exit", "0"}, RunDriver{RunDriver::Session{std::make_unique<ScriptedDriver>(RunOutcome::Failed)}});
  EXPECT_EQ(exit_of(collect(failed.events)).outcome, RunOutcome::Failed);

  // A stdout read failure with exit status 0 is a failed run.
  auto overlong = start({"-c", "head -c 16777217 /dev/zero | tr '\\0' a; exit 0"}, lines(), std::nullopt,
                        std::nullopt, "/bin/sh");
  const auto over_events = collect(overlong.events);
  ASSERT_EQ(over_events.size(), 2u);
  EXPECT_EQ(over_events[0], (RunEvent{RunEvent::Error{"stdout read failed: stdout line exceeds 16 MiB"}}));
  EXPECT_EQ(exit_of(over_events).outcome, RunOutcome::Failed);
  EXPECT_EQ(exit_of(over_events).exit_code, 0);
}

TEST(SupervisorTest, DroppingTheHandle) {
  TempTree tree;
  {
    auto started = start_supervised_process(command(kFake, {"pidfile", tree.path("a.pid"), "sleep", "30"}), lines(),
                                            std::nullopt, std::nullopt);
    ASSERT_TRUE(started);
    ASSERT_NE(read_pid(tree.path("a.pid")), 0);
  }
  EXPECT_TRUE(wait_gone(read_pid(tree.path("a.pid"))));

  // After into_parts the handle's remains kill nothing.
  std::optional<RunEventReceiver> events;
  {
    auto started = start_supervised_process(command(kFake, {"sleep", "0.3", "exit", "0"}), lines(), std::nullopt,
                                            std::nullopt);
    ASSERT_TRUE(started);
    events = std::move(*started).into_parts().events;
  }
  EXPECT_EQ(exit_of(collect(*events)), (RunEvent::Exit{"", 0, std::nullopt, RunOutcome::Completed}));
}

TEST(SupervisorTest, WhatTheToolLeavesRunningEndsWithTheRun) {
  // The tool starts a command detached as setsid does and one in its group
  // that ignores SIGINT (as a non-interactive shell's background commands
  // do), both holding its standard output, notes them, then ends or waits
  // for the run to be stopped.
  struct Case {
    const char* name;
    const char* then;
    void (*stop)(ProcessControl&);
    RunOutcome outcome;
  };
  const Case cases[] = {
      {"the tool ends", "exit 0", nullptr, RunOutcome::Completed},
      {"interrupted", "sleep 30", interrupt_process, RunOutcome::Cancelled},
      {"killed", "sleep 30", kill_process_group, RunOutcome::Cancelled},
      // The run notices its guard's end, though its output stays open.
      {"its guard killed on its own", "sleep 30", [](ProcessControl& c) { ::kill(c.pid(), SIGKILL); },
       RunOutcome::Failed},
  };
  for (const Case& c : cases) {
    TempTree tree;
    const std::string noted = tree.path("noted");
    auto parts = start({"-c", "setsid sleep 30 & a=$!; (trap '' INT; exec sleep 30) & b=$!; echo $a > " + noted +
                                  ".a; echo $b > " + noted + ".b; " + c.then},
                       lines(), std::nullopt, std::nullopt, "/bin/sh");
    pid_t detached = 0;
    pid_t ignoring = 0;
    for (int i = 0; i < 500 && (detached == 0 || ignoring == 0); ++i) {
      std::this_thread::sleep_for(10ms);
      detached = read_pid(noted + ".a");
      ignoring = read_pid(noted + ".b");
    }
    ASSERT_NE(detached, 0) << c.name;
    ASSERT_NE(ignoring, 0) << c.name;
    if (c.stop) c.stop(*parts.control);
    EXPECT_EQ(exit_of(collect(parts.events)).outcome, c.outcome) << c.name;
    EXPECT_TRUE(process_gone(detached)) << c.name;
    EXPECT_TRUE(process_gone(ignoring)) << c.name;
    // Nothing is signalled once the run has ended.
    kill_process_group(*parts.control);
    parts.control->signal_group(SIGKILL);
  }
}

}  // namespace
}  // namespace zintu::providers::supervisor_test
