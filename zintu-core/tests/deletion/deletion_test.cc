// Removing agents, spaces, agents with their descendants and whole desktops
// from the state.

#include "zintu/deletion/deletion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zintu/commands/envelope.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/spaces/spaces.h"

namespace zintu::deletion::deletion_test {
namespace {

using commands::Effect;
using commands::Receipt;
using domain::AgentStatus;
using domain::AppState;
using domain::MessageAuthor;
using domain::MessageTarget;

// Distinct numbers give distinct identifiers, and equal ones the same, so a test can name an
// entity by its number wherever it refers to it. Numbers range from 0 to 255.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[0] = 0xcd;
  u.bytes[15] = n;
  return u;
}

const Uuid kDesktop = id(1);
const Uuid kGone = id(2);
const Uuid kGoneToo = id(3);
const Uuid kKept = id(4);

template <typename T>
bool has(const T& list, const Uuid& wanted) {
  return std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.id == wanted; });
}

domain::Message message(std::uint8_t n, MessageAuthor author, MessageTarget target) {
  domain::Message m;
  m.id = id(n);
  m.desktop = kDesktop;
  m.author = author;
  m.target = target;
  m.body = "body";
  return m;
}

// An excerpt refers to its message by identifier, so excerpt_of(40) belongs to message(40, ...).
domain::MemoryExcerpt excerpt_of(std::uint8_t n) {
  domain::MemoryExcerpt e;
  e.message = id(n);
  return e;
}

