// Agent actions through the store's commit: building agents, configuring,
// renaming, archiving, cancelling and deleting them, and their notes.

#include <gtest/gtest.h>

#include <string>

#include "apply/pipeline.h"
#include "zintu/commands/action.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/spaces/spaces.h"

namespace zintu::apply::agent_actions_test {
namespace {

using commands::Action;
using commands::Effect;
using commands::Receipt;
using domain::Agent;
using domain::AgentConfig;
using domain::AgentRole;
using domain::AgentStatus;
using domain::AppState;
using domain::Permission;
using domain::Principal;
using domain::Provider;

// Only the last byte varies, so two ids are equal exactly when their n is. A test can thus name
// something absent by taking a number nobody else uses, as id(98) and id(99) do below.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[0] = 0xef;
  u.bytes[6] = 0x40;
  u.bytes[8] = 0x80;
  u.bytes[15] = n;
  return u;
}

// The numbers must stay distinct across the whole file, because tests add their own beside these:
// 40 for a task, 50 to 53 for windows, 98 and 99 for things that do not exist, 101 to 108 for a
// chain of agents.
const Uuid kDesktop = id(1);
const Uuid kOtherDesktop = id(2);
const Uuid kMain = id(3);
const Uuid kOtherMain = id(4);
const Uuid kWorker = id(5);  // the main agent's child
const Uuid kCodexAccount = id(10);
const Uuid kClaudeAccount = id(11);
const Uuid kManagedAccount = id(12);
const Uuid kSettingsDevice = id(20);  // every desktop, control, settings management
const Uuid kPlainDevice = id(21);     // control of kDesktop only
const Uuid kApprover = id(22);        // control and permission approval on kDesktop
const Uuid kRun = id(30);

// The baseline every fixture agent starts from: Codex, Workspace, and everything else, such as
// account and model, as AgentConfig leaves it. A test that passes config() for such an agent
// therefore asks for no change, and one altered field is the whole difference.
AgentConfig config(Provider provider = Provider::Codex, Permission permission = Permission::Workspace) {
  AgentConfig c;
  c.provider = provider;
  c.permission = permission;
  return c;
}

Agent agent(Uuid agent_id, Uuid desktop, std::string name, std::optional<Uuid> parent = std::nullopt) {
  Agent a;
  a.id = agent_id;
  a.desktop = desktop;
  a.name = std::move(name);
  a.parent = parent;
  // The role follows from the parent alone, so an agent built here without one is a main agent. A
  // test that wants a worker without a parent has to set the role itself afterwards.
  a.role = parent ? AgentRole::Worker : AgentRole::Main;
  a.config = config();
  return a;
}

// A small state that commits change in place. Tests make a new one whenever an earlier commit
// could influence the next check, and they look agents up again by id after a commit instead of
// reading through an older reference.
struct Fixture {
  AppState state;
  Fixture() {
    state.revision = 5;
    state.settings.main_config = config();
    // The saved role configurations differ from the main one so that a result shows which source
    // it came from. The planner's is above Workspace, which makes the lowering for children
    // visible. No worker configuration is saved, so tests for that role see the fallback until
    // they set one.
    state.settings.roles.planner = config(Provider::Claude, Permission::FullAccess);
    state.settings.roles.builder = config(Provider::Codex, Permission::ReadOnly);
    // Each desktop and its main agent refer to each other: the desktop by main_agent, the agent by
    // its desktop field. Both halves are written in the same pass so that they agree. The second
    // desktop exists to give tests an agent that is real but belongs elsewhere.
    for (auto [d, main, name] : {std::tuple{kDesktop, kMain, "Home"}, std::tuple{kOtherDesktop, kOtherMain, "Work"}}) {
      domain::Desktop desktop;
      desktop.id = d;
      desktop.name = name;
      desktop.main_agent = main;
      state.desktops.push_back(desktop);
      state.agents.push_back(agent(main, d, "Zintu"));
    }
    state.active_desktop = kDesktop;
    // This makes the main agent's child count 1 before a test begins, which matters wherever
    // children are counted. Its name also occupies the default name Hermes.
    state.agents.push_back(agent(kWorker, kDesktop, "Hermes", kMain));
    // The managed account is a Codex one, like the worker's provider, so a refusal to use it comes
    // from its access kind and not from a provider mismatch.
    state.accounts = {{.id = kCodexAccount, .provider = Provider::Codex, .label = "codex"},
                      {.id = kClaudeAccount, .provider = Provider::Claude, .label = "claude"},
                      {.id = kManagedAccount,
                       .provider = Provider::Codex,
                       .label = "managed",
                       .access = domain::AccountAccess::Managed}};
    domain::Device settings;
    settings.id = kSettingsDevice;
    settings.name = "Laptop";
    // This device has no right to approve permissions. That separates two rights the tests tell
    // apart: it may change an agent's provider, but it may not raise an agent to full access.
    settings.access = {.all_desktops = true, .control = true, .settings = domain::SettingsAccess::Manage};
    domain::Device plain;
    plain.id = kPlainDevice;
    plain.name = "Tablet";
    // The grant gives control without configure_agents or approve_permissions. Tests rely on that
    // being enough to change a model or lower a permission, and too little to change provider or
    // account or to raise a permission.
    plain.grants = {{.desktop = kDesktop, .control = true}};
    domain::Device approver;
    approver.id = kApprover;
    approver.name = "Phone";
    // Unlike the plain device, this one may approve permissions, so it can create an agent from
    // FullAccess defaults. That right still does not let it pick another account for a new child.
    approver.grants = {{.desktop = kDesktop, .control = true, .configure_agents = true, .approve_permissions = true}};
    state.devices = {settings, plain, approver};
  }
  // The agent must exist, since the lookup result is dereferenced unchecked. Tests about missing
  // agents go through run() with an unknown id instead.
  Agent& find(Uuid a) { return *state.agent(a); }
  //! Puts the agent in a run (kRun), as a started run leaves it.
  void start(Uuid a, AgentStatus status = AgentStatus::Running) {
    // Status and run are set together because cancelling reports the run's id in its effect. The
    // state is edited directly, without a commit, so no start checks apply.
    find(a).status = status;
    find(a).run = kRun;
  }
  // The user is the default principal, so a test names one only when rights are the point. A
  // refusal comes back as a value, which lets expect_refused compare its text.
  std::expected<Receipt, AppError> run(Action action, Principal principal = Principal::user()) {
    return testing::commit(state, principal, std::move(action));
  }
  // Commits and returns the one agent the command created.
  Agent& create(Action action, Principal principal = Principal::user()) {
    // Checks here are EXPECT rather than ASSERT because gtest's fatal assertions need a function
    // returning void. The new agent is taken from the end of the list, so this suits only commands
    // that append exactly one agent. Read the returned reference before the next commit.
    auto receipt = run(std::move(action), principal);
    // The text after << is evaluated only when the check fails. That matters because error() may
    // be called only on a result that holds an error.
    EXPECT_TRUE(receipt) << receipt.error().report();
    EXPECT_EQ(receipt->created.size(), 1u);
    return state.agents.edit_back();
  }
};

// The message must match exactly, so rewording a refusal in the pipeline means changing it here
// too. The row names the case in a failure. ASSERT_FALSE leaves only this helper, so a caller's
// remaining checks still run after an unexpected success.
void expect_refused(const std::expected<Receipt, AppError>& result, std::string_view text, std::string_view row) {
  ASSERT_FALSE(result) << row;
  EXPECT_EQ(result.error().text(), text) << row << ": " << result.error().report();
}

// ----- creating agents -----

TEST(AgentActions, ChildrenAreBoundedInDepthAndNumber) {
  Fixture f;
  // A chain under the main agent: each link one deeper.
  Uuid parent = kMain;
  // The links are pushed straight into the state, so the depth rule does not see them being made.
  // id(101) has one ancestor, kMain, and each further link adds one. A child of id(107) gets 8
  // ancestors and is accepted; a child of id(108) would get 9 and is refused.
  for (std::uint8_t depth = 1; depth <= 8; ++depth) {
    Uuid child = id(static_cast<std::uint8_t>(100 + depth));
    f.state.agents.push_back(agent(child, kDesktop, "link", parent));
    parent = child;
  }
  // id(107) has 7 ancestors, id(108) 8.
  EXPECT_TRUE(f.run(Action{Action::CreateAgent{kDesktop, id(107), AgentRole::Worker, "deep", std::nullopt}}));
  expect_refused(f.run(Action{Action::CreateAgent{kDesktop, id(108), AgentRole::Worker, "deeper", std::nullopt}}),
                 "delegation depth exceeded", "8 ancestors");

  Fixture g;  // kMain has one child already
  // The loop adds 30 children to the one from the fixture, giving 31. The next creation makes the
  // 32nd and passes, and the one after it meets the limit. Random ids serve here because no child
  // is addressed by number.
  for (int i = 1; i < 31; ++i) g.state.agents.push_back(agent(new_id(), kDesktop, "kid", kMain));
  EXPECT_TRUE(g.run(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Worker, "32nd", std::nullopt}}));
  expect_refused(g.run(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Worker, "33rd", std::nullopt}}),
                 "direct child limit reached: an agent has at most 32 child agents, archived ones included; the user "
                 "makes room for another by deleting finished ones (DeleteAgent)",
                 "33rd child");
  // An archived child still counts; a deleted one no longer does.
  const Uuid finished = g.state.agents.back().id;
  // The agent archived is the 32nd, the last one created. Its id was copied beforehand because the
  // deletion below takes the agent itself out of the state.
  EXPECT_TRUE(g.run(Action{Action::SetAgentArchived{finished, true}}));
  expect_refused(g.run(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Worker, "33rd", std::nullopt}}),
                 std::string(domain::kDirectChildLimitReached), "33rd child beside an archived one");
  // Deleting brings the count from 32 back to 31, so the same request that was refused just above
  // now fits as the 32nd child again.
  EXPECT_TRUE(g.run(Action{Action::DeleteAgent{finished}}));
  auto again = g.run(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Worker, "again 32nd", std::nullopt}});
  EXPECT_TRUE(again) << again.error().report();
}

