// The agent runtime with real processes: run bodies of the tests' own start
// the fake provider under the provider runtime's supervisor, attach it to the
// run's live process, and record how each run was completed.
#include "host/agent_runtime.h"

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/follow_ups.h"
#include "executor/effects.h"
#include "executor/startup.h"
#include "host/host.h"
#include "host/reports.h"
#include "host/test_rules.h"
#include "zintu/json/codec.h"
#include "test_support.h"
#include "zintu/supervisor/supervisor.h"

namespace zintu::host::agent_runtime_test {
namespace {

using commands::Effect;
using commands::RunOutcome;
using host::testing::eventually;

// ZINTU_PROVIDERS_FAKES is set by the build and names the directory that holds the fake provider's
// executable.
const std::string kFake = std::string(ZINTU_PROVIDERS_FAKES) + "/fake-provider";

// How one run ended. Records come from two places: the run body adds one when it finishes, and the
// complete_run hook adds one when the runtime ends a run itself, as it does for a refused start.
struct Completion {
  Uuid agent;
  Uuid run;
  RunOutcome outcome;
  std::string result;
};

// One line a process printed becomes one Text event.
class Lines : public providers::RunEventParser {
 public:
  // The line is copied into the event, because the view's storage belongs to the caller and need
  // not outlive the call.
  void parse_line(std::string_view line, std::vector<providers::RunEvent>& events) override {
    events.push_back(providers::RunEvent{providers::RunEvent::Text{std::string(line)}});
  }
  // Nothing is held back between lines, so the end of the output has nothing to flush.
  void finish(std::vector<providers::RunEvent>&) override {}
  std::optional<std::string> session_id() const override { return std::nullopt; }
};

// The runs of one test: the prompt is the fake provider's argument list.
// A prompt starting with "gate" waits until the test opens the gate before
// it starts the provider.
class Runs {
 public:
  // Both lambdas capture `this`. A started run goes through run_body and reports its own end; a
  // run the runtime completes by itself arrives through complete_run, which records it and reports
  // success.
  host::RuntimeHooks hooks() {
    host::RuntimeHooks h;
    h.run_body = [this](host::AgentRun run) { body(std::move(run)); };
    h.complete_run = [this](host::AgentRuntime&, const std::weak_ptr<host::Host>&, const Uuid& agent, const Uuid& run,
                            RunOutcome outcome, std::string result) -> std::expected<void, AppError> {
      complete(agent, run, outcome, std::move(result));
      return {};
    };
    return h;
  }

  // The gate stays open once opened, so a gated run that arrives later passes at once. All waiters
  // are woken because several bodies can wait on the same gate.
  void open_gate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  // Returns a copy, so the caller can look through it without the lock while run threads go on
  // adding to the list.
  std::vector<Completion> completions() {
    std::lock_guard lock(mu_);
    return completions_;
  }
  // Returns the first completion recorded for the run, or nullopt as long as it has none. Tests
  // poll this to wait for a run's end.
  std::optional<Completion> completion_of(const Uuid& run) {
    std::lock_guard lock(mu_);
    for (const Completion& c : completions_) {
      if (c.run == run) return c;
    }
    return std::nullopt;
  }
  // The whole line must match. A run that has printed nothing yet has no entry and answers false.
  bool printed(const Uuid& run, const std::string& line) {
    std::lock_guard lock(mu_);
    auto it = lines_.find(run);
    return it != lines_.end() && std::ranges::find(it->second, line) != it->second.end();
  }
  // Answers 0 for a run whose provider has not been started; group_gone counts on this and never
  // takes 0 for a group.
  pid_t pid_of(const Uuid& run) {
    std::lock_guard lock(mu_);
    auto it = pids_.find(run);
    return it == pids_.end() ? 0 : it->second;
  }

 private:
  // Takes mu_ itself, so callers must not hold it: the mutex is not recursive.
  void complete(const Uuid& agent, const Uuid& run, RunOutcome outcome, std::string result) {
    std::lock_guard lock(mu_);
    completions_.push_back({agent, run, outcome, std::move(result)});
  }

