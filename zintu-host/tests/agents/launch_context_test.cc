// The launch context of supervised runs on a real host: real store, runtime
// events, control grants, identity homes and directories; the folder service
// is a fake of its interface where a binding is needed.
#include "agents/launch_context.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agents/instructions.h"
#include "environment/desktop_environments.h"
#include "executor/wiring.h"
#include "host/host.h"
#include "host_projects/lookups.h"
#include "host_projects/real_host.h"

namespace zintu::agents::launch_context_test {
namespace {

namespace fs = std::filesystem;

using commands::Action;
using domain::Permission;
using domain::Principal;

// A typical test makes an agent with a run, prepares its context, and then checks both the
// returned context and what the preparation stored in the host's state.
class LaunchContextTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    use_codex_owner_home();
    services_ = default_launch_services(executor::run_components(service_));
    // Just this one lookup is replaced; the other services stay real. It reads binding_ at call
    // time, so a test can set or change the binding between two runs, and an empty one means that
    // the agent has no folder.
    services_.folder_binding = [this](host::Host&, const Uuid&) -> std::expected<std::optional<FolderBinding>, AppError> {
      return binding_;
    };
  }

  //! An independent agent with `config`, given a run by a message from the user.
  std::pair<Uuid, Uuid> agent_with_run(Permission permission, domain::Provider provider = domain::Provider::Codex,
                                       domain::Effort effort = domain::Effort::Default) {
    // The configuration is committed before the message, so the run begins under its final
    // settings. The model is cleared because the provider may have just changed, and a model of
    // one provider need not exist at another.
    const Uuid agent = create_agent("Ada", permission);
    domain::AgentConfig config = state().agent(agent)->config;
    config.provider = provider;
    config.effort = effort;
    config.model.reset();
    commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent, .config = config}});
    return {agent, send(agent, "Please fix the parser")};
  }
  // The id that the commit returns for the message is also the id of the run it starts, which is
  // why callers pass it on as the run.
  Uuid send(const Uuid& agent, std::string body) {
    return commit(Principal::user(), Action{Action::SendMessage{.agent = agent, .body = std::move(body)}}).id;
  }
  // Returns errors as they are, for tests that expect a refusal. The default request repeats the
  // body that agent_with_run() sends.
  std::expected<LaunchContext, AppError> prepare(const Uuid& agent, const Uuid& run,
                                                 std::string_view request = "Please fix the parser") {
    return prepare_launch_context(*host_->agents, *host_, *service_.identities, services_, agent, run, request);
  }
  // For tests that expect success. An ASSERT cannot be used in a function that returns a value, so
  // a failure is recorded and an empty context returned.
  LaunchContext prepared(const Uuid& agent, const Uuid& run) {
    auto context = prepare(agent, run);
    EXPECT_TRUE(context) << context.error().report();
    return context ? std::move(*context) : LaunchContext{};
  }
  fs::path agent_dir(const Uuid& agent) const { return host_->data_dir / "agents" / agent.to_string(); }

  LaunchServices services_;
  std::optional<FolderBinding> binding_;
};

TEST_F(LaunchContextTest, ASupersededRunCreatesNothing) {
  const Uuid agent = create_agent("Ada");
  // The agent has no run at all here, while below it has one and is asked about another. Both
  // cases get the same answer.
  auto absent = prepare(agent, new_id());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "The run has been superseded");
  const Uuid run = send(agent, "first");
  auto older = prepare(agent, new_id());
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().message(), "The run has been superseded");
  // This check has to come before the successful preparation on the next line, which creates the
  // directory.
  EXPECT_FALSE(fs::exists(agent_dir(agent)));
  EXPECT_TRUE(prepare(agent, run)) << "the current run prepares";
  // The run is a current one, but of another agent. The unknown agent is reported rather than a
  // superseded run, so the agent is looked up first.
  auto missing = prepare(new_id(), run);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Agent is unavailable");
}