TEST(AgentActions, ChildConfigurationStaysUnderItsParent) {
  Fixture f;
  // Grok appears in no saved configuration of the fixture, so a Grok child proves that the
  // settings came from the parent. FullAccess leaves room to see the permission drop to Workspace.
  f.find(kMain).config = config(Provider::Grok, Permission::FullAccess);
  // No saved worker configuration: the parent's own, lowered to Workspace.
  Agent& worker = f.create(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Worker, "w", std::nullopt}});
  EXPECT_EQ(worker.config, config(Provider::Grok, Permission::Workspace));
  EXPECT_EQ(worker.role, AgentRole::Worker);
  EXPECT_EQ(worker.parent, kMain);
  EXPECT_EQ(worker.status, AgentStatus::Idle);
  EXPECT_FALSE(worker.workflow);

  // A saved role configuration is lowered too (the planner's is FullAccess).
  Agent& planner = f.create(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Planner, "p", std::nullopt}});
  EXPECT_EQ(planner.config, config(Provider::Claude, Permission::Workspace));

  // A read-only parent gives read-only children.
  f.find(kMain).config.permission = Permission::ReadOnly;
  // Three permissions meet here: the planner's saved FullAccess, the Workspace ceiling for
  // children and the parent's ReadOnly. The lowest one wins.
  Agent& reader = f.create(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Planner, "r", std::nullopt}});
  EXPECT_EQ(reader.config.permission, Permission::ReadOnly);

  struct Row {
    const char* name;
    Principal principal;
    AgentRole role;
    std::optional<AgentConfig> config;
    // A null refusal means that the command must succeed; otherwise it holds the exact text
    // expected.
    const char* refusal;
  };
  // The parent is kMain with Codex, Workspace and no account, and the only saved provider that
  // differs is the planner's Claude. An agent may therefore ask for Claude as a planner but not as
  // a worker. The planner row asks for Workspace while the saved permission is FullAccess, so only
  // provider and account have to match, not the permission.
  const Row rows[] = {
      {"full access even for the user", Principal::user(), AgentRole::Worker,
       config(Provider::Codex, Permission::FullAccess),
       "child permission exceeds delegation authority; approve separately"},
      {"main role", Principal::user(), AgentRole::Main, std::nullopt,
       "only desktop creation can create a main agent"},
      {"user changes provider", Principal::user(), AgentRole::Worker, config(Provider::Claude), nullptr},
      {"agent changes provider", Principal::agent(kMain), AgentRole::Worker, config(Provider::Claude),
       "provider/account change must match the saved role configuration"},
      {"agent keeps its provider", Principal::agent(kMain), AgentRole::Worker, config(Provider::Codex), nullptr},
      {"agent takes the saved role configuration", Principal::agent(kMain), AgentRole::Planner,
       config(Provider::Claude), nullptr},
      {"device changes account", Principal::device(kApprover), AgentRole::Worker,
       [] {
         // The account belongs to the same provider as the configuration, so the refusal can only
         // be about the right to change accounts and not about a mismatch between the two.
         AgentConfig c = config();
         c.account = kCodexAccount;
         return c;
       }(),
       "provider/account change must match the saved role configuration"},
      {"another agent's child", Principal::agent(kWorker), AgentRole::Worker, std::nullopt, "agent ownership denied"},
  };
  for (const Row& row : rows) {
    // A state of its own for each row keeps children made by accepted rows out of the later ones.
    Fixture g;
    auto result = g.run(Action{Action::CreateAgent{kDesktop, kMain, row.role, "c", row.config}}, row.principal);
    if (row.refusal != nullptr) {
      expect_refused(result, row.refusal, row.name);
    } else {
      EXPECT_TRUE(result) << row.name << ": " << result.error().report();
    }
  }
}

