// Messages, channels and teams, through the commit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/desktops_fixture.h"

namespace zintu::apply::testing::message_actions_test {
namespace {

using A = commands::Action;
using commands::Effect;
using domain::AgentStatus;
using domain::EntityId;
using domain::Message;
using domain::MessageAuthor;
using domain::MessagePurpose;
using domain::MessageTarget;
using domain::Principal;

// Reported both for a text that is too long and for one that holds a null byte, so rows with
// either fault expect the same words.
const std::string kTooLong = "text exceeds bounds or contains null bytes";
// Wraps whatever made a handoff between agents fail. The actual reason is then found among the
// error's causes.
const std::string kHandoff = "agent handoff exceeds 16 KiB; send a brief and source references";

// Desks with a channel and a team on home whose only member is its main agent.
struct Talk : Desks {
  Uuid channel, team;

  // The worker is in neither group, which gives the tests an outsider on the same desktop. The
  // groups are written straight into the state instead of being made by the commands under test.
  Talk() {
    channel = new_id();
    state.channels.push_back({.id = channel, .desktop = home, .name = "general", .members = {home_main}});
    team = new_id();
    state.teams.push_back({.id = team, .desktop = home, .name = "core", .members = {home_main}});
  }

};

domain::WorkPhase delivered() { return {domain::WorkPhase::Delivered{{new_id(), "summary"}}}; }

// Expects the error's message and, when given, the message beneath its context.
void expect_error(const std::expected<commands::Receipt, AppError>& result, const std::string& text,
                  const std::vector<std::string>& causes, const std::string& row) {
  ASSERT_FALSE(result) << row;
  EXPECT_EQ(result.error().text(), text) << row;
  EXPECT_EQ(result.error().causes(), causes) << row;
}

// ----- SendMessage -----

TEST(SendMessage, StartsTheReceiversRunAndPromptsIt) {
  // The command's own identifier becomes the run's, so the receipt, the prompt effect and the
  // agent's run have to carry the same value. The message takes the receipt's revision as well.
  Talk d;
  auto receipt = d.run(Principal::user(), A::SendMessage{d.worker, "Plan the release"});
  ASSERT_TRUE(receipt) << receipt.error().report();
  // A reference into the message list, so it is read before the next command, which may append a
  // message and move the list.
  const Message& m = d.state.messages.back();
  EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Message, m.id)});
  EXPECT_EQ(receipt->effects, only(Effect::SendPrompt{d.worker, receipt->id, m.id, "Plan the release"}));
  EXPECT_EQ(m.desktop, d.home);
  EXPECT_EQ(m.target, MessageTarget{MessageTarget::Agent{d.worker}});
  EXPECT_EQ(m.author, MessageAuthor{MessageAuthor::User{}});
  EXPECT_EQ(m.purpose, MessagePurpose::Conversation);
  EXPECT_EQ(m.revision, receipt->revision);
  EXPECT_EQ(d.agent(d.worker).status, AgentStatus::Running);
  EXPECT_EQ(d.agent(d.worker).run, receipt->id);

  // Running and Cancelling both count as an active run: an agent that is being stopped still holds
  // its run and takes no new message.
  expect_refused(d, Principal::user(), A::SendMessage{d.worker, "again"}, "agent already has an active run",
                 "running");
  d.agent(d.worker).status = AgentStatus::Cancelling;
  expect_refused(d, Principal::user(), A::SendMessage{d.worker, "again"}, "agent already has an active run",
                 "cancelling");

  // A finished agent takes a new run, named after the new command.
  d.agent(d.worker).status = AgentStatus::Completed;
  // Status and run are changed together, as a finished agent no longer holds a run; a leftover
  // identifier would contradict the status.
  d.agent(d.worker).run.reset();
  auto next = d.run(Principal::user(), A::SendMessage{d.worker, "Next"});
  ASSERT_TRUE(next) << next.error().report();
  EXPECT_EQ(d.agent(d.worker).run, next->id);
  EXPECT_NE(next->id, receipt->id);
}

