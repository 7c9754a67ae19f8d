// Tasks, delegation, managed work and workflow jobs through the commit: what
// each action creates, starts and cancels, and the refusals of each rule. The
// host's side (workspaces, finished runs, deliveries) is played by runtime
// events, so every state here is one the host could reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "apply/desktops_fixture.h"
#include "zintu/apply/apply.h"
#include "zintu/apply/runtime.h"
#include "zintu/apply/state_validation.h"
#include "zintu/commands/runtime_event.h"

namespace zintu::apply::work_actions_test {
namespace {

using commands::Action;
using commands::Effect;
using commands::Receipt;
using commands::RuntimeEvent;
using domain::AgentStatus;
using domain::EntityId;
using domain::Principal;
using domain::Task;
using domain::TaskStatus;
using domain::WorkflowJob;
using domain::WorkflowRole;
using domain::WorkflowSelection;
using domain::WorkPhase;
using domain::WorkSource;
using testing::AnyAction;
using testing::only;

// Serves both as the default source of started work and as the expected value when a test compares
// a task's work or phase, so changing it changes both sides.
const WorkSource kFresh{WorkSource::Fresh{}};

// A piece of work a command started: its lead, the lead's task and the run.
struct Started {
  // The lead, the task and the run are read from one receipt: the first created entity is the
  // agent, the second the task, and the run carries the id of the command itself.
  Uuid lead;
  Uuid task;
  // This is the id of the starting command. For a job that waits on a snapshot no run exists under
  // it, because such a lead gets its run at activation, under the job's own activation id.
  Uuid run;
};

// Each test builds its own instance, so state does not leak between tests. Commands go in through
// ok and expect_refused and host reports through host. ok and host validate the whole state after
// each step, while expect_refused checks that nothing moved.
struct Work : testing::Desks {
  Work() {
    // "zintu-mode" takes jobs without a selection; "review" needs one.
    add_skill("Zintu mode", "zintu-builtin:zintu-mode", true);
    add_skill("Review", "zintu-builtin:review", true);
  }

  // Jobs find a skill by its name, such as "Zintu mode", while the part of the path after
  // "zintu-builtin:" is what the job record keeps as its workflow, here "zintu-mode". The two
  // spellings are not interchangeable: a job that asks for "zintu-mode" is refused as not enabled.
  void add_skill(std::string name, std::string path, bool enabled) {
    state.skills.push_back(domain::Skill{.id = new_id(),
                                         .name = std::move(name),
                                         .source = {domain::SkillSource::Local{std::move(path)}},
                                         .enabled = enabled});
  }

  // Commits the command and expects it to pass and to leave a consistent state.
  Receipt ok(const Principal& who, AnyAction action, std::optional<Uuid> command = std::nullopt) {
    auto envelope = commands::CommandEnvelope::create(Action{std::move(action)});
    // A new envelope brings its own id. Passing one replaces it, which activation depends on,
    // since a snapshot job accepts just the command that carries the id stored in the job.
    if (command) envelope.id = *command;
    auto receipt = testing::commit(state, who, envelope);
    // A gtest ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // without aborting and an empty receipt goes back. Callers that index the created entities
    // must therefore check how many there are.
    if (!receipt) {
      ADD_FAILURE() << receipt.error().report();
      return {};
    }
    // Validating after each commit makes a broken link between agents, tasks and jobs show up at
    // the command that caused it and not some steps later.
    auto valid = apply::validate_state(state);
    EXPECT_TRUE(valid) << valid.error().report();
    return *receipt;
  }

  // What the host reports back, applied as its commit would.
  void host(decltype(RuntimeEvent::v) event) {
    // A commit raises the revision before the event is applied. This helper goes around the
    // commit, so it raises the revision itself.
    state.revision += 1;
    auto applied = apply_runtime_event(state, RuntimeEvent{std::move(event)});
    // An ASSERT here leaves this helper but not the test that called it, so the test goes on and
    // may report follow-up failures from the state left behind.
    ASSERT_TRUE(applied) << applied.error().report();
    auto valid = apply::validate_state(state);
    ASSERT_TRUE(valid) << valid.error().report();
  }

  // The parent agent starts managed work of its own under a new lead.
  Started start_work(Uuid parent, const WorkSource& source = kFresh) {
    // The parent is both the acting principal and the named parent, which meets the ownership rule
    // without help from the user. With a Fork source the task must be the parent's current one, or
    // the command is refused.
    Receipt r =
        ok(Principal::agent(parent),
           Action::StartWork{
               .parent = parent, .role = domain::AgentRole::Worker, .name = "", .goal = "build it", .source = source});
    // After a failed commit the receipt is empty, and this returns default ids instead of indexing
    // past the end.
    if (r.created.size() < 2) return {};
    return {r.created[0].id(), r.created[1].id(), r.id};
  }
  // The lead returns its work, its run ends and the host delivers the work.
  void deliver(const Started& s) {
    // The return must come before the run ends, because returning needs the lead's current run. It
    // puts the work into the Returning phase together with this run's id and the summary.
    ok(Principal::agent(s.lead), Action::ReturnWork{.task = s.task, .summary = "done"});
    host(RuntimeEvent::AgentFinished{.agent = s.lead, .run = s.run, .result = "finished"});
    // The event names the same run that returned the work. That run id is later the result which a
    // workflow job's creator acknowledges and archives.
    host(RuntimeEvent::WorkDelivered{.task = s.task, .run = s.run});
  }

  Started start_job(Action::StartWorkflowJob job) {
    // The parent is copied out first because the next line moves the job into the same call, and
    // C++ does not fix the order in which the two arguments are evaluated.
    const Uuid parent = job.parent;
    Receipt r = ok(Principal::agent(parent), std::move(job));
    if (r.created.size() < 2) return {};
    return {r.created[0].id(), r.created[1].id(), r.id};
  }
  // Builds a job that the reducer accepts as it stands, with home_main as its creator. Tests
  // change single fields of it, so a refusal can be put down to that change.
  Action::StartWorkflowJob job(WorkSource source = kFresh) {
    Action::StartWorkflowJob a{
        .parent = home_main, .workflow = "Zintu mode", .name = "", .goal = "plan it", .source = std::move(source)};
    // A snapshot source and a binding must come together: either one without the other is refused
    // as a binding mismatch.
    if (std::holds_alternative<WorkSource::Snapshot>(a.source.v)) a.snapshot_binding = "binding";
    return a;
  }
  // The task must belong to a job, since the search result is dereferenced unchecked. The
  // reference points into the job list, so look the job up again after a commit instead of holding
  // on to it.
  WorkflowJob& job_of(Uuid task) {
    return *std::ranges::find_if(state.workflow_jobs, [&](const WorkflowJob& j) { return j.task == task; });
  }