  // Plays the part of a real run: wait at the gate if asked, check for a cancel, start the
  // provider, attach it to the run's live process, then read events until the exit. Each way out
  // goes through `finish`, so a run body records exactly one completion.
  void body(host::AgentRun run) {
    std::vector<std::string> args;
    // The prompt is split at white space, so "gate out ready sleep 60" gives the gate word and the
    // arguments out, ready, sleep and 60. An argument can't contain a blank.
    std::istringstream words(run.prompt);
    for (std::string word; words >> word;) args.push_back(word);
    if (!args.empty() && args.front() == "gate") {
      args.erase(args.begin());
      std::unique_lock lock(mu_);
      // Waiting gives up mu_, so the other runs and the test can go on. A cancel does not end this
      // wait: a cancelled run stays here until open_gate is called. The lock ends with this block,
      // which it must, since `finish` takes mu_ again.
      cv_.wait(lock, [&] { return gate_open_; });
    }
    // The live process is removed before the completion is recorded, so a test that sees the
    // completion knows that the removal has been done.
    const auto finish = [&](RunOutcome outcome, std::string result) {
      run.runtime->remove_live_process(run.agent, run.process.get());
      complete(run.agent, run.run, outcome, std::move(result));
    };
    // Catches a cancel that came while the run waited at the gate. No process exists yet, so
    // pid_of stays 0 for this run.
    if (run.process->cancel_requested.load()) return finish(RunOutcome::Cancelled, "cancelled before start");
    terminal::ProcessCommand command;
    command.program = kFake;
    // The first argument is the program's own path, as is usual for argv; the words of the prompt
    // follow it.
    command.argv = {kFake};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    // The command names its own small environment and directory instead of copying those of the
    // test process.
    command.envp = {"PATH=/usr/bin:/bin"};
    command.cwd = "/";
    auto started = providers::start_supervised_process(
        command, providers::RunDriver{providers::RunDriver::Lines{std::nullopt, std::make_unique<Lines>()}},
        std::nullopt, std::nullopt);
    // A provider that can't be started ends the run as Failed, with the start error's text as its
    // result.
    if (!started) return finish(RunOutcome::Failed, started.error().message());
    auto parts = std::move(*started).into_parts();
    {
      std::lock_guard lock(mu_);
      // Recorded before the process is attached and before any event is read. A test that has seen
      // a printed line can therefore rely on pid_of.
      pids_[run.run] = parts.control->pid();
    }
    // A cancel can come between the check above and this line, when the process already runs but
    // the live process does not know it. A refused attach is taken as such a cancel, and the body
    // has to kill the group itself.
    if (!host::AgentRuntime::attach_process(*run.process, parts.control)) {
      providers::kill_process_group(*parts.control);
      // Reads the remaining events until the channel has no more, so the run is reported only
      // after the killed provider's event stream has ended.
      while (parts.events.recv()) {
      }
      return finish(RunOutcome::Cancelled, "cancelled before start");
    }
    // Ends at the Exit event, or when the channel closes without one.
    while (auto event = parts.events.recv()) {
      if (const auto* text = std::get_if<providers::RunEvent::Text>(&event->v)) {
        // Locked for one line at a time and not across recv(), which blocks; holding it there
        // would stall every other run and the test's own polling.
        std::lock_guard lock(mu_);
        lines_[run.run].push_back(text->text);
      }
      if (std::holds_alternative<providers::RunEvent::Exit>(event->v)) break;
    }
    // A cancelled provider also arrives here by way of its exit, so the flag alone tells the two
    // outcomes apart. The exit status is not looked at: a provider that fails by itself still
    // counts as Completed.
    finish(run.process->cancel_requested.load() ? RunOutcome::Cancelled : RunOutcome::Completed, "ended");
  }

