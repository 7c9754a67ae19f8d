// The preparation of a provider terminal launch on a real host: who may open
// it, the agent's run slot, its effort and companion identity, and the stage
// a failure of its private identity belongs to.

#include "tui/terminal_preparation.h"

#include <gtest/gtest.h>

#include "../projects/real_host.h"
#include "agents/follow_ups.h"
#include "environment/profile.h"
#include "tui/companion.h"
#include "tui/standing_context.h"
#include "tui/terminal_identity.h"

namespace zintu::tui::terminal_preparation_test {
namespace {

using domain::Principal;

// Adds two shortcuts to the real host fixture: one turns the outcome of a preparation into a
// comparable string, the other changes an agent's effort through an ordinary commit.
class TerminalPreparationTest : public host_projects::testing::RealHostTest {
 protected:
  // Gives "ok" for success, "staged" for a failure that carries a stage, and otherwise the plain
  // message. The prepared launch is a local, so a success is dropped on return and does not keep
  // the agent's slot.
  std::string refusal(const Principal& who, const Uuid& agent) {
    auto prepared = prepare_provider_terminal(*host_, who, agent);
    if (prepared) return "ok";
    if (std::holds_alternative<ProviderTerminalFailure>(prepared.error())) return "staged";
    return preparation_detail(prepared.error()).message();
  }
  // SetAgentConfig carries a whole configuration, so the current one is copied and changed in one
  // field; a fresh AgentConfig would reset the provider and account as well.
  void set_effort(const Uuid& agent, domain::Effort effort) {
    domain::AgentConfig config = state().agent(agent)->config;
    config.effort = effort;
    commit(Principal::user(), commands::Action{commands::Action::SetAgentConfig{agent, config}});
  }
};

TEST_F(TerminalPreparationTest, RefusesBeforeAcquiringAnything) {
  const Uuid agent = create_agent("Ada");
  // The agent asks for its own terminal and is still refused: what counts is the kind of
  // principal, not whose agent it is.
  EXPECT_EQ(refusal(Principal::agent(agent), agent), "Provider TUIs require a user or authorized remote device");
  EXPECT_EQ(refusal(Principal::user(), new_id()), "Agent is unavailable");

  set_effort(agent, domain::Effort::None);
  EXPECT_EQ(refusal(Principal::user(), agent),
            "This provider does not expose a no-reasoning setting; select Default or a supported effort");
  // The refusal released the agent's slot: it can be claimed again.
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  // The claimed slot stays in this local until the test ends, which is what makes the last refusal
  // below happen.
  ASSERT_TRUE(slot) << slot.error().message();
  // A supported effort takes away the earlier reason for refusal, leaving the held slot as the one
  // obstacle.
  set_effort(agent, domain::Effort::High);
  EXPECT_EQ(refusal(Principal::user(), agent), "This agent already has a supervised process or provider TUI; close it first");
}

// Plants a companion record before the first launch, so that preparation finds a saved identity
// instead of starting without one.
TEST_F(TerminalPreparationTest, CompanionIdentityMayNotBeAnAgent) {
  const Uuid agent = create_agent("Ada");
  const auto tui = host_->data_dir / "tui";
  // The directories are made from the outside in, the shared one first and then the agent's own,
  // because the record is written inside the second.
  ASSERT_TRUE(validate_tui_directory(tui));
  ASSERT_TRUE(validate_tui_directory(tui / agent.to_string()));
  // The record gives the agent's own id as the companion's identity. A companion must be distinct
  // from supervised agents, so preparation stops with a plain refusal, not a staged failure.
  ASSERT_TRUE(write_companion_record(tui / agent.to_string(), Companion{1, agent, main_, std::nullopt, std::nullopt}));
  EXPECT_EQ(refusal(Principal::user(), agent), "The TUI companion identity conflicts with a supervised agent");
}

// The agent keeps the account setup that create_agent gives it, with no login prepared by the
// test, so preparation passes the early refusals and fails later, at the identity stage.
TEST_F(TerminalPreparationTest, AnAccountWithoutPrivateIdentityFailsThePrivateLoginStage) {
  const Uuid agent = create_agent("Ada");
  auto prepared = prepare_provider_terminal(*host_, Principal::user(), agent);
  ASSERT_FALSE(prepared);
  // The error holds one of two kinds. A null pointer here means a plain refusal came first, and
  // the assertion then prints its message.
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::Identity);
  EXPECT_EQ(failure->error.message(), "This account cannot provide a private TUI identity");
  // The working folder and the run directory were laid out privately.
  const auto work = host_->data_dir / "agents" / agent.to_string() / "work";
  // These folders outlive the failed preparation: they are laid out before the identity is
  // resolved and are not removed when that step fails.
  EXPECT_TRUE(std::filesystem::is_directory(work));
  EXPECT_EQ(host::testing::mode_of(work), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(host_->data_dir / "tui" / agent.to_string() / "runs"));
  // The slot, unlike the folders, is given back on failure, so the agent can be claimed at once.
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  EXPECT_TRUE(slot) << slot.error().message();
}

}  // namespace
}  // namespace zintu::tui::terminal_preparation_test

