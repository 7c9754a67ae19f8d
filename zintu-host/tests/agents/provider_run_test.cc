// Supervised provider runs on a real host: a message from the user commits
// StartAgent or SendPrompt, the host hands the effect to the runtime, and the
// run thread drives a fake Codex (tests/fakes/runs) under real confinement to
// its completion, with the desktop's saved values kept out of every text.
#include "agents/provider_run.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/live_status.h"
#include "environment/desktop_environments.h"
#include "executor/effects.h"
#include "executor/startup.h"
#include "executor/wiring.h"
#include "host/reports.h"
#include "host_projects/real_host.h"
#include "host_skills/host_skills_fixture.h"
#include "host_skills/selections.h"
#include "zintu/identities/login_settings.h"
#include "zintu/json/writer.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/rows.h"
#include "zintu/store/sql.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::agents::provider_run_test {
namespace {

namespace fs = std::filesystem;

using commands::Action;
using commands::RunOutcome;
using domain::Principal;
using domain::WorkSource;
using host::testing::eventually;

constexpr std::string_view kRunSecret = "sekret-12345";

class ProviderRunTest : public host_projects::testing::RealHostTest {
 protected:
  host::RuntimeHooks runtime_hooks(const executor::Service& components) override {
    host::RuntimeHooks hooks = supervised_run_hooks(executor::run_components(components));
    hooks.provider_executables.of(domain::Provider::Codex) = std::string(ZINTU_HOST_FAKES) + "/runs/codex";
    hooks.provider_executables.of(domain::Provider::Claude) = std::string(ZINTU_HOST_FAKES) + "/runs/claude";
    hooks.retrying_limit = std::chrono::seconds(1);
    hooks.space_left = [room = room_](const std::string&) { return std::optional<std::uint64_t>(room->load()); };
    return hooks;
  }
  //! What the runs find left on their file system.
  std::shared_ptr<std::atomic<std::uint64_t>> room_ = std::make_shared<std::atomic<std::uint64_t>>(1ULL << 40);
  void SetUp() override {
    RealHostTest::SetUp();
    use_codex_owner_home();
    save("FAKE_RUN_SECRET", std::string(kRunSecret));
    save("SHORT", "1234567");
    agent_ = create_agent("Ada", domain::Permission::Workspace);
    domain::AgentConfig config = state().agent(agent_)->config;
    config.provider = domain::Provider::Codex;
    config.model.reset();
    commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent_, .config = config}});
  }
  void TearDown() override {
    // Runs still going end with the host's runtime.
    host_->agents->shutdown();
    ASSERT_TRUE(eventually([&] { return host_->runs->released_runs() >= started_; }));
    RealHostTest::TearDown();
  }

  void save(std::string name, std::string value) {
    auto saved = environment::update_desktop_environment(host_->data_dir, desktop_, name, value);
    ASSERT_TRUE(saved) << name << ": " << saved.error().report();
  }
  //! Sends `body` to the agent in the fake's `mode` and hands the effect to
  //! the runtime as the host loop would; the run's identifier.
  Uuid send(std::string_view mode, std::string body = "Please fix the parser") {
    save("FAKE_RUN_MODE", std::string(mode));
    const Uuid run = commit(Principal::user(), Action{Action::SendMessage{.agent = agent_, .body = std::move(body)}}).id;
    executor::TerminalPanes panes;
    executor::execute_pending_effects(service_, panes);
    ++started_;
    return run;
  }
  std::optional<host::FinishedRun> finished(const Uuid& run) {
    for (const host::FinishedRun& r : host_->recent_runtime_events.snapshot()) {
      if (r.run == run) return r;
    }
    return std::nullopt;
  }
  host::FinishedRun wait_finished(const Uuid& run) {
    EXPECT_TRUE(eventually([&] { return finished(run).has_value() && !host_->agents->live_process(agent_); }));
    return finished(run).value_or(host::FinishedRun{});
  }
  host::FinishedRun wait_finished_of(const host_projects::testing::StartedWork& work) {
    EXPECT_TRUE(eventually([&] { return finished(work.run).has_value() && !host_->agents->live_process(work.lead); }));
    return finished(work.run).value_or(host::FinishedRun{});
  }
  std::string fake_log() {
    std::ifstream in(host_->data_dir / "agents" / agent_.to_string() / "work" / "fake-runs.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  //! Hands the effects of the commands committed so far to the runtime;
  //! `runs` of them start supervised runs.
  void execute_effects(std::uint64_t runs) {
    executor::TerminalPanes panes;
    executor::execute_pending_effects(service_, panes);
    started_ += runs;
  }
  //! The parent's pending notices that `run` is the key of.
  std::vector<host::FollowUpNotice> notices_about(const Uuid& parent, const Uuid& run) {
    std::vector<host::FollowUpNotice> found;
    auto follow = host_->agents->lock_follow_ups();
    EXPECT_TRUE(follow);
    if (!follow) return found;
    auto pending = follow->state.pending.find(parent);
    if (pending == follow->state.pending.end()) return found;
    for (const host::FollowUpNotice& n : pending->second) {
      if (n.key == run) found.push_back(n);
    }
    return found;
  }
  //! The kinds of the runtime rows that name `id`, in journal order.
  std::string journal_of(const Uuid& id) {
    auto held = host_->store.lock();
    EXPECT_TRUE(held);
    if (!held) return {};
    auto kinds = store::query_one_row(
        held->store.connection(),
        "SELECT coalesce(group_concat(kind, ' '), '') FROM (SELECT substr(CAST(body AS TEXT), 3, "
        "instr(CAST(body AS TEXT), '\":') - 3) AS kind FROM events WHERE kind = 'runtime' AND "
        "instr(CAST(body AS TEXT), ?1) > 0 ORDER BY revision)",
        {store::Text{id.to_string()}}, [](const store::Row& r) { return r.text(0); });
    EXPECT_TRUE(kinds) << kinds.error().report();
    return kinds ? *kinds : std::string();
  }
  std::optional<store::EffectStatus> outcome_of(const Uuid& command) {
    auto held = host_->store.lock();
    if (!held) return std::nullopt;
    auto status = store::effect_status(held->store.connection(), command);
    return status ? *status : std::nullopt;
  }
  std::string operation_result(const Uuid& command) {
    auto result = host::wait_operation_result(*host_, command, std::chrono::seconds(60));
    return result ? json::to_text(json::Value(*result)) : "error: " + result.error().report();
  }
  std::vector<std::string> status_log() {
    const auto status = host_->agents->live_run_status(agent_);
    return status ? std::vector<std::string>(status->log.begin(), status->log.end()) : std::vector<std::string>{};
  }

  Uuid agent_;
  std::uint64_t started_ = 0;
};

TEST_F(ProviderRunTest, ARunReportsItsSessionStatusAndRedactedResult) {
  const Uuid run = send("reply");
  const host::FinishedRun done = wait_finished(run);
  EXPECT_EQ(done.outcome, RunOutcome::Completed);
  EXPECT_EQ(done.result, "Done with [redacted] and 1234567");  // 7 bytes stay
  const domain::Agent agent = *state().agent(agent_);
  EXPECT_EQ(agent.thread, agent_.to_string());
  EXPECT_EQ(agent.provider_session, "th-1");
  EXPECT_EQ(status_log(), (std::vector<std::string>{"Preparing your workspace", "Starting provider", "Working",
                                                    "Listing files", "Finished"}));
  // Confined, with the run's trusted certificates readable under all three names.
  const std::string log = fake_log();
  const fs::path certificates = host_->data_dir / "agents" / agent_.to_string() / "runs" / run.to_string() /
                                "trusted-certificates.pem";
  EXPECT_NE(log.find("SSL_CERT_FILE=" + certificates.native()), std::string::npos) << log;
  EXPECT_NE(log.find("NODE_EXTRA_CA_CERTS=" + certificates.native()), std::string::npos) << log;
  EXPECT_NE(log.find("REQUESTS_CA_BUNDLE=" + certificates.native()), std::string::npos) << log;
  EXPECT_NE(log.find("certificates: readable"), std::string::npos) << log;
  // The run's folder is gone once the run ended; the next run resumes its session.
  const fs::path runs = host_->data_dir / "agents" / agent_.to_string() / "runs";
  EXPECT_FALSE(fs::exists(runs / run.to_string()));
  const Uuid next = send("reply", "Once more");
  EXPECT_EQ(wait_finished(next).outcome, RunOutcome::Completed);
  EXPECT_NE(fake_log().find("arg: resume\narg: th-1\n"), std::string::npos) << fake_log();
  EXPECT_TRUE(fs::is_empty(runs));
  // The run's control grant ends with it.
  EXPECT_TRUE(
      eventually([&] { return host_->agents->live_run_status(agent_)->phase == host::LiveRunStatus::Phase::Closed; }));
}

// A confined run's skills are a fresh copy: it may write in them, and what
// it writes reaches neither the library nor the next run.
TEST_F(ProviderRunTest, WhatARunWritesInItsSkillsStaysWithTheRun) {
  auto selected = host_skills::install_and_select_skill(
      *service_.skills, *host_, host_skills::testing::local_skill_package("notes", "Original notes.\n"), std::nullopt,
      true);
  ASSERT_TRUE(selected) << selected.error().report();
  const fs::path work = host_->data_dir / "agents" / agent_.to_string() / "work";
  for (int i = 0; i < 2; ++i) {
    const host::FinishedRun done = wait_finished(send("skills"));
    EXPECT_EQ(done.outcome, RunOutcome::Completed) << done.result.value_or("");
  }
  EXPECT_EQ(host::testing::read_file(work / "skills-seen.txt"), "Original notes.\nwritten\nOriginal notes.\nwritten\n");
  EXPECT_EQ(host::testing::read_file(host_->data_dir / "skills" / "notes" / "SKILL.md"),
            "---\nname: notes\ndescription: The notes skill.\n---\nOriginal notes.\n");
}

TEST_F(ProviderRunTest, ARunShowsEndedOnlyOnceItsAgentCanStartAgain) {
  // A folder that takes a while to remove: the end must not show before
  // the slot is free, or the message a user sends at once is refused.
  const Uuid run = send("hold");
  const fs::path folder = host_->data_dir / "agents" / agent_.to_string() / "runs" / run.to_string();
  ASSERT_TRUE(eventually([&] { return fake_log().find("start") != std::string::npos; }));
  for (int i = 0; i < 4000; ++i) std::ofstream(folder / ("litter-" + std::to_string(i)));
  std::ofstream(host_->data_dir / "agents" / agent_.to_string() / "work" / "fake-release");
  ASSERT_TRUE(eventually([&] { return finished(run).has_value(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(host_->runs->has_entry(agent_));
  EXPECT_FALSE(fs::exists(folder));
  const host::FinishedRun next = wait_finished(send("reply", "Right away"));
  EXPECT_EQ(next.outcome, RunOutcome::Completed) << next.result.value_or("");
}

// The acknowledgement of a message's effects is left to the run it starts:
// the run's start, stored with its prepared context, acknowledges them, so
// the acknowledgement stores nothing and completes the operation result once
// the provider runs. A run that ends before its start still completes it.
TEST_F(ProviderRunTest, TheRunsStartAcknowledgesTheMessageThatBeganIt) {
  const Uuid run = send("hold");
  ASSERT_TRUE(eventually([&] { return fake_log().find("start") != std::string::npos; }));
  EXPECT_EQ(operation_result(run), R"([{"accepted":true}])") << "complete while the provider runs";
  EXPECT_EQ(outcome_of(run), store::EffectStatus::Acknowledged);
  // The second start is the provider's own session.
  const std::string started = "AgentIdentityBound AgentContextPrepared AgentStarted AgentStarted";
  EXPECT_TRUE(eventually([&] { return journal_of(run) == started; })) << journal_of(run);
  std::ofstream(host_->data_dir / "agents" / agent_.to_string() / "work" / "fake-release");
  EXPECT_EQ(wait_finished(run).outcome, RunOutcome::Completed);
  EXPECT_EQ(journal_of(run), started + " AgentFinished");

  // Refused before its identity is bound: the run's end acknowledges.
  domain::AgentConfig config = state().agent(agent_)->config;
  config.effort = domain::Effort::None;
  commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent_, .config = config}});
  const Uuid refused = send("reply");
  EXPECT_EQ(wait_finished(refused).outcome, RunOutcome::Failed);
  EXPECT_EQ(operation_result(refused), R"([{"accepted":true}])");
  EXPECT_EQ(journal_of(refused), "AgentFinished");
  EXPECT_EQ(outcome_of(refused), store::EffectStatus::Acknowledged);
}

TEST_F(ProviderRunTest, ExitReportsOfFailedRuns) {
  struct Case {
    std::string mode;
    std::string result;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"fail", "The provider exited before returning a response (exit code 1): boom [redacted]",
       "boom [redacted]"},
      {"fail-quiet", "The provider exited before returning a response (exit code 1). Send a message to try again.",
       std::nullopt},
      {"message", "careful: bad", "careful"},
      // Under confinement the sandbox reports its child's signal as an exit code.
      {"signal", "The provider exited before returning a response (exit code 143). Send a message to try again.",
       std::nullopt},
      // The warning it began with is no reason for its end.
      {"warned-cut", "Half of it\n\nThe provider exited before finishing its response (exit code 137). Send a "
                     "message to try again.", "Under-development features enabled"},
      {"warned-kill", "The provider exited before returning a response (exit code 137). Send a message to try again.",
       "Under-development features enabled"},
  };
  for (const Case& c : cases) {
    const Uuid run = send(c.mode);
    const host::FinishedRun done = wait_finished(run);
    EXPECT_EQ(done.outcome, RunOutcome::Failed) << c.mode;
    EXPECT_EQ(done.result, c.result) << c.mode;
    EXPECT_EQ(host_->agents->live_run_status(agent_)->notice, c.notice) << c.mode;
    EXPECT_EQ(status_log().back(), "Couldn't finish") << c.mode;
  }
  const Uuid silent = send("silent");
  EXPECT_EQ(wait_finished(silent).result, std::nullopt);

  const Uuid long_run = send("long-message");
  const host::FinishedRun done = wait_finished(long_run);
  ASSERT_TRUE(done.result);
  // The message is cut at a character boundary before it becomes the result.
  EXPECT_EQ(*done.result, std::string(4096, 'x'));

  // On a file system without room, a failure says so and what to do, beside
  // the tool's own reason (OpenCode's is its database's failed statement).
  room_->store(64 * 1024);
  const host::FinishedRun full = wait_finished(send("fail"));
  EXPECT_EQ(full.result, "The provider exited before returning a response (exit code 1): boom [redacted]\n\nNo space "
                         "is left on the file system holding " + host_->data_dir.string() +
                         ", where the provider keeps its files; free space there, then send a message to try again.");
  room_->store(1ULL << 40);
}

TEST_F(ProviderRunTest, AnAnswerLongerThanAMessageIsCutAtACharacterBoundary) {
  // 70,000 bytes, an "é" across the message bound: without the cut the store
  // refuses the completion and the finished run ends as failed.
  const Uuid run = send("long-reply");
  const host::FinishedRun done = wait_finished(run);
  EXPECT_EQ(done.outcome, RunOutcome::Completed);
  EXPECT_EQ(done.result, std::string(65535, 'x'));
  const domain::AppState now = state();
  EXPECT_EQ(now.agent(agent_)->status, domain::AgentStatus::Completed);
  ASSERT_FALSE(now.messages.empty());
  EXPECT_EQ(now.messages.back().body, std::string(65535, 'x'));
}

TEST_F(ProviderRunTest, AToolThatOnlyRetriesIsStopped) {
  const Uuid run = send("retry");
  const host::FinishedRun done = wait_finished(run);
  EXPECT_EQ(done.outcome, RunOutcome::Failed);
  const std::string result = done.result.value_or("");
  EXPECT_TRUE(result.starts_with("The provider kept retrying for 1 seconds without an answer from its model: "
                                 "Reconnecting... waiting for network (Connection failed)"))
      << result;
  const std::vector<std::string> log = status_log();
  EXPECT_NE(std::ranges::find(log, "Retrying: Reconnecting... waiting for network (Connection failed)"), log.end());
  EXPECT_EQ(log.back(), "Couldn't finish");
}

TEST_F(ProviderRunTest, AnAnswerCutOnEveryTryCountsAsRetriesOneWorkedOnAfterARetryDoesNot) {
  // Each try gives part of an answer before it is asked again: the retries
  // add up however much text they bring.
  const host::FinishedRun cut = wait_finished(send("retry-cut"));
  EXPECT_EQ(cut.outcome, RunOutcome::Failed);
  EXPECT_NE(cut.result.value_or("").find("The provider kept retrying for 1 seconds without an answer from its model: "
                                          "Reconnecting... stream disconnected before completion"),
            std::string::npos)
      << cut.result.value_or("");
  // One retry, then an answer that streams for longer than the bound.
  const host::FinishedRun answered = wait_finished(send("retry-answer"));
  EXPECT_EQ(answered.outcome, RunOutcome::Completed) << answered.result.value_or("");
  EXPECT_TRUE(answered.result.value_or("").ends_with("Part 10")) << answered.result.value_or("");
  // One retry, then quiet for longer than the bound while the retried answer
  // is worked on: the run goes on to the answer.
  const host::FinishedRun quiet = wait_finished(send("retry-quiet"));
  EXPECT_EQ(quiet.outcome, RunOutcome::Completed) << quiet.result.value_or("");
  EXPECT_EQ(quiet.result, "After the quiet");
}

TEST_F(ProviderRunTest, CancellationsAndStaleCompletions) {
  // Cancelled before the provider starts: completed as cancelled, the fake
  // never started.
  const Uuid run = commit(Principal::user(), Action{Action::SendMessage{.agent = agent_, .body = "hi"}}).id;
  host_->pending_effects.take();  // this test is the run's thread
  host_->runs->release_reserved_run(agent_, run);  // and holds no slot the message kept for it
  host_->agents->begin_run_status(agent_, run);
  auto process = std::make_shared<host::LiveProcess>(run);
  process->cancel_requested.store(true);
  std::vector<std::string> secrets;
  std::weak_ptr<host::Host> weak = host_;
  auto ended = run_supervised_provider(host_->agents, weak, executor::run_components(service_), agent_, process, "hi",
                                       secrets);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(complete_agent_run(*host_->agents, weak, agent_, run, ended->outcome, ended->result));
  EXPECT_EQ(finished(run)->outcome, RunOutcome::Cancelled);
  EXPECT_EQ(finished(run)->result, std::nullopt);
  EXPECT_EQ(fake_log(), "");
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), std::string(kRunSecret)), secrets.end());

  // A provider that ignores SIGINT is killed five seconds later.
  const Uuid stubborn = send("ignore-int");
  ASSERT_TRUE(eventually([&] { return fake_log().find("ignoring") != std::string::npos; }));
  commit(Principal::user(), Action{Action::CancelAgent{.agent = agent_}});
  executor::TerminalPanes panes;
  executor::execute_pending_effects(service_, panes);
  EXPECT_EQ(wait_finished(stubborn).outcome, RunOutcome::Cancelled);
  EXPECT_EQ(status_log().back(), "Stopped");
  // Its grandchild went with it.
  EXPECT_TRUE(eventually([&] {
    return host::testing::processes_working_in(host_->data_dir / "agents" / agent_.to_string() / "work").empty();
  }));

  // A late completion of a replaced run records nothing.
  const Uuid current = send("wait");
  auto stale = complete_agent_run(*host_->agents, weak, agent_, stubborn, RunOutcome::Completed, "late");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "This completion belongs to an older run");
  EXPECT_EQ(finished(stubborn)->outcome, RunOutcome::Cancelled);
  (void)current;
}

