/*
 * Exercises the domain rules that decide what may be created, removed, archived or started, and
 * how names, workflow roles, accounts and device rights resolve against the state. Many tests run
 * a table in which a row changes a fixture and names the exact refusal; where a row breaks two
 * rules at once, the message shows which check runs first. The two fixtures, one for removals and
 * one for workflow jobs, are built anew for each row, so changes don't leak into the next.
 * Generated ids are copied from the result into the expectation or reduced to their kinds.
 */
#include "zintu/domain/rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zintu/json/schema.h"
#include "zintu/spaces/spaces.h"

namespace zintu::domain::rules_test {
namespace {

using Kind = EntityId::Kind;

// Created ids can't be known in advance, so tests compare their kinds and the order of those.
std::vector<Kind> kinds(const std::vector<EntityId>& ids) {
  std::vector<Kind> out;
  for (const EntityId& id : ids) out.push_back(id.kind());
  return out;
}

// Sets just the identity and place of an agent. The status keeps its default, which the removal
// checks accept as not busy.
Agent make_agent(Uuid desktop, std::string name, std::optional<Uuid> parent = std::nullopt) {
  Agent a;
  a.id = new_id();
  a.desktop = desktop;
  a.name = std::move(name);
  a.parent = parent;
  return a;
}

// `work` is optional because the rules treat the two sorts of task differently: a task without
// work is judged by its status, one with work by its phase. Completed with an Open phase therefore
// still counts as unfinished.
Task make_task(Uuid desktop, std::optional<Uuid> agent, TaskStatus status, std::optional<TaskWork> work) {
  Task t;
  t.id = new_id();
  t.desktop = desktop;
  t.assigned_agent = agent;
  t.status = status;
  t.work = std::move(work);
  return t;
}

TaskWork work_in(WorkPhase phase, WorkSource source = {WorkSource::Fresh{}}) { return TaskWork{source, phase}; }

// Fills the phases that carry a return; the tests that use it look at the phase and not at this
// content.
const WorkReturn kReturn{Uuid{}, "done"};

TEST(SuggestedAgentName, FirstFreeDefaultName) {
  struct Case {
    std::vector<std::string> live;
    std::vector<std::string> archived;
    std::string want;
  };
  // The order of this list is the order of choice, and the expected names below depend on it.
  const std::vector<std::string> all12 = {"Hermes", "Athena", "Apollo", "Iris", "Atlas",  "Nyx",
                                          "Clio",   "Themis", "Eos",    "Selene", "Echo", "Orion"};
  std::vector<std::string> all12_and_hermes2 = all12;
  // In lower case, so the second round has to match without regard to case and move on to `Athena
  // 2`.
  all12_and_hermes2.push_back("hermes 2");
  // A live name blocks a default one if the two are equal after trimming and lower-casing. `Herm`
  // and `Hermes2` don't block `Hermes`, because a partial match isn't enough, and `hermes 2`
  // blocks the numbered name, not the plain one.
  const Case cases[] = {
      {{}, {}, "Hermes"},
      {{"Hermes", "athena "}, {"Apollo"}, "Apollo"},
      {{"\u00a0 HERMES\t"}, {}, "Athena"},  // trimmed of Unicode white space, lower-cased
      {{"Hermes2", "Herm", "hermes 2"}, {}, "Hermes"},
      {all12, {}, "Hermes 2"},
      {all12_and_hermes2, {}, "Athena 2"},
  };
  for (const Case& c : cases) {
    AppState state;
    for (const std::string& n : c.live) state.agents.push_back(make_agent(new_id(), n));
    for (const std::string& n : c.archived) {
      // An archived agent stays in `agents` and is marked by its id in a separate set. Its name is
      // free again, which is why the second row yields Apollo.
      state.agents.push_back(make_agent(new_id(), n));
      state.archived_agent_ids.insert(state.agents.back().id);
    }
    EXPECT_EQ(state.suggested_agent_name(), c.want) << c.want;
  }
  AppState crowded;  // numbered rounds go on past 2
  // Three full rounds: the plain names, then the same names with 2 and with 3. With these 36
  // taken, the next free one is `Hermes 4`.
  for (int n = 1; n <= 3; ++n) {
    for (const std::string& name : all12) crowded.agents.push_back(make_agent(new_id(), n == 1 ? name : name + " " + std::to_string(n)));
  }
  EXPECT_EQ(crowded.suggested_agent_name(), "Hermes 4");
}

TEST(InitialState, IsExactlyTheHomeDesktopOfTheHostPerson) {
  const AppState state = AppState::initial();
  // The sizes are asserted first because the code below takes element 0 of each of these lists.
  ASSERT_EQ(state.people.size(), 1u);
  ASSERT_EQ(state.desktops.size(), 1u);
  ASSERT_EQ(state.agents.size(), 1u);
  ASSERT_EQ(state.profiles.size(), 1u);
  ASSERT_EQ(state.windows.size(), 1u);
  ASSERT_EQ(state.spaces.size(), 1u);

  const Person& host = state.people[0];
  const Desktop& home = state.desktops[0];
  const Agent& main = state.agents[0];
  const Space& space = state.spaces[0];

  // Starts from a default state and sets what `initial` puts in. The comparison at the end covers
  // the whole state, so a change to the starting content has to be repeated here.
  AppState want;
  want.revision = 0;
  want.active_desktop = home.id;
  want.settings.main_config.permission = Permission::Workspace;
  // The permission is set before this copy, so the four roles get Workspace too. The fifth entry
  // stays unset.
  want.settings.roles = {want.settings.main_config, want.settings.main_config, want.settings.main_config,
                         want.settings.main_config, std::nullopt};

  Person want_host{.id = host.id, .name = "Host", .color = DesktopColor::Mint, .host = true};
  want_host.desktops[home.id] = {DesktopRole::Admin, true};
  want.people.push_back(want_host);

  want.desktops.push_back(Desktop{.id = home.id, .name = "Home", .main_agent = main.id});

  Agent want_main;
  want_main.id = main.id;
  want_main.desktop = home.id;
  want_main.role = AgentRole::Main;
  want_main.name = "Zintu";
  want_main.config = want.settings.main_config;
  want.agents.push_back(want_main);

  want.profiles.push_back(Profile{state.profiles[0].id, home.id, main.id, "Default"});

  Window want_window;
  want_window.id = state.windows[0].id;
  want_window.desktop = home.id;
  want_window.owner = main.id;
  want_window.title = "Zintu";
  want_window.placement = {0, 0, 800, 600};
  want.windows.push_back(want_window);

  Space want_space{.id = space.id, .desktop = home.id, .name = "Main", .default_ = true, .main_agent = main.id};
  want_space.members[host.id] = SpaceMember{SpaceRole::Owner, {}};
  want.spaces.push_back(want_space);

  EXPECT_EQ(state, want);

  // Fresh identifiers on every call, all distinct.
  const AppState other = AppState::initial();
  EXPECT_NE(other.desktops[0].id, home.id);
  // The set drops repeats, so six entries mean that no two of the ids are equal.
  const std::set<Uuid> ids = {host.id, home.id, main.id, space.id, state.profiles[0].id, state.windows[0].id};
  EXPECT_EQ(ids.size(), 6u);
}

TEST(AddDesktop, ColoursConfigurationAndCreatedList) {
  AppState state = AppState::initial();
  // FullAccess here and Workspace on the new main agent below show that the configuration is
  // copied with a cap on its permission.
  state.settings.main_config.permission = Permission::FullAccess;
  state.settings.wallpaper = "dunes";
  // Six additions to the home desktop make seven, at indexes 0 to 6. Gray at index 5 followed by
  // Mint at index 6 shows the colours starting over.
  for (int i = 0; i < 6; ++i) spaces::add_desktop(state, "D" + std::to_string(i));
  EXPECT_EQ(state.desktops[5].color, DesktopColor::Gray);
  EXPECT_EQ(state.desktops[6].color, DesktopColor::Mint);  // the seventh desktop
  EXPECT_EQ(state.desktops[6].wallpaper, "dunes");
  EXPECT_EQ(state.agents.back().config.permission, Permission::Workspace);
  EXPECT_EQ(state.active_desktop, state.desktops[0].id);  // not switched

  // The ids come back in a fixed order, desktop, agent, profile, window, space, which the lines
  // below rely on: `created[4]` is the space. The host person also becomes an Admin of the new
  // desktop with the right to create spaces.
  auto created = spaces::add_desktop(state, "With space");
  EXPECT_EQ(kinds(created), (std::vector<Kind>{Kind::Desktop, Kind::Agent, Kind::Profile, Kind::Window, Kind::Space}));
  EXPECT_EQ(state.spaces.back().id, created[4].id());
  EXPECT_EQ(state.spaces.back().color, DesktopColor::Blue);
  EXPECT_EQ(state.people[0].desktops.at(created[0].id()), (DesktopMembership{DesktopRole::Admin, true}));

  // With no people in the state no space is made, and the list ends at the window. The cap lowers
  // a permission but doesn't raise it: ReadOnly stays ReadOnly.
  AppState no_host;
  no_host.settings.main_config.permission = Permission::ReadOnly;
  created = spaces::add_desktop(no_host, "Alone");
  EXPECT_EQ(kinds(created), (std::vector<Kind>{Kind::Desktop, Kind::Agent, Kind::Profile, Kind::Window}));
  EXPECT_TRUE(no_host.spaces.empty());
  EXPECT_EQ(no_host.agents[0].config.permission, Permission::ReadOnly);
  EXPECT_EQ(no_host.windows[0].placement, (Placement{0, 0, 800, 600}));
}

// A home desktop (from the initial state) with one plain agent in it.
struct Removal {
  // `state` has to stay above `desktop`: members are initialised in the order of declaration, and
  // `desktop` reads the state.
  AppState state = AppState::initial();
  Uuid desktop = state.desktops[0].id;
  Uuid agent;

