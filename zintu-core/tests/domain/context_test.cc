/*
 * Checks two lookups on the application state: the view collected for one agent, and the folder
 * that a task's work goes back to. Each test builds a small state in memory with fresh ids and
 * compares the answer with the entries it put in, so positions in the lists matter. The view is
 * also written to JSON and read back. Both lookups answer nullopt for an id that the state does
 * not hold.
 */
#include <gtest/gtest.h>

#include "zintu/domain/state.h"
#include "zintu/json/codec.h"

namespace zintu::domain::context_test {
namespace {

// Gives each message its own id, so the comparisons below can tell messages apart; the members not
// set here keep their defaults.
Message message_to(MessageTarget target, MessageAuthor author, std::string body) {
  Message m;
  m.id = new_id();
  m.target = target;
  m.author = author;
  m.body = std::move(body);
  return m;
}

TEST(AgentContext, CollectsMessagesTaskAndChannels) {
  AppState state;
  Agent agent;
  agent.id = new_id();
  agent.name = "Iris";
  Agent other;
  other.id = new_id();
  // The agent under test is placed second, so taking the first agent would be noticed. The later
  // `edit(1)` and `agents[1]` rely on this position.
  state.agents = {other, agent};
  const Uuid mine = new_id(), theirs = new_id();
  state.channels.push_back(Channel{.id = theirs, .members = {other.id}});
  state.channels.push_back(Channel{.id = mine, .members = {agent.id, other.id, agent.id}});
  // Messages are chosen by target, not by author. Numbers 0 and 4 go to the agent and number 2 to
  // its channel; numbers 1 and 3 were written by the agent but go elsewhere, so they must not
  // appear.
  state.messages = {
      message_to({MessageTarget::Agent{agent.id}}, {MessageAuthor::User{}}, "to me"),
      message_to({MessageTarget::Channel{theirs}}, {MessageAuthor::Agent{agent.id}}, "elsewhere, by me"),
      message_to({MessageTarget::Channel{mine}}, {MessageAuthor::User{}}, "to my channel"),
      message_to({MessageTarget::Agent{other.id}}, {MessageAuthor::Agent{agent.id}}, "by me to other"),
      message_to({MessageTarget::Agent{agent.id}}, {MessageAuthor::Agent{other.id}}, "to me again"),
  };

  auto context = state.agent_context(agent.id);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->agent, agent);
  EXPECT_EQ(context->messages, (std::vector<Message>{state.messages[0], state.messages[4]}));
  EXPECT_EQ(context->channels, (std::vector<Channel>{state.channels[1]}));  // listed twice, one copy
  EXPECT_EQ(context->channel_messages, (std::vector<Message>{state.messages[2]}));
  EXPECT_EQ(context->task, std::nullopt);

  // A task that is gone leaves the view without a task; one that exists is copied.
  state.agents.edit(1).task = new_id();
  EXPECT_EQ(state.agent_context(agent.id)->task, std::nullopt);
  // Adds a task under the id the agent already points to, so the same lookup now finds it.
  state.tasks.push_back(Task{.id = *state.agents[1].task, .goal = "g"});
  EXPECT_EQ(state.agent_context(agent.id)->task, state.tasks[0]);

  EXPECT_EQ(state.agent_context(new_id()), std::nullopt);
}

// Empty lists and the missing task are still written, as `[]` and null, so a reader can count on
// finding all the keys.
TEST(AgentContext, JsonWritesAllFiveMembers) {
  AgentContext context;
  context.agent.id = Uuid::parse("00000000-0000-0000-0000-0000000000a1").value();
  context.agent.desktop = Uuid::parse("00000000-0000-0000-0000-0000000000d1").value();
  context.agent.name = "Iris";
  const std::string text = json::to_json(context);
  // The agent's own text is taken from the writer, so a change to the agent's format does not
  // break this check of the context's keys.
  const std::string agent = json::to_json(context.agent);
  EXPECT_EQ(text, R"({"agent":)" + agent + R"(,"messages":[],"task":null,"channels":[],"channel_messages":[]})");
  auto back = json::from_text<AgentContext>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, context);
}

TEST(TaskSourceFolder, FollowsForksAndSnapshotsAtMostEightLinks) {
  const Uuid folder = new_id();
  const auto task_with = [](WorkSource source) {
    return Task{.id = new_id(), .work = TaskWork{source, {WorkPhase::Open{}}}};
  };
  // A chain of `links` forks ending at a task from the folder.
  const auto chain = [&](int links) {
    AppState state;
    state.tasks.push_back(task_with({WorkSource::Folder{folder}}));
    // Each new task forks the one before it, so the last task is the farthest from the folder.
    // `chain(2)` gives three tasks, and the walk from the last follows two links.
    for (int i = 0; i < links; ++i) state.tasks.push_back(task_with({WorkSource::Fork{state.tasks.back().id}}));
    return std::pair(state, state.tasks.back().id);
  };
  // With 0 links the starting task names the folder itself; 8 is the longest chain that still
  // gives an answer.
  for (int links : {0, 1, 8}) {
    auto [state, start] = chain(links);
    EXPECT_EQ(state.task_source_folder(start), folder) << links;
  }
  // The ninth link is one too many, even though a folder does lie at the end.
  auto [long_chain, start] = chain(9);
  EXPECT_EQ(long_chain.task_source_folder(start), std::nullopt);

  AppState state;
  EXPECT_EQ(state.task_source_folder(new_id()), std::nullopt);
  state.tasks.push_back(task_with({WorkSource::Folder{folder}}));
  Agent worker;
  worker.id = new_id();
  worker.task = state.tasks[0].id;
  Agent idle;
  idle.id = new_id();
  state.agents = {worker, idle};
  // A snapshot points to an agent, not a task, so the walk goes from this task to the worker, on
  // to the worker's task, and from there to the folder.
  state.tasks.push_back(task_with({WorkSource::Snapshot{worker.id}}));
  EXPECT_EQ(state.task_source_folder(state.tasks[1].id), folder);

  // Ways for the walk to end without a folder: a source that refers to nothing, a reference to
  // something absent, and an agent that has no task to continue from.
  const struct {
    const char* name;
    WorkSource source;
  } absent[] = {
      {"fresh", {WorkSource::Fresh{}}},
      {"fork of a deleted task", {WorkSource::Fork{new_id()}}},
      {"snapshot of an agent without a task", {WorkSource::Snapshot{idle.id}}},
      {"snapshot of a missing agent", {WorkSource::Snapshot{new_id()}}},
  };
  for (const auto& c : absent) {
    state.tasks.push_back(task_with(c.source));
    EXPECT_EQ(state.task_source_folder(state.tasks.back().id), std::nullopt) << c.name;
  }
  Task no_work{.id = new_id()};
  state.tasks.push_back(no_work);
  EXPECT_EQ(state.task_source_folder(no_work.id), std::nullopt);

  // Two tasks forked from each other loop and give no folder.
  Task a = task_with({WorkSource::Fresh{}}), b = task_with({WorkSource::Fork{a.id}});
  // The loop has to be closed afterwards: `b` needs the id of `a` when it is built, so `a` can be
  // pointed at `b` only once both exist.
  a.work->source = {WorkSource::Fork{b.id}};
  state.tasks.push_back(a);
  state.tasks.push_back(b);
  EXPECT_EQ(state.task_source_folder(a.id), std::nullopt);
}

}  // namespace
}  // namespace zintu::domain::context_test