  // One lock for the records of all runs, shared by the run threads and the test's thread.
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = false;                         // guarded by mu_
  std::vector<Completion> completions_;            // guarded by mu_
  std::map<Uuid, std::vector<std::string>> lines_;  // guarded by mu_
  // A run has no entry until its provider has been started.
  std::map<Uuid, pid_t> pids_;                     // guarded by mu_
};

// Wraps an effect the way the host loop would hand it over. The default command id is made anew on
// each call, so effects have different commands unless a test passes its own to check the notice
// keys.
template <class E>
host::PendingEffect effect_of(E effect, domain::Principal principal = domain::Principal::user(),
                              Uuid command = new_id()) {
  return host::PendingEffect{Effect{std::move(effect)}, command, principal};
}

// The task id is made up here because no test looks at it; the agent and run ids come from the
// caller, who needs them to find the run again.
host::PendingEffect start(const Uuid& agent, const Uuid& run, std::string prompt,
                          domain::Principal principal = domain::Principal::user()) {
  return effect_of(Effect::StartAgent{.agent = agent, .task = new_id(), .run = run, .prompt = std::move(prompt)},
                   principal);
}

// The principal has no default here, since what a prompt does to the waiting notices depends on
// who sent it.
host::PendingEffect prompt(const Uuid& agent, const Uuid& run, std::string text, domain::Principal principal) {
  return effect_of(Effect::SendPrompt{.agent = agent, .run = run, .message = new_id(), .prompt = std::move(text)},
                   principal);
}

// Names the run as well as the agent, which lets the runtime tell a cancel of the current run from
// one that is meant for an older run.
host::PendingEffect cancel(const Uuid& agent, const Uuid& run) {
  return effect_of(Effect::CancelAgent{.agent = agent, .run = run});
}

// A negative pid addresses the whole process group, and signal 0 only asks whether it exists.
// ESRCH means that no member is left, grandchildren included. The test for pid > 0 matters because
// kill(0, 0) would ask about the test's own group.
bool group_gone(pid_t pid) { return pid > 0 && ::kill(-pid, 0) != 0 && errno == ESRCH; }

// Opens a full host on a temporary directory, with the hooks of `runs_` in place of real run
// bodies. Tests either send effects straight to the runtime or work on the host's run table.
class AgentRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        executor::open_host(tmp_.path() / "data", std::make_shared<host::testing::TestRules>(), runs_.hooks());
    ASSERT_TRUE(opened) << opened.error().report();
    service_ = std::move(*opened);
    host_ = service_.host;
    runtime_ = host_->agents;
  }
  // The shutdown comes first and the gate opens second. Without the opening, a run still waiting
  // there would never end, and the wait for an empty run table would fail.
  void TearDown() override {
    runtime_->shutdown();
    runs_.open_gate();
    // Every run thread ends before the fixture's host goes.
    EXPECT_TRUE(eventually([&] { return host_->runs->size() == 0; }));
  }

  // The result has two layers: the outer one says whether the runtime took the effect at all, the
  // inner one whether it succeeded. An effect that was not taken fails the test here, and the
  // inner result goes back to the caller.
  std::expected<void, AppError> execute(const host::PendingEffect& pending) {
    auto handled = host::execute_agent_effect(runtime_, host_, pending);
    EXPECT_TRUE(handled.has_value()) << "an agent effect is handled by the runtime";
    return handled ? std::move(*handled) : std::expected<void, AppError>();
  }
  // nullopt means that the agent has no entry at all, which differs from an empty list. The handle
  // `held` lives until the return, so the list is copied under the lock.
  std::optional<std::vector<host::FollowUpNotice>> pending_of(const Uuid& agent) {
    auto held = runtime_->lock_follow_ups();
    auto it = held->state.pending.find(agent);
    if (it == held->state.pending.end()) return std::nullopt;
    return it->second;
  }
  // A snapshot: the temporary lock handle lasts until the copy is made, and later changes do not
  // show in it.
  host::FollowUpState follow_ups() { return runtime_->lock_follow_ups()->state; }

  // The runs outlive the host, whose runtime calls into them.
  Runs runs_;
  // Declared before the service and the host, so it is destroyed after them and the directory
  // outlives their use of it.
  host::testing::TempDir tmp_;
  executor::Service service_;
  std::shared_ptr<host::Host> host_;
  std::shared_ptr<host::AgentRuntime> runtime_;
};

