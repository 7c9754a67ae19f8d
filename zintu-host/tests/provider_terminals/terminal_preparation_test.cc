// The preparation of a provider terminal launch on a real host: who may open
// it, the agent's run slot, its effort and companion identity, and the stage
// a failure of its private identity belongs to.

#include "provider_terminals/terminal_preparation.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../host_projects/real_host.h"
#include "../host_skills/host_skills_fixture.h"
#include "agents/follow_ups.h"
#include "environment/profile.h"
#include "executor/terminal_panes.h"
#include "executor/wiring.h"
#include "native_panes/pane_registry.h"
#include "provider_terminals/companion.h"
#include "provider_terminals/standing_context.h"
#include "provider_terminals/terminal_identity.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/terminal/sandbox.h"
#include "zintu/identities/login_settings.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::provider_terminals::terminal_preparation_test {
namespace {

using domain::Principal;

// Base fixture for tests that prepare a launch through `prepare_provider_terminal` on the real
// host and then look at two things: the error that comes back, and whether the agent's run slot
// can be claimed again afterwards.
class TerminalPreparationTest : public host_projects::testing::RealHostTest {
 protected:
  // Reduces one preparation to a comparable text: "ok" on success, otherwise the message of
  // whichever error form came back, since `preparation_detail` flattens staged failures and plain
  // refusals alike. The prepared launch is a local, so on success it is dropped on return and does
  // not stay open for the caller.
  std::string refusal(const Principal& who, const Uuid& agent) {
    auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), who, agent);
    if (prepared) return "ok";
    return preparation_detail(prepared.error()).message();
  }
  // SetAgentConfig carries a whole configuration, so the current one is copied and only the effort
  // replaced. Committing a fresh AgentConfig instead would also overwrite the agent's provider and
  // account.
  void set_effort(const Uuid& agent, domain::Effort effort) {
    domain::AgentConfig config = state().agent(agent)->config;
    config.effort = effort;
    commit(Principal::user(), commands::Action{commands::Action::SetAgentConfig{agent, config}});
  }
};

TEST_F(TerminalPreparationTest, RefusesBeforeAcquiringAnything) {
  const Uuid agent = create_agent("Ada");
  // The principal is the very agent whose terminal is asked for, so owning the terminal does not
  // help: agents as such are turned away.
  EXPECT_EQ(refusal(Principal::agent(agent), agent), "Provider TUIs require a user or authorized remote device");
  EXPECT_EQ(refusal(Principal::user(), new_id()), "Agent is unavailable");

  set_effort(agent, domain::Effort::None);
  EXPECT_EQ(refusal(Principal::user(), agent),
            "This provider does not expose a no-reasoning setting; select Default or a supported effort");
  // The refusal released the agent's slot: it can be claimed again.
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  // The claimed slot stays in this variable until the test ends. Both later preparations therefore
  // meet an agent that is already busy.
  ASSERT_TRUE(slot) << slot.error().message();
  // The effort moves off None, so the refusal that follows is about the held slot and cannot be
  // mistaken for the effort refusal tested above.
  set_effort(agent, domain::Effort::High);
  EXPECT_EQ(refusal(Principal::user(), agent), "This agent already has a supervised process or provider TUI; close it first");
  // The window of a second terminal says why, in words of its own.
  auto second = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  // The error is a variant: a staged failure with a kind, or a plain error. `get_if` gives null
  // for the plain form, hence the null check before the kind is read. The pointer leads into
  // `second`, which has to outlive it.
  ASSERT_FALSE(second);
  const auto* busy = std::get_if<ProviderTerminalFailure>(&second.error());
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->kind, TerminalFailureKind::Busy);
  EXPECT_EQ(terminal_failure_message(busy->kind),
            "This agent is already working in another terminal or a chat run. Close that terminal or stop the agent, "
            "then reopen this terminal.");
}

// Sixteen agents at work: the window names the limit, not an account problem.
TEST_F(TerminalPreparationTest, SixteenActiveAgentsAreNamedInTheWindow) {
  // This agent holds no slot of its own. The slots below go to freshly made ids, so the refusal
  // has to come from the total and not from this agent being busy.
  const Uuid agent = create_agent("Ada");
  // The guards are collected here so that all the reservations are still held when the preparation
  // runs. A guard kept only inside the loop body would be gone by the next pass.
  std::vector<host::RunGuard> held;
  for (std::size_t i = 0; i < host::kMaxActiveAgents; ++i) {
    held.push_back(*host_->runs->reserve(new_id(), host::RunSlot{host::RunSlotKind::SupervisedRun, std::nullopt}));
  }
  auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  ASSERT_FALSE(prepared);
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::TooManyAgents);
  // The loop follows `host::kMaxActiveAgents`, but this text spells out 16. A change to the limit
  // calls for a look at the wording here too.
  EXPECT_EQ(terminal_failure_message(failure->kind),
            "The maximum of 16 active agents has been reached. Stop an agent or close one of their terminals, then "
            "reopen this terminal.");
}