TEST(AgentActions, CreateAgentFindsItsParent) {
  Fixture f;
  // The user's child goes under the desktop's main agent, an agent's under itself.
  EXPECT_EQ(f.create(Action{Action::CreateAgent{kDesktop, std::nullopt, AgentRole::Worker, "a", std::nullopt}}).parent,
            kMain);
  EXPECT_EQ(f.create(Action{Action::CreateAgent{kDesktop, std::nullopt, AgentRole::Worker, "b", std::nullopt}},
                     Principal::agent(kWorker))
                .parent,
            kWorker);
  expect_refused(f.run(Action{Action::CreateAgent{kDesktop, id(99), AgentRole::Worker, "c", std::nullopt}}),
                 "parent missing", "missing parent");
  // This parent exists, unlike id(99) above, but lives on the other desktop. The two cases must
  // keep separate messages.
  expect_refused(f.run(Action{Action::CreateAgent{kDesktop, kOtherMain, AgentRole::Worker, "c", std::nullopt}}),
                 "cross-desktop parent", "other desktop");

  // A parent whose own work is returning accepts no new children.
  domain::Task task;
  task.id = id(40);
  task.desktop = kDesktop;
  task.goal = "Research";
  task.assigned_agent = kWorker;
  // The link runs both ways: the task names its assigned agent, and below the agent names its
  // task. The Returning phase is what closes the parent to new children.
  task.work = domain::TaskWork{{}, {domain::WorkPhase::Returning{{kRun, "s"}}}};
  f.state.tasks.push_back(task);
  f.find(kWorker).task = task.id;
  auto refused = f.run(Action{Action::CreateAgent{kDesktop, kWorker, AgentRole::Worker, "c", std::nullopt}});
  ASSERT_FALSE(refused);
  // text() gives only the outermost message, here the step that failed. The actual reason sits in
  // causes(), so expect_refused alone would not check it.
  EXPECT_EQ(refused.error().text(), "delegation");
  EXPECT_EQ(refused.error().causes(), std::vector<std::string>{"work is returning and accepts no new starts"});
}