  Removal() {
    state.agents.push_back(make_agent(desktop, "Iris"));
    agent = state.agents.back().id;
  }
  // Looks the agent up at each call, so it follows `agent` when a row changes it and holds no
  // reference while agents are added. The id must name an agent in the state, because the pointer
  // is dereferenced.
  Agent& the_agent() { return *state.agent(agent); }
};

TEST(CheckAgentRemovable, RefusalsInCheckOrder) {
  struct Case {
    // An empty text means that removal is allowed: the check then returns no value, and `value_or`
    // turns that into the empty text.
    std::string want;
    std::function<void(Removal&)> set_up;
    bool main_agent = false;
  };
  // In the initial state the desktop's main agent is also the space's main agent, so the message
  // in that row shows that the desktop check comes before the space check.
  const Case cases[] = {
      {"", [](Removal&) {}},
      {"Agent no longer exists", [](Removal& r) { r.agent = new_id(); }},
      {"The desktop's main agent stays in Activity", [](Removal& r) { r.agent = r.state.desktops[0].main_agent; }},
      {"The space's main agent stays in Activity",
       [](Removal& r) {
         // The agent is made to run as well, so the space check must come before the status check.
         r.state.spaces[0].main_agent = r.agent;
         r.the_agent().status = AgentStatus::Running;
       }},
      {"Stop this agent before removing it", [](Removal& r) { r.the_agent().status = AgentStatus::Cancelling; }},
      {"Resolve this agent's pending requests before removing it",
       [](Removal& r) {
         // The form sets no status; by default it counts as pending, in contrast to the Answered
         // form in the next row.
         r.state.forms.push_back(Form{.id = new_id(), .desktop = r.desktop, .requester = r.agent});
       }},
      {"", [](Removal& r) {
         r.state.forms.push_back(
             Form{.id = new_id(), .desktop = r.desktop, .requester = r.agent, .status = FormStatus::Answered});
       }},
      {"Finish or cancel this agent's work before removing it",
       [](Removal& r) { r.state.tasks.push_back(make_task(r.desktop, r.agent, TaskStatus::Pending, std::nullopt)); }},
      {"Finish or cancel this agent's work before removing it",
       [](Removal& r) {
         r.state.tasks.push_back(make_task(r.desktop, r.agent, TaskStatus::Completed, work_in({WorkPhase::Open{}})));
       }},
      {"", [](Removal& r) {
         // Work that is returning doesn't hold up the removal of an agent, whereas both deletion
         // plans below refuse it.
         r.state.tasks.push_back(
             make_task(r.desktop, r.agent, TaskStatus::Completed, work_in({WorkPhase::Returning{kReturn}})));
       }},
  };
  for (const Case& c : cases) {
    Removal r;
    c.set_up(r);
    EXPECT_EQ(check_agent_removable(r.state, r.agent).value_or(""), c.want) << c.want;
  }
}

TEST(PlanAgentDeletion, TakesDescendantsAndRefusesForAnyOfThem) {
  Removal r;
  // Builds a chain of agent, child and grandchild, plus one agent outside it, so the plan has to
  // follow parents over more than one level.
  r.state.agents.push_back(make_agent(r.desktop, "Child", r.agent));
  const Uuid child = r.state.agents.back().id;
  r.state.agents.push_back(make_agent(r.desktop, "Grandchild", child));
  const Uuid grandchild = r.state.agents.back().id;
  r.state.agents.push_back(make_agent(r.desktop, "Stranger"));

  auto plan = plan_agent_deletion(r.state, r.agent);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, (std::set<Uuid>{r.agent, child, grandchild}));