  // Earlier jobs on the Work desktop, each with its own creator and idle lead
  // as the host keeps them: work_main → 32 hubs → creators → up to 32 leads each.
  void fill_job_history(std::size_t count) {
    // Writes agents straight into the state without a commit, so both directions of each link have
    // to be set by hand below. The first ok that follows validates the result.
    auto add_agent = [&](Uuid parent) {
      domain::Agent agent{.id = new_id(), .desktop = work, .parent = parent, .name = "Echo"};
      state.agents.push_back(agent);
      return agent.id;
    };
    std::vector<Uuid> hubs;
    for (int i = 0; i < 32; ++i) hubs.push_back(add_agent(work_main));
    Uuid creator;
    // With a count of 4095 this makes 128 creators, four under each of the 32 hubs. The first 127
    // creators have 32 leads each, 4064 in all, and the last has the remaining 31.
    for (std::size_t i = 0; i < count; ++i) {
      // Index 0 satisfies the condition, so the creator is set before its first use. Jobs 0 to 31
      // share the creator under hub 0, jobs 32 to 63 the one under hub 1, and job 1024 starts
      // again at hub 0.
      if (i % 32 == 0) creator = add_agent(hubs[(i / 32) % hubs.size()]);
      const Uuid lead = add_agent(creator);
      const Uuid task = new_id();
      // The lead is looked up again because add_agent stored a copy and returned just its id. The
      // agent names its task here, and the task below names the agent in turn.
      state.agent(lead)->task = task;
      state.tasks.push_back(Task{.id = task,
                                 .desktop = work,
                                 .goal = "earlier",
                                 .assigned_agent = lead,
                                 .work = domain::TaskWork{kFresh, WorkPhase{WorkPhase::Open{}}}});
      // The job names the creator as parent, matching the parent of the lead that holds its task.
      // The command and activation ids are fresh for each entry, so no two jobs share one.
      state.workflow_jobs.push_back(WorkflowJob{.command = new_id(),
                                                .parent = creator,
                                                .task = task,
                                                .workflow = "zintu-mode",
                                                .install_name = "Zintu mode",
                                                .activation = new_id()});
    }
  }