// One agent is led through several states in turn: slot reserved, run started, run finished,
// archived. Each state is ended before the next is tested, because a leftover one could answer
// with its own refusal first.
TEST_F(TerminalPreparationTest, RunningArchivedAndDeviceRefusals) {
  const Uuid agent = create_agent("Ada");
  // A device the state does not know may not use the agent's account.
  EXPECT_EQ(refusal(Principal::device(new_id()), agent), "This device is not assigned to a person");

  // The receipt's id of the SendMessage commit serves as the run id in all the steps below:
  // releasing the reservation, starting the run and finishing it.
  const Uuid run = commit(Principal::user(), commands::Action{commands::Action::SendMessage{
                                                 .agent = agent, .body = "Please fix the parser"}}).id;
  // The message keeps the agent's slot for its run until the run takes it.
  EXPECT_EQ(refusal(Principal::user(), agent), "This agent already has a supervised process or provider TUI; close it first");
  // The reservation goes first, because while it is held the answer is the busy message seen
  // above. AgentStarted then makes the state itself show a running agent, and the refusal changes
  // to "Stop the supervised agent" although the slot has been let go.
  host_->runs->release_reserved_run(agent, run);
  report(commands::RuntimeEvent::AgentStarted{.agent = agent, .run = run, .provider_session = "session-1"});
  EXPECT_EQ(refusal(Principal::user(), agent), "Stop the supervised agent before opening its provider TUI");
  // The run has to be over before the agent is archived, so that the next refusal can only be
  // about the archive.
  report(commands::RuntimeEvent::AgentFinished{.agent = agent, .run = run, .result = "done"});

  commit(Principal::user(), commands::Action{commands::Action::SetAgentArchived{.agent = agent, .archived = true}});
  EXPECT_EQ(refusal(Principal::user(), agent), "Restore this agent before opening its provider terminal");
  // Each refusal let go of the agent's slot.
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(TerminalPreparationTest, CompanionIdentityMayNotBeAnAgent) {
  const Uuid agent = create_agent("Ada");
  const auto tui = host_->data_dir / "tui";
  // The parent folder is validated before the agent's own folder inside it, and both have to pass
  // before a record is written there. The preparation then finds this record already in place.
  ASSERT_TRUE(validate_tui_directory(tui));
  ASSERT_TRUE(validate_tui_directory(tui / agent.to_string()));
  // The record belongs to the agent but carries `main_`, itself an agent of this host, as the
  // companion. A companion must have an identity of its own, so the preparation refuses the stored
  // record and does not quietly replace it.
  ASSERT_TRUE(write_companion_record(tui / agent.to_string(), Companion{1, agent, main_, std::nullopt, std::nullopt}));
  EXPECT_EQ(refusal(Principal::user(), agent), "The TUI companion identity conflicts with a supervised agent");
}

// The agent comes straight from `create_agent` with no login written for its account. Preparation
// gets as far as laying out folders and then fails when it needs the private login, which shows
// both the stage reported and what remains on disk.
TEST_F(TerminalPreparationTest, AnAccountWithoutPrivateIdentityFailsThePrivateLoginStage) {
  const Uuid agent = create_agent("Ada");
  auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  ASSERT_FALSE(prepared);
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::Identity);
  EXPECT_EQ(failure->error.message(), "This account cannot provide a private TUI identity");
  // The working folder and the run directory were laid out privately.
  const auto work = host_->data_dir / "agents" / agent.to_string() / "work";
  EXPECT_TRUE(std::filesystem::is_directory(work));
  // Mode 0700 gives the owner read, write and search rights and gives group and others nothing.
  // The folder stays in place after the failed preparation; only the slot is given back.
  EXPECT_EQ(host::testing::mode_of(work), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(host_->data_dir / "tui" / agent.to_string() / "runs"));
  auto slot = agents::claim_provider_tui(*host_->agents, agent);
  EXPECT_TRUE(slot) << slot.error().message();
}

}  // namespace
}  // namespace zintu::provider_terminals::terminal_preparation_test

namespace zintu::provider_terminals::terminal_preparation_test {
namespace {

// Adds an agent whose account has a login file on disk, so that preparation can pass the private
// login stage and reach the control grant, the provider command and the finished launch.
class TerminalPreparationSignedInTest : public TerminalPreparationTest {
 protected:
  // Points the Codex binary at the providers' fake for the life of the fixture. The macro is a
  // string literal that the compiler joins with "/codex", so it has to stay a literal.
  test_support::EnvVar codex_{"ZINTU_CODEX_BINARY", ZINTU_PROVIDERS_FAKES "/codex"};
  // `expires_at` counts seconds since 1970, the unit the renewal test below also writes. This
  // value is the start of the year 2100, so the login does not come near its expiry while a test
  // runs.
  static constexpr std::string_view kCodexLogin =
      R"({"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}})";
  // An agent of `permission` on a signed-in Codex account.
  Uuid signed_in_agent(domain::Permission permission, bool listening = true) {
    // Codex keeps its login directly in the account home, so the path is a bare file name. Passing
    // `listening` as false leaves the control address unset, which is how the connection stage is
    // made to fail.
    return agent_signed_in_to(domain::Provider::Codex, "auth.json", kCodexLogin, permission, listening);
  }
  // An agent of `permission` on an account of `provider` whose home holds
  // `login` at `login_path`.
  Uuid agent_signed_in_to(domain::Provider provider, const std::filesystem::path& login_path, std::string_view login,
                          domain::Permission permission, bool listening = true) {
    // The address set here is the one the tool server later receives as ZINTU_CONTROL_ADDR, so the
    // tests that compare that variable use the same literal.
    if (listening) { EXPECT_TRUE(host_->authority.set_address(*os::SocketAddress::parse("127.0.0.1:4100"))); }
    const Uuid account = new_id();
    commit(Principal::user(), commands::Action{commands::Action::UpsertAccount{
                                  .account = domain::Account{.id = account, .provider = provider, .label = "Work"}}});
    const Uuid agent = create_agent("Ada", permission);
    domain::AgentConfig config = state().agent(agent)->config;
    // Provider and account change in one commit, so the state does not hold an agent whose
    // provider and account disagree.
    config.provider = provider;
    config.account = account;
    commit(Principal::user(), commands::Action{commands::Action::SetAgentConfig{agent, config}});
    const auto home = account_home(agent);
    std::filesystem::create_directories((home / login_path).parent_path());
    std::filesystem::permissions(host_->data_dir / "accounts", std::filesystem::perms::owner_all);
    // Walks from the login's folder up to the account home, making each folder private to the
    // owner. For ".gemini/antigravity-cli/antigravity-oauth-token" that is antigravity-cli, then
    // .gemini, then the home; for "auth.json" just the home. It stops at the accounts folder,
    // which the line above has already set.
    for (auto dir = (home / login_path).parent_path(); dir != home.parent_path(); dir = dir.parent_path()) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
    host::testing::write_file(home / login_path, login);
    // The login file ends up readable and writable by its owner alone, mode 0600, whatever mode
    // the write gave it.
    std::filesystem::permissions(home / login_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return agent;
  }
  // The agent must exist and have an account, as both are dereferenced unchecked. The folder is
  // named after the account and not the agent.
  std::filesystem::path account_home(const Uuid& agent) {
    return host_->data_dir / "accounts" / state().agent(agent)->config.account->to_string();
  }
};