// Removes two of three agents at once. Most collections hold something of a removed agent next to
// something of the kept one, so both removing too little and removing too much would show.
TEST(RemoveAgents, TakesEverythingThatHangsOffTheAgents) {
  AppState state;
  // The kept agent stands between the removed ones, so removal has to skip over it and go on.
  for (Uuid a : {kGone, kKept, kGoneToo}) {
    domain::Agent agent;
    agent.id = a;
    agent.desktop = kDesktop;
    state.agents.push_back(agent);
  }
  // Numbers follow from n: agent kKept has window 11, profile 21 and form 31, which are the ones
  // expected to remain.
  for (auto [n, owner] : {std::pair{10, kGone}, std::pair{11, kKept}, std::pair{12, kGoneToo}}) {
    domain::Window window;
    window.id = id(static_cast<std::uint8_t>(n));
    window.owner = owner;
    state.windows.push_back(window);
    domain::Profile profile;
    profile.id = id(static_cast<std::uint8_t>(n + 10));
    profile.owner = owner;
    state.profiles.push_back(profile);
    domain::Form form;
    form.id = id(static_cast<std::uint8_t>(n + 20));
    form.requester = owner;
    state.forms.push_back(form);
  }
  const MessageAuthor user{MessageAuthor::User{}};
  state.messages = {
      message(40, {MessageAuthor::Agent{kGone}}, {MessageTarget::Agent{kKept}}),  // written by a removed agent
      message(41, user, {MessageTarget::Agent{kGoneToo}}),                        // addressed to one
      message(42, user, {MessageTarget::Agent{kKept}}),
      message(43, user, {MessageTarget::Channel{id(50)}}),  // its channel loses every member
      message(44, user, {MessageTarget::Channel{id(51)}}),
  };
  // Channel 50 loses both members and goes, taking message 43 with it although a user wrote that
  // message. Channel 51 keeps one member, so it stays, and message 44 with it.
  state.channels = {{.id = id(50), .desktop = kDesktop, .name = "only gone", .members = {kGone, kGoneToo}},
                    {.id = id(51), .desktop = kDesktop, .name = "mixed", .members = {kGone, kKept}}};
  state.teams = {{.id = id(52), .desktop = kDesktop, .name = "gone", .members = {kGoneToo}},
                 {.id = id(53), .desktop = kDesktop, .name = "mixed", .members = {kKept, kGone}}};
  domain::AgentMemory kept_memory;
  // Message 40 goes because its author does, though it was addressed to the kept agent. That
  // agent's memory quotes it in three places, last in one list and first in the other, beside
  // message 42, which stays.
  kept_memory.latest_request = excerpt_of(40);
  kept_memory.previous_requests = {excerpt_of(42), excerpt_of(40)};
  kept_memory.recent = {excerpt_of(40), excerpt_of(42)};
  state.agent_memories = {{kGone, {}}, {kKept, kept_memory}};
  state.shared_memories = {{kGone, {}}, {kKept, {}}};
  domain::Task gone_task;
  gone_task.id = id(60);
  gone_task.assigned_agent = kGoneToo;
  domain::Task kept_task;
  kept_task.id = id(61);
  kept_task.assigned_agent = kKept;
  state.tasks = {gone_task, kept_task};
  // A job goes for either of two reasons. This one has a removed parent but a task that stays; the
  // next has a parent that stays but a removed task.
  domain::WorkflowJob by_gone;
  by_gone.parent = kGone;
  by_gone.task = id(61);
  domain::WorkflowJob on_gone_task;
  on_gone_task.parent = kKept;
  on_gone_task.task = id(60);
  domain::WorkflowJob kept_job;
  kept_job.parent = kKept;
  kept_job.task = id(61);
  state.workflow_jobs = {by_gone, on_gone_task, kept_job};
  state.archived_agent_ids = {kGone, kKept};

  Receipt receipt;
  remove_agents(state, {kGone, kGoneToo}, receipt);

  // Only windows of removed agents are closed, in the order they have in the state.
  EXPECT_EQ(receipt.effects, (std::vector<Effect>{{Effect::CloseWindow{id(10)}}, {Effect::CloseWindow{id(12)}}}));
  ASSERT_EQ(state.agents.size(), 1u);
  EXPECT_EQ(state.agents[0].id, kKept);
  EXPECT_EQ(state.windows.size(), 1u);
  EXPECT_TRUE(has(state.windows, id(11)));
  EXPECT_EQ(state.profiles.size(), 1u);
  EXPECT_TRUE(has(state.profiles, id(21)));
  EXPECT_EQ(state.forms.size(), 1u);
  EXPECT_TRUE(has(state.forms, id(31)));
  ASSERT_EQ(state.messages.size(), 2u);
  EXPECT_EQ(state.messages[0].id, id(42));
  EXPECT_EQ(state.messages[1].id, id(44));
  ASSERT_EQ(state.channels.size(), 1u);
  EXPECT_EQ(state.channels[0].members, std::vector<Uuid>{kKept});
  ASSERT_EQ(state.teams.size(), 1u);
  EXPECT_EQ(state.teams[0].members, std::vector<Uuid>{kKept});
  // Memories of removed agents go; the others lose excerpts of removed messages.
  ASSERT_EQ(state.agent_memories.size(), 1u);
  const domain::AgentMemory& left = state.agent_memories.at(kKept);
  EXPECT_FALSE(left.latest_request);
  EXPECT_EQ(left.previous_requests, std::vector{excerpt_of(42)});
  EXPECT_EQ(left.recent, std::vector{excerpt_of(42)});
  EXPECT_EQ(state.shared_memories.size(), 1u);
  EXPECT_TRUE(state.shared_memories.contains(kKept));
  ASSERT_EQ(state.tasks.size(), 1u);
  EXPECT_EQ(state.tasks[0].id, id(61));
  ASSERT_EQ(state.workflow_jobs.size(), 1u);
  // The surviving job is compared as a whole, so it must also be unchanged.
  EXPECT_EQ(state.workflow_jobs[0], kept_job);
  EXPECT_EQ(state.archived_agent_ids, std::set<Uuid>{kKept});
}


const Uuid kSpace = id(70);
const Uuid kSpaceMain = id(71);
const Uuid kSpaceWorker = id(72);

// One desktop with two spaces: the default one, whose main agent is kKept, and "Research" with its
// main agent and the worker Iris. Memberships and account sharing mention both spaces, so a test
// can tell what belongs to the removed one.
AppState with_space() {
  AppState state;
  domain::Space space;
  space.id = kSpace;
  space.desktop = kDesktop;
  space.name = "Research";
  space.main_agent = kSpaceMain;
  // Copying first gives the default space the same desktop; the fields that must differ are then
  // overwritten.
  domain::Space main = space;
  main.id = id(73);
  main.name = "Main";
  main.default_ = true;
  main.main_agent = kKept;
  state.spaces = {main, space};
  for (auto [a, name] : {std::pair{kKept, "Zintu"}, std::pair{kSpaceMain, "Zintu"}, std::pair{kSpaceWorker, "Iris"}}) {
    domain::Agent agent;
    agent.id = a;
    agent.desktop = kDesktop;
    agent.name = name;
    // kKept gets no space set, although it is the default space's main agent; only agents of the
    // other space carry one.
    if (a != kKept) agent.space = kSpace;
    state.agents.push_back(agent);
  }
  state.provider_accounts.space_memberships[kSpace]["user"] = {};
  state.provider_accounts.space_memberships[id(73)]["user"] = {};
  state.provider_accounts.space_bases[kSpace]["user"] = std::nullopt;
  state.account_sharing[id(80)] = {.owner = id(81), .scope = {domain::AccountScope::Spaces{{kSpace, id(73)}}}};
  // The space's identifier is put into a scope of people on purpose, to catch a clean-up that
  // matches identifiers without looking at the kind of scope.
  state.account_sharing[id(82)] = {.owner = id(81), .scope = {domain::AccountScope::People{{kSpace}}}};
  return state;
}