// The author is taken from the principal, and the purpose from its relation to the receiver. The
// same text "hello" is a Conversation from the user or a device, Coordination from a parent agent,
// and an Instruction when an agent writes to itself.
TEST(SendMessage, AuthorAndPurposeFollowTheSender) {
  Talk shape;
  struct Row {
    const char* name;
    Principal who;
    Uuid to;
    MessageAuthor author;
    MessagePurpose purpose;
  };
  const Row rows[] = {
      {"user", Principal::user(), shape.worker, {MessageAuthor::User{}}, MessagePurpose::Conversation},
      {"device", Principal::device(shape.controller), shape.worker, {MessageAuthor::Remote{shape.controller}},
       MessagePurpose::Conversation},
      {"parent to child", Principal::agent(shape.home_main), shape.worker, {MessageAuthor::Agent{shape.home_main}},
       MessagePurpose::Coordination},
      {"agent to itself", Principal::agent(shape.worker), shape.worker, {MessageAuthor::Agent{shape.worker}},
       MessagePurpose::Instruction},
  };
  for (const Row& row : rows) {
    Talk d = shape;
    auto receipt = d.run(row.who, A::SendMessage{row.to, "hello"});
    ASSERT_TRUE(receipt) << row.name << ": " << receipt.error().report();
    EXPECT_EQ(d.state.messages.back().author, row.author) << row.name;
    EXPECT_EQ(d.state.messages.back().purpose, row.purpose) << row.name;
  }
}

// Besides itself, an agent can start a run one step down the tree and no further. The chain here
// is main agent, worker, grandchild: worker to grandchild passes, while main agent to grandchild
// and worker to main agent are refused.
TEST(SendMessage, AnAgentMessagesOnlyItselfAndItsDirectChildren) {
  Talk d;
  // Copying the worker keeps its desktop, role and configuration, so just the identifier, parent
  // and name need to change.
  domain::Agent grandchild = d.agent(d.worker);
  grandchild.id = new_id();
  grandchild.parent = d.worker;
  grandchild.name = "Athena";
  d.state.agents.push_back(grandchild);
  expect_refused(d, Principal::agent(d.worker), A::SendMessage{d.home_main, "hi"}, "agent ownership denied",
                 "child to parent");
  expect_refused(d, Principal::agent(d.home_main), A::SendMessage{grandchild.id, "hi"}, "agent ownership denied",
                 "grandparent to grandchild");
  EXPECT_TRUE(d.run(Principal::agent(d.worker), A::SendMessage{grandchild.id, "hi"}));
}

// The 16 KiB limit applies between two different agents. 16384 bytes pass from parent to child and
// 16385 do not, while 20000 pass from the user, from a device and from an agent to itself.
TEST(SendMessage, AHandoffBetweenAgentsIsABrief) {
  Talk shape;
  const Uuid main = shape.home_main;
  // Passes.
  for (auto [name, who, body] : {std::tuple{"16 KiB to a child", Principal::agent(main), std::string(16384, 'b')},
                                 std::tuple{"more from the user", Principal::user(), std::string(20000, 'b')},
                                 std::tuple{"more from a device", Principal::device(shape.controller), std::string(20000, 'b')},
                                 std::tuple{"more to itself", Principal::agent(shape.worker), std::string(20000, 'b')}}) {
    Talk d = shape;
    auto receipt = d.run(who, A::SendMessage{d.worker, body});
    EXPECT_TRUE(receipt) << name << ": " << receipt.error().report();
  }
  // Refused under the handoff context.
  for (auto [name, body, cause] : {std::tuple{"one byte over", std::string(16385, 'b'), kTooLong},
                                   std::tuple{"blank", std::string(" \n"), std::string("required text is blank")},
                                   std::tuple{"null byte", std::string("a\0b", 3), kTooLong}}) {
    // Each failure has its own cause beneath the same outer text. The null byte row gives the
    // length 3 explicitly, since a string built from the literal alone would end at the null and
    // hold just "a".
    Talk d = shape;
    expect_error(d.run(Principal::agent(main), A::SendMessage{d.worker, body}), kHandoff, {cause}, name);
  }
}