  // The refusal starts with the grandchild's name, which tells the reader that it isn't the agent
  // they asked about that blocks.
  r.state.agent(grandchild)->status = AgentStatus::Running;
  plan = plan_agent_deletion(r.state, r.agent);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "Grandchild: Stop this agent before removing it");

  // Completed clears the refusal for the running grandchild, so the next one can come from the
  // child's work alone. That message carries no agent name.
  r.state.agent(grandchild)->status = AgentStatus::Completed;
  r.state.tasks.push_back(make_task(r.desktop, child, TaskStatus::Completed, work_in({WorkPhase::Returning{kReturn}})));
  plan = plan_agent_deletion(r.state, r.agent);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "Finish collecting or cancel this agent's work before deleting it");

  plan = plan_agent_deletion(r.state, new_id());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "Agent no longer exists");
}

TEST(PlanDesktopDeletion, RefusalsInCheckOrderAndPlan) {
  struct Case {
    std::string want;
    std::function<void(Removal&)> set_up;
  };
  const Case cases[] = {
      {"Desktop no longer exists", [](Removal& r) { r.desktop = new_id(); }},
      {"Stop Iris before deleting this desktop",
       [](Removal& r) {
         // A running agent and a pending form together: the agent is reported first.
         r.the_agent().status = AgentStatus::Running;
         r.state.forms.push_back(Form{.id = new_id(), .desktop = r.desktop, .requester = r.agent});
       }},
      {"Resolve this desktop's pending requests before deleting it",
       [](Removal& r) {
         // A pending form and a running task together: the form is reported first. The order is
         // thus agents, requests, work.
         r.state.forms.push_back(Form{.id = new_id(), .desktop = r.desktop, .requester = r.agent});
         r.state.tasks.push_back(make_task(r.desktop, r.agent, TaskStatus::Running, std::nullopt));
       }},
      {"Finish collecting or cancel this desktop's work before deleting it",
       [](Removal& r) { r.state.tasks.push_back(make_task(r.desktop, std::nullopt, TaskStatus::Pending, std::nullopt)); }},
      {"Finish collecting or cancel this desktop's work before deleting it",
       [](Removal& r) {
         // No agent is assigned, so tasks count here by their desktop and not by way of its
         // agents.
         r.state.tasks.push_back(
             make_task(r.desktop, std::nullopt, TaskStatus::Completed, work_in({WorkPhase::Returning{kReturn}})));
       }},
  };
  for (const Case& c : cases) {
    Removal r;
    c.set_up(r);
    auto plan = plan_desktop_deletion(r.state, r.desktop);
    ASSERT_FALSE(plan) << c.want;
    EXPECT_EQ(plan.error().message(), c.want);
  }

  Removal r;
  const Uuid gone = new_id();
  // Agents whose deletion from this desktop is already pending belong to the plan: `gone` is in no
  // agent list but must be in the result, while the entry for another desktop must not add
  // anything.
  r.state.pending_agent_deletions[new_id()] = AgentDeletion{r.desktop, "Old", {gone}};
  r.state.pending_agent_deletions[new_id()] = AgentDeletion{new_id(), "Elsewhere", {new_id()}};
  r.state.agents.push_back(make_agent(new_id(), "Other desktop"));
  // Delivered work doesn't block, even though the task itself was interrupted; the phase decides.
  r.state.tasks.push_back(
      make_task(r.desktop, r.agent, TaskStatus::Interrupted, work_in({WorkPhase::Delivered{kReturn}})));
  auto plan = plan_desktop_deletion(r.state, r.desktop);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, (std::set<Uuid>{r.state.desktops[0].main_agent, r.agent, gone}));
}