// Each row prepares one obstacle and names the refusal it must cause. A refusal has to come before
// any change, so the state is compared with a copy taken just before the call.
TEST(RemoveSpace, RefusesWhatIsStillInUse) {
  struct Row {
    const char* name;
    Uuid space;
    // A plain function pointer is enough, since the lambdas in the rows capture nothing.
    void (*set)(AppState&);
    const char* refusal;
  };
  const Row rows[] = {
      {"missing", id(99), [](AppState&) {}, "Space no longer exists"},
      {"default space", id(73), [](AppState&) {}, "The main space stays with its desktop"},
      {"running agent", kSpace, [](AppState& s) { s.agent(kSpaceWorker)->status = AgentStatus::Cancelling; },
       "Stop Iris before removing this space"},
      {"pending form",
       kSpace,
       [](AppState& s) {
         domain::Form form;
         form.requester = kSpaceWorker;
         s.forms.push_back(form);
       },
       "Resolve this space's pending requests before removing it"},
      {"pending task",
       kSpace,
       [](AppState& s) {
         // The status is left at its default, and a task in that state already counts as
         // unfinished work.
         domain::Task task;
         task.assigned_agent = kSpaceWorker;
         s.tasks.push_back(task);
       },
       "Finish collecting or cancel this space's work before removing it"},
      {"returning work",
       kSpace,
       [](AppState& s) {
         domain::Task task;
         task.assigned_agent = kSpaceMain;
         // Completed is not enough: while the work is still in phase Returning, the space stays.
         // The same task in phase Delivered does not block, as the next test shows.
         task.status = domain::TaskStatus::Completed;
         task.work = domain::TaskWork{{}, {domain::WorkPhase::Returning{}}};
         s.tasks.push_back(task);
       },
       "Finish collecting or cancel this space's work before removing it"},
  };
  for (const Row& row : rows) {
    // Every row starts from a new state, so one row's obstacle cannot cause the next row's
    // refusal.
    AppState state = with_space();
    row.set(state);
    const AppState before = state;
    Receipt receipt;
    auto result = remove_space(state, row.space, receipt);
    // Stops the test on an unexpected success, since there would be no error to read in the next
    // line.
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().text(), row.refusal) << row.name;
    EXPECT_EQ(state, before) << row.name;
  }
}

TEST(RemoveSpace, RemovesTheSpaceWithItsAgents) {
  AppState state = with_space();
  // Finished and delivered work does not hold the space back; the task is removed along with the
  // agent it was assigned to.
  domain::Task settled;
  settled.id = id(74);
  settled.assigned_agent = kSpaceWorker;
  settled.status = domain::TaskStatus::Completed;
  settled.work = domain::TaskWork{{}, {domain::WorkPhase::Delivered{}}};
  state.tasks.push_back(settled);
  Receipt receipt;
  ASSERT_TRUE(remove_space(state, kSpace, receipt));
  EXPECT_EQ(state.spaces.size(), 1u);
  ASSERT_EQ(state.agents.size(), 1u);
  EXPECT_EQ(state.agents[0].id, kKept);
  EXPECT_TRUE(state.tasks.empty());
  EXPECT_FALSE(state.provider_accounts.space_memberships.contains(kSpace));
  EXPECT_TRUE(state.provider_accounts.space_memberships.contains(id(73)));
  EXPECT_FALSE(state.provider_accounts.space_bases.contains(kSpace));
  // The account stays shared with the other space: only the removed identifier is taken out of the
  // scope, {kSpace, 73} becoming {73}.
  EXPECT_EQ(state.account_sharing.at(id(80)).scope, domain::AccountScope{domain::AccountScope::Spaces{{id(73)}}});
  // A scope of people is not about spaces, whatever identifiers it holds.
  EXPECT_EQ(state.account_sharing.at(id(82)).scope, domain::AccountScope{domain::AccountScope::People{{kSpace}}});
  ASSERT_EQ(state.pending_agent_deletions.size(), 1u);
  // The whole space leaves one record, filed under its main agent and listing both agents. Its
  // name is the space's, "Research", not the "Zintu" of the agent it is filed under.
  const domain::AgentDeletion& pending = state.pending_agent_deletions.at(kSpaceMain);
  EXPECT_EQ(pending.desktop, kDesktop);
  EXPECT_EQ(pending.name, "Research");
  EXPECT_EQ(pending.agents, (std::set<Uuid>{kSpaceMain, kSpaceWorker}));
}