  // The id must exist, because the lookup yields a pointer that is dereferenced at once. Tests
  // that expect a task to be absent or merely present ask the state directly.
  Task& task(Uuid id) { return *state.task(id); }
  // Valid for managed work alone: a task made by CreateTask, or by a plain Delegate from an agent
  // without managed work, has no work value to read a phase from.
  const WorkPhase& phase(Uuid t) { return task(t).work->phase; }
};

// The row label is printed with each failure so that a table entry can be found. The optional
// command id lets a test present the right activation id and still be refused for another reason.
void expect_refused(Work& w, const Principal& who, AnyAction action, const std::string& message, const std::string& row,
                    std::optional<Uuid> command = std::nullopt) {
  // The full copy is compared with the state afterwards, so a refusal that raised the revision or
  // left half of a change behind fails the test. This is also what lets many rows share one
  // fixture.
  domain::AppState before = w.state;
  auto envelope = commands::CommandEnvelope::create(Action{std::move(action)});
  if (command) envelope.id = *command;
  auto result = testing::commit(w.state, who, envelope);
  ASSERT_FALSE(result) << row;
  // This compares the outermost message. Where the reason sits beneath a general one, tests call
  // run themselves and look at the causes.
  EXPECT_EQ(result.error().text(), message) << row;
  EXPECT_TRUE(w.state == before) << row;
}

// ----- delegation -----

TEST(Delegation, EachDelegatingActionCreatesAChildTaskAndMessageAndStartsTheChild) {
  // The action is a function of the parent because each row gets a new fixture, whose agent ids
  // are not known when the table is built. The two optional fields are what sets the four actions
  // apart; all else must come out the same.
  struct Row {
    std::string name;
    std::function<AnyAction(Uuid parent)> action;
    std::optional<domain::TaskWork> work;
    std::optional<WorkflowSelection> workflow;
  };
  const WorkflowSelection feature{WorkflowRole::Feature, std::nullopt};
  const domain::TaskWork open_fresh{kFresh, WorkPhase{WorkPhase::Open{}}};
  const Row rows[] = {
      {"Delegate",
       [](Uuid parent) {
         return Action::Delegate{.parent = parent, .role = domain::AgentRole::Worker, .name = "", .goal = "goal"};
       },
       std::nullopt, std::nullopt},
      {"DelegateWorkflow",
       [&](Uuid parent) {
         return Action::DelegateWorkflow{.parent = parent, .selection = feature, .name = "", .goal = "goal"};
       },
       std::nullopt, feature},
      {"StartWork",
       [](Uuid parent) {
         return Action::StartWork{
             .parent = parent, .role = domain::AgentRole::Worker, .name = "", .goal = "goal", .source = kFresh};
       },
       open_fresh, std::nullopt},
      {"StartWorkflowWork",
       [&](Uuid parent) {
         return Action::StartWorkflowWork{
             .parent = parent, .selection = feature, .name = "", .goal = "goal", .source = kFresh};
       },
       open_fresh, feature},
  };
  for (const Row& row : rows) {
    Work d;
    Receipt r = d.ok(Principal::agent(d.home_main), row.action(d.home_main));
    // The order of agent, task and message is a contract that start_work and start_job read by
    // position. The check is fatal because the lines below index all three.
    ASSERT_EQ(r.created.size(), 3u) << row.name;
    EXPECT_EQ(r.created[0].kind(), EntityId::Kind::Agent) << row.name;
    EXPECT_EQ(r.created[1].kind(), EntityId::Kind::Task) << row.name;
    EXPECT_EQ(r.created[2].kind(), EntityId::Kind::Message) << row.name;
    const Uuid child = r.created[0].id(), task = r.created[1].id();
    // The run takes the id of the command and the goal becomes the prompt. Comparing the whole
    // list also proves that no second effect is sent.
    EXPECT_EQ(r.effects, only(Effect::StartAgent{.agent = child, .task = task, .run = r.id, .prompt = "goal"}))
        << row.name;

    const domain::Agent& agent = d.agent(child);
    EXPECT_EQ(d.state.agents.back().id, child) << row.name;
    EXPECT_EQ(agent.parent, d.home_main) << row.name;
    EXPECT_EQ(agent.status, AgentStatus::Running) << row.name;
    EXPECT_EQ(agent.run, r.id) << row.name;
    EXPECT_EQ(agent.task, task) << row.name;
    EXPECT_EQ(agent.workflow, row.workflow) << row.name;
    // Comparing whole tasks means that a field not listed here must hold its default, so a stray
    // workspace would fail the test too.
    EXPECT_EQ(d.task(task), (Task{.id = task,
                                  .desktop = d.home,
                                  .goal = "goal",
                                  .status = TaskStatus::Running,
                                  .assigned_agent = child,
                                  .work = row.work}))
        << row.name;
    const domain::Message& message = d.state.messages.back();
    EXPECT_EQ(message.id, r.created[2].id()) << row.name;
    EXPECT_EQ(message.target, (domain::MessageTarget{domain::MessageTarget::Agent{child}})) << row.name;
    EXPECT_EQ(message.author, (domain::MessageAuthor{domain::MessageAuthor::Agent{d.home_main}})) << row.name;
    EXPECT_EQ(message.purpose, domain::MessagePurpose::Conversation) << row.name;
    EXPECT_EQ(message.body, "goal") << row.name;
    // The message carries the revision reached by this very commit, not the one the command
    // started from.
    EXPECT_EQ(message.revision, d.state.revision) << row.name;
  }
}

TEST(Delegation, MessagesNameTheUserOrTheDeviceAsAuthor) {
  Work w;
  // The author follows who sent the command and not the parent it names: the parent here is the
  // worker, yet the message is the user's.
  w.ok(Principal::user(), Action::Delegate{.parent = w.worker, .role = domain::AgentRole::Worker, .goal = "a"});
  EXPECT_EQ(w.state.messages.back().author, (domain::MessageAuthor{domain::MessageAuthor::User{}}));
  // A paired device is recorded by its own id under Remote, so its messages stay distinct from
  // those of the local user.
  w.ok(Principal::device(w.controller),
       Action::Delegate{.parent = w.home_main, .role = domain::AgentRole::Worker, .goal = "b"});
  EXPECT_EQ(w.state.messages.back().author, (domain::MessageAuthor{domain::MessageAuthor::Remote{w.controller}}));
}

TEST(Delegation, AWorkLeadsHelpersForkItsTask) {
  Work w;
  const Started lead = w.start_work(w.home_main);
  // A plain Delegate names no source. From home_main it creates a task without managed work, but
  // from a work lead the helper's task becomes managed work forked from the lead's task, which
  // lets cancellation cover it.
  Receipt r = w.ok(Principal::agent(lead.lead),
                   Action::Delegate{.parent = lead.lead, .role = domain::AgentRole::Worker, .goal = "help"});
  EXPECT_EQ(w.task(r.created[1].id()).work,
            (domain::TaskWork{WorkSource{WorkSource::Fork{lead.task}}, WorkPhase{WorkPhase::Open{}}}));
}

TEST(Delegation, AnAgentsGoalIsBoundedToTheHandoffBudget) {
  struct Row {
    bool by_agent;  // else by the user, whose goals are not bounded here
    std::size_t length;
    std::string cause;  // the bound's own message beneath the hand-off context; empty when accepted
  };
  // The budget of 16 KiB is 16 * 1024 = 16384 characters of one byte each, so the first two rows
  // sit on the limit and one past it. The last row sends the refused length again as the user and
  // is accepted.
  const Row rows[] = {
      {true, 16384, ""},
      {true, 16385, "text exceeds bounds or contains null bytes"},
      {true, 0, "required text is blank"},
      {false, 16385, ""},
  };
  for (const Row& row : rows) {
    Work w;
    const std::string label = (row.by_agent ? "agent " : "user ") + std::to_string(row.length);
    const Principal who = row.by_agent ? Principal::agent(w.home_main) : Principal::user();
    // Uses run instead of expect_refused because the outer message is the same for a goal that is
    // too long and for a blank one; the cause beneath it tells them apart.
    auto result =
        w.run(who, Action::Delegate{
                       .parent = w.home_main, .role = domain::AgentRole::Worker, .goal = std::string(row.length, 'g')});
    if (row.cause.empty()) {
      EXPECT_TRUE(result) << label;
      continue;
    }
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error().text(), "agent handoff exceeds 16 KiB; send a brief and source references") << label;
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{row.cause}) << label;
  }
}

TEST(Delegation, DeliveredWorkAcceptsNoNewStarts) {
  struct Row {
    std::string name;
    bool forked;  // the parent's own work came from a fork of its parent's work
    std::string cause;
  };
  const Row rows[] = {
      {"fresh", false, "work is delivered and accepts no new starts"},
      {"fork", true, "delivered subtask is sealed; delegate fresh work instead"},
  };
  for (const Row& row : rows) {
    Work w;
    Started outer = w.start_work(w.home_main);
    // In the fresh row the outer work itself is delivered. In the forked row a child of it is
    // delivered while the outer work stays open, so the refusal comes from the child's own state.
    Started lead = outer;
    if (row.forked) lead = w.start_work(outer.lead, WorkSource{WorkSource::Fork{outer.task}});
    w.deliver(lead);
    // The lead's run has ended by now, but the lead still holds its delivered task, and that task
    // is what blocks the new start.
    auto result = w.run(Principal::agent(lead.lead),
                        Action::Delegate{.parent = lead.lead, .role = domain::AgentRole::Worker, .goal = "more"});
    ASSERT_FALSE(result) << row.name;
    // The outer text merely names the operation, so the cause has to be compared to see which of
    // the two rules answered.
    EXPECT_EQ(result.error().text(), "delegation") << row.name;
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{row.cause}) << row.name;
  }
}