TEST_F(ProviderRunTest, AClaudeRunReportsItsCompactionToolCallsAndReply) {
  // Claude Code on the user's own login runs unconfined.
  const Uuid agent = create_agent("Bea", domain::Permission::FullAccess);
  domain::AgentConfig config = state().agent(agent)->config;
  config.provider = domain::Provider::Claude;
  config.model.reset();
  commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent, .config = config}});
  const Uuid run = commit(Principal::user(), Action{Action::SendMessage{.agent = agent, .body = "Fix it"}}).id;
  execute_effects(1);
  ASSERT_TRUE(eventually([&] { return finished(run).has_value() && !host_->agents->live_process(agent); }));

  const host::FinishedRun done = *finished(run);
  EXPECT_EQ(done.outcome, RunOutcome::Completed);
  EXPECT_EQ(done.result, "The parser is fixed");
  EXPECT_EQ(state().agent(agent)->provider_session, "cs-1");
  const host::LiveRunStatus status = *host_->agents->live_run_status(agent);
  // The compaction came first, before "Working".
  EXPECT_EQ(std::vector<std::string>(status.log.begin(), status.log.end()),
            (std::vector<std::string>{"Preparing your workspace", "Starting provider", "Provider compacted its context",
                                      "Working", "Reading src/parser.c", "Running Make", "Running Make failed",
                                      "Finished"}));
  EXPECT_EQ(status.compactions, 1u);
  EXPECT_EQ(status.context_usage, std::nullopt);
  EXPECT_EQ(status.tool_activities,
            (std::deque<host::ToolActivity>{{"t1", "Reading src/parser.c", host::ToolActivity::State::Completed},
                                            {"t2", "Running Make", host::ToolActivity::State::Failed}}));
}