// ----- agents with their descendants, and whole desktops -----

struct Home {
  // Must stay the first member: members are initialised in the order they are declared, and
  // desktop and main are read from this state.
  AppState state = AppState::initial();
  Uuid desktop = state.desktops[0].id;
  Uuid main = state.desktops[0].main_agent;
  Uuid child = new_id();
  Uuid grandchild = new_id();
  Uuid window = new_id();

  Home() {
    domain::Agent a;
    a.id = child;
    a.desktop = desktop;
    a.parent = main;
    a.name = "Iris";
    // The list takes a copy, so the same variable can be changed into the grandchild, which keeps
    // the desktop set above.
    state.agents.push_back(a);
    a.id = grandchild;
    a.parent = child;
    a.name = "Nyx";
    state.agents.push_back(a);
    domain::Window w;
    w.id = window;
    w.desktop = desktop;
    // The window belongs to the grandchild, so seeing it closed proves that removal reached the
    // second level.
    w.owner = grandchild;
    state.windows.push_back(w);
  }
};

TEST(DeleteAgent, TakesTheDescendantsAndLeavesAPendingDeletion) {
  Home home;
  // The agent to delete is itself idle enough; a running descendant alone must block the deletion,
  // and the refusal names that descendant, Nyx, not Iris.
  home.state.agent(home.grandchild)->status = AgentStatus::Running;
  AppState before = home.state;
  Receipt receipt;
  auto refused = delete_agent(home.state, home.child, receipt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Nyx: Stop this agent before removing it");
  EXPECT_EQ(home.state, before);

  home.state.agent(home.grandchild)->status = AgentStatus::Completed;
  ASSERT_TRUE(delete_agent(home.state, home.child, receipt));
  // Just the main agent is left, because the child takes the grandchild with it.
  EXPECT_EQ(home.state.agents.size(), 1u);
  // The receipt already went through the refused call, so a single effect here also shows that the
  // refusal added none.
  EXPECT_EQ(receipt.effects, std::vector<Effect>{{Effect::CloseWindow{home.window}}});
  ASSERT_EQ(home.state.pending_agent_deletions.size(), 1u);
  // One record covers the whole branch: it is filed under the agent named in the call and lists
  // the descendants in its set.
  const domain::AgentDeletion& pending = home.state.pending_agent_deletions.at(home.child);
  EXPECT_EQ(pending.desktop, home.desktop);
  EXPECT_EQ(pending.name, "Iris");
  EXPECT_EQ(pending.agents, (std::set<Uuid>{home.child, home.grandchild}));

  // Deleting it again is accepted and changes nothing.
  before = home.state;
  // The first receipt still holds the window it closed, so a new one is needed to see that the
  // repeated call has no effects.
  Receipt again;
  ASSERT_TRUE(delete_agent(home.state, home.child, again));
  EXPECT_EQ(home.state, before);
  EXPECT_TRUE(again.effects.empty());
}

// Gives two desktops matching belongings, then deletes one. What carries the other desktop's
// identifier must survive.
TEST(DeleteDesktop, RemovesTheDesktopAndWhatIsOnIt) {
  Home home;
  std::vector<domain::EntityId> second = spaces::add_desktop(home.state, "Second");
  // The first entity that add_desktop returns is the desktop itself.
  const Uuid second_id = second[0].id();
  domain::Connector mine;
  mine.id = new_id();
  mine.desktop = home.desktop;
  mine.name = "tools";
  domain::Connector theirs = mine;
  theirs.id = new_id();
  theirs.desktop = second_id;
  home.state.connectors = {mine, theirs};
  // No agent is assigned here, so the task can only be found through its desktop.
  domain::Task task;
  task.id = new_id();
  task.desktop = home.desktop;
  task.status = domain::TaskStatus::Completed;
  home.state.tasks.push_back(task);
  domain::Device device;
  device.id = new_id();
  device.grants = {{.desktop = home.desktop, .control = true}, {.desktop = second_id, .control = true}};
  home.state.devices.push_back(device);
  // A deletion still pending for an agent of the doomed desktop is dropped with it, while the one
  // for the second desktop remains.
  home.state.pending_agent_deletions[new_id()] = {.desktop = home.desktop, .name = "old", .agents = {}};
  home.state.pending_agent_deletions[new_id()] = {.desktop = second_id, .name = "kept", .agents = {}};
  ASSERT_EQ(home.state.spaces.size(), 2u);

  home.state.agent(home.child)->status = AgentStatus::Cancelling;
  const AppState before = home.state;
  Receipt receipt;
  auto refused = delete_desktop(home.state, home.desktop, receipt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Stop Iris before deleting this desktop");
  EXPECT_EQ(home.state, before);

  home.state.agent(home.child)->status = AgentStatus::Idle;
  ASSERT_TRUE(delete_desktop(home.state, home.desktop, receipt));
  // Another desktop remains, so no replacement is created; the last test covers the case where
  // none does.
  EXPECT_TRUE(receipt.created.empty());
  ASSERT_EQ(home.state.desktops.size(), 1u);
  EXPECT_EQ(home.state.active_desktop, second_id);
  for (const domain::Agent& a : home.state.agents) EXPECT_EQ(a.desktop, second_id);
  EXPECT_EQ(home.state.connectors, std::vector{theirs});
  EXPECT_TRUE(home.state.tasks.empty());
  // The device itself stays and loses only its grant for the deleted desktop.
  EXPECT_EQ(home.state.devices[0].grants.size(), 1u);
  EXPECT_EQ(home.state.devices[0].grants[0].desktop, second_id);
  ASSERT_EQ(home.state.spaces.size(), 1u);
  EXPECT_EQ(home.state.spaces[0].desktop, second_id);
  EXPECT_FALSE(home.state.people[0].desktops.contains(home.desktop));
  ASSERT_EQ(home.state.pending_agent_deletions.size(), 1u);
  EXPECT_EQ(home.state.pending_agent_deletions.begin()->second.name, "kept");
  // The record is filed under the desktop and keeps the identifiers of its three agents, but its
  // connectors as complete values, since the state no longer has them.
  const domain::DesktopDeletion& pending = home.state.pending_desktop_deletions.at(home.desktop);
  EXPECT_EQ(pending.name, "Home");
  EXPECT_EQ(pending.agents, (std::set<Uuid>{home.main, home.child, home.grandchild}));
  EXPECT_EQ(pending.connectors, std::vector{mine});
  // Both chat windows of the removed agents are closed.
  EXPECT_EQ(receipt.effects.size(), 2u);

  // As with agents, deleting the same desktop again succeeds and leaves the state as it was.
  const AppState after = home.state;
  ASSERT_TRUE(delete_desktop(home.state, home.desktop, receipt));
  EXPECT_EQ(home.state, after);
}

// The state is never left without a desktop: deleting the only one creates a new one with its own
// main agent and makes it active.
TEST(DeleteDesktop, TheLastDesktopMakesWayForANewOne) {
  Home home;
  Receipt receipt;
  ASSERT_TRUE(delete_desktop(home.state, home.desktop, receipt));
  ASSERT_EQ(home.state.desktops.size(), 1u);
  const domain::Desktop& fresh = home.state.desktops[0];
  EXPECT_EQ(fresh.name, "Desktop");
  EXPECT_EQ(home.state.active_desktop, fresh.id);
  // The count is asserted before the first entry is read; the desktop comes first in the list.
  ASSERT_EQ(receipt.created.size(), 5u);  // desktop, main agent, profile, window, main space
  EXPECT_EQ(receipt.created[0], domain::EntityId::of(domain::EntityId::Kind::Desktop, fresh.id));
  // The three agents of the old desktop are gone, and the one left is the main agent of the new
  // one.
  EXPECT_EQ(home.state.agents.size(), 1u);
  EXPECT_EQ(home.state.agents[0].id, fresh.main_agent);
}

}  // namespace
}  // namespace zintu::deletion::deletion_test