TEST(Delegation, StartWorkChecksItsSource) {
  Work w;
  // Supplies a task that exists and is open but is not home_main's current one, so the fork row
  // fails on whose task it is and not on a missing id.
  const Started lead = w.start_work(w.home_main);
  struct Row {
    std::string name;
    Principal who;
    AnyAction action;
    std::string message;
  };
  const Row rows[] = {
      {"snapshot", Principal::agent(w.home_main),
       Action::StartWork{.parent = w.home_main,
                         .role = domain::AgentRole::Worker,
                         .goal = "g",
                         .source = WorkSource{WorkSource::Snapshot{w.home_main}}},
       "current-copy snapshots require the workflow tool"},
      {"snapshot of workflow work", Principal::agent(w.home_main),
       Action::StartWorkflowWork{.parent = w.home_main,
                                 .selection = {WorkflowRole::Feature, std::nullopt},
                                 .goal = "g",
                                 .source = WorkSource{WorkSource::Snapshot{w.home_main}}},
       "current-copy snapshots require the workflow tool"},
      {"no parent", Principal::user(),
       Action::StartWork{.parent = new_id(), .role = domain::AgentRole::Worker, .goal = "g", .source = kFresh},
       "parent missing"},
      {"fork of another task", Principal::agent(w.home_main),
       Action::StartWork{.parent = w.home_main,
                         .role = domain::AgentRole::Worker,
                         .goal = "g",
                         .source = WorkSource{WorkSource::Fork{lead.task}}},
       "fork must name the parent's current task"},
      {"another agent's parent", Principal::agent(w.worker),
       Action::StartWork{.parent = w.home_main, .role = domain::AgentRole::Worker, .goal = "g", .source = kFresh},
       "agent ownership denied"},
  };
  // One fixture serves all rows, since each refusal is checked to leave the state as it was.
  for (const Row& row : rows) expect_refused(w, row.who, row.action, row.message, row.name);
}

// ----- tasks -----

TEST(CreateTask, AssignsAPendingTaskWithoutStartingTheAgent) {
  Work w;
  Receipt r = w.ok(Principal::agent(w.home_main),
                   Action::CreateTask{.desktop = w.home, .goal = "tidy", .assigned_agent = w.worker});
  // One created entity means that no message is written, unlike delegation, which also creates an
  // agent and a message.
  ASSERT_EQ(r.created.size(), 1u);
  const Uuid task = r.created[0].id();
  EXPECT_EQ(r.created[0].kind(), EntityId::Kind::Task);
  EXPECT_TRUE(r.effects.empty());
  EXPECT_EQ(w.task(task), (Task{.id = task, .desktop = w.home, .goal = "tidy", .assigned_agent = w.worker}));
  // The agent is tied to the task while it stays idle. That link is enough to block a second
  // assignment, as the refusals below show.
  EXPECT_EQ(w.agent(w.worker).task, task);
  EXPECT_EQ(w.agent(w.worker).status, AgentStatus::Idle);

  // Naming a workspace is reserved for the local user. Leaving out the assignee is allowed here
  // too, whereas an agent must name one that it owns.
  Receipt own = w.ok(Principal::user(), Action::CreateTask{.desktop = w.home, .goal = "g", .workspace = "/w/one"});
  EXPECT_EQ(w.task(own.created[0].id()).workspace, "/w/one");
  EXPECT_EQ(w.task(own.created[0].id()).assigned_agent, std::nullopt);
}

TEST(CreateTask, Refusals) {
  Work w;
  // This lead appears twice: running, for the refusal of an active agent, and after its run has
  // ended, for the rule about a lead's dedicated task.
  const Started lead = w.start_work(w.home_main);
  // An idle agent that already holds a pending task.
  w.ok(Principal::user(), Action::CreateTask{.desktop = w.home, .goal = "first", .assigned_agent = w.worker});
  struct Row {
    std::string name;
    Principal who;
    // The concrete action type, in place of the general one, lets the rows below be written as
    // bare designated initializers.
    Action::CreateTask action;
    std::string message;
  };
  const Row rows[] = {
      {"device workspace",
       Principal::device(w.controller),
       {.desktop = w.home, .goal = "g", .workspace = "/w"},
       "requires local user"},
      {"agent workspace",
       Principal::agent(w.home_main),
       {.desktop = w.home, .goal = "g", .assigned_agent = w.worker, .workspace = "/w"},
       "requires local user"},
      {"agent without assignee",
       Principal::agent(w.home_main),
       {.desktop = w.home, .goal = "g"},
       "agent tasks require an owned assignee"},
      {"unknown assignee",
       Principal::user(),
       {.desktop = w.home, .goal = "g", .assigned_agent = new_id()},
       "agent does not exist"},
      {"not its child",
       Principal::agent(w.worker),
       {.desktop = w.home, .goal = "g", .assigned_agent = w.home_main},
       "agent ownership denied"},
      {"other desktop",
       Principal::user(),
       {.desktop = w.work, .goal = "g", .assigned_agent = w.worker},
       "cross-desktop task assignment"},
      {"running",
       Principal::user(),
       {.desktop = w.home, .goal = "g", .assigned_agent = lead.lead},
       "agent already active"},
      {"pending work",
       Principal::user(),
       {.desktop = w.home, .goal = "g", .assigned_agent = w.worker},
       "agent already has pending work"},
  };
  for (const Row& row : rows) expect_refused(w, row.who, row.action, row.message, row.name);

  // A lead whose run ended is idle, but keeps the task of its work.
  w.host(RuntimeEvent::AgentFinished{.agent = lead.lead, .run = lead.run});
  // The same request was refused as "agent already active" in the table. With the run over that
  // check passes, and the rule that protects a lead's task answers instead.
  expect_refused(w, Principal::user(), Action::CreateTask{.desktop = w.home, .goal = "g", .assigned_agent = lead.lead},
                 "a work lead keeps its dedicated task", "work lead");
}

// ----- returning and cancelling work -----

