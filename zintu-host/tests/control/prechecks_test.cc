// The checks that run inside a command's commit, on a real host with the
// production rules: what a caller saw before the commit (busy agents, the
// agents a deletion was confirmed for, a terminal's window, a grant) must
// still hold on the state the commit loads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agents/follow_ups.h"
#include "control/dispatch.h"
#include "control/host_binding.h"
#include "control/prechecks.h"
#include "executor/wiring.h"
#include "host/control_authority.h"
#include "host/execute.h"
#include "host_projects/real_host.h"
#include "projects_deletion/workspaces.h"
#include "zintu/json/writer.h"

namespace zintu::control::prechecks_test {
namespace {

using commands::Action;
using domain::Principal;
using projects_deletion::DeletionTarget;

// A test reaches a check in one of two ways. It can send a command through the request handler
// with a token, which covers the whole path to the commit, or call the check directly on an edited
// copy of the state, which imitates a change made between the caller's view and the commit.
class PrecheckTest : public host_projects::testing::RealHostTest {
 protected:
  // The base SetUp runs first because `host_` and `service_` are used right after it. A fatal
  // failure here makes gtest skip the test body, so the tests can rely on `control_` and the
  // address.
  void SetUp() override {
    RealHostTest::SetUp();
    control_ = std::make_shared<HostControl>(host_, executor::control_components(service_));
    ASSERT_TRUE(host_->authority.set_address(*os::SocketAddress::parse("127.0.0.1:4100")));
  }
  // Builds the request text by hand so that the handler parses it like any other request. The
  // envelope goes in as raw JSON, and the token goes in unescaped, so it must not contain a quote
  // or a backslash. Refusals come back with an "error: " prefix, which `outcome` does not add.
  std::string command(const std::string& token, const commands::CommandEnvelope& envelope) {
    std::string text;
    commands::envelope_to_json(envelope, text);
    auto reply = handle_control_request(fmt::format(R"({{"token":"{}","operation":{{"Command":{}}}}})", token, text),
                                        control_);
    return reply ? "ok" : "error: " + reply.error().message();
  }
  // Commits as the user and returns the first created id, or a default Uuid if the receipt lists
  // nothing created.
  Uuid child(const Uuid& parent, std::string name) {
    const commands::Receipt r = commit(Principal::user(), Action{Action::CreateAgent{
                                                              .desktop = desktop_,
                                                              .parent = parent,
                                                              .role = domain::AgentRole::Worker,
                                                              .name = std::move(name)}});
    return r.created.empty() ? Uuid{} : r.created.front().id();
  }
  static std::string outcome(const std::expected<void, AppError>& r) { return r ? "ok" : r.error().message(); }