namespace zintu::tui::terminal_preparation_test {
namespace {

// Extends the fixture with what a complete launch needs: a provider program, a control address and
// an account with a login on disk. Tests leave out or override one of these to reach a later
// failure stage.
class TerminalPreparationSignedInTest : public TerminalPreparationTest {
 protected:
  // As a member, this override is in place before the test body runs and lasts until the fixture
  // is destroyed.
  host::testing::ScopedHostVariable codex_{"ZINTU_CODEX_BINARY", ZINTU_PROVIDERS_FAKES "/codex"};
  // An agent of `permission` on a signed-in Codex account.
  Uuid signed_in_agent(domain::Permission permission, bool listening = true) {
    // Preparation takes the control address from the host's authority. Passing false for listening
    // leaves it unset, which the control grant stage reports as a failure.
    if (listening) EXPECT_TRUE(host_->authority.set_address(*control::SocketAddress::parse("127.0.0.1:4100")));
    const Uuid account = new_id();
    commit(Principal::user(), commands::Action{commands::Action::UpsertAccount{
                                  .account = domain::Account{
                                      .id = account, .provider = domain::Provider::Codex, .label = "Work"}}});
    const Uuid agent = create_agent("Ada", permission);
    // The account is committed first, then the agent, and last the configuration that joins them,
    // so the configuration names an account that already exists.
    domain::AgentConfig config = state().agent(agent)->config;
    config.provider = domain::Provider::Codex;
    config.account = account;
    commit(Principal::user(), commands::Action{commands::Action::SetAgentConfig{agent, config}});
    const auto home = host_->data_dir / "accounts" / account.to_string();
    std::filesystem::create_directories(home);
    // create_directories leaves the modes to the umask, so both levels are set to 0700 explicitly,
    // the parent as well as the account's own folder.
    std::filesystem::permissions(host_->data_dir / "accounts", std::filesystem::perms::owner_all);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    host::testing::write_file(home / "auth.json",
                              R"({"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}})");
    return agent;
  }
};