// A workflow job that may be archived: its creator started a lead that
// delivered run `run`, which the creator acknowledged.
struct Archive {
  AppState state = AppState::initial();
  Uuid desktop = state.desktops[0].id;
  // Passed to the check as the current run. The constructor copies it into the work's return and
  // into the job's `acknowledged`, so a row that replaces it afterwards makes both disagree with
  // the run that is asked about.
  Uuid run = new_id();
  Uuid creator, lead, task;
  WorkflowJob job;

  Archive() {
    state.agents.push_back(make_agent(desktop, "Creator"));
    creator = state.agents.back().id;
    // Task and lead name each other, so one has to come first without its link: the task is added
    // with no agent, and the lead's id is filled in once the lead exists.
    state.tasks.push_back(make_task(desktop, std::nullopt, TaskStatus::Completed,
                                    work_in({WorkPhase::Delivered{WorkReturn{run, "done"}}})));
    task = state.tasks.back().id;
    state.agents.push_back(make_agent(desktop, "Lead", creator));
    lead = state.agents.back().id;
    state.agents.back().task = task;
    state.agents.back().status = AgentStatus::Completed;
    state.tasks.edit_back().assigned_agent = lead;
    job.command = new_id();
    job.parent = creator;
    job.task = task;
    job.acknowledged = run;
  }
  Agent& lead_agent() { return *state.agent(lead); }
};