TEST(ReturnWork, TheLeadsRunHandsItsWorkBackOnce) {
  Work w;
  const Started s = w.start_work(w.home_main);
  Receipt r = w.ok(Principal::agent(s.lead), Action::ReturnWork{.task = s.task, .summary = "all done"});
  // Returning sends nothing to the host. The work waits in the Returning phase until the host
  // reports its delivery.
  EXPECT_TRUE(r.effects.empty());
  // The phase records which run returned the work as well as the summary, tying the result to one
  // run.
  EXPECT_EQ(w.task(s.task).work, (domain::TaskWork{kFresh, WorkPhase{WorkPhase::Returning{{s.run, "all done"}}}}));
  // The refusal names the phase the work is in. The lead's run is still current here, so it is the
  // phase that stops the second return.
  expect_refused(w, Principal::agent(s.lead), Action::ReturnWork{.task = s.task, .summary = "again"},
                 "work is returning and cannot return", "twice");
}

TEST(ReturnWork, Refusals) {
  Work w;
  const Started s = w.start_work(w.home_main);
  // Its source is fresh, not a fork, and it still holds the parent back: what counts is that the
  // agent is a child of the lead, not where its work came from.
  const Started helper = w.start_work(s.lead);  // a running child of the lead
  const Uuid plain = w.ok(Principal::user(), Action::CreateTask{.desktop = w.home, .goal = "g"}).created[0].id();
  struct Row {
    std::string name;
    Principal who;
    Action::ReturnWork action;
    std::string message;
  };
  // The user is refused here just like another agent, although the user may cancel work. A return
  // speaks for the lead's own run, so no one can make it on the lead's behalf.
  const Row rows[] = {
      {"no task", Principal::agent(s.lead), {.task = new_id(), .summary = "s"}, "task missing"},
      {"plain task", Principal::agent(s.lead), {.task = plain, .summary = "s"}, "task is not managed work"},
      {"not the lead",
       Principal::agent(w.home_main),
       {.task = s.task, .summary = "s"},
       "only the work lead can return its work"},
      {"user", Principal::user(), {.task = s.task, .summary = "s"}, "only the work lead can return its work"},
      {"running child",
       Principal::agent(s.lead),
       {.task = s.task, .summary = "s"},
       "running children must finish before the work returns"},
  };
  for (const Row& row : rows) expect_refused(w, row.who, row.action, row.message, row.name);

  // The summary is bounded like a hand-off.
  auto big =
      w.run(Principal::agent(helper.lead), Action::ReturnWork{.task = helper.task, .summary = std::string(16385, 's')});
  // The summary is one character over 16384, and the helper has no children that could cause an
  // earlier refusal. Because the return fails, the helper's work stays open, which the last step
  // of this test needs.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "work summary exceeds the 16 KiB handoff budget");
  EXPECT_EQ(big.error().causes(), std::vector<std::string>{"text exceeds bounds or contains null bytes"});

  // A lead whose run has ended has nothing to return from.
  w.host(RuntimeEvent::AgentFinished{.agent = helper.lead, .run = helper.run});
  expect_refused(w, Principal::agent(helper.lead), Action::ReturnWork{.task = helper.task, .summary = "s"},
                 "returning requires the lead's current uncancelled run", "finished run");
  // Its parent may now return: the child's work is neither delivered nor cancelled.
  expect_refused(w, Principal::agent(s.lead), Action::ReturnWork{.task = s.task, .summary = "s"},
                 "child work must be delivered or cancelled before the work returns", "undelivered child");
}

TEST(CancelWork, CancelsTheLeadAndItsSubtreeBreadthFirst) {
  Work w;
  // lead → a → c, and lead → b (idle) and lead → d: breadth first is lead, a, b, d, c.
  const Started lead = w.start_work(w.home_main);
  const Started a = w.start_work(lead.lead, WorkSource{WorkSource::Fork{lead.task}});
  const Started b = w.start_work(lead.lead, WorkSource{WorkSource::Fork{lead.task}});
  // The run ends without a return, so b has nothing left to stop while its work is still open.
  // This separates cancelling an agent from cancelling its work.
  w.host(RuntimeEvent::AgentFinished{.agent = b.lead, .run = b.run});
  // Started before d on purpose: in order of creation c comes ahead of d, so the expected list can
  // be met by going level by level but not by following the agent list.
  const Started c = w.start_work(a.lead, WorkSource{WorkSource::Fork{a.task}});
  // Made with a plain Delegate to show that a helper's task is cancelled as well. The receipt's id
  // is the helper's run.
  const Receipt d = w.ok(Principal::agent(lead.lead),
                         Action::Delegate{.parent = lead.lead, .role = domain::AgentRole::Worker, .goal = "help"});
  const Uuid d_agent = d.created[0].id();

  Receipt r = w.ok(Principal::agent(w.home_main), Action::CancelWork{.task = lead.task});
  // Order matters, since the lists are compared element by element. The idle b is absent because
  // it has no run to cancel.
  const std::vector<Effect> expected = {
      Effect{Effect::CancelAgent{lead.lead, lead.run}},
      Effect{Effect::CancelAgent{a.lead, a.run}},
      Effect{Effect::CancelAgent{d_agent, d.id}},
      Effect{Effect::CancelAgent{c.lead, c.run}},
  };
  EXPECT_EQ(r.effects, expected);
  // Agents with a live run go to Cancelling, as the host has yet to end the run. A lead that never
  // started goes straight to Cancelled, as the queued job test shows.
  for (Uuid agent : {lead.lead, a.lead, c.lead, d_agent}) EXPECT_EQ(w.agent(agent).status, AgentStatus::Cancelling);
  // The finished agent keeps its Completed status even though the next loop finds its task's work
  // cancelled.
  EXPECT_EQ(w.agent(b.lead).status, AgentStatus::Completed);
  for (Uuid task : {lead.task, a.task, b.task, c.task, d.created[1].id()}) {
    EXPECT_TRUE(std::holds_alternative<WorkPhase::Cancelled>(w.phase(task).v));
  }
}

