// Applying runtime events: the current-run guard, provider sessions, finishing
// runs, work delivery and the small bookkeeping events.

#include "zintu/apply/runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "zintu/commands/runtime_event.h"
#include "zintu/domain/state.h"

namespace zintu::apply::runtime_test {
namespace {

using commands::RunOutcome;
using commands::RuntimeEvent;
using domain::AgentStatus;
using domain::AppState;
using domain::TaskStatus;
using domain::WorkPhase;
using E = RuntimeEvent;

// Ids made here differ in their last byte alone. The constants below take 1 to 9; a test that
// needs an id unknown to the fixture uses a larger number, such as 40 or 60.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

const Uuid kDesktop = id(1);
const Uuid kParent = id(2);
const Uuid kAgent = id(3);  // the parent's child, running kRun
const Uuid kChild = id(4);  // kAgent's child
const Uuid kTask = id(5);
const Uuid kChildTask = id(6);
const Uuid kRun = id(7);
const Uuid kOtherRun = id(8);
const Uuid kWindow = id(9);

// A chain of three agents on one desktop: kParent, its child kAgent, and kAgent's child kChild.
// kAgent starts as Running with kRun, so an agent event naming that pair passes the current-run
// guard until a test changes something.
struct Fixture {
  AppState state;
  Fixture() {
    // Messages are stamped with this revision, and the message test expects the same 12 back.
    state.revision = 12;
    for (Uuid a : {kParent, kAgent, kChild}) {
      domain::Agent agent;
      agent.id = a;
      agent.desktop = kDesktop;
      agent.name = "agent";
      state.agents.push_back(agent);
    }
    agent().parent = kParent;
    agent().status = AgentStatus::Running;
    agent().run = kRun;
    // Index 2 is kChild, because the loop above pushes the agents in the order parent, agent,
    // child.
    state.agents[2].parent = kAgent;
  }
  // The lookup result is dereferenced unchecked, so this may be called only while kAgent is still
  // in the state.
  domain::Agent& agent() { return *state.agent(kAgent); }
  domain::Agent& child() { return *state.agent(kChild); }
  // Gives kAgent a managed task whose work is returning the result of `run`.
  domain::Task& give_returning_work(Uuid run = kRun) {
    // Passing another run leaves a return that the current run does not own, which is how the
    // finishing test checks that a failed run leaves a foreign return alone.
    domain::Task task;
    task.id = kTask;
    task.desktop = kDesktop;
    task.assigned_agent = kAgent;
    task.status = TaskStatus::Running;
    task.work = domain::TaskWork{{}, WorkPhase{WorkPhase::Returning{{run, "summary"}}}};
    state.tasks.push_back(task);
    agent().task = kTask;
    return state.tasks.edit_back();
  }
  // As give_returning_work, with the lead's run finished successfully.
  domain::Task& give_finished_return() {
    // Sets by hand the agent and task statuses that a Completed AgentFinished leaves. No event is
    // applied, so no message is added and a delivery test can count just its own.
    give_returning_work();
    agent().status = AgentStatus::Completed;
    agent().run.reset();
    state.tasks.edit_back().status = TaskStatus::Completed;
    return state.tasks.edit_back();
  }
  std::expected<void, AppError> apply(RuntimeEvent event) { return apply_runtime_event(state, event); }
};

// The ASSERT ends this helper before error() is read from a result that holds no error. It does
// not end the calling test, which goes on to its next row.
void expect_refused(const std::expected<void, AppError>& result, std::string_view text, const std::string& row) {
  ASSERT_FALSE(result) << row;
  EXPECT_EQ(result.error().text(), text) << row;
}

// Crosses five agent events with seven situations, 35 cases in all, to show that the events share
// one guard: the agent must exist, be Running or Cancelling, and hold the run the event names.
TEST(RuntimeEvents, AgentEventsNeedTheAgentsCurrentRun) {
  const RuntimeEvent events[] = {
      {E::AgentContextPrepared{.agent = kAgent, .run = kRun, .resumed = false, .prompt_bytes = 1}},
      {E::AgentIdentityBound{.agent = kAgent, .run = kRun, .scope = "s"}},
      {E::AgentStarted{.agent = kAgent, .run = kRun, .thread = "t", .provider_session = "p"}},
      {E::AgentMessage{.agent = kAgent, .run = kRun, .body = "hi"}},
      {E::AgentFinished{.agent = kAgent, .run = kRun, .outcome = RunOutcome::Completed, .result = "done"}},
  };
  struct Situation {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; what they change
    // reaches them as the Fixture argument.
    void (*set)(Fixture&);
    // Null means that the event must be accepted.
    const char* refusal;
  };
  // Cancelling still counts as active, so a run that is being cancelled can report its end. The
  // idle and completed rows keep kRun set, which shows that a matching run is not enough without
  // an active status.
  const Situation situations[] = {
      {"running", [](Fixture&) {}, nullptr},
      {"cancelling", [](Fixture& f) { f.agent().status = AgentStatus::Cancelling; }, nullptr},
      {"idle", [](Fixture& f) { f.agent().status = AgentStatus::Idle; }, "stale or inactive agent run"},
      {"completed", [](Fixture& f) { f.agent().status = AgentStatus::Completed; }, "stale or inactive agent run"},
      {"another run", [](Fixture& f) { f.agent().run = kOtherRun; }, "stale or inactive agent run"},
      {"no run", [](Fixture& f) { f.agent().run.reset(); }, "stale or inactive agent run"},
      {"missing agent", [](Fixture& f) { std::erase_if(f.state.agents, [](auto& a) { return a.id == kAgent; }); },
       "agent missing"},
  };
  for (const RuntimeEvent& event : events) {
    for (const Situation& s : situations) {
      Fixture f;
      s.set(f);
      // Taken after the situation is set up, so the comparison below shows that a refused event
      // changes nothing at all in the state.
      const AppState before = f.state;
      auto result = f.apply(event);
      std::string row = std::string(s.name) + " / variant " + std::to_string(event.v.index());
      if (s.refusal == nullptr) {
        EXPECT_TRUE(result) << row << ": " << result.error().text();
      } else {
        expect_refused(result, s.refusal, row);
        EXPECT_EQ(f.state, before) << row;
      }
    }
  }
}

// A resume needs a memory entry, a provider session, a turn count from 1 to 7 and fewer than 65536
// prompt bytes so far. Each refused row breaks one of these and expects the same text.
TEST(RuntimeEvents, ProviderSessionResumesOnlyWithinItsBudget) {
  struct Row {
    const char* name;
    bool memory;
    bool session;
    std::uint16_t turns;
    std::uint64_t bytes;
    const char* refusal;
  };
  const char* kFresh = "provider session requires a fresh checkpoint";
  // The limits apply to the values before the new prompt is added. With 65535 bytes the resume
  // passes and the 10 new bytes bring the total to 65545; with 65536 it is refused. In the same
  // way 7 turns pass and become 8, and 8 are refused.
  const Row rows[] = {
      {"first resume", true, true, 1, 0, nullptr},
      {"seventh turn", true, true, 7, 100, nullptr},
      {"eighth turn", true, true, 8, 100, kFresh},
      {"no turns", true, true, 0, 0, kFresh},
      {"bytes just under", true, true, 3, 65535, nullptr},
      {"bytes at limit", true, true, 3, 65536, kFresh},
      {"no memory", false, true, 1, 0, kFresh},
      {"no session", true, false, 1, 0, kFresh},
  };
  for (const Row& row : rows) {
    Fixture f;
    // Indexing would create the entry, so the row without memory must skip both lines to leave the
    // agent with no entry, rather than one full of zeros.
    if (row.memory) {
      f.state.agent_memories[kAgent].session_turns = row.turns;
      f.state.agent_memories[kAgent].session_prompt_bytes = row.bytes;
    }
    if (row.session) f.agent().provider_session = "session";
    auto result = f.apply({E::AgentContextPrepared{.agent = kAgent, .run = kRun, .resumed = true, .prompt_bytes = 10}});
    if (row.refusal != nullptr) {
      expect_refused(result, row.refusal, row.name);
      // A refused row may have no memory entry, so the checks below, which read it with at(),
      // would throw.
      continue;
    }
    ASSERT_TRUE(result) << row.name << ": " << result.error().text();
    const auto& memory = f.state.agent_memories.at(kAgent);
    EXPECT_EQ(memory.session_turns, row.turns + 1) << row.name;
    EXPECT_EQ(memory.session_prompt_bytes, row.bytes + 10) << row.name;
    EXPECT_EQ(memory.last_prepared_run, kRun) << row.name;
    EXPECT_EQ(f.agent().provider_session, "session") << row.name;
  }

  // Prompt bytes saturate rather than wrap.
  Fixture f;
  f.agent().provider_session = "session";
  f.state.agent_memories[kAgent].session_turns = 1;
  // This first preparation makes kRun the last prepared run. The repeat below asks for a fresh
  // context, so the resume budget cannot be what refuses it.
  ASSERT_TRUE(f.apply({E::AgentContextPrepared{.agent = kAgent, .run = kRun, .resumed = true, .prompt_bytes = ~0ull}}));
  EXPECT_EQ(f.state.agent_memories.at(kAgent).session_prompt_bytes, ~0ull);
  // The same run cannot be prepared twice.
  expect_refused(f.apply({E::AgentContextPrepared{.agent = kAgent, .run = kRun, .resumed = false, .prompt_bytes = 1}}),
                 "run context was already prepared", "second preparation");
}

// AgentStarted fills in the thread and the provider session separately, while a preparation with
// resumed = false drops the session and starts its counters over.
TEST(RuntimeEvents, FreshContextStartsANewSession) {
  Fixture f;
  ASSERT_TRUE(f.apply({E::AgentStarted{.agent = kAgent, .run = kRun, .thread = "t1", .provider_session = "p1"}}));
  EXPECT_EQ(f.agent().thread, "t1");
  // Absent values leave the agent's as they are.
  ASSERT_TRUE(f.apply({E::AgentStarted{.agent = kAgent, .run = kRun, .thread = std::nullopt, .provider_session = "p2"}}));
  EXPECT_EQ(f.agent().thread, "t1");
  EXPECT_EQ(f.agent().provider_session, "p2");

  ASSERT_TRUE(f.apply({E::AgentContextPrepared{.agent = kAgent, .run = kRun, .resumed = false, .prompt_bytes = 300}}));
  // The old session p2 must be gone, or a later resume could continue a conversation that the
  // fresh context was meant to replace.
  EXPECT_FALSE(f.agent().provider_session);
  const auto& memory = f.state.agent_memories.at(kAgent);
  // The fresh preparation itself counts as turn 1, the lowest count from which a resume is
  // accepted. Its 300 bytes become the whole total.
  EXPECT_EQ(memory.session_turns, 1);
  EXPECT_EQ(memory.session_prompt_bytes, 300u);
  EXPECT_EQ(memory.last_prepared_run, kRun);
}

// Binding the scope the agent already has keeps the provider session; binding a different one
// clears it, so a session opened under one identity is not resumed under another. The unchanged
// case has to run first, since the second event removes the session it checks.
TEST(RuntimeEvents, ANewIdentityScopeForgetsTheSession) {
  Fixture f;
  f.agent().provider_session = "p";
  f.agent().provider_session_scope = "alice";
  ASSERT_TRUE(f.apply({E::AgentIdentityBound{.agent = kAgent, .run = kRun, .scope = "alice"}}));
  EXPECT_EQ(f.agent().provider_session, "p");
  ASSERT_TRUE(f.apply({E::AgentIdentityBound{.agent = kAgent, .run = kRun, .scope = "bob"}}));
  EXPECT_FALSE(f.agent().provider_session);
  EXPECT_EQ(f.agent().provider_session_scope, "bob");
}

// An agent's message is filed in its own conversation: the agent is both target and author, and
// the desktop is taken from the agent, since the event does not carry one.
TEST(RuntimeEvents, AgentMessageIsRecordedAtTheEventsRevision) {
  Fixture f;
  ASSERT_TRUE(f.apply({E::AgentMessage{.agent = kAgent, .run = kRun, .body = "progress"}}));
  ASSERT_EQ(f.state.messages.size(), 1u);
  const domain::Message& m = f.state.messages[0];
  EXPECT_EQ(m.desktop, kDesktop);
  EXPECT_EQ(m.target, domain::MessageTarget{domain::MessageTarget::Agent{kAgent}});
  EXPECT_EQ(m.author, domain::MessageAuthor{domain::MessageAuthor::Agent{kAgent}});
  EXPECT_EQ(m.purpose, domain::MessagePurpose::Conversation);
  EXPECT_EQ(m.body, "progress");
  // This is the fixture's revision as it stood, so applying the event does not advance the
  // revision itself.
  EXPECT_EQ(m.revision, 12u);
  EXPECT_FALSE(m.id.is_nil());
}

// The outcome decides the agent's status, the task's status, whether the provider session survives
// and whether the pending return does. In these rows only failure drops the session. Failure and
// cancellation withdraw the return of the run that ended, while success leaves it Returning until
// a delivery event arrives.
TEST(RuntimeEvents, FinishingARunSettlesAgentAndTask) {
  struct Row {
    RunOutcome outcome;
    Uuid returning_run;
    AgentStatus status;
    TaskStatus task_status;
    bool keeps_session;
    bool still_returning;
  };
  // The last row fails kRun while the return names kOtherRun: agent and task still become Failed,
  // but the return stays, because it belongs to a different run.
  const Row rows[] = {
      {RunOutcome::Completed, kRun, AgentStatus::Completed, TaskStatus::Completed, true, true},
      {RunOutcome::Failed, kRun, AgentStatus::Failed, TaskStatus::Failed, false, false},
      {RunOutcome::Cancelled, kRun, AgentStatus::Cancelled, TaskStatus::Cancelled, true, false},
      {RunOutcome::Failed, kOtherRun, AgentStatus::Failed, TaskStatus::Failed, false, true},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.give_returning_work(row.returning_run);
    // A stale result is planted so that the check below proves replacement and not just a first
    // assignment.
    f.state.tasks.edit(0).result = "old";
    f.agent().provider_session = "p";
    auto result = f.apply({E::AgentFinished{.agent = kAgent, .run = kRun, .outcome = row.outcome, .result = "r"}});
    std::string name = "outcome " + std::to_string(static_cast<int>(row.outcome));
    ASSERT_TRUE(result) << name << ": " << result.error().text();
    EXPECT_EQ(f.agent().status, row.status) << name;
    // The run is cleared for each outcome, so a second report for the same run would meet the
    // current-run guard.
    EXPECT_FALSE(f.agent().run) << name;
    EXPECT_EQ(f.agent().provider_session.has_value(), row.keeps_session) << name;
    EXPECT_EQ(f.state.tasks[0].status, row.task_status) << name;
    EXPECT_EQ(f.state.tasks[0].result, "r") << name;
    EXPECT_EQ(std::holds_alternative<WorkPhase::Returning>(f.state.tasks[0].work->phase.v), row.still_returning)
        << name;
    // A lead of managed work tells only itself; its parent hears of the delivery.
    ASSERT_EQ(f.state.messages.size(), 1u) << name;
  }

  // Without a result nothing is said, and the task's result is cleared.
  Fixture f;
  // The result is left out of the event here. That is different from keeping the old one: the
  // planted text must disappear.
  f.give_returning_work();
  f.state.tasks.edit(0).result = "old";
  ASSERT_TRUE(f.apply({E::AgentFinished{.agent = kAgent, .run = kRun, .outcome = RunOutcome::Completed}}));
  EXPECT_FALSE(f.state.tasks[0].result);
  EXPECT_TRUE(f.state.messages.empty());

  // A child without a task reports to itself and to its parent.
  Fixture g;
  // The order is part of the expectation: the agent's own copy comes first and the parent's
  // second, and both come from the one event.
  ASSERT_TRUE(g.apply({E::AgentFinished{.agent = kAgent, .run = kRun, .outcome = RunOutcome::Completed, .result = "r"}}));
  ASSERT_EQ(g.state.messages.size(), 2u);
  EXPECT_EQ(g.state.messages[0].target, domain::MessageTarget{domain::MessageTarget::Agent{kAgent}});
  EXPECT_EQ(g.state.messages[1].target, domain::MessageTarget{domain::MessageTarget::Agent{kParent}});
  EXPECT_EQ(g.state.messages[1].author, domain::MessageAuthor{domain::MessageAuthor::Agent{kAgent}});

  // A task that no longer exists refuses the report.
  Fixture h;
  // Only the agent's reference is set and no task is added, so the event meets an id that leads
  // nowhere.
  h.agent().task = kTask;
  expect_refused(h.apply({E::AgentFinished{.agent = kAgent, .run = kRun, .outcome = RunOutcome::Completed}}),
                 "task missing", "missing task");
}

// A report is accepted only while an update with the same provider and the same request is
// pending. The table covers the text and version checks; the two fixtures after it cover what
// success and failure store.
TEST(RuntimeEvents, ProviderUpdateFinishesOnce) {
  const Uuid request = id(40);
  auto fixture = [&] {
    Fixture f;
    // The status keeps its default, which the event treats as pending. The installed major starts
    // at 3 so that clearing it and keeping it can be told apart later.
    f.state.provider_updates.push_back(
        {.provider = domain::Provider::Claude, .request = request, .installed_major = 3});
    return f;
  };
  auto finished = [&](bool ok, std::string message, std::optional<std::uint64_t> major) {
    return RuntimeEvent{E::ProviderUpdateFinished{domain::Provider::Claude, request, ok, std::move(message), major}};
  };
  struct Row {
    const char* name;
    RuntimeEvent event;
    const char* refusal;
  };
  // The message may hold 2048 bytes and not one more. The NUL row passes an explicit length of 3,
  // since a string built from the bare literal would stop at the NUL and hold just "a". The blank
  // row includes U+3000, so blankness is not limited to ASCII spaces.
  const Row rows[] = {
      {"2048 bytes", finished(true, std::string(2048, 'm'), 4), nullptr},
      {"2049 bytes", finished(true, std::string(2049, 'm'), 4), "text exceeds bounds or contains null bytes"},
      {"NUL byte", finished(true, std::string("a\0b", 3), 4), "text exceeds bounds or contains null bytes"},
      {"blank", finished(true, " \t\u3000", 4), "required text is blank"},
      {"failure with a version", finished(false, "no", 4), "Failed updates cannot verify a version"},
      {"other request", {E::ProviderUpdateFinished{domain::Provider::Claude, id(41), true, "ok", 4}},
       "Provider update is no longer pending"},
      {"other provider", {E::ProviderUpdateFinished{domain::Provider::Codex, request, true, "ok", 4}},
       "Provider update is no longer pending"},
  };
  for (const Row& row : rows) {
    Fixture f = fixture();
    auto result = f.apply(row.event);
    if (row.refusal != nullptr) {
      expect_refused(result, row.refusal, row.name);
    } else {
      EXPECT_TRUE(result) << row.name;
    }
  }

  Fixture ok = fixture();
  // The first report settles the update. The second one below is well formed and names the same
  // request, so it is refused purely because nothing is pending any more.
  ASSERT_TRUE(ok.apply(finished(true, "Updated", std::nullopt)));
  const domain::ProviderUpdate& update = ok.state.provider_updates[0];
  EXPECT_EQ(update.status, domain::ProviderUpdateStatus::Succeeded);
  EXPECT_EQ(update.message, "Updated");
  EXPECT_FALSE(update.installed_major);  // a success without a version clears it
  expect_refused(ok.apply(finished(true, "again", 5)), "Provider update is no longer pending", "second report");

  Fixture failed = fixture();
  ASSERT_TRUE(failed.apply(finished(false, "Broke", std::nullopt)));
  EXPECT_EQ(failed.state.provider_updates[0].status, domain::ProviderUpdateStatus::Failed);
  // A failure carries no version, and the 3 recorded before it stays, unlike the success above,
  // which clears it.
  EXPECT_EQ(failed.state.provider_updates[0].installed_major, 3u);
}

// A task takes one workspace and a path belongs to one task. Repeating the same allocation is
// accepted, so a report that arrives twice does no harm, whereas a different path for the same
// task is refused.
TEST(RuntimeEvents, WorkspacesBelongToOneTask) {
  Fixture f;
  expect_refused(f.apply({E::TaskWorkspaceAllocated{kTask, "/w/1"}}), "task missing", "no tasks");
  f.give_returning_work();
  domain::Task other;
  other.id = kChildTask;
  // This path is already taken when kTask asks for it at the end of the test.
  other.workspace = "/w/2";
  f.state.tasks.push_back(other);
  ASSERT_TRUE(f.apply({E::TaskWorkspaceAllocated{kTask, "/w/1"}}));
  EXPECT_EQ(f.state.tasks[0].workspace, "/w/1");
  EXPECT_TRUE(f.apply({E::TaskWorkspaceAllocated{kTask, "/w/1"}}));
  expect_refused(f.apply({E::TaskWorkspaceAllocated{kTask, "/w/3"}}), "task workspace is already allocated", "other");
  // Without this reset the last call would be refused because the task already has a workspace,
  // and the ownership check would not be reached.
  f.state.tasks.edit(0).workspace.reset();
  expect_refused(f.apply({E::TaskWorkspaceAllocated{kTask, "/w/2"}}), "workspace is owned by another task", "owned");
}

// Each row starts from work that could be delivered and spoils one condition, so the refusal text
// shows which check caught it. The later parts cover the children's work and a delivery that
// succeeds.
TEST(RuntimeEvents, DeliveryNeedsThePendingReturnOfAFinishedLead) {
  struct Row {
    const char* name;
    void (*set)(Fixture&);
    const char* refusal;
  };
  // Returning is the one phase with something to deliver, and it must name the event's run. The
  // lead must exist, be finished and have ended its task successfully. Cancelling counts as
  // running for a child as well, and a form requested by the lead blocks the return while it is
  // pending.
  const Row rows[] = {
      {"task missing", [](Fixture& f) { f.state.tasks.clear(); }, "task missing"},
      {"not managed", [](Fixture& f) { f.state.tasks.edit(0).work.reset(); }, "task is not managed work"},
      {"open", [](Fixture& f) { f.state.tasks.edit(0).work->phase = {WorkPhase::Open{}}; },
       "work is open and has no pending return"},
      {"delivered", [](Fixture& f) { f.state.tasks.edit(0).work->phase = {WorkPhase::Delivered{{kRun, "s"}}}; },
       "work is delivered and has no pending return"},
      {"blocked", [](Fixture& f) { f.state.tasks.edit(0).work->phase = {WorkPhase::Blocked{{kRun, "s"}, "r"}}; },
       "work is blocked and has no pending return"},
      {"cancelled", [](Fixture& f) { f.state.tasks.edit(0).work->phase = {WorkPhase::Cancelled{}}; },
       "work is cancelled and has no pending return"},
      {"other run", [](Fixture& f) { f.state.tasks.edit(0).work->phase = {WorkPhase::Returning{{kOtherRun, "s"}}}; },
       "delivery names a different run than the pending return"},
      {"no lead", [](Fixture& f) { f.state.tasks.edit(0).assigned_agent.reset(); }, "work has no lead"},
      {"lead gone", [](Fixture& f) { f.state.tasks.edit(0).assigned_agent = id(60); }, "agent missing"},
      {"lead running", [](Fixture& f) { f.agent().status = AgentStatus::Running; }, "work lead is still running"},
      {"run failed", [](Fixture& f) { f.state.tasks.edit(0).status = TaskStatus::Failed; },
       "the returning run did not finish successfully"},
      {"pending form",
       [](Fixture& f) {
         domain::Form form;
         form.requester = kAgent;
         f.state.forms.push_back(form);
       },
       "pending forms must be answered before the work returns"},
      {"running child", [](Fixture& f) { f.child().status = AgentStatus::Cancelling; },
       "running children must finish before the work returns"},
  };
  for (const Row& row : rows) {
    Fixture f;
    f.give_finished_return();
    // Runs after the deliverable state is built, because most of these changes edit the task that
    // give_finished_return adds.
    row.set(f);
    expect_refused(f.apply({E::WorkDelivered{kTask, kRun}}), row.refusal, row.name);
  }

  // The children's managed work must be settled; a task of a removed child does not count.
  for (auto [phase, settled] : {std::pair{WorkPhase{WorkPhase::Open{}}, false},
                                std::pair{WorkPhase{WorkPhase::Returning{{kOtherRun, "s"}}}, false},
                                std::pair{WorkPhase{WorkPhase::Blocked{{kOtherRun, "s"}, "r"}}, false},
                                std::pair{WorkPhase{WorkPhase::Delivered{{kOtherRun, "s"}}}, true},
                                std::pair{WorkPhase{WorkPhase::Cancelled{}}, true}}) {
    // Ten cases come from five phases with the child present or gone. Three are refused: Open,
    // Returning and Blocked while the child exists. Blocked work therefore still holds up the lead
    // above it.
    for (bool child_exists : {true, false}) {
      Fixture f;
      f.give_finished_return();
      domain::Task child_task;
      child_task.id = kChildTask;
      // The task is tied to the lead through its assigned agent, whose parent is kAgent. Id 61
      // names no agent, so that link is broken and the task no longer holds up the delivery.
      child_task.assigned_agent = child_exists ? kChild : id(61);
      child_task.work = domain::TaskWork{{}, phase};
      f.state.tasks.push_back(child_task);
      auto result = f.apply({E::WorkDelivered{kTask, kRun}});
      std::string row = "phase " + std::to_string(phase.v.index()) + (child_exists ? "" : " (child gone)");
      if (settled || !child_exists) {
        EXPECT_TRUE(result) << row;
      } else {
        expect_refused(result, "child work must be delivered or cancelled before the work returns", row);
      }
    }
  }

  Fixture f;
  f.give_finished_return();
  ASSERT_TRUE(f.apply({E::WorkDelivered{kTask, kRun}}));
  // The event carries just the task and the run, so the summary stored here and sent below comes
  // from the pending return.
  EXPECT_EQ(f.state.tasks[0].work->phase, (WorkPhase{WorkPhase::Delivered{{kRun, "summary"}}}));
  // The one message goes to the lead's parent with the lead as author. This is the report that
  // finishing the run held back for managed work.
  ASSERT_EQ(f.state.messages.size(), 1u);
  EXPECT_EQ(f.state.messages[0].target, domain::MessageTarget{domain::MessageTarget::Agent{kParent}});
  EXPECT_EQ(f.state.messages[0].author, domain::MessageAuthor{domain::MessageAuthor::Agent{kAgent}});
  EXPECT_EQ(f.state.messages[0].body, "summary");
}

// A blocked delivery needs a reason of 1 to 65536 bytes that is not blank, and it stores that
// reason next to the summary of the return.
TEST(RuntimeEvents, BlockedDeliveryKeepsTheReason) {
  Fixture f;
  f.give_finished_return();
  // One byte over the limit. The error's own text names the field and the failed check is its
  // cause, so both are compared here instead of using expect_refused.
  auto too_long = f.apply({E::WorkDeliveryBlocked{kTask, kRun, std::string(65537, 'r')}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "block reason");
  EXPECT_EQ(too_long.error().causes(), std::vector<std::string>{"text exceeds bounds or contains null bytes"});
  // The two refused calls must leave the return pending, since the accepted call below uses the
  // same fixture.
  auto blank = f.apply({E::WorkDeliveryBlocked{kTask, kRun, "  "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().causes(), std::vector<std::string>{"required text is blank"});

  // No status check: a failed run may still be blocked.
  f.state.tasks.edit(0).status = TaskStatus::Failed;
  // Exactly at the limit, which is still allowed.
  const std::string reason(65536, 'r');
  ASSERT_TRUE(f.apply({E::WorkDeliveryBlocked{kTask, kRun, reason}}));
  EXPECT_EQ(f.state.tasks[0].work->phase, (WorkPhase{WorkPhase::Blocked{{kRun, "summary"}, reason}}));
  // Unlike a delivery, a block sends the parent no message; the reason is kept in the task's
  // phase.
  EXPECT_TRUE(f.state.messages.empty());
}

// These events name a window, an agent or a desktop directly and carry no run, so the current-run
// guard does not apply. Navigation is strict about its target, while acknowledging an unknown id
// is accepted and does nothing.
TEST(RuntimeEvents, BookkeepingEvents) {
  Fixture f;
  domain::Window window;
  window.id = kWindow;
  window.kind = domain::WindowKind::Browser;
  f.state.windows.push_back(window);
  ASSERT_TRUE(f.apply({E::BrowserNavigated{kWindow, "https://example.org/"}}));
  EXPECT_EQ(f.state.windows[0].url, "https://example.org/");
  expect_refused(f.apply({E::BrowserNavigated{id(70), "https://example.org/"}}), "window missing", "missing");
  // The same window and address worked above, so the changed kind is the sole cause of the
  // refusal.
  f.state.windows[0].kind = domain::WindowKind::Terminal;
  expect_refused(f.apply({E::BrowserNavigated{kWindow, "https://example.org/"}}), "window is not a browser", "kind");

  // Real entries are pending while the unknown ids are tried, so the comparison would notice an
  // event that removed the wrong one.
  f.state.pending_agent_deletions[kChild] = {};
  f.state.pending_desktop_deletions[kDesktop] = {};
  const AppState before = f.state;
  for (RuntimeEvent unknown : {RuntimeEvent{E::AgentFilesDeleted{id(71)}}, RuntimeEvent{E::DesktopFilesDeleted{id(71)}},
                               RuntimeEvent{E::EffectsAcknowledged{id(71)}}}) {
    EXPECT_TRUE(f.apply(unknown));
  }
  EXPECT_EQ(f.state, before);
  // Each confirmation removes the entry with its own id, and both maps end up empty because they
  // held one entry each.
  ASSERT_TRUE(f.apply({E::AgentFilesDeleted{kChild}}));
  ASSERT_TRUE(f.apply({E::DesktopFilesDeleted{kDesktop}}));
  EXPECT_TRUE(f.state.pending_agent_deletions.empty());
  EXPECT_TRUE(f.state.pending_desktop_deletions.empty());
}

}  // namespace
}  // namespace zintu::apply::runtime_test