TEST_F(TerminalPreparationSignedInTest, ToolServerAndStandingContext) {
  // ZETA is stored before ALPHA on purpose: the instructions are expected to list "ALPHA, ZETA",
  // so a list in order of insertion would fail.
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "ZETA", "z-value"));
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "ALPHA", "a-value"));
  const Uuid agent = signed_in_agent(domain::Permission::Workspace);
  auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  ASSERT_TRUE(prepared) << preparation_detail(prepared.error()).message();
  const providers::McpBridge& server = prepared->mcp_server;
  EXPECT_EQ(server.name, "zintu");
  EXPECT_EQ(server.args, std::vector<std::string>{"mcp"});
  // The vectors are compared whole, so order counts as well as content. These seven are what
  // Workspace permission gives; full access is expected to append an eighth.
  EXPECT_EQ(server.tools, (std::vector<std::string>{"zintu_context", "zintu_team", "zintu_shared_memory",
                                                    "zintu_recall", "zintu_command", "zintu_workflow",
                                                    "zintu_intelligence"}));
  EXPECT_EQ(server.env.at("ZINTU_TUI_PROVIDER"), "codex");
  ASSERT_TRUE(prepared->control_grant);
  // The token handed to the tool server has to be the one of the grant that the prepared launch
  // itself holds.
  EXPECT_EQ(server.env.at("ZINTU_CONTROL_TOKEN"), prepared->control_grant->token);
  EXPECT_EQ(server.env.at("ZINTU_CONTROL_ADDR"), "127.0.0.1:4100");

  const std::string work = (host_->data_dir / "agents" / agent.to_string() / "work").native();
  EXPECT_EQ(prepared->launch.working_folder, work);
  // The expected opening is built with the production function, so this checks which values reach
  // it (name, id, desktop, folder, variable names) and not the wording itself.
  EXPECT_TRUE(prepared->instructions.starts_with(standing_context_opening(
      "Ada", agent, desktop_, work, " Available desktop environment variable names: ALPHA, ZETA.", false)));
  EXPECT_TRUE(prepared->instructions.ends_with(kTeamToolsSentence));
  // The instructions may name the desktop's variables, but their values must not appear in the
  // text given to the provider.
  EXPECT_EQ(prepared->instructions.find("a-value"), std::string::npos);
  EXPECT_TRUE(prepared->launch.account_record);
  const terminal::CommandSpec& command = prepared->launch.command;
  EXPECT_EQ(command.cwd, work);
  EXPECT_EQ(command.env.at("HOME"), prepared->identity.home);
  const std::string run_dir = prepared->run_directory.native();
  EXPECT_EQ(command.env.at("XDG_RUNTIME_DIR"), run_dir + "/runtime");
  // OpenSSL, Node and Python's requests each read a different variable for extra certificates. All
  // three must lead to the one bundle in this run's directory, or some tools would trust different
  // certificates from others.
  for (const char* name : {"SSL_CERT_FILE", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE"}) {
    EXPECT_EQ(command.env.at(name), run_dir + "/trusted-certificates.pem") << name;
  }
  ASSERT_TRUE(command.grant);
  // The terminal runs under the companion's identity, which must differ from the agent's own id.
  EXPECT_NE(prepared->launch.identity, agent);

  // While the launch lives the agent's slot is taken; dropping it frees the slot.
  EXPECT_FALSE(agents::claim_provider_tui(*host_->agents, agent));
  // Assigning an error to the expected destroys the prepared launch it held, and the slot goes
  // with it. Nothing is released explicitly, so the claim that follows depends on this destruction
  // alone.
  prepared = std::unexpected(TerminalPreparationError(AppError::from_text("dropped")));
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(TerminalPreparationSignedInTest, EnabledSkillsReachTheStandingContextAndCodexsOwnSkillFolder) {
  // The skill is installed and selected before the preparation, which is the step that gathers the
  // enabled skills. The skill "alpha" then shows up in the private home under the prefixed name
  // "zintu-alpha".
  ASSERT_TRUE(host_skills::install_and_select_skill(
      *service_.skills, *host_, host_skills::testing::local_skill_package("alpha"), std::nullopt, true));
  const Uuid agent = signed_in_agent(domain::Permission::Workspace);
  auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  ASSERT_TRUE(prepared) << preparation_detail(prepared.error()).message();
  EXPECT_NE(prepared->instructions.find("Selected skill references"), std::string::npos);
  const std::filesystem::path reference = std::filesystem::path(prepared->identity.home) / ".agents/skills/zintu-alpha";
  // The SKILL.md in the private home is checked for a mention of "alpha/SKILL.md", so it has to
  // point on to the skill's file.
  EXPECT_NE(host::testing::read_file(reference / "SKILL.md").find("alpha/SKILL.md"), std::string::npos);
  // The size is asserted, not merely expected, because the next line indexes the first notice and
  // would read past the end of an empty list.
  ASSERT_EQ(prepared->launch.notices.size(), 1u);
  EXPECT_TRUE(prepared->launch.notices[0].starts_with("Enabled Zintu skills are in Codex's")) << prepared->launch.notices[0];
}

TEST_F(TerminalPreparationSignedInTest, FullAccessAddsTheComputerToolLast) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  ASSERT_TRUE(prepared) << preparation_detail(prepared.error()).message();
  // Eight is the seven tools of Workspace permission plus one. The size is asserted first because
  // `back()` on an empty vector is undefined.
  ASSERT_EQ(prepared->mcp_server.tools.size(), 8u);
  EXPECT_EQ(prepared->mcp_server.tools.back(), "zintu_computer");
}