// The pids of the processes running `sleep {tag}`.
std::vector<pid_t> sleeping(const std::string& tag) {
  std::vector<pid_t> found;
  const std::string wanted = "sleep" + std::string(1, '\0') + tag + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(ProviderRunTest, AClaudeRunEndsWithItsTurnThoughItsToolWaitsForACommand) {
  // The tool answers, then waits for a command it started in a session of
  // its own, as Claude Code waits for a dev server it ran in the background.
  // (Claude Code on the user's own login runs unconfined; the end-to-end
  // test runs a confined one too.)
  domain::AgentConfig config = state().agent(agent_)->config;
  config.provider = domain::Provider::Claude;
  config.permission = domain::Permission::FullAccess;
  commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent_, .config = config}});
  for (int round = 0; round < 2; ++round) {
    const std::string tag = std::to_string(70000 + ::getpid() % 1000 * 10 + round);
    save("FAKE_RUN_TAG", tag);
    const fs::path work = host_->data_dir / "agents" / agent_.to_string() / "work";
    fs::create_directories(work);
    std::ofstream(work / "fake-run-mode") << "linger\n" << tag << "\n";

    const auto sent = std::chrono::steady_clock::now();
    const Uuid run = send("linger");
    ASSERT_TRUE(eventually([&] { return finished(run).has_value(); }));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, kTurnEndGrace) << "reported at its turn's end, before the tool's grace is out";
    EXPECT_EQ(finished(run)->outcome, RunOutcome::Completed);
    EXPECT_EQ(finished(run)->result, "Server läuft");
    EXPECT_EQ(state().agent(agent_)->status, domain::AgentStatus::Completed);
    EXPECT_EQ(status_log().back(), "Finished");

    // The next message is taken at once and runs once the tool has had its
    // grace and ended, with the command it waited for.
    ASSERT_FALSE(sleeping(tag).empty());
    std::ofstream(work / "fake-run-mode") << "reply\n";
    const Uuid next = send("reply");
    const host::FinishedRun done = wait_finished(next);
    EXPECT_EQ(done.outcome, RunOutcome::Completed);
    EXPECT_EQ(done.result, "The parser is fixed");
    EXPECT_TRUE(sleeping(tag).empty());
    const std::string log = fake_log();
    EXPECT_LT(log.find("lingering"), log.rfind("start")) << log;
    fs::remove(work / "fake-runs.log");
  }
}