// Work is looked at on both sides. The sender's phase is reported under a "sender work" context,
// while a refusal over the receiver's work is the plain error text.
TEST(SendMessage, RespectsTheWorkOfSenderAndReceiver) {
  // The sender's own work must still accept starts.
  {
    Talk d;
    // The worker writes to itself, so the same returning work belongs to sender and receiver, and
    // the expected context shows that it is refused as the sender's.
    d.give_work(d.worker, {domain::WorkPhase::Returning{{new_id(), "s"}}});
    expect_error(d.run(Principal::agent(d.worker), A::SendMessage{d.worker, "go"}), "sender work",
                 {"work is returning and accepts no new starts"}, "returning sender");
  }
  // The receiver's delivered work is reopened unless its files were sealed.
  struct Row {
    const char* name;
    domain::WorkPhase phase;
    domain::WorkSource source;
    const char* refusal;
  };
  // Delivered work reopens when its source is Fresh or Folder, but stays closed when it came from
  // a Fork or a Snapshot. Blocked and cancelled work do not reopen even with a Fresh source. A
  // null refusal marks a row that is accepted.
  const Row rows[] = {
      {"delivered fresh work", delivered(), {domain::WorkSource::Fresh{}}, nullptr},
      {"delivered folder work", delivered(), {domain::WorkSource::Folder{new_id()}}, nullptr},
      {"open work", {domain::WorkPhase::Open{}}, {domain::WorkSource::Fresh{}}, nullptr},
      {"delivered fork", delivered(), {domain::WorkSource::Fork{new_id()}},
       "delivered subtask is sealed; delegate fresh work instead"},
      {"delivered snapshot", delivered(), {domain::WorkSource::Snapshot{new_id()}},
       "delivered subtask is sealed; delegate fresh work instead"},
      {"blocked", {domain::WorkPhase::Blocked{{new_id(), "s"}, "needs input"}}, {domain::WorkSource::Fresh{}},
       "work is blocked and accepts no new starts"},
      {"cancelled", {domain::WorkPhase::Cancelled{}}, {domain::WorkSource::Fresh{}},
       "work is cancelled and accepts no new starts"},
  };
  for (const Row& row : rows) {
    Talk d;
    // A fork or snapshot comes from the lead's parent: its task, or itself.
    domain::WorkSource source = row.source;
    // The identifiers in the Fork and Snapshot rows name nothing, so they are swapped for a real
    // task or agent before the work is stored. Otherwise the state would refer to something that
    // does not exist, and the row would no longer test just the rule it names.
    if (std::holds_alternative<domain::WorkSource::Fork>(source.v)) {
      domain::Task planned{.id = new_id(), .desktop = d.home, .goal = "Plan it"};
      planned.status = domain::TaskStatus::Completed;
      planned.assigned_agent = d.home_main;
      d.state.tasks.push_back(planned);
      source.v = domain::WorkSource::Fork{planned.id};
    } else if (std::holds_alternative<domain::WorkSource::Snapshot>(source.v)) {
      source.v = domain::WorkSource::Snapshot{d.home_main};
    }
    const Uuid task_id = d.give_work(d.worker, row.phase, source);
    if (row.refusal != nullptr) {
      expect_refused(d, Principal::user(), A::SendMessage{d.worker, "more"}, row.refusal, row.name);
      continue;
    }
    auto receipt = d.run(Principal::user(), A::SendMessage{d.worker, "more"});
    ASSERT_TRUE(receipt) << row.name << ": " << receipt.error().report();
    // give_work stored this task as Completed with the result "done". Accepting the message has to
    // set it running, drop the old result and leave the phase open, while the source stays the one
    // that was stored.
    const domain::Task& task = *d.state.task(task_id);
    EXPECT_EQ(task.status, domain::TaskStatus::Running) << row.name;
    EXPECT_FALSE(task.result) << row.name;
    EXPECT_TRUE(task.work->phase.is_open()) << row.name;
    EXPECT_EQ(task.work->source, source) << row.name;
  }
}

// ----- MessageAgent -----

TEST(MessageAgent, StoresAPeerMessageWithoutStartingARun) {
  // The worker writes to its parent, which SendMessage refuses. Here the message is accepted but
  // just stored: no effect is raised, and the receiver stays Idle without a run. The body of 4096
  // bytes is the longest that passes, as 4097 is refused in the next test.
  Talk d;
  auto receipt = d.run(Principal::agent(d.worker), A::MessageAgent{d.home_main, std::string(4096, 'p')});
  ASSERT_TRUE(receipt) << receipt.error().report();
  const Message& m = d.state.messages.back();
  EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Message, m.id)});
  EXPECT_TRUE(receipt->effects.empty());
  EXPECT_EQ(m.target, MessageTarget{MessageTarget::Agent{d.home_main}});
  EXPECT_EQ(m.author, MessageAuthor{MessageAuthor::Agent{d.worker}});
  EXPECT_EQ(m.purpose, MessagePurpose::Coordination);
  EXPECT_EQ(m.desktop, d.home);
  EXPECT_EQ(m.revision, receipt->revision);
  EXPECT_EQ(d.agent(d.home_main).status, AgentStatus::Idle);
  EXPECT_FALSE(d.agent(d.home_main).run);
}