// Each provider prints its line and then sleeps for 60 seconds, so all 16 slots are still held
// when the seventeenth start is tried.
TEST_F(AgentRuntimeTest, SixteenRunsAtMostAndShutdownKillsEveryGroup) {
  std::vector<std::pair<Uuid, Uuid>> live;
  for (int i = 0; i < 16; ++i) {
    const Uuid agent = new_id();
    const Uuid run = new_id();
    ASSERT_TRUE(execute(start(agent, run, "out ready sleep 60")));
    live.emplace_back(agent, run);
  }
  for (const auto& [agent, run] : live) {
    // Waiting for the line proves that the provider runs, is attached and has its pid recorded. A
    // shutdown before that could find no group to kill, and group_gone would stay false for pid 0.
    ASSERT_TRUE(eventually([&] { return runs_.printed(run, "ready"); }));
    EXPECT_EQ(runtime_->live_run_record(agent)->log.front(), host::kPreparingWorkspace);
  }

  const Uuid late = new_id();
  const Uuid late_run = new_id();
  auto refused = execute(start(late, late_run, "exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), host::kTooManyAgents);
  // Read without waiting: a refused start is completed through the hook before execute returns.
  auto failed = runs_.completion_of(late_run);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->outcome, RunOutcome::Failed);
  EXPECT_EQ(failed->result, host::kTooManyAgents);
  EXPECT_FALSE(runtime_->run_table_has_entry(late)) << "a failed start leaves no slot";
  EXPECT_EQ(runs_.completions().size(), 1u) << "the other 16 are untouched";

  runtime_->shutdown();
  for (const auto& [agent, run] : live) {
    ASSERT_TRUE(eventually([&] { return runs_.completion_of(run).has_value(); }));
    // Waited for separately, because a run's completion can be recorded before the last process of
    // its group has gone.
    EXPECT_TRUE(eventually([&] { return group_gone(runs_.pid_of(run)); })) << "every live group was killed";
  }
  // The shutdown stays in force, and a later start gets its error rather than the one about too
  // many agents.
  auto after = execute(start(new_id(), new_id(), "exit 0"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), host::kShuttingDown);
}

// A reserved run has no process whose end could free the slot, so the shutdown has to drop it. The
// guard is still alive when the slot is found gone.
TEST_F(AgentRuntimeTest, ShutdownDropsReservedRuns) {
  const Uuid agent = new_id();
  auto guard = host_->runs->reserve(agent, host::RunSlot{host::RunSlotKind::ReservedRun, new_id()});
  ASSERT_TRUE(guard);
  runtime_->shutdown();
  EXPECT_FALSE(host_->runs->has_entry(agent));
  auto refused = host_->runs->reserve(new_id(), host::RunSlot{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), host::kShuttingDown);
  // After a shutdown a claim does not fail as a reservation does: it succeeds but holds no guard.
  // Callers must therefore check both layers.
  EXPECT_FALSE(host_->runs->claim(new_id()).value().has_value());
}

// Counts through the limit: 15 reservations and one claim make 16, a second claim makes 17, and
// only then is a reservation refused.
TEST_F(AgentRuntimeTest, SlotsOfTheRunTable) {
  host::AgentRunTable& table = *host_->runs;
  std::vector<host::RunGuard> held;
  // The guards are kept in a vector because a slot is freed as soon as its guard is destroyed.
  for (int i = 0; i < 15; ++i) held.push_back(*table.reserve(new_id(), host::RunSlot{}));
  // A launch claim is granted at 15 and at 16 slots and counts against later reservations.
  auto claim = table.claim(new_id());
  ASSERT_TRUE(claim && *claim);
  auto over = table.claim(new_id());
  ASSERT_TRUE(over && *over) << "a claim is granted even with 16 slots held";
  auto refused = table.reserve(new_id(), host::RunSlot{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), host::kTooManyAgents);

  // Releasing a claim moves `generation` but not `released_runs`.
  const auto released = table.released_runs();
  const auto generation = table.generation();
  // Resets the optional inside the result, which destroys the second claim's guard and takes the
  // table from 17 slots back to 16.
  over->reset();
  EXPECT_EQ(table.released_runs(), released);
  EXPECT_GT(table.generation(), generation);
  // Destroys the guard of one reservation. Unlike the claim's release above, this one counts as a
  // released run.
  held.pop_back();
  EXPECT_EQ(table.released_runs(), released + 1);
}

// What a message or a terminal that found the agent taken by a closed
// window's terminal waits for: that slot to go (or to change).
TEST_F(AgentRuntimeTest, AWaitForAHeldSlotEndsWhenItGoesOrChanges) {
  using namespace std::chrono_literals;
  host::AgentRunTable& table = *host_->runs;
  const Uuid agent = new_id();
  const host::RunSlot terminal{host::RunSlotKind::ProviderTui, std::nullopt};
  auto held = table.reserve(agent, terminal);
  ASSERT_TRUE(held);
  // False means that the time ran out with the agent still holding exactly this slot.
  EXPECT_FALSE(table.wait_while_held(agent, terminal, 20ms)) << "the slot is still held";
  // A different slot is noticed even with no time to wait, so the wait compares the slot before it
  // sleeps.
  EXPECT_TRUE(table.wait_while_held(agent, host::RunSlot{}, 0ms)) << "the agent holds another slot";
  // Declared after `held`, so the thread is joined before the guard it uses is destroyed.
  std::jthread ending([&] {
    std::this_thread::sleep_for(100ms);
    held->release();
  });
  // The 30 seconds are only an upper bound; the release comes after about 100 ms and ends the
  // wait.
  EXPECT_TRUE(table.wait_while_held(agent, terminal, 30s));
  EXPECT_FALSE(table.has_entry(agent));
}

TEST_F(AgentRuntimeTest, AProviderTerminalExcludesASupervisedRun) {
  const Uuid agent = new_id();
  // The guard must live to the end of the test, since letting it go would free the agent and the
  // start below would be accepted.
  auto terminal = agents::claim_provider_tui(*runtime_, agent);
  ASSERT_TRUE(terminal);
  EXPECT_TRUE(runtime_->active_agent_flag(agent));
  EXPECT_TRUE(runtime_->run_table_has_provider_tui(agent));
  const Uuid run = new_id();
  auto refused = execute(start(agent, run, "exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), host::kAgentAlreadyActive);
  EXPECT_EQ(runs_.completion_of(run)->result, host::kAgentAlreadyActive);
  EXPECT_TRUE(runtime_->run_table_has_provider_tui(agent)) << "the terminal keeps its slot";
}

TEST_F(AgentRuntimeTest, AReservedRunIsTakenOverByItsOwnStartAtSixteenSlots) {
  std::vector<host::RunGuard> held;
  for (int i = 0; i < 15; ++i) held.push_back(*host_->runs->reserve(new_id(), host::RunSlot{}));
  const Uuid agent = new_id();
  const Uuid run = new_id();
  // The slot carries the run's id, and that id decides which start may take it over. With the 15
  // others it fills the table.
  auto reserved = host_->runs->reserve(agent, host::RunSlot{host::RunSlotKind::ReservedRun, run});
  ASSERT_TRUE(reserved);
  // Another run of the agent is refused like any other held slot.
  auto other = execute(start(agent, new_id(), "exit 0"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), host::kAgentAlreadyActive);

  // Accepted although 16 slots are held, because the start takes over the reservation's slot and
  // needs no seventeenth.
  ASSERT_TRUE(execute(start(agent, run, "out ready exit 0")));
  // The reservation's own guard no longer owns the slot's release: the run does.
  reserved->release();
  ASSERT_TRUE(eventually([&] { return runs_.completion_of(run).has_value(); }));
  EXPECT_EQ(runs_.completion_of(run)->outcome, RunOutcome::Completed);
}

TEST_F(AgentRuntimeTest, CancellationsOfEndedOlderAndUnstartedRuns) {
  const Uuid agent = new_id();
  const Uuid first = new_id();
  ASSERT_TRUE(execute(start(agent, first, "exit 0")));
  // The body records its completion while the agent's slot can still be held, so both are waited
  // for. The next start needs the slot to be free.
  ASSERT_TRUE(eventually([&] { return runs_.completion_of(first).has_value() && !host_->runs->has_entry(agent); }));
  auto ended = execute(cancel(agent, first));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), host::kAlreadyStopped);

  // A newer run waits before its provider starts.
  const Uuid second = new_id();
  // The gate keeps this run at a point where it has a slot and a live process but no provider.
  ASSERT_TRUE(execute(start(agent, second, "gate out ready sleep 60")));
  auto older = execute(cancel(agent, first));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(), host::kOlderRun);
  EXPECT_FALSE(runtime_->live_process(agent)->cancel_requested.load()) << "the newer run is left alone";

  // Gives the cancel below a notice to drop; this also puts the agent in a state where it could be
  // woken.
  host::queue_host_notice(*runtime_, agent, new_id(), "a form was answered");
  ASSERT_TRUE(execute(cancel(agent, second)));
  EXPECT_TRUE(runtime_->live_process(agent)->cancel_requested.load());
  EXPECT_FALSE(pending_of(agent)) << "the agent's notices are gone";
  const host::FollowUpState state = follow_ups();
  EXPECT_TRUE(state.stopped.contains(agent));
  EXPECT_FALSE(state.wake.contains(agent));
  // The body now passes the gate, finds the cancel at its first check and ends without starting
  // anything.
  runs_.open_gate();
  ASSERT_TRUE(eventually([&] { return runs_.completion_of(second).has_value(); }));
  EXPECT_EQ(runs_.completion_of(second)->outcome, RunOutcome::Cancelled);
  EXPECT_EQ(runs_.pid_of(second), 0) << "the provider never started";
}