TEST_F(LaunchContextTest, NoReasoningEffortFailsAfterTheDirectoriesAndTheWorkspaceReport) {
  // A new work lead takes its parent's configuration.
  domain::AgentConfig config = state().agent(main_)->config;
  config.effort = domain::Effort::None;
  // The parent must be changed before the work starts, since the lead takes over the configuration
  // at that moment. The ASSERT below confirms that it did, as the rest of the test would otherwise
  // prove nothing.
  commit(Principal::user(), Action{Action::SetAgentConfig{.agent = main_, .config = config}});
  const host_projects::testing::StartedWork work = start_work(main_, domain::WorkSource{domain::WorkSource::Fresh{}});
  ASSERT_EQ(state().agent(work.lead)->config.effort, domain::Effort::None);
  auto failed = prepare(work.lead, work.run);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "This provider does not expose a no-reasoning setting; select Default or a supported effort");
  // The refusal comes late on purpose of this test: both directories exist and the workspace is
  // stored on the task. Moving the effort check ahead of those steps would break these three
  // expectations.
  EXPECT_TRUE(fs::is_directory(agent_dir(work.lead) / "work"));
  EXPECT_TRUE(fs::is_directory(agent_dir(work.lead) / "runs" / work.run.to_string()));
  EXPECT_EQ(state().task(work.task)->workspace, (agent_dir(work.lead) / "work").native());
}

TEST_F(LaunchContextTest, ToolsConfinementAndEvents) {
  // Full access means no confinement and a ninth tool, zintu_computer, at the end of the list. The
  // read-only agent below gets eight, ending with zintu_intelligence.
  const auto [full, full_run] = agent_with_run(Permission::FullAccess);
  const LaunchContext f = prepared(full, full_run);
  EXPECT_FALSE(f.confinement);
  ASSERT_EQ(f.tool_server.tools.size(), 9u);
  EXPECT_EQ(f.tool_server.tools.back(), "zintu_computer");
  EXPECT_EQ(f.tool_server.name, "zintu");
  EXPECT_EQ(f.tool_server.args, std::vector<std::string>{"mcp"});
  EXPECT_EQ(f.tool_server.env.at("ZINTU_CONTROL_ADDR"), "127.0.0.1:4100");
  // The token has to be known to the host's authority, so this shows that a grant was really
  // issued and not just a string placed in the environment.
  EXPECT_TRUE(host_->authority.authenticate(f.tool_server.env.at("ZINTU_CONTROL_TOKEN")));
  EXPECT_EQ(f.time_limit, std::chrono::seconds(3600));
  EXPECT_EQ(f.working_directory, (agent_dir(full) / "work").native());
  EXPECT_EQ(f.run_directory, (agent_dir(full) / "runs" / full_run.to_string()).native());

  const auto [reader, reader_run] = agent_with_run(Permission::ReadOnly);
  const LaunchContext r = prepared(reader, reader_run);
  ASSERT_TRUE(r.confinement);
  EXPECT_EQ(r.tool_server.tools.size(), 8u);
  EXPECT_EQ(r.tool_server.tools.back(), "zintu_intelligence");
  // With no folder bound, the single read root is the directory that holds the tool server's
  // program. A read-only run has no write roots, yet it keeps network access.
  EXPECT_EQ(r.confinement->read_roots, std::vector<std::string>{fs::path(r.tool_server.program).parent_path()});
  EXPECT_TRUE(r.confinement->write_roots.empty());
  EXPECT_TRUE(r.confinement->allow_network);

  // The identity home of the user's own Codex login, and the three reports.
  ASSERT_TRUE(r.identity);
  EXPECT_EQ(r.identity->resume_scope, "codex:default-codex");
  const domain::AppState s = state();
  EXPECT_EQ(s.agent(reader)->provider_session_scope, "codex:default-codex");
  EXPECT_EQ(s.agent_memory(reader)->last_prepared_run, reader_run);
  // Preparing already counts the turn and the bytes of its prompt, before any provider has
  // started. These two totals later decide whether the session may be resumed.
  EXPECT_EQ(s.agent_memory(reader)->session_turns, 1u);
  EXPECT_EQ(s.agent_memory(reader)->session_prompt_bytes, r.prompt.size());
  // No variables are saved and the login adds no values here, so the control token stands alone in
  // the list.
  EXPECT_EQ(r.secret_values, std::vector<std::string>{r.tool_server.env.at("ZINTU_CONTROL_TOKEN")});
  EXPECT_TRUE(r.prompt.ends_with("\nCurrent request:\nPlease fix the parser"));
}