TEST(CheckWorkflowJobArchivable, RefusalsInCheckOrder) {
  struct Case {
    std::string want;
    std::function<void(Archive&)> set_up;
  };
  // Files count as delivered when no snapshot is pending, the phase is Delivered and its return
  // names the current run; the three rows with that message break one of these each. The lead must
  // still fit the job on three counts as well: its parent, its desktop and its task. The refusals
  // about the space's main agent and pending requests have the same wording as in the agent
  // removal check.
  const Case cases[] = {
      {"Workflow task is unavailable", [](Archive& a) { a.job.task = new_id(); }},
      {"Workflow files must finish delivery before archiving", [](Archive& a) { a.job.snapshot_pending = true; }},
      {"Workflow files must finish delivery before archiving", [](Archive& a) { a.run = new_id(); }},
      {"Workflow files must finish delivery before archiving",
       [](Archive& a) { a.state.task(a.task)->work->phase = {WorkPhase::Returning{{a.run, ""}}}; }},
      {"Read and acknowledge the current workflow result before archiving",
       [](Archive& a) { a.job.acknowledged.reset(); }},
      {"Workflow lead is unavailable", [](Archive& a) { a.state.task(a.task)->assigned_agent.reset(); }},
      {"Workflow creator is unavailable", [](Archive& a) { a.job.parent = new_id(); }},
      {"Workflow lead ownership changed", [](Archive& a) { a.lead_agent().parent.reset(); }},
      {"Workflow lead ownership changed", [](Archive& a) { a.lead_agent().desktop = new_id(); }},
      {"Workflow lead ownership changed", [](Archive& a) { a.lead_agent().task = new_id(); }},
      {"Restore the workflow creator before archiving its jobs",
       [](Archive& a) {
         a.state.archived_agent_ids.insert(a.creator);
         // The lead gets an unfinished run as well, so the check for an archived creator must come
         // before the one for the run.
         a.lead_agent().run = new_id();
       }},
      {"The workflow lead must finish its run before archiving", [](Archive& a) { a.lead_agent().run = new_id(); }},
      {"The workflow lead must finish its run before archiving",
       [](Archive& a) { a.state.task(a.task)->status = TaskStatus::Failed; }},
      {"The space's main agent stays in Activity", [](Archive& a) { a.state.spaces[0].main_agent = a.lead; }},
      {"Resolve this agent's pending requests before removing it",
       [](Archive& a) { a.state.forms.push_back(Form{.id = new_id(), .desktop = a.desktop, .requester = a.lead}); }},
      {"Close the workflow lead's terminals before archiving",
       [](Archive& a) {
         a.state.windows.push_back(Window{.id = new_id(), .desktop = a.desktop, .owner = a.lead,
                                          .kind = WindowKind::ProviderTerminal});
         // A busy child is present as well, so the terminals must be checked before the children.
         a.state.agents.push_back(make_agent(a.desktop, "Busy child", a.lead));
         a.state.agents.back().status = AgentStatus::Running;
       }},
      {"Wait for the workflow lead's children to finish before archiving",
       [](Archive& a) {
         a.state.agents.push_back(make_agent(a.desktop, "Busy child", a.lead));
         a.state.agents.back().status = AgentStatus::Cancelling;
       }},
  };
  for (const Case& c : cases) {
    Archive a;
    c.set_up(a);
    // `a.run` is read after the set-up, so a row that replaced it asks about a run other than the
    // delivered one.
    auto got = check_workflow_job_archivable(a.job, a.state, a.run);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  Archive a;
  // With no more than a chat window added, the fixture passes, which shows that the refusals above
  // come from what the rows change. A Chat window of the lead doesn't block as a provider terminal
  // does, and success returns the lead's id.
  a.state.windows.push_back(Window{.id = new_id(), .desktop = a.desktop, .owner = a.lead, .kind = WindowKind::Chat});
  auto got = check_workflow_job_archivable(a.job, a.state, a.run);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, a.lead);
}

TEST(CheckWorkAcceptsStarts, PhasesSourcesAndTheDeliveredFlag) {
  const WorkSource fresh{WorkSource::Fresh{}}, folder{WorkSource::Folder{new_id()}}, fork{WorkSource::Fork{new_id()}},
      snapshot{WorkSource::Snapshot{new_id()}};
  const std::string sealed = "delivered subtask is sealed; delegate fresh work instead";
  struct Case {
    WorkPhase phase;
    WorkSource source;
    // Permits new starts on delivered work. Returning, blocked and cancelled work refuses them
    // even when this is true.
    bool allow;
    std::string want;
  };
  // Delivered work from a fresh or folder source takes new starts if the flag is set. Fork and
  // snapshot sources are sealed once delivered, whatever the flag: fork is tried with true and
  // snapshot with false, and the sealed message takes the place of the plain one. An open fork
  // still accepts starts.
  const Case cases[] = {
      {{WorkPhase::Open{}}, fork, false, ""},
      {{WorkPhase::Returning{kReturn}}, fresh, true, "work is returning and accepts no new starts"},
      {{WorkPhase::Blocked{kReturn, "why"}}, fresh, true, "work is blocked and accepts no new starts"},
      {{WorkPhase::Cancelled{}}, folder, true, "work is cancelled and accepts no new starts"},
      {{WorkPhase::Delivered{kReturn}}, fresh, false, "work is delivered and accepts no new starts"},
      {{WorkPhase::Delivered{kReturn}}, fresh, true, ""},
      {{WorkPhase::Delivered{kReturn}}, folder, true, ""},
      {{WorkPhase::Delivered{kReturn}}, fork, true, sealed},
      {{WorkPhase::Delivered{kReturn}}, snapshot, false, sealed},
  };
  for (const Case& c : cases) {
    Removal r;
    r.state.tasks.push_back(make_task(r.desktop, r.agent, TaskStatus::Running, TaskWork{c.source, c.phase}));
    r.the_agent().task = r.state.tasks.back().id;
    EXPECT_EQ(check_work_accepts_starts(r.state, r.agent, c.allow).value_or(""), c.want) << c.want;
  }
  // Nothing to guard: no agent, no task, a missing task, a task without work.
  Removal r;
  EXPECT_EQ(check_work_accepts_starts(r.state, new_id(), false), std::nullopt);
  EXPECT_EQ(check_work_accepts_starts(r.state, r.agent, false), std::nullopt);
  // An id that leads to no task ends the check in the same way as no id at all: work that can't be
  // found refuses nothing.
  r.the_agent().task = new_id();
  EXPECT_EQ(check_work_accepts_starts(r.state, r.agent, false), std::nullopt);
  r.state.tasks.push_back(make_task(r.desktop, r.agent, TaskStatus::Running, std::nullopt));
  r.the_agent().task = r.state.tasks.back().id;
  EXPECT_EQ(check_work_accepts_starts(r.state, r.agent, false), std::nullopt);
}