TEST(AgentActions, NamesOfNewAgents) {
  Fixture f;
  // CreateAgent keeps surrounding spaces in a name that has other characters, while
  // CreateIndependentAgent trims them. The two are pinned side by side so that a shared helper
  // cannot silently change either.
  EXPECT_EQ(f.create(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Worker, "  Spaced  ", std::nullopt}}).name,
            "  Spaced  ");
  EXPECT_EQ(f.create(Action{Action::CreateIndependentAgent{kDesktop, "  Spaced  ", config()}}).name, "Spaced");
  // Blank names take the next free default name (Hermes is taken).
  EXPECT_EQ(f.create(Action{Action::CreateAgent{kDesktop, kMain, AgentRole::Worker, " ", std::nullopt}}).name,
            "Athena");
  // The expected name depends on the commits before it: Hermes is the fixture's worker and Athena
  // was given out just above, so the next free one is Apollo. Another blank name created earlier
  // in this test would shift it.
  EXPECT_EQ(f.create(Action{Action::CreateIndependentAgent{kDesktop, "", config()}}).name, "Apollo");
  expect_refused(f.run(Action{Action::CreateIndependentAgent{kDesktop, std::string(257, 'n'), config()}}),
                 "text exceeds bounds or contains null bytes", "long name");
  expect_refused(f.run(Action{Action::CreateIndependentAgent{id(99), "x", config()}}), "desktop does not exist",
                 "missing desktop");
}

TEST(AgentActions, IndependentAgents) {
  Fixture f;
  Agent& made = f.create(Action{Action::CreateIndependentAgent{kDesktop, "Solo", config(Provider::Claude)}});
  // Having no parent does not make the agent a main one; that role comes only with a desktop.
  EXPECT_EQ(made.role, AgentRole::Worker);
  EXPECT_EQ(made.desktop, kDesktop);
  EXPECT_FALSE(made.parent);
  EXPECT_EQ(made.config, config(Provider::Claude));
  // Every agent has a memory after the commit that made it.
  EXPECT_TRUE(f.state.agent_memories.contains(made.id));

  // The account exists but is a Codex one, so the refusal is about the pair and not about an
  // unknown account.
  AgentConfig wrong_account = config(Provider::Claude);
  wrong_account.account = kCodexAccount;
  expect_refused(f.run(Action{Action::CreateIndependentAgent{kDesktop, "x", wrong_account}}),
                 "account/provider mismatch", "account of another provider");

  // Defaults: the saved worker configuration, else the main configuration.
  Fixture g;
  // Cursor is used nowhere else in the fixture, so finding it in the new agent shows that the main
  // configuration was the source. FullAccess sets up the device checks that follow.
  g.state.settings.main_config = config(Provider::Cursor, Permission::FullAccess);
  EXPECT_EQ(g.create(Action{Action::CreateIndependentAgentFromDefaults{kDesktop, "d"}}).config,
            config(Provider::Cursor, Permission::FullAccess));
  // The command carries no configuration, yet the device is held to what the defaults would grant.
  // Otherwise a device without approval could gain full access simply by leaving the choice to the
  // settings.
  expect_refused(g.run(Action{Action::CreateIndependentAgentFromDefaults{kDesktop, "d"}}, Principal::device(kPlainDevice)),
                 "host permission approval required for FullAccess defaults", "device without approval");
  EXPECT_TRUE(g.run(Action{Action::CreateIndependentAgentFromDefaults{kDesktop, "d"}}, Principal::device(kApprover)));
  g.state.settings.roles.worker = config(Provider::Grok);
  // The device refused a moment ago now passes: the saved worker configuration takes precedence
  // over the main one, and its permission is Workspace, so no approval is needed.
  EXPECT_EQ(g.create(Action{Action::CreateIndependentAgentFromDefaults{kDesktop, "d"}}, Principal::device(kPlainDevice))
                .config,
            config(Provider::Grok));
}

// ----- configuring -----

TEST(AgentActions, SetAgentConfigForgetsTheSessionOnlyOnAChange) {
  Fixture f;
  Agent& worker = f.find(kWorker);
  worker.thread = "t";
  worker.provider_session = "p";
  // An empty selection is enough, because the checks below look only at whether the optional holds
  // a value.
  worker.workflow = domain::WorkflowSelection{};
  // Saving the configuration the agent already has must leave its session alone; otherwise
  // confirming unchanged settings would lose the conversation.
  ASSERT_TRUE(f.run(Action{Action::SetAgentConfig{kWorker, worker.config}}));
  EXPECT_EQ(f.find(kWorker).thread, "t");
  EXPECT_EQ(f.find(kWorker).provider_session, "p");
  EXPECT_TRUE(f.find(kWorker).workflow);

  AgentConfig changed = config();
  // One changed field is enough to drop the thread, the provider session and the workflow
  // selection together.
  changed.model = "big";
  ASSERT_TRUE(f.run(Action{Action::SetAgentConfig{kWorker, changed}}));
  EXPECT_EQ(f.find(kWorker).config, changed);
  EXPECT_FALSE(f.find(kWorker).thread);
  EXPECT_FALSE(f.find(kWorker).provider_session);
  EXPECT_FALSE(f.find(kWorker).workflow);
}