TEST_F(LaunchContextTest, WhatTheRunReportsNextSharesTheContextsCommit) {
  // Gives the names of the three newest runtime events. Each body is JSON that opens with the
  // event name as its key: in {"AgentStarted": the name begins at character 3 and the colon is
  // character 16, so the length is 16 - 4 = 12.
  const auto journal_tail = [&] {
    auto held = host_->store.lock();
    EXPECT_TRUE(held);
    auto tail = store::query_one_row(
        held->store.connection(),
        "SELECT group_concat(substr(CAST(body AS TEXT), 3, instr(CAST(body AS TEXT), ':') - 4), ' ') FROM "
        "(SELECT body FROM events WHERE kind = 'runtime' ORDER BY revision DESC LIMIT 3)",
        {}, [](const store::Row& row) { return row.text(0); });
    EXPECT_TRUE(tail);
    return tail.value_or("");
  };
  const auto [agent, run] = agent_with_run(Permission::ReadOnly);
  // Taken after the agent and its run exist, so that the commits which made them are not counted
  // in the difference below.
  const std::uint64_t before = state().revision;
  std::string prompt_seen;
  // The last argument is called with the finished context and returns further events, which are
  // stored together with the context's own. An error from it becomes the result of the whole call.
  auto context = prepare_launch_context(
      *host_->agents, *host_, *service_.identities, services_, agent, run, "Please fix the parser",
      [&](const LaunchContext& complete) -> std::expected<std::vector<commands::RuntimeEvent>, AppError> {
        // The prompt is copied out during the call, to prove later that the callback saw the same
        // text as the one returned.
        prompt_seen = complete.prompt;
        std::vector<commands::RuntimeEvent> next;
        next.push_back(commands::RuntimeEvent{commands::RuntimeEvent::AgentStarted{agent, run, "thread", std::nullopt}});
        return next;
      });
  ASSERT_TRUE(context) << context.error().report();
  EXPECT_EQ(prompt_seen, context->prompt);
  // Each its own revision and journal row, newest first.
  EXPECT_EQ(state().revision, before + 3);
  // Read from right to left, this is the order of storing: the identity is bound, the context is
  // reported as prepared, and then comes the event that the callback added.
  EXPECT_EQ(journal_tail(), "AgentStarted AgentContextPrepared AgentIdentityBound");
  EXPECT_EQ(state().agent(agent)->thread, "thread");

  // Refused, it ends the launch; the context's own reports are stored.
  report(commands::RuntimeEvent::AgentFinished{.agent = agent, .run = run, .result = "done"});
  // The first run was reported as finished above, so this message gives the agent a new current
  // run to prepare.
  const Uuid next_run = send(agent, "Again");
  const std::uint64_t sent = state().revision;
  auto refused =
      prepare_launch_context(*host_->agents, *host_, *service_.identities, services_, agent, next_run, "Again",
                             [](const LaunchContext&) -> std::expected<std::vector<commands::RuntimeEvent>, AppError> {
                               return std::unexpected(AppError::from_text("the stream did not open"));
                             });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the stream did not open");
  // Two revisions instead of three: the identity and the prepared context are stored although the
  // callback refused, and nothing is added for the callback itself.
  EXPECT_EQ(state().revision, sent + 2);
  EXPECT_EQ(state().agent_memory(agent)->last_prepared_run, next_run);
}

TEST_F(LaunchContextTest, AFolderBindingIsGrantedByPermission) {
  const fs::path folder = tmp_.path() / "folder";
  // The folder and the working directory differ, so the checks can tell which is used where: the
  // run works in src, while the grant covers the whole folder. Neither path is created by the
  // test, so src must come from the preparation.
  binding_ = FolderBinding{folder.native(), (folder / "src").native(), true, false};
  const auto [reader, reader_run] = agent_with_run(Permission::ReadOnly);
  const LaunchContext r = prepared(reader, reader_run);
  EXPECT_EQ(r.working_directory, (folder / "src").native());
  EXPECT_TRUE(fs::is_directory(folder / "src"));
  ASSERT_TRUE(r.confinement);
  // The folder comes last, after the directory of the tool server's program.
  EXPECT_EQ(r.confinement->read_roots.back(), folder.native());
  EXPECT_TRUE(r.confinement->write_roots.empty());

  const auto [writer, writer_run] = agent_with_run(Permission::Workspace);
  const LaunchContext w = prepared(writer, writer_run);
  EXPECT_EQ(w.confinement->write_roots, std::vector<std::string>{folder.native()});
  // For a writer the folder moves to the write roots instead of appearing in both lists, so the
  // one read root left is that of the tool server.
  EXPECT_EQ(w.confinement->read_roots.size(), 1u);

  // A managed private copy cannot be worked with full access.
  binding_ = FolderBinding{folder.native(), folder.native(), false, false};
  const auto [full, full_run] = agent_with_run(Permission::FullAccess);
  auto refused = prepare(full, full_run);
  // The error comes from the pairing of full access with a copy, since the binding itself is
  // accepted for agents with less permission. The ASSERT guards the next line, which may read the
  // error only if there is one.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Folder work requires private workspace permission");
}