TEST_F(TerminalPreparationSignedInTest, ToolServerAndStandingContext) {
  // ZETA is stored before ALPHA, so the expected "ALPHA, ZETA" below shows that the names are
  // listed in sorted order and not in order of insertion.
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "ZETA", "z-value"));
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "ALPHA", "a-value"));
  const Uuid agent = signed_in_agent(domain::Permission::Workspace);
  auto prepared = prepare_provider_terminal(*host_, Principal::user(), agent);
  ASSERT_TRUE(prepared) << preparation_detail(prepared.error()).message();
  const providers::McpBridge& server = prepared->mcp_server;
  EXPECT_EQ(server.name, "zintu");
  EXPECT_EQ(server.args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(server.tools, (std::vector<std::string>{"zintu_context", "zintu_team", "zintu_shared_memory",
                                                    "zintu_recall", "zintu_command", "zintu_workflow",
                                                    "zintu_intelligence"}));
  EXPECT_EQ(server.env.at("ZINTU_TUI_PROVIDER"), "codex");
  // This must be an assertion, not an expectation, because the next line dereferences the grant to
  // compare its token with the one handed to the tool server.
  ASSERT_TRUE(prepared->control_grant);
  EXPECT_EQ(server.env.at("ZINTU_CONTROL_TOKEN"), prepared->control_grant->token);
  EXPECT_EQ(server.env.at("ZINTU_CONTROL_ADDR"), "127.0.0.1:4100");

  const std::string work = (host_->data_dir / "agents" / agent.to_string() / "work").native();
  EXPECT_EQ(prepared->launch.working_folder, work);
  // The opening is rebuilt from the same agent, desktop and folder and compared as a prefix; with
  // the check of the ending, this pins both ends of the instructions and leaves the middle open.
  EXPECT_TRUE(prepared->instructions.starts_with(standing_context_opening(
      "Ada", agent, desktop_, work, " Available desktop environment variable names: ALPHA, ZETA.", false)));
  EXPECT_TRUE(prepared->instructions.ends_with(kTeamToolsSentence));
  // The provider learns the names of desktop variables from its instructions, but the values must
  // stay out of that text.
  EXPECT_EQ(prepared->instructions.find("a-value"), std::string::npos);
  EXPECT_TRUE(prepared->launch.account_record);
  const terminal::CommandSpec& command = prepared->launch.command;
  EXPECT_EQ(command.cwd, work);
  EXPECT_EQ(command.env.at("HOME"), prepared->identity.home);
  const std::string run_dir = prepared->run_directory.native();
  EXPECT_EQ(command.env.at("XDG_RUNTIME_DIR"), run_dir + "/runtime");
  // The three variables name one certificate file inside the run directory, so tools that read
  // different variables get the same set of certificates.
  for (const char* name : {"SSL_CERT_FILE", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE"}) {
    EXPECT_EQ(command.env.at(name), run_dir + "/trusted-certificates.pem") << name;
  }
  ASSERT_TRUE(command.grant);
  // The launch runs under its companion identity, which must differ from the agent's id; a saved
  // record that breaks this is refused before launch.
  EXPECT_NE(prepared->launch.identity, agent);

  // While the launch lives the agent's slot is taken; dropping it frees the slot.
  EXPECT_FALSE(agents::claim_provider_tui(*host_->agents, agent));
  // Assigning an error destroys the held preparation, and that releases the slot. The references
  // server and command point into it, so they must not be used after this line.
  prepared = std::unexpected(TerminalPreparationError(AppError::from_text("dropped")));
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(TerminalPreparationSignedInTest, FullAccessAddsTheComputerToolLast) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  auto prepared = prepare_provider_terminal(*host_, Principal::user(), agent);
  ASSERT_TRUE(prepared) << preparation_detail(prepared.error()).message();
  // Eight is the seven tools of a Workspace agent plus one. The size is asserted first because
  // back() on an empty list is undefined.
  ASSERT_EQ(prepared->mcp_server.tools.size(), 8u);
  EXPECT_EQ(prepared->mcp_server.tools.back(), "zintu_computer");
}

// The account and login are complete here, so the missing control address is what stops the
// preparation, and the slot is free again afterwards.
TEST_F(TerminalPreparationSignedInTest, WithoutTheControlEndpointTheConnectionStageFails) {
  const Uuid agent = signed_in_agent(domain::Permission::Workspace, false);
  auto prepared = prepare_provider_terminal(*host_, Principal::user(), agent);
  ASSERT_FALSE(prepared);
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::ControlGrant);
  EXPECT_EQ(failure->error.message(), "App control is not listening");
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(TerminalPreparationSignedInTest, AMissingToolFailsTheCommandStage) {
  const Uuid agent = signed_in_agent(domain::Permission::Workspace);
  // This local is made after the fixture's own override of the same variable and destroyed before
  // it, so the two nest correctly. The agent is already set up by then, and the path matters when
  // preparation looks for the program.
  host::testing::ScopedHostVariable missing("ZINTU_CODEX_BINARY", "/nonexistent/codex");
  auto prepared = prepare_provider_terminal(*host_, Principal::user(), agent);
  ASSERT_FALSE(prepared);
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::ProviderCommand);
}

}  // namespace
}  // namespace zintu::tui::terminal_preparation_test
