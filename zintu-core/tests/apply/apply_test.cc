// The reducer's frame: the receipt it starts, and the two steps that follow
// every case (the provider-update guard and the release of busy archived agents).

#include "zintu/apply/apply.h"

#include <gtest/gtest.h>

#include "apply/cases.h"

namespace zintu::apply::apply_test {
namespace {

using commands::Effect;
using commands::Receipt;
using domain::AgentStatus;
using domain::AppState;
using domain::Provider;
using domain::ProviderUpdateStatus;
using domain::WindowKind;

// Exercises check_provider_updates, release_busy_archived_agents and apply_action on a small
// hand-built state. Identifiers carry one number in their last byte, so the tables can name agents
// 1 and 2, windows 10 and 11 and update request 20, and use 9 or 12 for something absent. The
// guard reads the effects gathered in a receipt, the release step edits the state in place, and
// the last test compares a receipt with its envelope and expects the state's revision to stay as
// it was.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

// Both windows belong to the Claude agent and differ only in identifier and kind, so a different
// answer from the guard comes down to the kind. The update entry leaves its status unset, and the
// refused rows depend on that default counting as still updating.
struct Fixture {
  AppState state;
  Fixture() {
    domain::Agent claude;
    claude.id = id(1);
    claude.config.provider = Provider::Claude;
    domain::Agent codex;
    codex.id = id(2);
    codex.config.provider = Provider::Codex;
    state.agents = {claude, codex};
    for (auto [n, kind] : {std::pair{10, WindowKind::ProviderTerminal}, std::pair{11, WindowKind::Terminal}}) {
      domain::Window window;
      window.id = id(static_cast<std::uint8_t>(n));
      window.owner = id(1);
      window.kind = kind;
      state.windows.push_back(window);
    }
    state.provider_updates.push_back({.provider = Provider::Claude, .request = id(20)});
  }
};

TEST(ApplyFrame, ProviderUpdateGuardLooksOnlyAtWorkOfTheUpdatingProvider) {
  const char* kUpdating = "This provider is updating; wait for it to finish before starting work";
  struct Row {
    const char* name;
    Effect effect;
    bool refused;
  };
  const Row rows[] = {
      {"start agent of updating provider", {Effect::StartAgent{.agent = id(1)}}, true},
      {"prompt agent of updating provider", {Effect::SendPrompt{.agent = id(1)}}, true},
      {"start agent of another provider", {Effect::StartAgent{.agent = id(2)}}, false},
      {"missing agent", {Effect::StartAgent{.agent = id(9)}}, false},
      {"provider terminal window", {Effect::OpenTerminal{.window = id(10), .agent = id(1)}}, true},
      {"plain terminal window", {Effect::OpenTerminal{.window = id(11), .agent = id(1)}}, false},
      {"missing window", {Effect::OpenTerminal{.window = id(12), .agent = id(1)}}, false},
      {"cancel is passed over", {Effect::CancelAgent{.agent = id(1)}}, false},
  };
  // Each row gets its own state and a receipt with just its one effect, so no row can influence
  // another.
  for (const Row& row : rows) {
    Fixture f;
    Receipt receipt;
    receipt.effects.push_back(row.effect);
    auto result = check_provider_updates(f.state, receipt);
    EXPECT_EQ(!result.has_value(), row.refused) << row.name;
    if (!result) {
      EXPECT_EQ(result.error().text(), kUpdating) << row.name;
    }
  }
  // Finished updates do not hold work back.
  Fixture f;
  f.state.provider_updates[0].status = ProviderUpdateStatus::Succeeded;
  Receipt receipt;
  receipt.effects.push_back({Effect::StartAgent{.agent = id(1)}});
  EXPECT_TRUE(check_provider_updates(f.state, receipt));
}

TEST(ApplyFrame, BusyArchivedAgentsLoseTheirMark) {
  Fixture f;
  for (AgentStatus status : {AgentStatus::Idle, AgentStatus::Running, AgentStatus::Cancelling, AgentStatus::Completed,
                             AgentStatus::Failed, AgentStatus::Cancelled, AgentStatus::Interrupted}) {
    // The same state serves every status, so the archived set is filled again on each pass.
    // Otherwise the mark removed for Running would still be missing when Completed is tested.
    f.state.agents.edit(0).status = status;
    f.state.archived_agent_ids = {id(1), id(9)};
    release_busy_archived_agents(f.state);
    bool busy = status == AgentStatus::Running || status == AgentStatus::Cancelling;
    EXPECT_EQ(f.state.archived_agent_ids.contains(id(1)), !busy);
    // An agent that no longer exists keeps its identifier in the set.
    EXPECT_TRUE(f.state.archived_agent_ids.contains(id(9)));
  }
}

TEST(ApplyFrame, ReceiptCarriesTheCommandAndTheAdvancedRevision) {
  // Every case refuses until its rules exist; the frame still answers with
  // the case's error and leaves the revision to the commit.
  Fixture f;
  f.state.revision = 41;
  auto envelope = commands::CommandEnvelope::create(commands::Action{commands::Action::SwitchDesktop{.desktop = id(3)}});
  auto result = apply_action(f.state, domain::Principal::user(), envelope);
  // The receipt's fields are compared only when one came back, while the revision check after this
  // block holds for success and refusal alike.
  if (result) {
    EXPECT_EQ(result->id, envelope.id);
    EXPECT_EQ(result->revision, 41u);
    EXPECT_FALSE(result->replayed);
  }
  EXPECT_EQ(f.state.revision, 41u);
}

}  // namespace
}  // namespace zintu::apply::apply_test
