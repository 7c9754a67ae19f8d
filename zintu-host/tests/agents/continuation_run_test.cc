// A continuation end to end on a real host: a child's supervised run ends,
// the follow-up worker (started as the host loop starts it) continues the
// parent with a message the parent issues to itself, and the run that
// message starts takes over the reserved slot and hands the composed prompt
// to a fake Codex. Everything is waited for under a time limit, so that a
// deadlock between the pass and command execution fails the test.
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/continuation.h"
#include "agents/follow_ups.h"
#include "agents/provider_run.h"
#include "executor/effects.h"
#include "executor/terminal_panes.h"
#include "executor/wiring.h"
#include "host_projects/real_host.h"
#include "zintu/os/worker_thread.h"

namespace zintu::agents::continuation_run_test {
namespace {

using commands::Action;
using domain::Principal;
using host::testing::eventually;

class ContinuationRunTest : public host_projects::testing::RealHostTest {
 protected:
  host::RuntimeHooks runtime_hooks(const executor::Service& components) override {
    host::RuntimeHooks hooks = supervised_run_hooks(executor::run_components(components));
    hooks.follow_up_pass = host_follow_up_pass(components.projects);
    hooks.provider_executables.of(domain::Provider::Codex) = std::string(ZINTU_HOST_FAKES) + "/continuation/codex";
    return hooks;
  }
  void SetUp() override {
    RealHostTest::SetUp();
    use_codex_owner_home();
    // What the host loop does for agents, on a thread of its own. It holds
    // the host and its components itself, so that a deadlocked driver can be
    // left behind to the process's keeper rather than hanging the tests.
    auto driver = os::WorkerThread::start(
        "zintu-test-drv", os::Overdue::Reap, [service = service_](std::stop_token stop) mutable {
          executor::TerminalPanes panes;
          while (!stop.stop_requested()) {
            start_follow_up_worker(service.host->agents, service.host, service.projects.get());
            executor::execute_pending_effects(service, panes);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    ASSERT_TRUE(driver) << driver.error().message();
    driver_ = std::move(*driver);
  }
  void TearDown() override {
    // A driver that SetUp never started stops at once.
    if (!driver_.stop(std::chrono::seconds(30), "the test's host loop")) ADD_FAILURE() << "the driver did not stop";
    host_->agents->shutdown();
    EXPECT_TRUE(eventually([&] { return host_->runs->size() == 0 && !host_->agents->worker_running.load(); }));
    RealHostTest::TearDown();
  }

  //! An independent agent that runs Codex.
  Uuid codex_agent(std::string name) {
    const Uuid agent = create_agent(std::move(name));
    domain::AgentConfig config = state().agent(agent)->config;
    config.provider = domain::Provider::Codex;
    config.model.reset();
    commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent, .config = config}});
    return agent;
  }
  std::string prompts_of(const Uuid& agent) {
    std::ifstream in(host_->data_dir / "agents" / agent.to_string() / "work" / "prompts.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool finished(const Uuid& run) {
    for (const host::FinishedRun& r : host_->recent_runtime_events.snapshot()) {
      if (r.run == run) return true;
    }
    return false;
  }

  os::WorkerThread driver_;
};

TEST_F(ContinuationRunTest, AChildsEndContinuesItsParentWithTheComposedPrompt) {
  const Uuid parent = codex_agent("Parent");
  const auto child = delegate(parent, "Child");
  ASSERT_TRUE(eventually([&] { return finished(child.run); }, std::chrono::seconds(60))) << "the child's run ended";

  // The parent is continued by a message of its own.
  std::optional<Uuid> continued;
  ASSERT_TRUE(eventually(
      [&] {
        const domain::AppState s = state();
        const domain::Agent* p = s.agent(parent);
        if (p != nullptr && p->run) continued = p->run;
        return continued.has_value();
      },
      std::chrono::seconds(60)))
      << "no continuation: a deadlock, or the notice never came";
  const std::string prompt = "Worker " + child.lead.to_string() + " finished run " + child.run.to_string() +
                             " with Completed. Its attributed result is in your context.\nContinue the user's task "
                             "using the attributed result.\n";
  {
    const domain::AppState s = state();
    auto message = std::ranges::find_if(s.messages, [&](const domain::Message& m) {
      return m.target == domain::MessageTarget{domain::MessageTarget::Agent{parent}} &&
             m.author == domain::MessageAuthor{domain::MessageAuthor::Agent{parent}};
    });
    ASSERT_NE(message, s.messages.end());
    EXPECT_EQ(message->body, prompt);
    EXPECT_EQ(message->purpose, domain::MessagePurpose::Instruction);
  }

  // Exactly that run started, in the reserved slot, and the provider read the prompt.
  ASSERT_TRUE(eventually([&] { return finished(*continued); }, std::chrono::seconds(60)));
  const std::string received = prompts_of(parent);
  EXPECT_NE(received.find(prompt), std::string::npos) << received;
  EXPECT_EQ(received.find("--- prompt"), received.rfind("--- prompt")) << "one continued run: " << received;
  EXPECT_EQ(host_->agents->live_run_record(parent)->run, continued);
  EXPECT_TRUE(host_->agents->lock_follow_ups()->state.delivered_keys.at(parent).contains(child.run));
}

}  // namespace
}  // namespace zintu::agents::continuation_run_test