TEST(AgentActions, SetAgentConfigRights) {
  // These variants each differ from the worker's own configuration in a single field, so a row's
  // outcome can be put down to that field.
  AgentConfig with_model = config();
  with_model.model = "m";
  AgentConfig with_account = config();
  with_account.account = kCodexAccount;
  AgentConfig blank_model = config();
  blank_model.model = " ";
  struct Row {
    const char* name;
    Principal principal;
    AgentConfig config;
    const char* refusal;
  };
  const char* kDeviceChange = "device config change requires local user or explicit permission approval";
  // The worker starts with Codex, Workspace and no account, and each row is measured against that.
  // ReadOnly is a step down and FullAccess a step up, which is why the plain device may do the
  // first and not the second. The agent row asks for no change at all, so its refusal comes from
  // who is asking.
  const Row rows[] = {
      {"user raises to full access", Principal::user(), config(Provider::Codex, Permission::FullAccess), nullptr},
      {"plain device changes the model", Principal::device(kPlainDevice), with_model, nullptr},
      {"plain device lowers permission", Principal::device(kPlainDevice), config(Provider::Codex, Permission::ReadOnly),
       nullptr},
      {"plain device raises permission", Principal::device(kPlainDevice),
       config(Provider::Codex, Permission::FullAccess), kDeviceChange},
      {"plain device changes provider", Principal::device(kPlainDevice), config(Provider::Claude), kDeviceChange},
      {"plain device changes account", Principal::device(kPlainDevice), with_account, kDeviceChange},
      {"settings device changes provider", Principal::device(kSettingsDevice), config(Provider::Claude), nullptr},
      {"blank model", Principal::user(), blank_model, "required text is blank"},
      {"agent", Principal::agent(kWorker), config(), "requires user or authorized device"},
  };
  for (const Row& row : rows) {
    Fixture f;
    auto result = f.run(Action{Action::SetAgentConfig{kWorker, row.config}}, row.principal);
    if (row.refusal != nullptr) {
      expect_refused(result, row.refusal, row.name);
    } else {
      ASSERT_TRUE(result) << row.name << ": " << result.error().report();
      EXPECT_EQ(f.find(kWorker).config, row.config) << row.name;
    }
  }

  // Full access needs the right to approve permissions, even with settings management.
  Fixture f;
  expect_refused(f.run(Action{Action::SetAgentConfig{kWorker, config(Provider::Codex, Permission::FullAccess)}},
                       Principal::device(kSettingsDevice)),
                 "device cannot approve permissions", "settings device grants full access");
  // A refused command must leave the state as it was, so the permission is still the fixture's
  // Workspace.
  EXPECT_EQ(f.find(kWorker).config.permission, Permission::Workspace);
  // The model change below is one that even the plain device may make on an idle agent, so being
  // in a run is the only thing left to refuse it.
  f.start(kWorker);
  expect_refused(f.run(Action{Action::SetAgentConfig{kWorker, with_model}}), "cannot reconfigure an active agent",
                 "running");
  // The commit's provider account check finds the agent missing first.
  expect_refused(f.run(Action{Action::SetAgentConfig{id(99), with_model}}), "Agent is unavailable", "missing");
}

TEST(AgentActions, SetAgentAccount) {
  // The two expected values say what the caller believes the agent uses now, and the command is
  // refused when they no longer hold. Their defaults match the fixture's worker, so a row that
  // passes only an account tests something other than this check.
  auto set = [](std::optional<Uuid> account, Provider expected_provider = Provider::Codex,
                std::optional<Uuid> expected_account = std::nullopt) {
    return Action{Action::SetAgentAccount{kWorker, expected_provider, expected_account, account}};
  };
  struct Row {
    const char* name;
    // A plain function pointer, so a row's lambda cannot capture anything and has to work through
    // the fixture it is given.
    void (*setup)(Fixture&);
    Action action;
    const char* refusal;
  };
  // The running row uses Cancelling on purpose: an agent that has been told to stop still counts
  // as busy until its work has finished.
  const Row rows[] = {
      {"archived", [](Fixture& f) { f.state.archived_agent_ids.insert(kWorker); }, set(kCodexAccount),
       "Restore this agent before changing accounts"},
      {"expected another provider", [](Fixture&) {}, set(kCodexAccount, Provider::Claude),
       "The agent's provider account changed; reopen the account picker"},
      {"expected an account", [](Fixture&) {}, set(kCodexAccount, Provider::Codex, kCodexAccount),
       "The agent's provider account changed; reopen the account picker"},
      {"running", [](Fixture& f) { f.start(kWorker, AgentStatus::Cancelling); }, set(kCodexAccount),
       "Stop this agent and wait for its work to finish before changing accounts"},
      {"unknown account", [](Fixture&) {}, set(id(98)), "account does not exist"},
      {"account of another provider", [](Fixture&) {}, set(kClaudeAccount), "account/provider mismatch"},
      {"managed", [](Fixture&) {}, set(kManagedAccount), "Managed provider accounts are not available yet"},
      {"missing agent", [](Fixture& f) { f.state.agents.erase_if([](auto& a) { return a.id == kWorker; }); },
       set(kCodexAccount), "Agent is unavailable"},  // the commit's provider account check
  };
  for (const Row& row : rows) {
    Fixture f;
    row.setup(f);
    expect_refused(f.run(row.action), row.refusal, row.name);
  }

  Fixture f;
  Agent& worker = f.find(kWorker);
  worker.thread = "t";
  worker.provider_session = "p";
  worker.provider_session_scope = "s";
  // The worker has no account, so asking for none is accepted without ending its session. The real
  // change that follows clears the thread, the provider session and its scope.
  ASSERT_TRUE(f.run(set(std::nullopt)));  // the current account: nothing changes
  EXPECT_EQ(f.find(kWorker).thread, "t");
  ASSERT_TRUE(f.run(set(kCodexAccount)));
  EXPECT_EQ(f.find(kWorker).config.account, kCodexAccount);
  EXPECT_FALSE(f.find(kWorker).thread);
  EXPECT_FALSE(f.find(kWorker).provider_session);
  EXPECT_FALSE(f.find(kWorker).provider_session_scope);
}

