// The preparation of a provider terminal launch on a real host: who may open
// it, the agent's run slot, its effort and companion identity, and the stage
// a failure of its private identity belongs to.

#include "tui/terminal_preparation.h"

#include <gtest/gtest.h>

#include "../projects/real_host.h"
#include "agents/follow_ups.h"
#include "tui/companion.h"

namespace zintu::tui {
namespace {

using domain::Principal;

class TerminalPreparationTest : public host_projects::testing::RealHostTest {
 protected:
  std::string refusal(const Principal& who, const Uuid& agent) {
    auto prepared = prepare_provider_terminal(*host_, who, agent);
    if (prepared) return "ok";
    if (std::holds_alternative<ProviderTerminalFailure>(prepared.error())) return "staged";
    return preparation_detail(prepared.error()).message();
  }
  void set_effort(const Uuid& agent, domain::Effort effort) {
    domain::AgentConfig config = state().agent(agent)->config;
    config.effort = effort;
    commit(Principal::user(), commands::Action{commands::Action::SetAgentConfig{agent, config}});
  }
};

TEST_F(TerminalPreparationTest, RefusesBeforeAcquiringAnything) {
  const Uuid agent = create_agent("Ada");
  EXPECT_EQ(refusal(Principal::agent(agent), agent), "Provider TUIs require a user or authorized remote device");
  EXPECT_EQ(refusal(Principal::user(), new_id()), "Agent is unavailable");

  set_effort(agent, domain::Effort::None);
  EXPECT_EQ(refusal(Principal::user(), agent),
            "This provider does not expose a no-reasoning setting; select Default or a supported effort");
  // The refusal released the agent's slot: it can be claimed again.
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  ASSERT_TRUE(slot) << slot.error().message();
  set_effort(agent, domain::Effort::High);
  EXPECT_EQ(refusal(Principal::user(), agent), "This agent already has a supervised process or provider TUI; close it first");
}

TEST_F(TerminalPreparationTest, CompanionIdentityMayNotBeAnAgent) {
  const Uuid agent = create_agent("Ada");
  const auto tui = host_->data_dir / "tui";
  ASSERT_TRUE(validate_tui_directory(tui));
  ASSERT_TRUE(validate_tui_directory(tui / agent.to_string()));
  ASSERT_TRUE(write_companion_record(tui / agent.to_string(), Companion{1, agent, main_, std::nullopt, std::nullopt}));
  EXPECT_EQ(refusal(Principal::user(), agent), "The TUI companion identity conflicts with a supervised agent");
}

TEST_F(TerminalPreparationTest, AnAccountWithoutPrivateIdentityFailsThePrivateLoginStage) {
  const Uuid agent = create_agent("Ada");
  auto prepared = prepare_provider_terminal(*host_, Principal::user(), agent);
  ASSERT_FALSE(prepared);
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::Identity);
  EXPECT_EQ(failure->error.message(), "This account cannot provide a private TUI identity");
  // The working folder and the run directory were laid out privately.
  const auto work = host_->data_dir / "agents" / agent.to_string() / "work";
  EXPECT_TRUE(std::filesystem::is_directory(work));
  EXPECT_EQ(host::testing::mode_of(work), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(host_->data_dir / "tui" / agent.to_string() / "runs"));
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  EXPECT_TRUE(slot) << slot.error().message();
}

}  // namespace
}  // namespace zintu::tui