// The real folder service: a registered folder chosen for direct work.
TEST_F(LaunchContextTest, ADirectFolderFromTheFolderService) {
  // Building the services again drops the fake binding lookup that SetUp put in, so binding_ has
  // no effect in this test.
  services_ = default_launch_services(executor::run_components(service_));
  const host_projects::FolderRecord folder = register_folder(tmp_.path() / "project");
  const Uuid agent = create_agent("Ada", Permission::ReadOnly);
  // The folder is chosen before the message is sent, so the binding is in place by the time the
  // run is prepared.
  ASSERT_TRUE(host_projects::choose_direct_folder(projects(), *host_, Principal::user(), desktop_, agent, folder.id));
  const Uuid run = send(agent, "Please fix the parser");
  const LaunchContext c = prepared(agent, run);
  EXPECT_EQ(c.working_directory, folder.path);
  ASSERT_TRUE(c.confinement);
  // The agent is read-only, so the folder chosen through the real service is granted for reading,
  // just as with the fake binding.
  EXPECT_EQ(c.confinement->read_roots.back(), folder.path);
  EXPECT_NE(c.prompt.find("\nThe local user selected this folder for your independent agent."), std::string::npos);
  EXPECT_NE(c.prompt.find("Available folders for new work:\n" + folder.id.to_string() + ": src\n"),
            std::string::npos);
}

TEST_F(LaunchContextTest, ANativeFallbackWithoutAPrivateIdentity) {
  // Claude's own login cannot be carried into a private home.
  const auto [full, full_run] = agent_with_run(Permission::FullAccess, domain::Provider::Claude);
  // Without confinement the run can fall back on the user's own login where it is. The context
  // then has no identity, the stored scope starts with "native:", and the request names the
  // default account.
  const LaunchContext f = prepared(full, full_run);
  EXPECT_FALSE(f.identity);
  EXPECT_EQ(state().agent(full)->provider_session_scope, "native:claude:default-claude");
  EXPECT_TRUE(std::holds_alternative<providers::LaunchAccount::Default>(run_request(f).account->v));

  // A confined run has no such way out: it needs a private identity home, so the same provider
  // that worked with full access is refused here.
  const auto [confined, confined_run] = agent_with_run(Permission::Workspace, domain::Provider::Claude);
  auto refused = prepare(confined, confined_run);
  ASSERT_FALSE(refused);
  // Just the start of the message is compared, so the explanation after it can be reworded without
  // touching this test.
  EXPECT_TRUE(refused.error().message().starts_with("claude cannot use a private identity home: Claude Code keeps"));
}

TEST_F(LaunchContextTest, ANativeAccountRunsOnItsAccountHomesLogin) {
  const Uuid account = new_id();
  commit(Principal::user(), Action{Action::UpsertAccount{.account = domain::Account{
                                       .id = account, .provider = domain::Provider::Codex, .label = "Work"}}});
  const Uuid agent = create_agent("Ada");
  domain::AgentConfig config = state().agent(agent)->config;
  config.account = account;
  // The account is selected before the message is sent, so the run belongs to the agent's new
  // configuration.
  commit(Principal::user(), Action{Action::SetAgentConfig{.agent = agent, .config = config}});
  const Uuid run = send(agent, "Please fix the parser");

  // Not signed in yet: the run cannot start.
  auto refused = prepare(agent, run);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the selected codex account has no login");

  // The login is looked for in the account's own directory, named by its id. Writing the file is
  // all it takes to sign in.
  const fs::path home = host_->data_dir / "accounts" / account.to_string();
  host::testing::write_file(home / "auth.json",
                            R"({"tokens":{"access_token":"at","refresh_token":"rt","expires_at":4102444800}})");
  // The same run is prepared again, which shows that the earlier refusal neither used it up nor
  // replaced it.
  const LaunchContext c = prepared(agent, run);
  ASSERT_TRUE(c.identity);
  EXPECT_EQ(c.identity->resume_scope, "codex:" + account.to_string());
  EXPECT_EQ(c.identity->launch_account.label, "Work");
  // The identity home is separate from the account's directory and has a level for the agent and
  // one for the account, so two agents on one account do not share a home.
  EXPECT_EQ(c.identity->home,
            (host_->data_dir / "identities" / agent.to_string() / account.to_string()).native());
  const providers::RunRequest request = run_request(c);
  // The pointer leads into the request's own account, so the request is kept in a variable that
  // lives as long as the pointer is used.
  const auto* launched = std::get_if<providers::LaunchAccount::Home>(&request.account->v);
  ASSERT_NE(launched, nullptr);
  EXPECT_EQ(launched->home, c.identity->home);
}