// Effort and the last field are fixed, so configurations made here differ in provider, permission
// and model alone.
AgentConfig config_of(Provider provider, Permission permission, std::string model) {
  return AgentConfig{provider, std::move(model), Effort::High, permission, std::nullopt};
}

TEST(RolePresetMembers, DefaultsPresetsAndPermissionCap) {
  Settings settings;
  // The model text of a role's configuration is the role's name, so the resolved model tells which
  // configuration was taken.
  settings.roles.builder = config_of(Provider::Claude, Permission::FullAccess, "builder");
  settings.roles.reviewer = config_of(Provider::Codex, Permission::ReadOnly, "reviewer");
  settings.roles.planner = config_of(Provider::Grok, Permission::Workspace, "planner");
  settings.roles.researcher = config_of(Provider::Cursor, Permission::Workspace, "researcher");
  const AgentConfig full = config_of(Provider::OpenCode, Permission::FullAccess, "base");
  const AgentConfig read_only = config_of(Provider::OpenCode, Permission::ReadOnly, "base");

  struct Case {
    WorkflowRole role;
    std::string model;
    // Panel roles get one default member whose identifier is fixed, so it can be compared as
    // literal text. The single roles and SwarmWorkers have none.
    std::optional<std::string> member;  // the fixed member's identifier
  };
  const Case cases[] = {
      {WorkflowRole::BugFix, "builder", std::nullopt},
      {WorkflowRole::ReflectJudgment, "reviewer", std::nullopt},
      {WorkflowRole::HardestTasks, "planner", std::nullopt},
      {WorkflowRole::WhySynthesizer, "researcher", std::nullopt},
      {WorkflowRole::SwarmWorkers, "base", std::nullopt},
      {WorkflowRole::HowCritics, "reviewer", "718ea8b1-0c98-4ab8-8b55-000000000001"},
      {WorkflowRole::WhyInvestigators, "researcher", "718ea8b1-0c98-4ab8-8b55-000000000002"},
      {WorkflowRole::ArenaRunners, "builder", "718ea8b1-0c98-4ab8-8b55-000000000003"},
      {WorkflowRole::ArenaCrossJudgePool, "reviewer", "718ea8b1-0c98-4ab8-8b55-000000000004"},
      {WorkflowRole::ArchitectRunners, "planner", "718ea8b1-0c98-4ab8-8b55-000000000005"},
      {WorkflowRole::InterrogateReviewers, "reviewer", "718ea8b1-0c98-4ab8-8b55-000000000006"},
  };
  for (const Case& c : cases) {
    auto members = role_preset_members(settings, c.role, full);
    ASSERT_TRUE(members) << c.model;
    ASSERT_EQ(members->size(), 1u);
    const ResolvedWorkflowMember& m = members->front();
    EXPECT_EQ(m.config.model, c.model);
    EXPECT_EQ(m.role, c.role);
    EXPECT_TRUE(m.from_defaults);
    EXPECT_EQ(m.member ? std::optional(m.member->to_string()) : std::nullopt, c.member) << c.model;
    // The builder and the base both have FullAccess, yet the resolved member must come out lower.
    EXPECT_NE(m.config.permission, Permission::FullAccess);
  }
  // The base caps the member; a swarm worker without a saved worker is the base, capped.
  EXPECT_EQ(role_preset_members(settings, WorkflowRole::Feature, read_only)->front().config.permission,
            Permission::ReadOnly);
  // Without a worker the base itself becomes the member: FullAccess comes down to Workspace, while
  // provider and model stay.
  EXPECT_EQ(role_preset_members(settings, WorkflowRole::SwarmWorkers, full)->front().config,
            config_of(Provider::OpenCode, Permission::Workspace, "base"));
  settings.roles.worker = config_of(Provider::Claude, Permission::Workspace, "worker");
  EXPECT_EQ(role_preset_members(settings, WorkflowRole::SwarmWorkers, full)->front().config.model, "worker");

  // Saved presets: a single configuration, and a panel whose member without a
  // configuration takes the role's default.
  const Uuid first = new_id(), second = new_id();
  // The presets are optional, so the map has to be created before a role can be assigned through
  // `*`.
  settings.workflow_presets.emplace();
  (*settings.workflow_presets)[WorkflowRole::Feature] = {
      WorkflowPreset::Single{config_of(Provider::Grok, Permission::FullAccess, "saved")}};
  (*settings.workflow_presets)[WorkflowRole::HowCritics] = {WorkflowPreset::Panel{
      {{first, config_of(Provider::Grok, Permission::ReadOnly, "one")}, {second, std::nullopt}}}};
  // A saved configuration goes through the same cap, here FullAccess to Workspace. The last value
  // of the expected member is `from_defaults`, which is false for a saved configuration.
  auto single = role_preset_members(settings, WorkflowRole::Feature, full);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (std::vector<ResolvedWorkflowMember>{
                         {config_of(Provider::Grok, Permission::Workspace, "saved"), std::nullopt,
                          WorkflowRole::Feature, false}}));
  auto panel = role_preset_members(settings, WorkflowRole::HowCritics, full);
  ASSERT_TRUE(panel);
  // `second` keeps its saved identifier but takes the reviewer's configuration and is marked as
  // coming from the defaults. The mark belongs to the member, not to the panel, so the two differ.
  EXPECT_EQ(*panel, (std::vector<ResolvedWorkflowMember>{
                        {config_of(Provider::Grok, Permission::ReadOnly, "one"), first, WorkflowRole::HowCritics,
                         false},
                        {settings.roles.reviewer, second, WorkflowRole::HowCritics, true}}));

  // A saved preset of the wrong shape fails its structural check.
  (*settings.workflow_presets)[WorkflowRole::BugFix] = {WorkflowPreset::Panel{{{first, std::nullopt}}}};
  // BugFix takes a single configuration, so a panel is refused even though it has just one member.
  auto wrong = role_preset_members(settings, WorkflowRole::BugFix, full);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "workflow preset has the wrong single/panel shape");
}