TEST(AgentActions, RenameAgent) {
  Fixture f;
  f.start(kWorker);  // renaming is allowed while running
  // A window is retitled only when it is a chat, belongs to the renamed agent and still carries
  // the old name. The first window meets all three conditions. Each of the others fails exactly
  // one: a custom title, a terminal, another owner.
  for (auto [n, kind, title, owner] :
       {std::tuple{50, domain::WindowKind::Chat, "Hermes", kWorker}, std::tuple{51, domain::WindowKind::Chat, "Notes", kWorker},
        std::tuple{52, domain::WindowKind::Terminal, "Hermes", kWorker}, std::tuple{53, domain::WindowKind::Chat, "Hermes", kMain}}) {
    domain::Window window;
    window.id = id(static_cast<std::uint8_t>(n));
    window.kind = kind;
    window.title = title;
    window.owner = owner;
    window.desktop = kDesktop;
    window.placement = {0, 0, 800, 600};
    f.state.windows.push_back(window);
  }
  ASSERT_TRUE(f.run(Action{Action::RenameAgent{kWorker, "  Nyx "}}));
  EXPECT_EQ(f.find(kWorker).name, "Nyx");
  std::vector<std::string> titles;
  for (const auto& w : f.state.windows) titles.push_back(w.title);
  // The order is that of insertion, so only the first entry may differ from what the loop put in.
  EXPECT_EQ(titles, (std::vector<std::string>{"Nyx", "Notes", "Hermes", "Hermes"}));

  expect_refused(f.run(Action{Action::RenameAgent{kMain, "Boss"}}), "the desktop main agent keeps its name", "main");
  expect_refused(f.run(Action{Action::RenameAgent{kWorker, " \n"}}), "required text is blank", "blank");
  expect_refused(f.run(Action{Action::RenameAgent{id(99), "x"}}), "agent missing", "missing");
}

TEST(AgentActions, ArchivingNeedsARemovableAgent) {
  Fixture f;
  ASSERT_TRUE(f.run(Action{Action::SetAgentArchived{kWorker, true}}));
  // Repeating a request is accepted and changes nothing, both when archiving and when restoring. A
  // caller need not know the current state first.
  ASSERT_TRUE(f.run(Action{Action::SetAgentArchived{kWorker, true}}));
  EXPECT_EQ(f.state.archived_agent_ids, std::set<Uuid>{kWorker});
  ASSERT_TRUE(f.run(Action{Action::SetAgentArchived{kWorker, false}}));
  ASSERT_TRUE(f.run(Action{Action::SetAgentArchived{kWorker, false}}));
  EXPECT_TRUE(f.state.archived_agent_ids.empty());
  expect_refused(f.run(Action{Action::SetAgentArchived{kMain, true}}), "The desktop's main agent stays in Activity",
                 "main agent");
  f.start(kWorker);
  expect_refused(f.run(Action{Action::SetAgentArchived{kWorker, true}}), "Stop this agent before removing it",
                 "running");
}

TEST(AgentActions, CancelAgent) {
  Fixture f;
  expect_refused(f.run(Action{Action::CancelAgent{kWorker}}), "agent is not running", "idle");
  f.start(kWorker);
  // Ownership runs downwards only: a child may not cancel its parent, while the parent may cancel
  // the child, as the loop below shows.
  expect_refused(f.run(Action{Action::CancelAgent{kMain}}, Principal::agent(kWorker)), "agent ownership denied",
                 "parent by child");
  // On the second pass the status is already Cancelling, not Running. The command must still
  // succeed and name the same run, so that a repeated request reaches the run again.
  for (int i = 0; i < 2; ++i) {  // cancelling again yields the effect again
    // The parent may cancel its direct child.
    auto receipt = f.run(Action{Action::CancelAgent{kWorker}}, Principal::agent(kMain));
    ASSERT_TRUE(receipt) << receipt.error().report();
    EXPECT_EQ(receipt->effects, (std::vector<Effect>{{Effect::CancelAgent{kWorker, kRun}}}));
    EXPECT_EQ(f.find(kWorker).status, AgentStatus::Cancelling);
  }
}

// ----- notes -----