  std::shared_ptr<HostControl> control_;
};

TEST_F(PrecheckTest, AProviderTerminalClosesOnlyBrowserWindows) {
  const Uuid agent = create_agent("Ada");
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  ASSERT_TRUE(slot) << slot.error().report();
  auto terminal = host::issue_terminal_grant(control_, *state().agent(agent), Principal::user());
  ASSERT_TRUE(terminal) << terminal.error().report();
  // This snapshot predates the two commands, so the later window count is compared with a value
  // they cannot have changed.
  const domain::AppState s = state();
  ASSERT_FALSE(s.windows.empty());
  ASSERT_NE(s.windows.front().kind, domain::WindowKind::Browser);
  // One id names a window that exists but is not a browser, the other names no window at all. Both
  // must give the same refusal.
  for (const Uuid& window : {s.windows.front().id, new_id()}) {
    EXPECT_EQ(command(terminal->token, commands::CommandEnvelope::create(Action{Action::CloseWindow{.window = window}})),
              fmt::format("error: {}", kTerminalClosesBrowsersOnly));
  }
  EXPECT_EQ(state().windows.size(), s.windows.size());

  // Only the copy is edited, since the check judges the state it is handed. The window id is the
  // one refused above, so its kind alone makes the difference.
  domain::AppState with_browser = s;
  with_browser.windows.edit(0).kind = domain::WindowKind::Browser;
  EXPECT_EQ(outcome(check_terminal_window_close(with_browser, s.windows.front().id)), "ok");
}

TEST_F(PrecheckTest, AnAgentsSharedNoteNeedsItsGrantAtTheCommit) {
  const Uuid agent = create_agent("Ada");
  // The id of the message's receipt serves as the run the grant is tied to, so the note is
  // accepted while the agent is still on that run.
  const Uuid run = commit(Principal::user(), Action{Action::SendMessage{.agent = agent, .body = "Go"}}).id;
  auto token = host_->authority.issue(agent, run);
  ASSERT_TRUE(token);
  EXPECT_EQ(command(*token, commands::CommandEnvelope::create(
                                Action{Action::SaveSharedMemory{.agent = agent, .notes = "The parser is in src/"}})),
            "ok");
  // A state in which that run is over no longer holds the grant.
  domain::AppState later = state();
  // The agent itself stays in the state and only its run differs, so the refusal comes from
  // comparing runs and not from an unknown agent.
  later.agent(agent)->run = new_id();
  EXPECT_EQ(outcome(check_grant_preconditions(*control_, *token, later)), "Agent control grant has expired");
  // A made-up token fails on the live state too, with a different message from that of a real
  // grant whose run has ended.
  EXPECT_EQ(outcome(check_grant_preconditions(*control_, std::string(64, 'a'), state())),
            "App control authentication failed");
}

TEST_F(PrecheckTest, ADeletionRemovesExactlyTheAgentsItWasConfirmedFor) {
  const Uuid a = create_agent("A");
  const Uuid b = child(a, "B");
  const DeletionTarget target{DeletionTarget::Agent{a}};
  // The confirmed set has to equal the target agent plus those below it, here A and its child B.
  // One agent fewer or one more is refused.
  const std::set<Uuid> confirmed{a, b};
  EXPECT_EQ(outcome(projects_deletion::check_deletion_confirmation(state(), target, confirmed)), "ok");

  // B was removed meanwhile.
  domain::AppState without_b = state();
  without_b.agents.erase_if([&](const domain::Agent& x) { return x.id == b; });
  EXPECT_EQ(outcome(projects_deletion::check_deletion_confirmation(without_b, target, confirmed)),
            projects_deletion::kSelectedAgentsChanged);
  // C was delegated meanwhile.
  child(b, "C");
  // C is really committed below B, so the live state now selects A, B and C against the confirmed
  // A and B.
  EXPECT_EQ(outcome(projects_deletion::check_deletion_confirmation(state(), target, confirmed)),
            projects_deletion::kSelectedAgentsChanged);

  // An unknown target selects nobody, which would equal the empty confirmed set. The vanished
  // target therefore needs its own refusal.
  EXPECT_EQ(outcome(projects_deletion::check_deletion_confirmation(
                state(), DeletionTarget{DeletionTarget::Agent{new_id()}}, {})),
            projects_deletion::kSelectedWorkGone);
  // A desktop whose deletion is pending is compared with that entry's agents.
  domain::AppState pending = state();
  // The desktop still holds A, B and C at this point, yet confirming A alone passes because the
  // pending entry lists only A.
  pending.pending_desktop_deletions[desktop_].agents = {a};
  EXPECT_EQ(outcome(projects_deletion::check_deletion_confirmation(
                pending, DeletionTarget{DeletionTarget::Desktop{desktop_}}, {a})),
            "ok");
}

TEST_F(PrecheckTest, ABusyAgentsAccountStaysWhileItsModelMayChange) {
  const Uuid agent = create_agent("Ada");
  auto busy = host_->runs->claim(agent);
  // Two levels are checked: the call may fail, or it may succeed with an empty claim. Either would
  // leave the agent idle and the later refusals without a cause.
  ASSERT_TRUE(busy && *busy);
  const domain::AgentConfig config = state().agent(agent)->config;
  // Each case edits a fresh copy of the configuration read before any change, so an edit from one
  // case does not carry over into the next.
  auto with = [&](const std::function<void(domain::AgentConfig&)>& change) {
    domain::AgentConfig changed = config;
    change(changed);
    return host::testing::outcome_message(run(Principal::user(), Action{Action::SetAgentConfig{.agent = agent, .config = changed}}));
  };
  const std::string accounts =
      "Close this agent's provider terminal and wait for its work to stop before changing accounts";
  EXPECT_EQ(with([](domain::AgentConfig& c) { c.model = "gpt-5.5"; }), "ok");
  // Switches to whichever provider the agent does not have, and clears the model so that none
  // chosen for the old provider is carried along. A provider change counts as an account change.
  EXPECT_EQ(with([](domain::AgentConfig& c) {
              c.provider = c.provider == domain::Provider::Codex ? domain::Provider::Claude : domain::Provider::Codex;
              c.model.reset();
            }),
            accounts);
  // Without this, setting an account below might not be a change from nothing to something.
  ASSERT_FALSE(config.account);
  const Uuid account = new_id();
  // The account has the agent's own provider, so the refusal that follows is due to the account
  // and not to a provider mismatch.
  commit(Principal::user(), Action{Action::UpsertAccount{
                                .account = domain::Account{.id = account, .provider = config.provider, .label = "Work"}}});
  EXPECT_EQ(with([&](domain::AgentConfig& c) { c.account = account; }), accounts);
  // The dedicated action is refused as well, even though it names no account and the agent had
  // none.
  EXPECT_EQ(host::testing::outcome_message(run(
                Principal::user(), Action{Action::SetAgentAccount{.agent = agent, .expected_provider = config.provider}})),
            accounts);
}

TEST_F(PrecheckTest, AReplayReturnsItsReceiptWhateverTheCheckWouldSayNow) {
  const commands::CommandEnvelope envelope = commands::CommandEnvelope::create(
      Action{Action::RenameDesktop{.desktop = desktop_, .name = "Renamed"}});
  // The first execution has no caller check and stores the receipt that the replay must return.
  auto first = host::execute_command_with_check(*host_, Principal::user(), envelope, {});
  ASSERT_TRUE(first) << first.error().report();
  // Refuses whatever it is given, so an "ok" with this check shows that it did not decide the
  // result.
  const host::CallerCheck refuse = [](const domain::AppState&, const commands::CommandEnvelope&) {
    return std::expected<void, AppError>(fail("refused"));
  };
  auto again = host::execute_command_with_check(*host_, Principal::user(), envelope, refuse);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->revision, first->revision);
  // A new envelope with the same check is refused, which proves that the check does run for
  // commands that are not replays.
  EXPECT_EQ(host::testing::outcome_message(host::execute_command_with_check(
                *host_, Principal::user(),
                commands::CommandEnvelope::create(Action{Action::RenameDesktop{.desktop = desktop_, .name = "Again"}}),
                refuse)),
            "refused");
}

}  // namespace
}  // namespace zintu::control::prechecks_test