TEST(ResolveWorkflowSelection, PicksTheNamedMemberUnderContext) {
  AppState state;
  // Workspace is not lowered by the cap, which lets the swarm worker case below compare with the
  // base unchanged.
  const AgentConfig base = config_of(Provider::Codex, Permission::Workspace, "base");
  const Uuid critic = new_id();
  state.settings.workflow_presets.emplace();
  (*state.settings.workflow_presets)[WorkflowRole::HowCritics] = {
      WorkflowPreset::Panel{{{critic, config_of(Provider::Claude, Permission::Workspace, "critic")}}}};
  (*state.settings.workflow_presets)[WorkflowRole::BugFix] = {WorkflowPreset::Panel{{{critic, std::nullopt}}}};

  auto got = resolve_workflow_selection(state, {WorkflowRole::HowCritics, critic}, base);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config.model, "critic");
  got = resolve_workflow_selection(state, {WorkflowRole::SwarmWorkers, std::nullopt}, base);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->config, base);

  struct Case {
    WorkflowSelection selection;
    std::string message;
    std::string context;
  };
  const Uuid stale = new_id();
  // A selection for a panel role must name one of its members, and a selection for a single role
  // must name none. The last row fails earlier, when the preset is read: the selection would fit a
  // single role, but the saved panel does not, so the cause is the shape message.
  const Case cases[] = {
      {{WorkflowRole::HowCritics, stale}, "selection does not name a current role/member",
       "workflow how-critics member " + stale.to_string()},
      {{WorkflowRole::HowCritics, std::nullopt}, "selection does not name a current role/member",
       "workflow how-critics member none"},
      {{WorkflowRole::Feature, stale}, "selection does not name a current role/member",
       "workflow feature member " + stale.to_string()},
      {{WorkflowRole::BugFix, std::nullopt}, "workflow preset has the wrong single/panel shape",
       "workflow bug-fix member none"},
  };
  for (const Case& c : cases) {
    auto refused = resolve_workflow_selection(state, c.selection, base);
    ASSERT_FALSE(refused) << c.context;
    // The message names the selection and the reason sits in `causes`, so both are checked; the
    // message alone would look the same for different reasons.
    EXPECT_EQ(refused.error().message(), c.context);
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{c.message}) << c.context;
  }
}