TEST(AgentActions, SaveMemory) {
  Fixture f;
  // Both ends of the allowed range are included. Empty private notes are stored as an entry, since
  // at() would throw if it were absent; with shared notes, saving an empty text removes the entry
  // instead.
  for (std::size_t size : {0u, 4096u}) {
    ASSERT_TRUE(f.run(Action{Action::SaveMemory{kWorker, std::string(size, 'n')}}, Principal::agent(kWorker)));
    EXPECT_EQ(f.state.agent_memories.at(kWorker).notes.size(), size);
    EXPECT_EQ(f.state.agent_memories.at(kWorker).notes_revision, f.state.revision);
  }
  expect_refused(f.run(Action{Action::SaveMemory{kWorker, std::string(4097, 'n')}}),
                 "text exceeds bounds or contains null bytes", "4097 bytes");
  // The caller is the worker's parent. It may cancel its child but not write that child's notes.
  expect_refused(f.run(Action{Action::SaveMemory{kWorker, "x"}}, Principal::agent(kMain)), "agent ownership denied",
                 "another agent");
}

TEST(AgentActions, SharedNotesAreOptimistic) {
  Fixture f;
  // The agent always writes as itself here, so ownership never interferes. The expected revision
  // states what the writer last saw: none means that it believes no entry exists, and a number
  // must equal the revision of the existing entry.
  auto save = [&](Uuid agent_id, std::string notes, std::optional<std::uint64_t> expected) {
    return f.run(Action{Action::SaveSharedMemory{agent_id, std::move(notes), expected}}, Principal::agent(agent_id));
  };
  const char* kChanged = "shared notes changed; reload their current revision";
  // Clearing notes that do not exist changes nothing.
  ASSERT_TRUE(save(kWorker, "", std::nullopt));
  EXPECT_TRUE(f.state.shared_memories.empty());
  expect_refused(save(kWorker, "first", 3), kChanged, "revision for a new entry");
  ASSERT_TRUE(save(kWorker, "first", std::nullopt));
  const domain::SharedMemory& entry = f.state.shared_memories.at(kWorker);
  EXPECT_EQ(entry.notes, "first");
  EXPECT_EQ(entry.desktop, kDesktop);
  EXPECT_EQ(entry.author, domain::MessageAuthor{domain::MessageAuthor::Agent{kWorker}});
  // The number is copied out because the entry is replaced and finally removed by the saves below.
  // The refused attempts in between do not touch it, so it is still current for the next
  // successful save.
  const std::uint64_t revision = entry.revision;
  EXPECT_EQ(revision, f.state.revision);
  expect_refused(save(kWorker, "second", std::nullopt), kChanged, "no revision for an existing entry");
  expect_refused(save(kWorker, "second", revision - 1), kChanged, "stale revision");
  expect_refused(save(kWorker, " ", revision), "required text is blank", "blank");
  expect_refused(save(kWorker, std::string(2049, 's'), revision), "text exceeds bounds or contains null bytes", "long");
  ASSERT_TRUE(save(kWorker, "second", revision));
  // The save just before was the latest commit, so the state's revision is also the entry's. With
  // the right revision, empty text removes the entry instead of storing a blank one.
  ASSERT_TRUE(save(kWorker, "", f.state.revision));
  EXPECT_TRUE(f.state.shared_memories.empty());
}

TEST(AgentActions, SharedNotesPerDesktopAreLimited) {
  Fixture f;
  // The entries below get revisions 1 to 64, so the state is first moved beyond all of them.
  f.state.revision = 100;
  for (std::uint64_t i = 1; i <= 64; ++i) {
    Agent peer = agent(new_id(), kDesktop, "Peer");
    // Built without a parent, the peer would be a main agent, and this desktop already has one.
    // Each entry needs a real agent of its own because notes are kept per agent.
    peer.role = AgentRole::Worker;
    f.state.agents.push_back(peer);
    f.state.shared_memories[peer.id] = {.agent = peer.id, .desktop = kDesktop,
                                        .author = {domain::MessageAuthor::Agent{peer.id}}, .revision = i, .notes = "n"};
  }
  auto full = f.run(Action{Action::SaveSharedMemory{kWorker, "one more", std::nullopt}}, Principal::agent(kWorker));
  expect_refused(full, "shared desktop notes limit reached; clear an entry before publishing another", "65th");
  // Replacing an existing entry on a full desktop is fine.
  f.state.shared_memories.erase(f.state.shared_memories.begin());
  // Removing one entry leaves 63, so this save brings the desktop back to 64. The next one meets a
  // full desktop but replaces the worker's own entry, so the count stays at 64 and the limit must
  // not apply.
  ASSERT_TRUE(f.run(Action{Action::SaveSharedMemory{kWorker, "mine", std::nullopt}}, Principal::agent(kWorker)));
  ASSERT_TRUE(f.run(Action{Action::SaveSharedMemory{kWorker, "mine again", f.state.revision}},
                    Principal::agent(kWorker)));
  EXPECT_EQ(f.state.shared_memories.at(kWorker).notes, "mine again");
}

// ----- agents in spaces -----

// A new host (the host person owning Home's Main space) with a second space
// "Team" where Pat, acting through a tablet, is an editor: Pat may configure
// agents there but not approve permissions.
struct SpaceHost {
  // Starts from the initial state rather than from Fixture because these tests need its host
  // person and default space. The ids are new in every instance, so they can be used only with
  // that instance or a copy of it.
  AppState state = AppState::initial();
  Uuid home, main_space, team, pat, tablet, account;