TEST_F(TerminalPreparationSignedInTest, WithoutTheControlEndpointTheConnectionStageFails) {
  // Passing false skips setting the control address while the login is still written. The private
  // login stage therefore succeeds, and the missing endpoint is what stops the launch.
  const Uuid agent = signed_in_agent(domain::Permission::Workspace, false);
  auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  ASSERT_FALSE(prepared);
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::ControlGrant);
  EXPECT_EQ(failure->error.message(), "App control is not listening");
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(TerminalPreparationSignedInTest, AMissingToolFailsTheCommandStage) {
  const Uuid agent = signed_in_agent(domain::Permission::Workspace);
  // Set after the fixture's own variable of the same name, so it wins for the rest of this test.
  // The account stays signed in and the endpoint listening, which leaves the missing binary as the
  // cause of failure.
  test_support::EnvVar missing("ZINTU_CODEX_BINARY", "/nonexistent/codex");
  auto prepared = prepare_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent);
  ASSERT_FALSE(prepared);
  const auto* failure = std::get_if<ProviderTerminalFailure>(&prepared.error());
  ASSERT_NE(failure, nullptr) << preparation_detail(prepared.error()).message();
  EXPECT_EQ(failure->kind, TerminalFailureKind::ProviderCommand);
}

}  // namespace
}  // namespace zintu::provider_terminals::terminal_preparation_test

namespace zintu::provider_terminals::terminal_preparation_test {
namespace {

namespace fs = std::filesystem;
using host::testing::eventually;

// A Codex terminal opened for real: the host's fake Codex, which runs its
// app-server and, in the terminal, records what it was started with.
class OpenProviderTerminalTest : public TerminalPreparationSignedInTest {
 protected:
  // Base members are constructed first, so this replaces the value the parent fixture set for the
  // same variable. Tests from here on start the host's fake Codex, not the providers' one.
  test_support::EnvVar host_codex_{"ZINTU_CODEX_BINARY", ZINTU_HOST_FAKES "/codex"};

  // Opens a provider terminal window owned by the agent and captures the launch snapshot from the
  // state straight afterwards. The snapshot is what later stages compare with the state to notice
  // a change, so anything altered after this call counts as changed meanwhile.
  TerminalLaunchSnapshot open_window(const Uuid& agent) {
    commands::Receipt r = commit(Principal::user(), commands::Action{commands::Action::OpenWindow{
                                                        .desktop = desktop_,
                                                        .kind = domain::WindowKind::ProviderTerminal,
                                                        .title = "Codex",
                                                        .placement = {0, 0, 640, 480},
                                                        .owner = agent}});
    EXPECT_EQ(r.created.size(), 1u);
    // The checks here do not stop the function, because gtest's fatal ASSERT macros need a
    // function returning void. An empty id and a default snapshot stand in on failure, so neither
    // an empty list is indexed nor an error unwrapped.
    auto intent = capture_terminal_launch(state(), r.created.empty() ? Uuid{} : r.created[0].id());
    EXPECT_TRUE(intent) << intent.error().message();
    return intent.value_or(TerminalLaunchSnapshot{});
  }
  // Opens with 90 columns and, unless told otherwise, 30 rows. The `start` argument replaces the
  // step that launches the monitor, which lets a test act after the preparation has finished and
  // before any tool is started.
  std::expected<ProviderTerminalStartup, TerminalPreparationError> open(
      const Uuid& agent, const TerminalLaunchSnapshot& intent, std::uint16_t rows = 30,
      const StartTerminalMonitor& start = start_provider_terminal_monitor) {
    return open_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent, rows, 90, {},
                                  intent, start);
  }
  // Staged failures read "kind N: message", where N is the enum's numeric value; plain errors give
  // the message alone. The expected texts below, such as "kind 11: ..." for a change, therefore
  // depend on the order of TerminalFailureKind, and a kind inserted in the middle shifts them.
  static std::string failure_of(const std::expected<ProviderTerminalStartup, TerminalPreparationError>& opened) {
    if (opened) return "opened";
    if (const auto* staged = std::get_if<ProviderTerminalFailure>(&opened.error())) {
      return "kind " + std::to_string(static_cast<int>(staged->kind)) + ": " + staged->error.message();
    }
    return preparation_detail(opened.error()).message();
  }
  // What the fake tool recorded in the working folder `work`.
  json::Object seen_by_tool(const fs::path& work, std::string_view name = "codex-terminal.json") {
    const fs::path record = work / name;
    EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << "the tool never started";
    auto value = json::parse_value(host::testing::read_file(record));
    EXPECT_TRUE(value && value->is_object()) << (value ? "not an object" : value.error().message());
    return value && value->is_object() ? value->as_object() : json::Object();
  }
  static std::string env_of(const json::Object& seen, std::string_view name) {
    const json::Value* value = seen.find("env")->as_object().find(name);
    // A variable the tool did not have reads "(unset)", which keeps it apart from one that was set
    // to an empty string.
    return value ? value->as_string() : "(unset)";
  }
  fs::path work_of(const Uuid& agent) { return host_->data_dir / "agents" / agent.to_string() / "work"; }
};

TEST_F(OpenProviderTerminalTest, RefusalsBeforeAnyPreparation) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  const TerminalLaunchSnapshot intent = open_window(agent);
  EXPECT_EQ(failure_of(open(agent, intent, 0)), "The terminal dimensions must be nonzero");
  // The full call is written out because the helper fixes the width at 90, and the zero width
  // needs testing as well as the zero height.
  EXPECT_EQ(failure_of(open_provider_terminal(*host_, executor::terminal_components(service_), Principal::user(), agent, 30,
                                              0, {}, intent)),
            "The terminal dimensions must be nonzero");
  // No folder exists for the agent yet, so the size check runs before anything is laid out on
  // disk.
  EXPECT_FALSE(fs::exists(host_->data_dir / "tui" / agent.to_string()));