TEST_F(AgentRuntimeTest, ACancelledProviderThatIgnoresSigintIsKilledWithItsGrandchild) {
  const Uuid agent = new_id();
  const Uuid run = new_id();
  // The arguments take effect in order: SIGINT is ignored and the grandchild started before
  // "ready" is printed. A cancel sent earlier could reach the provider while SIGINT still ends it.
  ASSERT_TRUE(execute(start(agent, run, "ignore-int grandchild 60 out ready sleep 60")));
  ASSERT_TRUE(eventually([&] { return runs_.printed(run, "ready"); })) << "its SIGINT handler is in place";
  ASSERT_TRUE(execute(cancel(agent, run)));
  ASSERT_TRUE(eventually([&] { return runs_.completion_of(run).has_value(); }));
  EXPECT_EQ(runs_.completion_of(run)->outcome, RunOutcome::Cancelled);
  EXPECT_TRUE(eventually([&] { return group_gone(runs_.pid_of(run)); })) << "the grandchild went with the group";
}

TEST_F(AgentRuntimeTest, AUserPromptDropsHostNoticesAndMarksAnAgentsKeepsThem) {
  const Uuid agent = new_id();
  // Each call adds one notice from a peer and one from the host, both under new keys, and marks
  // the agent as stopped and blocked. The lock handle is taken only after the queueing, which
  // works on the same follow-up state.
  const auto seed = [&] {
    ASSERT_TRUE(host::queue_notice(*runtime_, agent,
                                   host::FollowUpNotice{.peer_revision = 7, .text = "peer", .key = new_id()}));
    host::queue_host_notice(*runtime_, agent, new_id(), "host");
    auto held = runtime_->lock_follow_ups();
    held->state.stopped.insert(agent);
    held->state.blocked.insert(agent);
  };
  seed();
  const Uuid by_agent = new_id();
  // A prompt sent by another agent keeps both notices and the stopped mark, and clears only the
  // blocked one.
  ASSERT_TRUE(execute(prompt(agent, by_agent, "exit 0", domain::Principal::agent(new_id()))));
  host::FollowUpState kept = follow_ups();
  EXPECT_EQ(kept.pending.at(agent).size(), 2u);
  EXPECT_TRUE(kept.wake.contains(agent));
  EXPECT_TRUE(kept.stopped.contains(agent));
  EXPECT_FALSE(kept.blocked.contains(agent)) << "every start unblocks";
  // The mark left behind names the run that this prompt started.
  EXPECT_EQ(kept.run_marks.at(agent), (host::RunMark{false, by_agent}));
  // The second prompt would be refused as long as the first run holds the agent's slot.
  ASSERT_TRUE(eventually([&] { return !host_->runs->has_entry(agent); }));

  // The new keys make these notices add to the old ones: 2 and 2 give 4. The user's prompt then
  // removes the two from the host.
  seed();
  ASSERT_TRUE(execute(prompt(agent, new_id(), "exit 0", domain::Principal::user())));
  host::FollowUpState cleared = follow_ups();
  ASSERT_EQ(cleared.pending.at(agent).size(), 2u) << "the two peer notices stay";
  for (const host::FollowUpNotice& notice : cleared.pending.at(agent)) EXPECT_EQ(notice.text, "peer");
  EXPECT_FALSE(cleared.wake.contains(agent));
  EXPECT_FALSE(cleared.stopped.contains(agent));
  EXPECT_FALSE(cleared.blocked.contains(agent));
}