TEST_F(ProviderRunTest, AFailedClaudeRunSaysWhyBesideWhatItGaveAndHowOutOfARootRefusal) {
  domain::AgentConfig config = state().agent(agent_)->config;
  config.provider = domain::Provider::Claude;
  config.permission = domain::Permission::FullAccess;
  commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent_, .config = config}});
  struct Case {
    std::string mode;
    std::string result;
  };
  const Case cases[] = {
      {"cut", "Half of the answer\n\nThe provider exited before finishing its response (signal 9). Send a message "
              "to try again."},
      // Its failure streamed as the answer is said once.
      {"api-error", "Failed to authenticate. API Error: 401 refuses this key"},
      {"root", "The provider exited before returning a response (exit code 1): --dangerously-skip-permissions cannot "
               "be used with root/sudo privileges for security reasons. Claude Code refuses Full Access to root: run "
               "Zintu as an ordinary user, or give this agent Workspace permission."},
  };
  for (const Case& c : cases) {
    const host::FinishedRun done = wait_finished(send(c.mode));
    EXPECT_EQ(done.outcome, RunOutcome::Failed) << c.mode;
    EXPECT_EQ(done.result, c.result) << c.mode;
  }
}

TEST_F(ProviderRunTest, AWaitTheServiceAskedForIsSatOutBeyondTheRetryBound) {
  // Claude Code says it waits 3 s for its retry (the bound is 1 s) and
  // answers after 1.5 s.
  domain::AgentConfig config = state().agent(agent_)->config;
  config.provider = domain::Provider::Claude;
  config.permission = domain::Permission::FullAccess;
  commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent_, .config = config}});
  const host::FinishedRun done = wait_finished(send("rate-limited"));
  EXPECT_EQ(done.outcome, RunOutcome::Completed) << done.result.value_or("");
  EXPECT_EQ(done.result, "After the wait");
}