  SpaceHost() {
    home = state.desktops.at(0).id;
    main_space = state.default_space(home)->id;
    const Uuid host = state.host_person()->id;
    auto created = spaces::create_space(state, home, "Team", domain::DesktopColor::Mint, host, false);
    EXPECT_TRUE(created) << created.error().report();
    team = created->at(0).id();
    pat = spaces::create_person(state, "Pat", std::nullopt).value();
    // Pat joins the desktop first and then receives a role in Team. The tablet is tied to Pat
    // afterwards, so its commands depend on both Pat's role in the space and the device's own
    // grant.
    EXPECT_TRUE(spaces::join_desktop(state, pat, home, domain::DesktopRole::Member, false, false));
    state.space(team)->members[pat] = {.role = domain::SpaceRole::Editor};
    tablet = new_id();
    state.devices.push_back({.id = tablet, .name = "Tablet", .grants = {{.desktop = home, .control = true,
                                                                         .configure_agents = true}}});
    state.person(pat)->devices.insert(tablet);
    account = new_id();
    state.accounts.push_back({.id = account, .provider = Provider::Codex, .label = "work"});
    // This account is for the host alone, yet the main configuration names it below. An agent
    // built from the defaults must therefore leave it out, which the first creation test checks.
    state.account_sharing[account] = {.owner = host, .scope = {domain::AccountScope::OnlyMe{}}};
    // Team bills to accounts the host shares with it.
    for (auto [provider, label] : {std::pair{Provider::Codex, "team codex"}, std::pair{Provider::Claude, "team claude"}}) {
      const Uuid shared = new_id();
      state.accounts.push_back({.id = shared, .provider = provider, .label = label});
      state.account_sharing[shared] = {.owner = host, .scope = {domain::AccountScope::Spaces{{team}}}};
      // The account is stored under its own provider, giving Team one default for Codex and one
      // for Claude. Requests for either provider can then leave the account empty.
      state.space(team)->default_accounts[provider] = shared;
    }
    state.settings.main_config = config(Provider::Codex, Permission::Workspace);
    state.settings.main_config.account = account;
  }
};

TEST(AgentActions, CreateSpaceAgentBuildsAWorkerInTheSpace) {
  SpaceHost h;
  auto in_main = testing::commit(h.state, Principal::user(), Action{Action::CreateSpaceAgent{h.main_space, " ", {}}});
  ASSERT_TRUE(in_main) << in_main.error().report();
  ASSERT_EQ(in_main->created.size(), 1u);
  const Agent& first = *h.state.agent(in_main->created[0].id());
  // The default space's agents name no space; without a configuration the
  // New agent defaults apply without their account.
  EXPECT_EQ(first.space, std::nullopt);
  EXPECT_EQ(first.desktop, h.home);
  EXPECT_EQ(first.role, AgentRole::Worker);
  EXPECT_EQ(first.status, AgentStatus::Idle);
  EXPECT_FALSE(first.name.empty());
  EXPECT_EQ(first.config.provider, Provider::Codex);
  // The defaults did contain an account, the host's private one, so an empty value here shows that
  // it was dropped and not merely never set.
  EXPECT_EQ(first.config.account, std::nullopt);
  EXPECT_TRUE(in_main->effects.empty());

  // An editor working through a device that may configure agents can create one in Team. The
  // permission asked for is Workspace, so no approval is involved.
  auto in_team = testing::commit(h.state, Principal::device(h.tablet),
                                 Action{Action::CreateSpaceAgent{h.team, "  Scout ", config(Provider::Claude)}});
  ASSERT_TRUE(in_team) << in_team.error().report();
  const Agent& scout = *h.state.agent(in_team->created.at(0).id());
  EXPECT_EQ(scout.name, "Scout");
  EXPECT_EQ(scout.space, h.team);
  EXPECT_EQ(scout.config.provider, Provider::Claude);
}

TEST(AgentActions, CreateSpaceAgentRefusals) {
  struct Row {
    const char* name;
    Principal who;
    bool in_team;
    std::optional<AgentConfig> config;
    std::string_view want;
  };
  // The rows store the tablet's id, which is random for each SpaceHost. They must therefore run on
  // copies of this one; in a newly built host that id would name no device.
  SpaceHost proto;
  const Row rows[] = {
      {"full access without approval", Principal::device(proto.tablet), true,
       config(Provider::Codex, Permission::FullAccess), "Full access needs permission approval in \u201cTeam\u201d"},
      {"blank model", Principal::device(proto.tablet), true,
       [&] {
         AgentConfig c = config(Provider::Claude);
         c.model = " ";
         return std::optional(c);
       }(),
       "required text is blank"},
      {"missing space", Principal::user(), false, std::nullopt, "Space is unavailable"},
  };
  for (const Row& row : rows) {
    SpaceHost h = proto;
    // A new id names no space, so the missing-space row needs no other setup.
    const Uuid space = row.in_team ? h.team : new_id();
    auto result = testing::commit(h.state, row.who, Action{Action::CreateSpaceAgent{space, "", row.config}});
    expect_refused(result, row.want, row.name);
  }
  // The host person owns Team and may approve full access there.
  SpaceHost h = proto;
  EXPECT_TRUE(testing::commit(h.state, Principal::user(),
                              Action{Action::CreateSpaceAgent{h.team, "", config(Provider::Codex, Permission::FullAccess)}}));
}

}  // namespace
}  // namespace zintu::apply::agent_actions_test