  // A launch whose agent or window changed meanwhile says so in its window.
  TerminalLaunchSnapshot changed = intent;
  // Only the snapshot is altered while the host's state stays as it was. The comparison between
  // the two has to fail whichever side has moved.
  changed.config.model = "other-model";
  EXPECT_EQ(failure_of(open(agent, changed)), "kind 11: The provider TUI configuration changed before launch");
  // The window in this snapshot belongs to another agent. It is reported like a closed or changed
  // window.
  EXPECT_EQ(failure_of(open(main_, intent)), "kind 11: The provider terminal was closed or changed before launch");
  EXPECT_EQ(terminal_failure_message(TerminalFailureKind::Changed),
            "This agent's settings, folder or saved context changed while its terminal was starting. Reopen this "
            "terminal to start it on what is saved now.");

  // A monitor that cannot start leaves the agent's slot free.
  const auto no_thread = [](MonitorPlan plan) -> std::expected<MonitoredTerminal, AppError> {
    { MonitorPlan dropped = std::move(plan); }
    // The inner block above has already moved the plan into a local and destroyed it, so
    // everything the plan owned is gone before the error is returned. The error is a plain one,
    // which is why the expected text below has no "kind" prefix.
    return fail("Could not start the provider TUI monitor");
  };
  EXPECT_EQ(failure_of(open(agent, intent, 30, no_thread)), "Could not start the provider TUI monitor");
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

// A terminal opened right after the agent's other one was closed finds that
// one's slot still held while its tool ends: it waits for it and opens.
// With that other window still open, it is refused at once.
TEST_F(OpenProviderTerminalTest, ATerminalOpenedRightAfterAnotherClosedWaitsForItsSlot) {
  const Uuid agent = signed_in_agent(domain::Permission::Workspace);
  // A slot claimed by hand plays the terminal that is still ending. It has no open window, and
  // that is what separates this case from the second one below.
  auto closing = agents::claim_provider_tui(*host_->agents, agent);
  ASSERT_TRUE(closing) << closing.error().message();
  const TerminalLaunchSnapshot intent = open_window(agent);
  // The thread uses `closing` by reference, so it must be declared after it: a jthread joins when
  // destroyed, and locals are destroyed in reverse order. The slot is let go after 200 ms, by
  // which time `open` is normally already waiting.
  std::jthread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closing->release();
  });
  auto opened = open(agent, intent);
  ASSERT_TRUE(opened) << failure_of(opened);

  // `opened` is still alive with its window open, so this launch meets a slot that is not about to
  // come free and gets the busy failure, kind 10.
  const TerminalLaunchSnapshot second = open_window(agent);
  EXPECT_EQ(failure_of(open(agent, second)),
            "kind 10: This agent already has a supervised process or provider TUI; close it first");
}

TEST_F(OpenProviderTerminalTest, AFullAccessCodexRunsBehindItsAppServerUntilItExits) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  auto opened = open(agent, open_window(agent));
  ASSERT_TRUE(opened) << failure_of(opened);
  const json::Object seen = seen_by_tool(work_of(agent));
  const std::string args = json::to_text(*seen.find("args"));
  // The terminal talks to its app-server; the tool server carries the grant.
  EXPECT_NE(args.find("\"--remote\""), std::string::npos) << args;
  EXPECT_EQ(env_of(seen, "ZINTU_TUI_PROVIDER"), "codex");
  EXPECT_EQ(env_of(seen, "ZINTU_CONTROL_ADDR"), "127.0.0.1:4100");
  EXPECT_FALSE(env_of(seen, "ZINTU_CONTROL_TOKEN").empty());
  // The app-server carries the tool server, the computer tool last.
  const std::string server = json::to_text(*seen_by_tool(work_of(agent), "codex-app-server.json").find("args"));
  // This has to be an ASSERT: a missing name gives npos, the largest value, and the order check
  // below would then pass for a tool that is not there at all.
  ASSERT_NE(server.find("zintu_computer"), std::string::npos) << server;
  EXPECT_GT(server.find("zintu_computer"), server.find("zintu_intelligence"));
  EXPECT_FALSE(env_of(seen, "XDG_RUNTIME_DIR").empty());
  EXPECT_EQ(env_of(seen, "SSL_CERT_FILE"), env_of(seen, "REQUESTS_CA_BUNDLE"));
  EXPECT_FALSE(agents::claim_provider_tui(*host_->agents, agent));

  // The companion record was stored before the start.
  auto record = load_companion_record(host_->data_dir / "tui" / agent.to_string(), agent);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_TRUE(record->resume);
  // The home the tool really ran with contains the identity from the stored record, which ties the
  // running process to the companion that a later launch can resume.
  EXPECT_NE(env_of(seen, "HOME").find(record->identity.to_string()), std::string::npos) << env_of(seen, "HOME");

  // The carriage return is what the Enter key sends. The fake tool takes the typed line as its
  // command and ends with the status given in it.
  ASSERT_TRUE(opened->terminal.session->write_terminal_input("exit 2\r"));
  ASSERT_TRUE(eventually([&] { return opened->terminal.finished->load(); }));
  // Waiting for `finished` comes first, as the notice and the note describe a terminal that has
  // ended. The notice quotes the screen with its lines joined by " | ", hence "codex is ready |
  // exit 2"; the note's detail is a separate, shorter text.
  EXPECT_EQ(provider_terminal_stopped_notice(opened->terminal),
            "The provider tool exited with status 2. It showed: codex is ready | exit 2. Reopen this terminal to "
            "start it again.");
  EXPECT_EQ(opened->terminal.note->note()->detail, "Provider TUI exited with status 2; inspect its terminal output");
  // `opened` still exists here, so the slot was given back by the end of the tool and not by
  // dropping the terminal.
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(OpenProviderTerminalTest, TheWindowShowsWhyItsTerminalStoppedAndClosingItKillsTheTool) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  const Uuid window = open_window(agent).window;
  executor::TerminalPanes panes;
  // Spawning only begins the launch. Its result is taken in by `receive_launch_results`, which
  // therefore has to be called again on each poll, or the window would not appear among the live
  // terminals.
  const auto launched = [&](const Uuid& w) {
    executor::spawn_terminal_launch(service_, w, Principal::user(), std::nullopt, panes);
    return eventually([&] {
      executor::receive_launch_results(service_, panes);
      return panes.live_terminals.contains(w);
    });
  };
  ASSERT_TRUE(launched(window)) << native_panes::pane_note(*service_.native_panes, window).value_or("no pane text");
  // Waits until the tool has started, so that the typed line reaches it and not a terminal still
  // starting up. The returned record is not needed.
  seen_by_tool(work_of(agent));
  ASSERT_TRUE(native_panes::registered_session(*service_.native_panes, window)->write_terminal_input("exit 2\r"));
  EXPECT_TRUE(eventually([&] {
    // The stop notice reaches the pane through this call, so it is repeated inside the poll. Only
    // the start of the text is compared, since the rest quotes the screen.
    executor::show_stopped_provider_terminals(service_, panes);
    const auto note = native_panes::pane_note(*service_.native_panes, window);
    return note && note->starts_with("The provider tool exited with status 2. It showed: ");
  }));

  const Uuid second = open_window(agent).window;
  // Both terminals use the same working folder. Without removing the first tool's record, the next
  // `seen_by_tool` would find the old file and return before the second tool had started.
  fs::remove(work_of(agent) / "codex-terminal.json");
  ASSERT_TRUE(launched(second)) << native_panes::pane_note(*service_.native_panes, second).value_or("no pane text");
  seen_by_tool(work_of(agent));
  // Keeps the session alive on its own account, so its exit status can still be read once the
  // window's terminal has been closed.
  const std::shared_ptr<terminal::TerminalSession> session = native_panes::registered_session(*service_.native_panes, second);
  EXPECT_EQ(panes.provider_monitors->running(), 1u) << "the first terminal's monitor has finished";
  executor::close_window_terminal(service_, panes, second);
  EXPECT_TRUE(eventually([&] { return session->terminal_exit_status().has_value(); }));
  // The host waits at shutdown until the closed terminal's monitor has sealed.
  EXPECT_TRUE(executor::wait_for_provider_monitors(panes));
  EXPECT_EQ(panes.provider_monitors->running(), 0u);
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(OpenProviderTerminalTest, DroppingTheTerminalKillsTheTool) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  auto opened = open(agent, open_window(agent));
  ASSERT_TRUE(opened) << failure_of(opened);
  seen_by_tool(work_of(agent));
  // This copy shares the session and the finished flag and stays after the startup is gone. It
  // does not keep the tool alive: dropping the startup below is what ends it, even though a copy
  // remains.
  const MonitoredTerminal terminal = opened->terminal;
  opened = std::unexpected(TerminalPreparationError(AppError::from_text("closed")));
  ASSERT_TRUE(eventually([&] { return terminal.finished->load(); }));
  EXPECT_TRUE(terminal.session->terminal_exit_status());
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