TEST_F(LaunchContextTest, SecretValuesAreTheSavedValuesThenTheToken) {
  // ZETA is saved before ALPHA, yet both the values and the names are expected in name order, so
  // the result does not depend on the order of saving.
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "ZETA", "z-value"));
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "ALPHA", "a-value"));
  // An empty value would match at every position of a text, so it cannot serve as something to
  // hide. The variable still exists, and its name is listed in the prompt.
  ASSERT_TRUE(environment::update_desktop_environment(host_->data_dir, desktop_, "EMPTY", ""));
  const auto [agent, run] = agent_with_run(Permission::Workspace);
  const LaunchContext c = prepared(agent, run);
  EXPECT_EQ(c.secret_values,
            (std::vector<std::string>{"a-value", "z-value", c.tool_server.env.at("ZINTU_CONTROL_TOKEN")}));
  EXPECT_NE(c.prompt.find("Available desktop environment variable names: ALPHA, EMPTY, ZETA.\n"), std::string::npos);
  // The agent learns the names from the prompt but never the values.
  EXPECT_EQ(c.prompt.find("a-value"), std::string::npos);
}

TEST_F(LaunchContextTest, AnApiKeyAccountsKeyAndHeaderValuesAreSecretValues) {
  const fs::path home = host_->data_dir / "accounts" / "keyed";
  // The resolver returns an API key account whatever the agent's configuration says. It captures
  // home by reference, so home must outlive the preparation below.
  services_.resolve_account = [&](const domain::AppState&, const domain::AgentConfig&, const fs::path&) {
    providers::ApiEndpoint endpoint{.base_url = "http://127.0.0.1:9", .headers = {{"X-Tenant", "tenant-secret"}}};
    return std::expected<providers::LaunchAccount, AppError>(providers::LaunchAccount{
        providers::LaunchAccount::ApiKey{"Keyed", "OPENAI_API_KEY", "sk-account-key", home.native(), endpoint}});
  };
  const auto [agent, run] = agent_with_run(Permission::Workspace);
  const LaunchContext c = prepared(agent, run);
  // The account's values follow the token: first the key, then the header's value. The header name
  // X-Tenant is not a secret and stays out.
  EXPECT_EQ(c.secret_values, (std::vector<std::string>{c.tool_server.env.at("ZINTU_CONTROL_TOKEN"), "sk-account-key",
                                                       "tenant-secret"}));
}

TEST_F(LaunchContextTest, ASignedInLoginsKeysAreSecretValues) {
  // An OpenCode account holds its keys in its own auth.json; the agent's
  // identity home gets a copy, and the run keeps them out of its texts.
  const fs::path home = host_->data_dir / "accounts" / "signed-in";
  fs::create_directories(home / "data" / "opencode");
  // create_directories leaves the modes to the process's umask, so each level is set to owner
  // access explicitly, as fits a place that holds keys.
  for (const fs::path& dir : {home, home / "data", home / "data" / "opencode"}) ::chmod(dir.c_str(), 0700);
  // Two logins with keys of very different length: sk-signed-in-key is expected among the secret
  // values, while the two characters of k7 are not.
  host::testing::write_file(home / "data" / "opencode" / "auth.json",
                            R"({"loopback":{"type":"api","key":"sk-signed-in-key"},"short":{"type":"api","key":"k7"}})");
  services_.resolve_account = [&](const domain::AppState&, const domain::AgentConfig&, const fs::path&) {
    return std::expected<providers::LaunchAccount, AppError>(
        providers::LaunchAccount{providers::LaunchAccount::Home{"Signed in", home.native()}});
  };
  const auto [agent, run] = agent_with_run(Permission::Workspace, domain::Provider::OpenCode);
  const LaunchContext c = prepared(agent, run);
  ASSERT_TRUE(c.identity);
  // A key too short to be redacted is not listed.
  EXPECT_EQ(c.secret_values,
            (std::vector<std::string>{c.tool_server.env.at("ZINTU_CONTROL_TOKEN"), "sk-signed-in-key"}));
}