TEST_F(AgentRuntimeTest, FormAnswersAndPermissionDecisionsBecomeHostNotices) {
  const Uuid agent = new_id();
  const Uuid permission_command = new_id();
  // The command's id is passed in because it becomes the notice's key, which is checked further
  // down.
  ASSERT_TRUE(execute(effect_of(
      Effect::PermissionResolved{.agent = agent, .permission = domain::Permission::FullAccess, .approved = false},
      domain::Principal::user(), permission_command)));
  const Uuid form_command = new_id();
  domain::FormAnswer answer{domain::FormAnswer::Fields{{{"name", "Ada"}}}};
  ASSERT_TRUE(execute(effect_of(Effect::FormAnswered{.form = new_id(), .agent = agent, .answer = answer},
                                domain::Principal::user(), form_command)));
  // The notices stand in the order in which their effects were executed.
  auto notices = pending_of(agent);
  ASSERT_TRUE(notices);
  ASSERT_EQ(notices->size(), 2u);
  EXPECT_EQ((*notices)[0].text,
            "The user declined the requested FullAccess permission. Continue only within the current permission.");
  EXPECT_EQ((*notices)[0].key, permission_command);
  EXPECT_EQ((*notices)[1].text,
            "The user answered the requested form. AG-UI tool result: " + json::to_json(answer));
  EXPECT_EQ((*notices)[1].key, form_command);
  EXPECT_TRUE(follow_ups().wake.contains(agent));
  // Called directly to cover the approved wording, which the declined request above does not
  // reach.
  EXPECT_EQ(host::permission_notice(domain::Permission::Workspace, true),
            "The user approved the requested Workspace permission. Continue only within the current permission.");
  // With an error in place of an answer, the text simply ends after the colon.
  EXPECT_EQ(host::form_answer_notice(std::unexpected(AppError::from_text("no form"))),
            "The user answered the requested form. AG-UI tool result: ");

  // Other effects go back to the host loop.
  EXPECT_FALSE(host::execute_agent_effect(runtime_, host_, effect_of(Effect::CloseWindow{new_id()})).has_value());
}