TEST_F(OpenProviderTerminalTest, ConfinedTerminalsNeedTheHostsConfinement) {
  const Uuid agent = signed_in_agent(domain::Permission::Workspace);
  const TerminalLaunchSnapshot intent = open_window(agent);
  {
    // The missing path applies only within this block. The probe below then looks at the machine's
    // real confinement, and the same window snapshot can be opened again because the failed launch
    // changed nothing in it.
    terminal::ScopedBwrapPath missing("/nonexistent/bwrap");
    EXPECT_EQ(failure_of(open(agent, intent)), "kind 8: OS confinement is unavailable: Linux Workspace mode requires /usr/bin/bwrap (bubblewrap)");
    EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
  }
  // The skip comes after the block above, so the refusal without bwrap is tested even on machines
  // that cannot confine anything.
  if (auto probe = terminal::probe_confinement(); !probe) GTEST_SKIP() << probe.error().message();
  // Under confinement the tool must lie where the terminal may read: its
  // working folder.
  const fs::path tools = work_of(agent) / "tools";
  fs::create_directories(tools);
  for (const char* name : {"codex", "codex.py", "terminal_tool.py"}) {
    fs::copy_file(fs::path(ZINTU_HOST_FAKES) / name, tools / name);
  }
  // Replaces the fixture's path outside the working folder with the copy made inside it, and stays
  // in force until the test ends.
  test_support::EnvVar confined_codex("ZINTU_CODEX_BINARY", (tools / "codex").c_str());
  auto opened = open(agent, intent);
  ASSERT_TRUE(opened) << failure_of(opened);
  const json::Object seen = seen_by_tool(work_of(agent));
  EXPECT_NE(json::to_text(*seen.find("args")).find("\"--remote\""), std::string::npos);
}

// What changes between the preparation and the spawn is seen by the host's
// re-check, which the monitor runs before it starts anything; the window says
// that something changed (not that the account has a problem).
TEST_F(OpenProviderTerminalTest, ChangesBeforeTheSpawnStopTheLaunch) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  // Copied out of the state by value, because the cases below commit changes to that same state.
  const Uuid account = *state().agent(agent)->config.account;
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"account renamed",
       [&] {
         // The id and provider stay the same and only the label differs, so even a renamed account
         // counts as changed.
         commit(Principal::user(), commands::Action{commands::Action::UpsertAccount{
                                       .account = domain::Account{.id = account,
                                                                  .provider = domain::Provider::Codex,
                                                                  .label = "Renamed"}}});
       },
       "kind 11: The provider TUI account changed before launch"},
      {"model changed",
       [&] {
         domain::AgentConfig config = state().agent(agent)->config;
         config.model = "other-model";
         commit(Principal::user(), commands::Action{commands::Action::SetAgentConfig{agent, config}});
       },
       "kind 11: The provider TUI configuration changed before launch"},
      {"window closed",
       [&] { commit(Principal::user(), commands::Action{commands::Action::CloseWindow{state().windows.back().id}}); },
       "kind 11: The provider terminal was closed or changed before launch"},
  };
  for (const Case& c : cases) {
    // A new snapshot for every case takes in what earlier cases left behind. The changed model,
    // for instance, is already part of the snapshot when the "window closed" case runs, so that
    // case fails for its own reason alone.
    const TerminalLaunchSnapshot intent = open_window(agent);
    // Makes the change in the gap between the finished preparation and the monitor's start, then
    // hands the plan on unaltered. Everything up to the spawn has succeeded by then, so only the
    // re-check can stop the launch.
    const auto change_then_start = [&](MonitorPlan plan) {
      c.change();
      return start_provider_terminal_monitor(std::move(plan));
    };
    EXPECT_EQ(failure_of(open(agent, intent, 30, change_then_start)), c.want) << c.what;
    EXPECT_FALSE(fs::exists(work_of(agent) / "codex-terminal.json")) << c.what << ": the tool never started";
    EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent)) << c.what;
  }
}