TEST_F(ProviderRunTest, AChildsEndTellsItsParentUnlessCancelledOrOfATerminalJob) {
  // A delegated child without work of its own: a work notice with its outcome.
  save("FAKE_RUN_MODE", "reply");
  const auto child = delegate(agent_, "Child");
  execute_effects(1);
  EXPECT_EQ(wait_finished_of(child).outcome, RunOutcome::Completed);
  // The notice is queued just after the run's end is recorded.
  ASSERT_TRUE(eventually([&] { return !notices_about(agent_, child.run).empty(); }));
  EXPECT_EQ(notices_about(agent_, child.run),
            (std::vector<host::FollowUpNotice>{
                host::FollowUpNotice{std::nullopt, "", child.run, false,
                                     host::WorkNotice{host::WorkNotice::Outcome::Completed, child.lead, child.run}}}));

  // A lead whose work could not finish: a notice naming the work.
  save("FAKE_RUN_MODE", "fail");
  const auto work = start_work(agent_, WorkSource{WorkSource::Fresh{}});
  execute_effects(1);
  EXPECT_EQ(wait_finished_of(work).outcome, RunOutcome::Failed);
  ASSERT_TRUE(eventually([&] { return !notices_about(agent_, work.run).empty(); }));
  const std::vector<host::FollowUpNotice> told = notices_about(agent_, work.run);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].text, "Work " + work.task.to_string() +
                              " (Fix the parser) could not finish its provider run. Read its work status and "
                              "result, then retry or cancel that work. No files were handed back.");
  EXPECT_EQ(told[0].work, std::nullopt);

  // A cancelled child's run ends without a notice of its own.
  save("FAKE_RUN_MODE", "wait");
  const auto cancelled = delegate(agent_, "Cancelled");
  execute_effects(1);
  ASSERT_TRUE(eventually([&] {
    const auto status = host_->agents->live_run_status(cancelled.lead);
    return status && status->phase == host::LiveRunStatus::Phase::Working;
  }));
  commit(Principal::user(), Action{Action::CancelAgent{.agent = cancelled.lead}});
  execute_effects(0);
  EXPECT_EQ(wait_finished_of(cancelled).outcome, RunOutcome::Cancelled);
  EXPECT_EQ(notices_about(agent_, cancelled.run), std::vector<host::FollowUpNotice>{});

  // The lead of a terminal workflow job fails without telling its starter.
  // Its run cannot start, since the workflow's skill is not installed here
  // (which is why this case comes last).
  enable_workflows();
  const auto job = started(commit(Principal::agent(agent_),
                                  Action{Action::StartWorkflowJob{.parent = agent_,
                                                                  .workflow = "Zintu mode",
                                                                  .name = "Job",
                                                                  .goal = "Fix the parser",
                                                                  .source = WorkSource{WorkSource::Fresh{}},
                                                                  .terminal = true}}));
  execute_effects(1);
  EXPECT_EQ(wait_finished_of(job).outcome, RunOutcome::Failed);
  EXPECT_EQ(notices_about(agent_, job.run), std::vector<host::FollowUpNotice>{});
}