TEST_F(AgentRuntimeTest, AGuardReleasedUnderAFailedLockLeavesTheSlot) {
  const Uuid agent = new_id();
  auto guard = host_->runs->reserve(agent, host::RunSlot{});
  ASSERT_TRUE(guard);
  // Both counters are read before the lock fails, and they can still be read afterwards.
  const auto released = host_->runs->released_runs();
  const auto generation = host_->runs->generation();
  host_->runs->poison_for_test();
  guard->release();
  EXPECT_EQ(host_->runs->released_runs(), released);
  // A release that can't reach the table still moves `generation`, although it frees nothing and
  // does not count as a released run.
  EXPECT_EQ(host_->runs->generation(), generation + 1);
  EXPECT_TRUE(runtime_->run_table_has_entry(agent)) << "the agent stays active";
  // The slot was reserved as a plain RunSlot{}, yet this answers true as well: with its lock
  // failed, the table reports the agent as taken whichever way it is asked. The active flag does
  // the reverse and answers false.
  EXPECT_TRUE(runtime_->run_table_has_provider_tui(agent));
  EXPECT_FALSE(runtime_->active_agent_flag(agent));
  auto refused = execute(start(agent, new_id(), "exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Agent launch ownership unavailable");
}

TEST_F(AgentRuntimeTest, FallbacksOfTheOtherFailedLocks) {
  const Uuid agent = new_id();
  // Only the follow-up state fails here. A start takes its slot before it needs that state, so the
  // slot has to be given back when the start fails.
  runtime_->poison_follow_ups_for_test();
  const Uuid run = new_id();
  auto refused = execute(start(agent, run, "exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), host::kContinuationQueueUnavailable);
  EXPECT_FALSE(host_->runs->has_entry(agent)) << "the failed start released its slot";
  EXPECT_EQ(runs_.completion_of(run)->result, host::kContinuationQueueUnavailable);
  EXPECT_FALSE(host::queue_notice(*runtime_, agent, host::FollowUpNotice{.key = new_id()}));
  auto claimed = agents::claim_provider_tui(*runtime_, agent);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(), host::kContinuationQueueUnavailable);

  // A second runtime with a run table of its own, so that poisoning it leaves the fixture's
  // runtime fit for TearDown.
  auto other = host::AgentRuntime::create(std::make_shared<host::AgentRunTable>(), runs_.hooks());
  other->poison_processes_for_test();
  const auto failed = host::execute_agent_effect(other, host_, cancel(agent, run));
  // The effect counts as handled, and the failure is in the inner result.
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message(), host::kSupervisorUnavailable);
  other->poison_statuses_for_test();
  // Adding a line has no way to report the failure, so the line is lost without an error; reading
  // the status then finds nothing.
  other->append_run_log_line(agent, "dropped");
  EXPECT_FALSE(other->live_run_status(agent));
}

// Each thread takes the runtime's locks in its own pattern at once; a wrong
// order would hang here.
TEST_F(AgentRuntimeTest, LocksTakenFromManyThreadsAtOnce) {
  std::vector<Uuid> agents;
  // Four agents shared by all threads through i % 4: each loop of 300 comes to each agent 75
  // times, so the threads often meet on the same one.
  for (int i = 0; i < 4; ++i) agents.push_back(new_id());
  // Makes the five threads begin together. The count must match the number of threads, or they
  // would all wait for ever.
  std::latch ready(5);
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int i = 0; i < 300; ++i) {
      if (auto guard = agents::claim_provider_tui(*runtime_, agents[i % 4])) guard->release();
    }
  });
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int i = 0; i < 300; ++i) runtime_->report_follow_up_failure("worker failed");
  });
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int i = 0; i < 300; ++i) {
      const Uuid key = new_id();
      host::queue_host_notice(*runtime_, agents[i % 4], key, "notice");
      // Uses the key of the notice just queued, so each round both adds a notice and fails it.
      agents::fail_notice(*runtime_, agents[i % 4], key, "failed");
    }
  });
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    for (int i = 0; i < 300; ++i) {
      (void)runtime_->live_run_status(agents[i % 4]);
      runtime_->append_run_log_line(agents[i % 4], "line");
      (void)runtime_->run_table_has_entry(agents[i % 4]);
    }
  });
  threads.emplace_back([&] {
    ready.arrive_and_wait();
    // These run ids were never started, so the cancels stop nothing; they are sent only for the
    // locks they take.
    for (int i = 0; i < 300; ++i) (void)host::execute_agent_effect(runtime_, host_, cancel(agents[i % 4], new_id()));
  });
  // Destroying the jthreads joins them, so the check below runs after all five loops have ended.
  threads.clear();
  // No run of this agent was ever started, so its status record must come from the calls above.
  EXPECT_TRUE(runtime_->live_run_status(agents[0]).has_value());
}