// Each failed stage shows its own message in the window; a plain refusal
// shows the general one.
TEST_F(OpenProviderTerminalTest, TheWindowShowsEachFailedStagesMessage) {
  // An empty `kind` marks a plain refusal, for which the general text is expected. `undo` defaults
  // to doing nothing, so cases that leave no trace can omit it.
  struct Case {
    std::string what;
    std::function<Uuid()> agent;
    std::optional<TerminalFailureKind> kind;
    std::function<void()> undo = [] {};
  };
  // The overrides live outside the cases because one lambda sets them and another clears them.
  // Each is in force only from its case's set-up to its undo, so it does not reach the cases that
  // follow.
  std::optional<terminal::ScopedBwrapPath> no_bwrap;
  std::optional<test_support::EnvVar> no_tool;
  const std::vector<Case> cases = {
      // First: the control endpoint is not listening yet.
      {"control grant", [&] { return signed_in_agent(domain::Permission::FullAccess, false); },
       TerminalFailureKind::ControlGrant},
      {"account",
       [&] {
         const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
         // The agent is signed in first, since that writes into this very folder. The folder is
         // moved aside, not deleted, and a plain file takes its name, so nothing below it can be
         // opened.
         fs::rename(host_->data_dir / "accounts", host_->data_dir / "accounts.away");
         host::testing::write_file(host_->data_dir / "accounts", "not a folder");
         return agent;
       },
       TerminalFailureKind::Account,
       [&] {
         // The file has to go before the folder is moved back, as a directory cannot be renamed
         // over a regular file.
         fs::remove(host_->data_dir / "accounts");
         fs::rename(host_->data_dir / "accounts.away", host_->data_dir / "accounts");
       }},
      {"private login", [&] { return create_agent("Ada"); }, TerminalFailureKind::Identity},
      {"provider command",
       [&] {
         no_tool.emplace("ZINTU_CODEX_BINARY", "/nonexistent/codex");
         return signed_in_agent(domain::Permission::FullAccess);
       },
       TerminalFailureKind::ProviderCommand, [&] { no_tool.reset(); }},
      {"confinement",
       [&] {
         no_bwrap.emplace("/nonexistent/bwrap");
         // The agent has Workspace permission here, the mode that requires bwrap, while most other
         // cases use full access.
         return signed_in_agent(domain::Permission::Workspace);
       },
       TerminalFailureKind::Confinement, [&] { no_bwrap.reset(); }},
      {"plain refusal",
       [&] {
         const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
         set_effort(agent, domain::Effort::None);
         return agent;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    const Uuid agent = c.agent();
    const Uuid window = open_window(agent).window;
    executor::TerminalPanes panes;
    executor::spawn_terminal_launch(service_, window, Principal::user(), std::nullopt, panes);
    // The wait ends on a note or on a live terminal. A launch that wrongly succeeds therefore ends
    // it at once and is reported by the check below, without using up the whole waiting time.
    const bool answered = eventually([&] {
      executor::receive_launch_results(service_, panes);
      return native_panes::pane_note(*service_.native_panes, window).has_value() || panes.live_terminals.contains(window);
    });
    // Undone before the ASSERT, which leaves the test on failure: the folder and the overrides are
    // put back whatever the outcome.
    c.undo();
    ASSERT_TRUE(answered) << c.what;
    EXPECT_FALSE(panes.live_terminals.contains(window)) << c.what;
    const std::string want(c.kind ? terminal_failure_message(*c.kind) : executor::kProviderTerminalFailed);
    EXPECT_EQ(native_panes::pane_note(*service_.native_panes, window).value_or("(none)"), want) << c.what;
    EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent)) << c.what << ": the slot is free again";
  }
}

// A terminal's monitor renews its credential through the host's identities,
// here every 100 ms, against the loopback token endpoint.
class MonitoredTerminalTest : public OpenProviderTerminalTest {
 protected:
  // The base is set up first. The installed settings start from the saved ones and differ only in
  // the Codex token endpoint and client id, so renewals go to the loopback server while everything
  // else stays as it was.
  void SetUp() override {
    OpenProviderTerminalTest::SetUp();
    ASSERT_TRUE(token_.ok());
    identities::LoginSettings settings = saved_settings_;
    settings.codex_token_endpoint = token_.http_url("/token");
    settings.codex_client_id = "codex-client";
    identities::install_login_settings(settings);
  }
  // The saved settings go back before the base is torn down. They are installed through a free
  // function and not held by this fixture, so later tests would otherwise still be sent to this
  // endpoint.
  void TearDown() override {
    identities::install_login_settings(saved_settings_);
    OpenProviderTerminalTest::TearDown();
  }
  // Uses the start step to shorten the monitor's interval on the finished plan, then starts the
  // real monitor with it. The rest of the launch is the ordinary one.
  std::expected<ProviderTerminalStartup, TerminalPreparationError> open_renewing(const Uuid& agent) {
    return open(agent, open_window(agent), 30, [](MonitorPlan plan) {
      plan.interval = std::chrono::milliseconds(100);
      return start_provider_terminal_monitor(std::move(plan));
    });
  }
  static std::string note_of(const MonitoredTerminal& terminal) {
    auto note = terminal.note->note();
    return note ? note->detail + " | " + note->notice : "no note";
  }