TEST(CancelWork, DeliveredWorkStaysDelivered) {
  Work w;
  const Started lead = w.start_work(w.home_main);
  const Started child = w.start_work(lead.lead, WorkSource{WorkSource::Fork{lead.task}});
  // The child is delivered while its parent is still running, so the cancellation below has to
  // pass over finished work inside an open subtree.
  w.deliver(child);
  Receipt r = w.ok(Principal::user(), Action::CancelWork{.task = lead.task});
  EXPECT_EQ(r.effects, only(Effect::CancelAgent{lead.lead, lead.run}));
  EXPECT_TRUE(std::holds_alternative<WorkPhase::Delivered>(w.phase(child.task).v));
  // Delivered is final from both directions: a cancelled parent leaves it alone, and a direct
  // request is refused even for the user.
  expect_refused(w, Principal::user(), Action::CancelWork{.task = child.task}, "delivered work cannot be cancelled",
                 "delivered");
}

TEST(CancelWork, Refusals) {
  Work w;
  const Started lead = w.start_work(w.home_main);
  const Started grandchild = w.start_work(lead.lead);
  const Uuid plain = w.ok(Principal::user(), Action::CreateTask{.desktop = w.home, .goal = "g"}).created[0].id();
  struct Row {
    std::string name;
    Principal who;
    Uuid task;
    std::string message;
  };
  // Ownership reaches one level down. home_main is the parent of the lead but not of the lead's
  // child, so it cannot name the grandchild's work, although cancelling the lead's own work would
  // take in everything below.
  const Row rows[] = {
      {"no task", Principal::user(), new_id(), "task missing"},
      {"plain task", Principal::user(), plain, "task is not managed work"},
      {"grandchild's work", Principal::agent(w.home_main), grandchild.task, "agent ownership denied"},
      {"sibling's work", Principal::agent(w.worker), lead.task, "agent ownership denied"},
  };
  for (const Row& row : rows) expect_refused(w, row.who, Action::CancelWork{.task = row.task}, row.message, row.name);
  // The lead may cancel its own work and its child's.
  w.ok(Principal::agent(grandchild.lead), Action::CancelWork{.task = grandchild.task});
}

// ----- workflow jobs -----

TEST(WorkflowJobActions, StartsAJobWithItsLead) {
  Work w;
  Action::StartWorkflowJob a = w.job();
  // Set to a value other than the default so that the comparison of the whole job below proves the
  // flag is carried into the record.
  a.terminal = true;
  Receipt r = w.ok(Principal::agent(w.home_main), a);
  ASSERT_EQ(r.created.size(), 3u);
  const Uuid lead = r.created[0].id(), task = r.created[1].id();
  EXPECT_EQ(r.effects, only(Effect::StartAgent{.agent = lead, .task = task, .run = r.id, .prompt = "plan it"}));
  EXPECT_EQ(w.agent(lead).role, domain::AgentRole::Worker);
  // The job was started without a selection, so the agent has none. The workflow is recorded on
  // the job and not on its lead.
  EXPECT_EQ(w.agent(lead).workflow, std::nullopt);
  ASSERT_EQ(w.state.workflow_jobs.size(), 1u);
  const WorkflowJob& job = w.state.workflow_jobs[0];
  // The activation id is newly made and cannot be predicted. It is checked for not being nil, then
  // copied into the expected job so that all other fields can still be compared at once.
  EXPECT_FALSE(job.activation.is_nil());
  EXPECT_EQ(job, (WorkflowJob{.command = r.id,
                              .parent = w.home_main,
                              .task = task,
                              .workflow = "zintu-mode",
                              .install_name = "Zintu mode",
                              .terminal = true,
                              .activation = job.activation,
                              .snapshot_pending = false}));
}

TEST(WorkflowJobActions, ASnapshotJobWaitsForActivationUnderItsOwnIdentifier) {
  Work w;
  const Started s = w.start_job(w.job(WorkSource{WorkSource::Snapshot{w.home_main}}));
  // The lead and its task exist at once, but nothing runs: the lead is idle without a run and the
  // task is pending until the creator activates the job.
  EXPECT_EQ(w.agent(s.lead).status, AgentStatus::Idle);
  EXPECT_EQ(w.agent(s.lead).run, std::nullopt);
  EXPECT_EQ(w.task(s.task).status, TaskStatus::Pending);
  const WorkflowJob& job = w.job_of(s.task);
  EXPECT_TRUE(job.snapshot_pending);
  EXPECT_EQ(job.snapshot_binding, "binding");
  // Copied by value so that the steps below do not depend on a reference into the job list while
  // commits change the state.
  const Uuid activation = job.activation;
  const Action::ActivateWorkflowJob activate{.parent = w.home_main, .task = s.task};
  const Principal creator = Principal::agent(w.home_main);

  // Sent with the correct id, so the missing workspace is the reason for the refusal.
  expect_refused(w, creator, activate, "workflow snapshot is not ready", "no workspace", activation);
  w.host(RuntimeEvent::TaskWorkspaceAllocated{.task = s.task, .workspace = "/w/job"});
  // The workspace is now there, but no id is passed and the envelope keeps its own, which does not
  // match the job's activation id.
  expect_refused(w, creator, activate, "workflow snapshot activation changed", "other command");
  // The next two calls carry the right id again and change one thing each, first the task and then
  // the agent, so neither can be refused for its identifier.
  expect_refused(w, creator, Action::ActivateWorkflowJob{.parent = w.home_main, .task = new_id()},
                 "workflow job belongs to another agent", "other task", activation);
  expect_refused(w, Principal::agent(w.worker), activate, "agent ownership denied", "other agent", activation);

  Receipt r = w.ok(creator, activate, activation);
  // The activation id becomes the run id, as the command id does for an ordinary start. The prompt
  // is the goal stored when the job was created.
  EXPECT_EQ(r.effects,
            only(Effect::StartAgent{.agent = s.lead, .task = s.task, .run = activation, .prompt = "plan it"}));
  EXPECT_EQ(w.agent(s.lead).status, AgentStatus::Running);
  EXPECT_EQ(w.agent(s.lead).run, activation);
  EXPECT_EQ(w.task(s.task).status, TaskStatus::Running);
  EXPECT_FALSE(w.job_of(s.task).snapshot_pending);
  // Sent again under the same identifier, the command is the one already
  // committed: the store answers with its receipt and nothing runs twice. The
  // reducer itself would refuse a second activation.
  auto again = commands::CommandEnvelope::create(Action{activate});
  again.id = activation;
  auto replay = testing::commit(w.state, creator, again);
  ASSERT_TRUE(replay) << replay.error().report();
  // The flag tells a receipt that was looked up from one for a fresh commit. Without it a repeated
  // success would look the same as a second start.
  EXPECT_TRUE(replay->replayed);
  // apply_action is called directly to get past the replay lookup, on a copy so that the state
  // under test is left alone.
  domain::AppState copy = w.state;
  auto reapplied = apply_action(copy, creator, again);
  ASSERT_FALSE(reapplied);
  EXPECT_EQ(reapplied.error().text(), "workflow snapshot activation changed");
}