// The host loop hands the agent effects to the runtime and records their
// outcomes as the command's operation result.
TEST_F(AgentRuntimeTest, TheHostLoopRunsAgentEffectsThroughTheRuntime) {
  const Uuid agent = new_id();
  const Uuid command = new_id();
  // The first two effects succeed. The third asks to cancel a run of an agent that has none, which
  // gives the command its one failure.
  const std::vector<Effect> effects = {
      Effect{Effect::PermissionResolved{.agent = agent, .permission = domain::Permission::Workspace, .approved = true}},
      Effect{Effect::FormAnswered{.form = new_id(), .agent = agent, .answer = {}}},
      Effect{Effect::CancelAgent{.agent = agent, .run = new_id()}}};
  // Opened with the number of outcomes to expect, 3 here, before any effect runs.
  ASSERT_TRUE(host_->operation_results.open(command, effects.size()));
  ASSERT_TRUE(host_->pending_effects.append(effects, command, domain::Principal::user()));
  executor::TerminalPanes panes;
  executor::execute_pending_effects(service_, panes);
  auto result = host::wait_operation_result(*host_, command, std::chrono::seconds(1));
  // One failed effect out of three is enough to make the whole command's result an error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().report(), host::kAlreadyStopped);
  // Both notices are keyed by the one command: the second is a duplicate.
  ASSERT_EQ(pending_of(agent)->size(), 1u);
  EXPECT_TRUE(pending_of(agent)->front().text.starts_with("The user approved"));
}

// The closing of a run's live status record.
TEST(FinishRunLogTest, ClosesOnceAndSettlesOpenToolCalls) {
  struct Case {
    RunOutcome outcome;
    std::string line;
    host::ToolActivity::State open_becomes;
  };
  for (const Case& c : {Case{RunOutcome::Completed, "Finished", host::ToolActivity::State::Unfinished},
                        Case{RunOutcome::Failed, "Couldn't finish", host::ToolActivity::State::Unfinished},
                        Case{RunOutcome::Cancelled, "Stopped", host::ToolActivity::State::Stopped}}) {
    host::LiveRunStatus status;
    for (int i = 0; i < 32; ++i) status.append_log("line " + std::to_string(i));
    status.tool_activities = {{"a", "Read a", host::ToolActivity::State::Completed},
                              {"b", "Edit b", host::ToolActivity::State::Running},
                              {"c", "Run c", host::ToolActivity::State::Failed}};
    host::finish_run_log(status, c.outcome);
    // The second call must change nothing. Otherwise a failed or cancelled run would get a
    // "Finished" line on top of its own.
    host::finish_run_log(status, RunOutcome::Completed);
    EXPECT_EQ(status.phase, host::LiveRunStatus::Phase::Closed) << c.line;
    ASSERT_EQ(status.log.size(), 32u) << c.line;
    EXPECT_EQ(status.log.front(), "line 1") << c.line;
    EXPECT_EQ(status.log.back(), c.line) << "one closing line, the newest";
    EXPECT_EQ(status.log[30], "line 31") << c.line;
    EXPECT_EQ(status.tool_activities[0].state, host::ToolActivity::State::Completed) << c.line;
    // Only the call that was still running is settled; those that had completed or failed keep
    // their state.
    EXPECT_EQ(status.tool_activities[1].state, c.open_becomes) << c.line;
    EXPECT_EQ(status.tool_activities[2].state, host::ToolActivity::State::Failed) << c.line;
  }
}

}  // namespace
}  // namespace zintu::host::agent_runtime_test