TEST(MessageAgent, Refusals) {
  Talk shape;
  struct Row {
    const char* name;
    Principal who;
    Uuid to;
    std::string body;
    std::string message;
    void (*setup)(Talk&) = nullptr;
  };
  // One text covers either end: the worker is archived both times, once as the receiver and once
  // as the sender.
  const std::string kInactive = "peer messages require active desktop members";
  const Row rows[] = {
      {"from the user", Principal::user(), shape.worker, "hi", "peer messages require an authenticated agent"},
      {"from a device", Principal::device(shape.controller), shape.worker, "hi",
       "peer messages require an authenticated agent"},
      {"to itself", Principal::agent(shape.worker), shape.worker, "hi", "peer messages require a different recipient"},
      {"to nobody", Principal::agent(shape.worker), new_id(), "hi", "agent missing"},
      {"archived receiver", Principal::agent(shape.home_main), shape.worker, "hi", kInactive,
       [](Talk& t) { t.state.archived_agent_ids.insert(t.worker); }},
      {"archived sender", Principal::agent(shape.worker), shape.home_main, "hi", kInactive,
       [](Talk& t) { t.state.archived_agent_ids.insert(t.worker); }},
      {"one byte over", Principal::agent(shape.worker), shape.home_main, std::string(4097, 'p'), kTooLong},
      {"blank", Principal::agent(shape.worker), shape.home_main, "\t ", "required text is blank"},
  };
  for (const Row& row : rows) {
    Talk d = shape;
    if (row.setup != nullptr) row.setup(d);
    expect_refused(d, row.who, A::MessageAgent{row.to, row.body}, row.message, row.name);
  }
}

// ----- channels -----

TEST(PostChannel, MembersAndPeoplePost) {
  // The user and a device post without being members; an agent has to be one. A post is a
  // Conversation even when an agent wrote it, whereas a direct message to another agent is
  // Coordination.
  Talk shape;
  struct Row {
    const char* name;
    Principal who;
    MessageAuthor author;
  };
  const Row rows[] = {
      {"user", Principal::user(), {MessageAuthor::User{}}},
      {"device", Principal::device(shape.controller), {MessageAuthor::Remote{shape.controller}}},
      {"member agent", Principal::agent(shape.home_main), {MessageAuthor::Agent{shape.home_main}}},
  };
  for (const Row& row : rows) {
    Talk d = shape;
    auto receipt = d.run(row.who, A::PostChannel{d.channel, "standup"});
    ASSERT_TRUE(receipt) << row.name << ": " << receipt.error().report();
    const Message& m = d.state.messages.back();
    EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Message, m.id)}) << row.name;
    EXPECT_TRUE(receipt->effects.empty()) << row.name;
    EXPECT_EQ(m.target, MessageTarget{MessageTarget::Channel{d.channel}}) << row.name;
    EXPECT_EQ(m.author, row.author) << row.name;
    EXPECT_EQ(m.purpose, MessagePurpose::Conversation) << row.name;
    EXPECT_EQ(m.body, "standup") << row.name;
    EXPECT_EQ(d.agent(d.home_main).status, AgentStatus::Idle) << row.name;  // no member is started
  }

  // The worker shares the desktop and is a child of a member, yet neither lets it post; membership
  // itself decides.
  Talk d = shape;
  expect_refused(d, Principal::agent(d.worker), A::PostChannel{d.channel, "x"}, "agent is not a channel member",
                 "agent outside the channel");
  expect_refused(d, Principal::user(), A::PostChannel{new_id(), "x"}, "channel missing", "unknown channel");
}