TEST(WorkflowJobActions, CancellingAQueuedJobEndsItOutright) {
  Work w;
  const Started s = w.start_job(w.job(WorkSource{WorkSource::Snapshot{w.home_main}}));
  Receipt r = w.ok(Principal::agent(w.home_main), Action::CancelWork{.task = s.task});
  // The lead has no run, so there is nothing for the host to cancel and no later event to wait
  // for. Job, task, agent and work must all reach their end in this one commit.
  EXPECT_TRUE(r.effects.empty());
  EXPECT_FALSE(w.job_of(s.task).snapshot_pending);
  EXPECT_EQ(w.task(s.task).status, TaskStatus::Cancelled);
  EXPECT_EQ(w.agent(s.lead).status, AgentStatus::Cancelled);
  EXPECT_TRUE(std::holds_alternative<WorkPhase::Cancelled>(w.phase(s.task).v));
}

TEST(WorkflowJobActions, StartRefusals) {
  Work w;
  // Shares its path with the enabled "Zintu mode", which shows that the switch is read from the
  // skill the job names and not from any skill with the same workflow.
  w.add_skill("Off", "zintu-builtin:zintu-mode", false);
  // The built-in prefix appears inside this path but not at its start, so a check that searched
  // for it anywhere would wrongly accept the skill.
  w.add_skill("Local", "/home/skills/zintu-builtin:zintu-mode", true);
  // Here the prefix is right and the workflow after it does not exist, which leads to a refusal of
  // its own.
  w.add_skill("Unknown", "zintu-builtin:nothing", true);
  // Added by hand because add_skill makes Local sources only.
  w.state.skills.push_back(domain::Skill{.id = new_id(),
                                         .name = "Remote",
                                         .source = {domain::SkillSource::Git{"https://example.com/skill.git", {}}},
                                         .enabled = true});
  const Started lead = w.start_work(w.home_main);

  const WorkflowSelection feature{WorkflowRole::Feature, std::nullopt};
  // The routing carries its own selection, which must equal the one in the job. The rows below
  // pair the two so that the earlier checks are reached without a mismatch.
  const domain::WorkflowRouting routing{.request_fingerprint = std::string(64, 'a'),
                                        .model = "router",
                                        .workflow_confidence = 0.9,
                                        .selection_confidence = 0.9,
                                        .selection = feature};
  struct Row {
    std::string name;
    Principal who;
    Action::StartWorkflowJob action;
    std::string message;
  };
  // Starts from the accepted job and applies the row's change, so each refusal answers to that
  // change.
  auto job = [&](auto change) {
    Action::StartWorkflowJob a = w.job();
    change(a);
    return a;
  };
  const Principal creator = Principal::agent(w.home_main);
  std::vector<Row> rows = {
      {"other agent", Principal::agent(w.worker), w.job(), "agent ownership denied"},
      {"routed by the user", Principal::user(), job([&](auto& a) {
         a.routing = routing;
         a.selection = feature;
       }),
       "automatic routing requires the originating agent"},
      {"routing off", creator, job([&](auto& a) {
         a.routing = routing;
         a.selection = feature;
       }),
       "automatic worker routing is disabled"},
      {"disabled", creator, job([](auto& a) { a.workflow = "Off"; }), "workflow is not enabled"},
      {"not installed", creator, job([](auto& a) { a.workflow = "zintu-mode"; }), "workflow is not enabled"},
      {"local path", creator, job([](auto& a) { a.workflow = "Local"; }), "workflow is not built in"},
      {"git source", creator, job([](auto& a) { a.workflow = "Remote"; }), "workflow is not built in"},
      {"unknown", creator, job([](auto& a) { a.workflow = "Unknown"; }), "unknown compiled workflow"},
      {"foreign role", creator, job([](auto& a) {
         a.selection = WorkflowSelection{WorkflowRole::SwarmWorkers, std::nullopt};
       }),
       "role does not belong to this workflow"},
      {"selection needed", creator, job([](auto& a) { a.workflow = "Review"; }),
       "this workflow requires an approved role/member selection"},
      {"fork", creator, job([&](auto& a) { a.source = WorkSource{WorkSource::Fork{lead.task}}; }),
       "use CurrentCopy for a workflow snapshot"},
      {"binding without snapshot", creator, job([](auto& a) { a.snapshot_binding = "b"; }),
       "snapshot binding mismatch"},
      {"snapshot without binding", creator,
       job([&](auto& a) { a.source = WorkSource{WorkSource::Snapshot{w.home_main}}; }), "snapshot binding mismatch"},
      {"long binding", creator, job([&](auto& a) {
         // The snapshot source is set along with the long binding. Without it the mismatch rule
         // would apply and the length would not be what is tested.
         a.source = WorkSource{WorkSource::Snapshot{w.home_main}};
         a.snapshot_binding = std::string(257, 'b');
       }),
       "text exceeds bounds or contains null bytes"},
      {"snapshot of another agent", creator, job([&](auto& a) {
         // A binding is supplied so that the one thing wrong is the agent named in the snapshot,
         // which is not the caller.
         a.source = WorkSource{WorkSource::Snapshot{w.worker}};
         a.snapshot_binding = "b";
       }),
       "current-copy snapshots require the caller's private Workspace permission"},
  };
  for (const Row& row : rows) expect_refused(w, row.who, row.action, row.message, row.name);

  // Routing is off for this desktop at first, which the "routing off" row relies on, so the switch
  // is set after the table has run. It is written into the state directly, without a command.
  w.state.desktops[0].intelligence.automatic_worker_routing = true;
  // A missing selection and a different one give the same refusal: routing does not fill in a
  // selection that the job leaves out.
  expect_refused(w, creator, job([&](auto& a) { a.routing = routing; }), "automatic routing selection mismatch",
                 "routing without selection");
  expect_refused(w, creator, job([&](auto& a) {
                   a.routing = routing;
                   a.selection = WorkflowSelection{WorkflowRole::BugFix, std::nullopt};
                 }),
                 "automatic routing selection mismatch", "routing with another selection");
  Receipt routed = w.ok(creator, job([&](auto& a) {
                          a.routing = routing;
                          a.selection = feature;
                        }));
  // The whole routing record is kept on the job, including the fingerprint and both confidences.
  EXPECT_EQ(w.job_of(routed.created[1].id()).routing, routing);
}