TEST_F(LaunchContextTest, TheProviderSessionIsResumedWithinItsLimits) {
  const auto [agent, first] = agent_with_run(Permission::Workspace);
  // Nothing has run yet, so there is no session to resume, but this preparation already counts as
  // the session's first turn.
  ASSERT_FALSE(prepared(agent, first).resume_session);
  // The session id becomes known through the start report, and the finish report ends the run, so
  // the next message can start a second one that finds session-1.
  report(commands::RuntimeEvent::AgentStarted{.agent = agent, .run = first, .provider_session = "session-1"});
  report(commands::RuntimeEvent::AgentFinished{.agent = agent, .run = first, .result = "done"});
  const Uuid second = send(agent, "And the lexer");
  const LaunchContext resumed = prepared(agent, second);
  EXPECT_EQ(resumed.resume_session, "session-1");
  EXPECT_EQ(state().agent_memory(agent)->session_turns, 2u);
  // A resumed session carries no checkpoint.
  EXPECT_EQ(resumed.prompt.find("Fresh provider session."), std::string::npos);

  // The decision itself: turns, host prompt bytes and the scope.
  domain::Agent a;
  // Both the session and its scope are set, so in the table below any refusal comes from the
  // memory's counters or from a different scope.
  a.provider_session = "s";
  a.provider_session_scope = "codex:default-codex";
  struct Case {
    std::uint16_t turns;
    std::uint64_t bytes;
    std::string scope;
    bool resumes;
  };
  // Resuming needs from 1 to 7 turns, fewer than 65536 prompt bytes and an equal scope. The rows
  // sit on both sides of each limit: 7 turns pass and 8 do not, 65535 bytes pass and 65536 do not.
  const Case cases[] = {
      {1, 0, "codex:default-codex", true},      {7, 100, "codex:default-codex", true},
      {3, 65535, "codex:default-codex", true},  {0, 0, "codex:default-codex", false},
      {8, 0, "codex:default-codex", false},     {3, 65536, "codex:default-codex", false},
      {3, 10, "codex:other-account", false},
  };
  for (const Case& c : cases) {
    domain::AgentMemory m;
    m.session_turns = c.turns;
    m.session_prompt_bytes = c.bytes;
    EXPECT_EQ(choose_resume_session(a, &m, c.scope).has_value(), c.resumes) << c.turns << " " << c.bytes;
  }
  // Without a memory there are no counts to judge by, so a fresh session is chosen even though the
  // agent has a session and the scope matches.
  EXPECT_FALSE(choose_resume_session(a, nullptr, "codex:default-codex")) << "no memory";
}

TEST_F(LaunchContextTest, IdentityNoticesGoToTheRunLog) {
  // This replaces the login in the user's home with one that expires 300 seconds from now: still
  // usable, so the preparation succeeds, but near enough to its end to cause a notice.
  host::testing::write_file(fs::path(std::getenv("HOME")) / ".codex/auth.json",
                            R"({"tokens":{"access_token":"at","refresh_token":"rt","expires_at":)" +
                                std::to_string(identities::Time::now().secs + 300) + "}}");
  const auto [agent, run] = agent_with_run(Permission::Workspace);
  const LaunchContext c = prepared(agent, run);
  ASSERT_TRUE(c.identity);
  // The notice does not show in the returned context, so it is read from the agent's live run
  // record, where it must be the last line of the log.
  const std::optional<host::LiveRunStatus> status = host_->agents->live_run_record(agent);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->log.back(), "the user's own codex login expires soon; Zintu never refreshes it");
}

}  // namespace
}  // namespace zintu::agents::launch_context_test