// CreateChannel and CreateTeam share their rules; each row runs for both.
TEST(Groups, CreateChannelAndTeam) {
  // A creating agent must list itself, and may add its child but not its parent. The user and a
  // device are not members, so they need no entry of their own.
  Talk shape;
  struct Row {
    const char* name;
    Principal who;
    std::vector<Uuid> members;
    std::string message;  // empty: created
  };
  const Uuid main = shape.home_main;
  const Uuid worker = shape.worker;
  // Two rows break more than one rule and so fix which check wins. 129 copies of the main agent
  // are also duplicates, yet the size is reported; the agent from the other desktop also lists a
  // foreign member, yet its access is what gets refused.
  const Row rows[] = {
      {"user", Principal::user(), {worker, main}, ""},
      {"agent with its child", Principal::agent(main), {main, worker}, ""},
      {"device", Principal::device(shape.controller), {main}, ""},
      {"no members", Principal::user(), {}, "expected 1..=128 members"},
      {"129 members", Principal::user(), std::vector<Uuid>(129, main), "expected 1..=128 members"},
      {"repeated member", Principal::user(), {main, worker, main}, "duplicate member"},
      {"unknown member", Principal::user(), {main, new_id()}, "member does not exist"},
      {"member of another desktop", Principal::user(), {main, shape.work_main}, "cross-desktop member"},
      {"agent leaves itself out", Principal::agent(main), {worker}, "creator must be a group member"},
      {"agent adds its parent", Principal::agent(worker), {worker, main}, "agent ownership denied"},
      {"agent on another desktop", Principal::agent(shape.work_main), {shape.work_main}, "cross-desktop access denied"},
  };
  for (bool channel : {true, false}) {
    for (const Row& row : rows) {
      Talk d = shape;
      const std::string label = std::string(channel ? "channel: " : "team: ") + row.name;
      AnyAction action = channel ? AnyAction{A::CreateChannel{d.home, "Launch", row.members}}
                                 : AnyAction{A::CreateTeam{d.home, "Launch", row.members}};
      if (!row.message.empty()) {
        expect_refused(d, row.who, action, row.message, label);
        continue;
      }
      auto receipt = d.run(row.who, action);
      ASSERT_TRUE(receipt) << label << ": " << receipt.error().report();
      EXPECT_TRUE(receipt->effects.empty()) << label;
      if (channel) {
        const domain::Channel& made = d.state.channels.back();
        EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Channel, made.id)}) << label;
        // The identifier is taken from the stored group itself, so this compares the desktop, the
        // name and the members with their order: {worker, main} must be stored in that order.
        EXPECT_EQ(made, (domain::Channel{made.id, d.home, "Launch", row.members})) << label;
      } else {
        const domain::Team& made = d.state.teams.back();
        EXPECT_EQ(receipt->created, std::vector<EntityId>{EntityId::of(EntityId::Kind::Team, made.id)}) << label;
        EXPECT_EQ(made, (domain::Team{made.id, d.home, "Launch", row.members})) << label;
      }
    }
  }
  Talk d = shape;
  expect_refused(d, Principal::user(), A::CreateTeam{new_id(), "Lost", {main}}, "desktop does not exist",
                 "unknown desktop");
}

// An agent must be in the group both before and after the change. The worker fails the first
// condition although it names itself in the new list, and the main agent fails the second by
// leaving itself out. The user is held to neither.
TEST(Groups, SetMembersNeedsTheOldAndTheNewList) {
  Talk shape;
  struct Row {
    const char* name;
    Principal who;
    std::vector<Uuid> members;
    std::string message;
  };
  const Uuid main = shape.home_main;
  const Uuid worker = shape.worker;
  const Row rows[] = {
      {"user", Principal::user(), {worker}, ""},
      {"member adds its child", Principal::agent(main), {main, worker}, ""},
      {"outsider named in the new list", Principal::agent(worker), {worker}, "creator must be a group member"},
      {"member drops itself", Principal::agent(main), {worker}, "creator must be a group member"},
      {"empty", Principal::user(), {}, "expected 1..=128 members"},
      {"other desktop", Principal::user(), {shape.work_main}, "cross-desktop member"},
  };
  for (bool channel : {true, false}) {
    for (const Row& row : rows) {
      Talk d = shape;
      const std::string label = std::string(channel ? "channel: " : "team: ") + row.name;
      AnyAction action = channel ? AnyAction{A::SetChannelMembers{d.channel, row.members}}
                                 : AnyAction{A::SetTeamMembers{d.team, row.members}};
      if (!row.message.empty()) {
        expect_refused(d, row.who, action, row.message, label);
        continue;
      }
      auto receipt = d.run(row.who, action);
      ASSERT_TRUE(receipt) << label << ": " << receipt.error().report();
      EXPECT_TRUE(receipt->created.empty() && receipt->effects.empty()) << label;
      // The new list replaces the old one and is not merged with it: after the user sets {worker},
      // the main agent is no longer a member.
      EXPECT_EQ(channel ? d.state.channels.back().members : d.state.teams.back().members, row.members) << label;
      EXPECT_EQ(channel ? d.state.channels.back().name : d.state.teams.back().name, channel ? "general" : "core");
    }
  }
  Talk d = shape;
  // The rules are shared but this text is not: each command names the kind of group it looked for.
  expect_refused(d, Principal::user(), A::SetChannelMembers{new_id(), {main}}, "channel missing", "unknown channel");
  expect_refused(d, Principal::user(), A::SetTeamMembers{new_id(), {main}}, "team missing", "unknown team");
}

}  // namespace
}  // namespace zintu::apply::testing::message_actions_test