TEST(WorkflowJobActions, TheHistoryHoldsAtMost4096Jobs) {
  Work w;
  // 4095 jobs leave room for exactly one. They sit on the Work desktop while the new jobs come
  // from home_main, so the limit counts jobs across desktops.
  w.fill_job_history(4095);
  // This commit also validates the hand-built history, so a mistake in the filling shows here and
  // not as a puzzling refusal below.
  w.ok(Principal::agent(w.home_main), w.job());
  EXPECT_EQ(w.state.workflow_jobs.size(), 4096u);
  expect_refused(w, Principal::agent(w.home_main), w.job(), "workflow job history limit reached", "4097th");
}

TEST(WorkflowJobActions, AcknowledgeAndArchiveFollowTheDeliveredResult) {
  Work w;
  const Started s = w.start_job(w.job());
  const Principal creator = Principal::agent(w.home_main);
  // The result is named by the run that delivered it, so an acknowledgement applies to one
  // particular result and not just to the job.
  const Action::AcknowledgeWorkflowJob acknowledge{.parent = w.home_main, .task = s.task, .result = s.run};
  const Action::ArchiveWorkflowJob archive{.parent = w.home_main, .task = s.task, .result = s.run};

  expect_refused(w, creator, acknowledge, "workflow result changed or is not ready", "still open");
  w.deliver(s);
  expect_refused(w, creator, Action::AcknowledgeWorkflowJob{.parent = w.home_main, .task = s.task, .result = new_id()},
                 "workflow result changed or is not ready", "another result");
  // The next two calls differ in where they fail: here the caller does not own the parent it
  // names, and there it names itself but the job was created by someone else.
  expect_refused(w, creator, Action::AcknowledgeWorkflowJob{.parent = w.worker, .task = s.task, .result = s.run},
                 "agent ownership denied", "another parent");
  expect_refused(w, Principal::agent(w.worker),
                 Action::AcknowledgeWorkflowJob{.parent = w.worker, .task = s.task, .result = s.run},
                 "workflow job belongs to another agent", "not its job");
  // Archiving asks for an earlier acknowledgement of the same result, so delivery alone is not
  // enough.
  expect_refused(w, creator, archive, "Read and acknowledge the current workflow result before archiving",
                 "not acknowledged");

  w.ok(creator, acknowledge);
  EXPECT_EQ(w.job_of(s.task).acknowledged, s.run);

  // The user may cancel a job's work but may not archive the job; that is left to the agent that
  // started it. The result is acknowledged by now, so the caller is the reason for the refusal.
  expect_refused(w, Principal::user(), archive, "Only the originating agent can archive its workflow job", "user");
  expect_refused(w, Principal::agent(w.worker), archive, "Only the originating agent can archive its workflow job",
                 "other agent");
  expect_refused(w, creator, Action::ArchiveWorkflowJob{.parent = w.home_main, .task = new_id(), .result = s.run},
                 "Workflow job belongs to another agent", "other task");
  Receipt r = w.ok(creator, archive);
  EXPECT_TRUE(r.effects.empty());
  // Archiving marks the lead and deletes nothing: the job and its task remain, so an archived job
  // still counts towards the history.
  EXPECT_TRUE(w.state.archived_agent_ids.contains(s.lead));
  EXPECT_EQ(w.state.workflow_jobs.size(), 1u);
  EXPECT_NE(w.state.task(s.task), nullptr);
}

// ----- activity -----

TEST(ReportActivity, OnlyTheAgentReportsItsOwnActivity) {
  Work w;
  Receipt r = w.ok(Principal::agent(w.worker), Action::ReportActivity{.agent = w.worker, .summary = "reading"});
  EXPECT_TRUE(r.effects.empty());
  // The activity is stamped with the revision of the commit that stored it, as delegated messages
  // are.
  EXPECT_EQ(w.agent(w.worker).activity, (domain::AgentActivity{"reading", w.state.revision}));

  struct Row {
    std::string name;
    Principal who;
    std::string summary;
    std::string message;
  };
  // The first three rows use a valid summary, so the caller is what is refused. The last two use
  // the right agent with one character over the limit of 512 and with nothing but white space,
  // which counts as blank.
  const Row rows[] = {
      {"other agent", Principal::agent(w.home_main), "x", "only an agent can report its own activity"},
      {"user", Principal::user(), "x", "only an agent can report its own activity"},
      {"device", Principal::device(w.manager), "x", "only an agent can report its own activity"},
      {"long", Principal::agent(w.worker), std::string(513, 'x'), "text exceeds bounds or contains null bytes"},
      {"blank", Principal::agent(w.worker), " \n", "required text is blank"},
  };
  for (const Row& row : rows) {
    expect_refused(w, row.who, Action::ReportActivity{.agent = w.worker, .summary = row.summary}, row.message,
                   row.name);
  }
  // The accepted side of the boundary: 512 characters pass where 513 were refused.
  w.ok(Principal::agent(w.worker), Action::ReportActivity{.agent = w.worker, .summary = std::string(512, 'x')});
  // Put into the state directly, since the worker leads no job that could be archived by command.
  // The next call is otherwise valid, so the archived mark alone refuses it.
  w.state.archived_agent_ids.insert(w.worker);
  expect_refused(w, Principal::agent(w.worker), Action::ReportActivity{.agent = w.worker, .summary = "x"},
                 "agent is archived", "archived");
}

}  // namespace
}  // namespace zintu::apply::work_actions_test