TEST(AccountsAndProviders, EffectiveAccountAndUse) {
  Removal r;
  const Uuid account = new_id(), own = new_id();
  // Default accounts are kept per provider: this one serves Claude and leaves the Codex case
  // further down without an account.
  r.state.spaces[0].default_accounts[Provider::Claude] = account;
  // The reference is used for as long as no agent is added to the state; changes made through it
  // are seen by the checks.
  Agent& agent = r.the_agent();
  agent.config.provider = Provider::Claude;
  EXPECT_EQ(agent_effective_account(r.state, agent), account);  // the default space's account
  agent.config.account = own;
  EXPECT_EQ(agent_effective_account(r.state, agent), own);
  agent.config.account.reset();
  agent.space = new_id();  // names a space that is gone: no account
  EXPECT_EQ(agent_effective_account(r.state, agent), std::nullopt);
  agent.space.reset();
  agent.config.provider = Provider::Codex;
  EXPECT_EQ(agent_effective_account(r.state, agent), std::nullopt);
  agent.config.provider = Provider::Claude;

  EXPECT_FALSE(account_in_use(r.state, account));
  EXPECT_FALSE(provider_in_use(r.state, Provider::Claude));
  // Cancelling still counts as use. Just before, with the default status, the same agent used
  // neither the account nor the provider.
  r.the_agent().status = AgentStatus::Cancelling;
  EXPECT_TRUE(account_in_use(r.state, account));
  EXPECT_FALSE(account_in_use(r.state, own));
  EXPECT_TRUE(provider_in_use(r.state, Provider::Claude));
  EXPECT_FALSE(provider_in_use(r.state, Provider::Grok));

  r.the_agent().status = AgentStatus::Idle;
  // From here the agent is idle and the window decides. A plain terminal uses no provider; a
  // provider terminal does, for the provider of its owner, but it doesn't make the account count
  // as used.
  r.state.windows.push_back(
      Window{.id = new_id(), .desktop = r.desktop, .owner = r.agent, .kind = WindowKind::Terminal});
  EXPECT_FALSE(provider_in_use(r.state, Provider::Claude));
  r.state.windows.back().kind = WindowKind::ProviderTerminal;
  EXPECT_TRUE(provider_in_use(r.state, Provider::Claude));
  EXPECT_FALSE(account_in_use(r.state, account));
}

TEST(DeviceRights, GrantsAllDesktopsAndRevocation) {
  const Uuid here = new_id(), there = new_id();
  struct Case {
    std::string name;
    Device device;
    // The columns run control, approve, configure, while the `grant` lambda below takes control,
    // configure, approve. A new row has to keep the two orders apart.
    bool grant, control, approve, configure;  // on `here`
  };
  auto grant = [&](Uuid d, bool control, bool configure, bool approve) {
    return DeviceGrant{d, control, configure, approve};
  };
  // The four `access` values are, in order, all desktops, control, approval and settings. Rights
  // from several grants for one desktop add up, but approval and configuration count just along
  // with control. With access to all desktops, approval comes from that access: a full grant
  // doesn't supply it when the third value is false. Configuration can still come from a grant, as
  // View together with a full grant gives true. Revocation overrides the lot.
  const Case cases[] = {
      {"nothing", Device{}, false, false, false, false},
      {"grant elsewhere", Device{.grants = {grant(there, true, true, true)}}, false, false, false, false},
      {"bare grant", Device{.grants = {grant(here, false, false, false)}}, true, false, false, false},
      {"approve without control", Device{.grants = {grant(here, false, true, true)}}, true, false, false, false},
      {"full grant", Device{.grants = {grant(here, true, true, true)}}, true, true, true, true},
      {"rights split over two grants",
       Device{.grants = {grant(here, true, false, false), grant(here, false, true, true)}}, true, true, true, true},
      {"all desktops, view", Device{.access = {true, false, true, SettingsAccess::Manage}}, true, false, false, false},
      {"all desktops, control, manage", Device{.access = {true, true, false, SettingsAccess::Manage}}, true, true,
       false, true},
      {"all desktops ignores grants for approval",
       Device{.grants = {grant(here, true, true, true)}, .access = {true, true, false, SettingsAccess::View}}, true,
       true, false, true},
      {"all desktops, control, approve, view", Device{.access = {true, true, true, SettingsAccess::View}}, true, true,
       true, false},
      {"revoked", Device{.revoked = true, .grants = {grant(here, true, true, true)},
                         .access = {true, true, true, SettingsAccess::Manage}},
       false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_has_desktop_grant(c.device, here), c.grant) << c.name;
    EXPECT_EQ(device_can_control(c.device, here), c.control) << c.name;
    EXPECT_EQ(device_can_approve_permissions(c.device, here), c.approve) << c.name;
    EXPECT_EQ(device_can_configure_agents(c.device, here), c.configure) << c.name;
  }
}

// An identifier is described as a string with a format, in line with the JSON tests, where ids are
// read and written as text. The comparison is on the exact text, so the order of the keys counts
// too.
TEST(UuidJsonSchema, IsAStringOfFormatUuid) {
  json::SchemaGenerator generator;
  EXPECT_EQ(json::to_text(uuid_json_schema(generator)), R"({"type":"string","format":"uuid"})");
}

}  // namespace
}  // namespace zintu::domain::rules_test