TEST_F(ProviderRunTest, ACompletionAfterARestartIsRefused) {
  const Uuid run = commit(Principal::user(), Action{Action::SendMessage{.agent = agent_, .body = "hi"}}).id;
  // The host stops before the run starts; the next one finds the agent
  // interrupted.
  host_->agents->shutdown();
  std::weak_ptr<host::Host> old = host_;
  host_.reset();
  service_ = {};
  ASSERT_TRUE(old.expired());
  auto reopened = executor::open_host(
      tmp_.path() / "data", std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules()),
      [this](const executor::Service& components) { return runtime_hooks(components); });
  ASSERT_TRUE(reopened) << reopened.error().report();
  service_ = std::move(*reopened);
  host_ = service_.host;
  EXPECT_EQ(state().agent(agent_)->status, domain::AgentStatus::Interrupted);

  std::weak_ptr<host::Host> weak = host_;
  auto late = complete_agent_run(*host_->agents, weak, agent_, run, RunOutcome::Completed, "late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "This run was interrupted when Zintu restarted");
  EXPECT_EQ(finished(run), std::nullopt);
}

// Runs on an account whose login the loopback token endpoint renews.
class RenewalRunTest : public ProviderRunTest {
 protected:
  host::RuntimeHooks runtime_hooks(const executor::Service& components) override {
    host::RuntimeHooks hooks = ProviderRunTest::runtime_hooks(components);
    hooks.renewal_retry = std::chrono::milliseconds(100);
    return hooks;
  }
  void SetUp() override {
    ASSERT_TRUE(token_.ok());
    ProviderRunTest::SetUp();
    identities::LoginSettings settings;
    settings.codex_token_endpoint = token_.http_url("/token");
    settings.codex_client_id = "codex-client";
    identities::install_login_settings(settings);

    account_ = new_id();
    commit(Principal::user(), Action{Action::UpsertAccount{.account = domain::Account{
                                         .id = account_, .provider = domain::Provider::Codex, .label = "Work"}}});
    domain::AgentConfig config = state().agent(agent_)->config;
    config.account = account_;
    commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent_, .config = config}});
  }
  void TearDown() override {
    ProviderRunTest::TearDown();
    identities::install_login_settings({});
  }

  //! The account's own login, with an access token that expires at `expires_at`.
  void sign_in(std::string_view access, std::chrono::system_clock::time_point expires_at) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expires_at.time_since_epoch()).count();
    const fs::path home = host_->data_dir / "accounts" / account_.to_string();
    fs::create_directories(home);
    // Replaced in one step, as a running renewal may read it at any time.
    host::testing::write_file(home / "auth.json.new", R"({"tokens":{"access_token":")" + std::string(access) +
                                                          R"(","refresh_token":"rt","expires_at":)" +
                                                          std::to_string(seconds) + "}}");
    fs::rename(home / "auth.json.new", home / "auth.json");
  }
  //! The account's own login file.
  std::string owner_login() {
    std::ifstream in(host_->data_dir / "accounts" / account_.to_string() / "auth.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  //! The access token the run's identity home holds.
  std::string running_access_token() {
    const fs::path file =
        host_->data_dir / "identities" / agent_.to_string() / account_.to_string() / "auth.json";
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto value = json::parse_value(text.str());
    if (!value) return "";
    return std::string(value->as_object().find("tokens")->as_object().find("access_token")->as_string());
  }
  bool live() { return host_->agents->live_process(agent_) != nullptr; }

  test_support::HttpsFake token_;
  Uuid account_;
};

TEST_F(RenewalRunTest, ATransientFailureIsRetriedWhileTheRunGoesOn) {
  // The token endpoint is down: the renewal at launch is put off, and the
  // run starts on the login that is about to expire.
  token_.answer("/token", 503, "{}");
  const auto expires = std::chrono::system_clock::now() + std::chrono::seconds(3);
  sign_in("at-1", expires);
  const Uuid run = send("wait");
  ASSERT_TRUE(eventually([&] { return fake_log().find("start") != std::string::npos; }));
  EXPECT_EQ(token_.request_count(), 1u);
  EXPECT_EQ(running_access_token(), "at-1");

  // Past the expiry every renewal fails again, and the run goes on.
  ASSERT_TRUE(eventually([&] { return std::chrono::system_clock::now() > expires + std::chrono::milliseconds(500); }));
  EXPECT_EQ(finished(run), std::nullopt);
  EXPECT_TRUE(live());

  // Once the account is signed in again, the next retry takes the new login.
  sign_in("at-2", std::chrono::system_clock::now() + std::chrono::hours(24));
  ASSERT_TRUE(eventually([&] { return running_access_token() == "at-2"; }));
  EXPECT_EQ(finished(run), std::nullopt);
  EXPECT_TRUE(live());

  commit(Principal::user(), Action{Action::CancelAgent{.agent = agent_}});
  execute_effects(0);
  EXPECT_EQ(wait_finished(run).outcome, RunOutcome::Cancelled);
}

TEST_F(RenewalRunTest, APermanentFailureEndsTheRun) {
  // Renewed at launch to a login that is due again shortly; then the grant
  // is refused for good.
  token_.answer("/token", 200, R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":4})");
  sign_in("at-1", std::chrono::system_clock::now() + std::chrono::seconds(60));
  const Uuid run = send("wait");
  // Refused only once the first reply was taken in (the fake reads its
  // answer after it logs the request).
  ASSERT_TRUE(eventually([&] { return owner_login().find("at-2") != std::string::npos; }));
  token_.answer("/token", 400, R"({"error":"invalid_grant"})");
  ASSERT_TRUE(eventually([&] { return fake_log().find("start") != std::string::npos; }));
  EXPECT_EQ(running_access_token(), "at-2");

  const host::FinishedRun done = wait_finished(run);
  EXPECT_EQ(done.outcome, RunOutcome::Failed);
  EXPECT_EQ(done.result, "Could not finish this request. The provider credential could not be renewed");
  EXPECT_EQ(token_.request_count(), 2u);
  EXPECT_EQ(status_log().back(), "Couldn't finish");
}

TEST(ProviderAppControlTest, EveryProviderHasIt) {
  for (domain::Provider p : {domain::Provider::Codex, domain::Provider::Claude, domain::Provider::Grok,
                             domain::Provider::Antigravity, domain::Provider::OpenCode, domain::Provider::Cursor}) {
    EXPECT_FALSE(provider_lacks_app_control(p)) << static_cast<int>(p);
  }
}

TEST(ExitReportTextTest, CutsAndSuffixes) {
  using providers::RunEvent;
  const std::vector<std::string> secrets = {"password-1"};
  EXPECT_EQ(exit_report_text(RunEvent::Exit{"  \n", 2, 9, RunOutcome::Failed}, std::nullopt, secrets),
            "The provider exited before returning a response (exit code 2). Send a message to try again.");
  EXPECT_EQ(exit_report_text(RunEvent::Exit{"why password-1", std::nullopt, std::nullopt, RunOutcome::Failed},
                             "said password-1", secrets),
            "said [redacted]: why [redacted]");
  // A tool's colours go, before the secrets are looked for: one split by
  // a colour is still found.
  EXPECT_EQ(exit_report_text(RunEvent::Exit{"\x1b[91m\x1b[1mError: \x1b[0mpass\x1b[93mword-1\x1b[0m\r\n", 1,
                                            std::nullopt, RunOutcome::Failed},
                             std::nullopt, secrets),
            "The provider exited before returning a response (exit code 1): Error: [redacted]");
  EXPECT_EQ(exit_report_text(RunEvent::Exit{"", std::nullopt, 15, RunOutcome::Failed}, std::nullopt, secrets),
            "The provider exited before returning a response (signal 15). Send a message to try again.");
  EXPECT_EQ(exit_report_text(RunEvent::Exit{"", 1, std::nullopt, RunOutcome::Failed}, "just this", secrets),
            "just this");
  std::string long_message(2047, 'm');
  long_message += "é";
  const std::string cut = exit_report_text(RunEvent::Exit{"detail", 1, std::nullopt, RunOutcome::Failed},
                                           long_message + std::string(3000, 'z'), secrets);
  EXPECT_EQ(cut, std::string(2047, 'm') + ": detail");
  const std::string bounded = exit_report_text(RunEvent::Exit{std::string(5000, 'd'), 1, std::nullopt,
                                                              RunOutcome::Failed},
                                               std::nullopt, secrets);
  EXPECT_EQ(bounded.size(), 4096u);
}

// The run folders a killed host leaves: every real folder named by a run of
// no live run goes; what the host did not make so, and what lies behind a
// link, stays.
TEST(StaleRunFolders, OnlyTheHostsOwnFoldersOfRunsThatAreNotLiveGo) {
  using host::testing::read_file;
  using host::testing::write_file;
  host::testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path agents = data / "agents";
  const std::string running = new_id().to_string(), gone = new_id().to_string();
  const Uuid live = new_id();
  const std::string stale = new_id().to_string(), stale_of_gone = new_id().to_string();
  // An agent of the state with its live run and a stale one.
  const fs::path runs = agents / running / "runs";
  write_file(runs / live.to_string() / "config.toml", "token");
  write_file(runs / stale / "skills" / "a" / "SKILL.md", "skill");
  write_file(runs / stale / "config.toml", "old token");
  // Outside the data directory, reached only through links.
  const fs::path outside = tmp.path() / "outside";
  write_file(outside / "keep.txt", "mine");
  write_file(outside / "runs" / new_id().to_string() / "keep.txt", "mine too");
  fs::create_directory_symlink(outside, runs / stale / "link-out");
  // Entries of the runs folder that are no run folders of the host's.
  std::string upper = new_id().to_string();
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const std::string file = new_id().to_string(), link = new_id().to_string();
  fs::create_directories(runs / "notes");
  fs::create_directories(runs / upper);
  write_file(runs / file, "a file");
  fs::create_directory_symlink(outside, runs / link);
  // A deleted agent's stale run; an agent folder and a runs folder that are links.
  fs::create_directories(agents / gone / "runs" / stale_of_gone);
  fs::create_directory_symlink(outside, agents / new_id().to_string());
  const fs::path runs_linked = agents / new_id().to_string();
  fs::create_directories(runs_linked);
  fs::create_directory_symlink(outside / "runs", runs_linked / "runs");

  domain::AppState state;
  domain::Agent agent;
  agent.id = *Uuid::parse(running);
  agent.run = live;
  state.agents.push_back(agent);
  EXPECT_TRUE(remove_stale_run_directories(data, state).empty());

  std::set<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(runs)) left.insert(entry.path().filename().native());
  EXPECT_EQ(left, (std::set<std::string>{live.to_string(), "notes", upper, file, link}));
  EXPECT_EQ(read_file(runs / live.to_string() / "config.toml"), "token");
  EXPECT_FALSE(fs::exists(agents / gone / "runs" / stale_of_gone));
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside / "runs"), fs::directory_iterator()), 1);

  // A fresh data directory has nothing to remove; one that is not there is named.
  fs::create_directory(tmp.path() / "fresh");
  EXPECT_TRUE(remove_stale_run_directories(tmp.path() / "fresh", state).empty());
  const auto missing = remove_stale_run_directories(tmp.path() / "missing", state);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].message().starts_with((tmp.path() / "missing").native() + ": ")) << missing[0].message();
}

}  // namespace
}  // namespace zintu::agents::provider_run_test