  test_support::HttpsFake token_;
  // Initialized when the fixture is constructed, which is before SetUp installs other settings, so
  // it holds the values TearDown has to restore.
  const identities::LoginSettings saved_settings_ = identities::login_settings();
  test_support::EnvVar agy_{"ZINTU_ANTIGRAVITY_BINARY", ZINTU_HOST_FAKES "/agy"};
};

TEST_F(MonitoredTerminalTest, RenewsThroughTheTokenEndpointUntilTheLoginIsRefused) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  auto opened = open_renewing(agent);
  ASSERT_TRUE(opened) << failure_of(opened);
  // There are two login files: the private one in the tool's HOME, found through the tool's own
  // record, and the owner's in the account home. The test writes the owner's file and watches the
  // private one.
  const fs::path identity_login = fs::path(env_of(seen_by_tool(work_of(agent)), "HOME")) / "auth.json";
  const fs::path owner_login = account_home(agent) / "auth.json";
  // Writes an owner login that expires 600 seconds from now, in the same layout as `kCodexLogin`,
  // with the given access token. The text is joined from pieces, so the token must need no JSON
  // escaping.
  const auto expiring = [&](std::string_view access) {
    const auto soon = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch() + std::chrono::minutes(10))
                          .count();
    // Written whole and renamed in, as a signing-in tool does: the monitor
    // reads the file every 100 ms and must not meet it half-written.
    const fs::path next = owner_login.string() + ".next";
    host::testing::write_file(next, R"({"tokens":{"access_token":")" + std::string(access) +
                                        R"(","refresh_token":"rt","expires_at":)" + std::to_string(soon) + "}}");
    fs::rename(next, owner_login);
  };

  // Ten minutes before its expiry the login is renewed; the tool keeps running with the new one.
  token_.answer("/token", 200, R"({"access_token":"at2","refresh_token":"rt2","expires_in":3600})");
  // The endpoint's answer is in place before the expiring login is, because the monitor may ask
  // for a renewal within 100 ms.
  expiring("at");
  ASSERT_TRUE(eventually([&] {
    // The owner's file was written with "at", so "at2" in the private file can only have come from
    // the endpoint's answer. The quotes are part of the search and make the whole token match.
    return host::testing::read_file(identity_login).find("\"at2\"") != std::string::npos;
  })) << host::testing::read_file(identity_login);
  // At least one request is required and no exact number, since the monitor keeps running and
  // timing decides how often it asks.
  EXPECT_GE(token_.request_count(), 1u);
  EXPECT_FALSE(opened->terminal.finished->load());
  EXPECT_EQ(note_of(opened->terminal), "no note");

  // A refused renewal ends the terminal with the expiry notice.
  token_.answer("/token", 400, R"({"error":"invalid_grant"})");
  // A new access token with a close expiry makes another renewal due, and this time the endpoint
  // answers 400 with invalid_grant.
  expiring("at3");
  ASSERT_TRUE(eventually([&] { return opened->terminal.finished->load(); }));
  // Only the beginning is compared, because the rest carries the cause of the failed renewal. The
  // detail is separate from the notice checked next, which has a fixed text for an expired
  // sign-in.
  EXPECT_TRUE(opened->terminal.note->note()->detail.starts_with("The provider TUI credential could not be renewed: "))
      << note_of(opened->terminal);
  EXPECT_EQ(opened->terminal.note->note()->notice, exit_notice_text(ExitNotice::SignInExpired));
  EXPECT_TRUE(opened->terminal.session->terminal_exit_status());
  // Polled, not checked once, so the test does not depend on the slot being free at the very
  // moment `finished` turns true.
  EXPECT_TRUE(eventually([&] { return agents::claim_provider_tui(*host_->agents, agent).has_value(); }));
}

TEST_F(MonitoredTerminalTest, AnotherSignInOfTheAccountEndsTheTerminal) {
  // This login lies two folders below the account home, unlike Codex's auth.json, so the helper
  // has to create and restrict the folders in between.
  const fs::path login = ".gemini/antigravity-cli/antigravity-oauth-token";
  const Uuid agent = agent_signed_in_to(domain::Provider::Antigravity, login,
                                        R"({"access_token":"a","refresh_token":"r","expiry":"2100-01-15T08:00:00Z"})",
                                        domain::Permission::FullAccess);
  auto opened = open_renewing(agent);
  ASSERT_TRUE(opened) << failure_of(opened);
  // The other provider's fake records under its own file name. Waiting for it makes sure the
  // terminal runs on the first login before that login is replaced.
  seen_by_tool(work_of(agent), "agy-terminal.json");
  EXPECT_FALSE(opened->terminal.finished->load());
  // Both tokens change while the expiry stays in the year 2100. The terminal therefore ends
  // because the account is signed in differently, not because a login ran out, and the notice must
  // say so.
  host::testing::write_file(account_home(agent) / login,
                            R"({"access_token":"b","refresh_token":"s","expiry":"2100-01-15T08:00:00Z"})");
  ASSERT_TRUE(eventually([&] { return opened->terminal.finished->load(); }));
  EXPECT_EQ(opened->terminal.note->note()->notice, exit_notice_text(ExitNotice::SignInChanged))
      << note_of(opened->terminal);
  EXPECT_TRUE(eventually([&] { return agents::claim_provider_tui(*host_->agents, agent).has_value(); }));
}

TEST_F(OpenProviderTerminalTest, AnUnusableAccountHomeFailsTheAccountStage) {
  const Uuid agent = signed_in_agent(domain::Permission::FullAccess);
  // The account homes' folder is not a folder any more.
  fs::remove_all(host_->data_dir / "accounts");
  // The agent was signed in beforehand, so its configuration still names an account while the
  // folder for it can no longer be entered. A path that goes through a regular file gives ENOTDIR,
  // number 20 on Linux, which is the text expected below.
  host::testing::write_file(host_->data_dir / "accounts", "not a folder");
  EXPECT_EQ(failure_of(open(agent, open_window(agent))), "kind 0: Not a directory (os error 20)");
  EXPECT_TRUE(agents::claim_provider_tui(*host_->agents, agent));
}

}  // namespace
}  // namespace zintu::provider_terminals::terminal_preparation_test
