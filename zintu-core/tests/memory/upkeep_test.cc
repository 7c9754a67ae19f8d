// Memory upkeep: the excerpt rule and the taking in of new messages.

#include "zintu/memory/upkeep.h"

#include <gtest/gtest.h>

#include <string>

#include "zintu/domain/state.h"

namespace zintu::memory::upkeep_test {

using domain::AgentMemory;
using domain::MemoryExcerpt;

namespace {

using domain::Message;
using domain::MessageAuthor;
using domain::MessagePurpose;
using domain::MessageTarget;

// Tells whether the last byte can end a character: a byte of the form 11xxxxxx opens a UTF-8
// sequence and cannot come last. It looks at that one byte only, so the test below also checks
// lengths modulo 3, which catches a euro sign cut after two bytes.
bool on_boundary(const std::string& text) {
  return text.empty() || (static_cast<unsigned char>(text.back()) & 0xC0) != 0xC0;
}

TEST(MemoryExcerpt, KeepsHeadAndTailWithinBudget) {
  EXPECT_EQ(kExcerptMarker.size(), 58u);

  std::string text;
  for (int i = 0; i < 10000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  struct Row {
    std::size_t size;
    std::size_t budget;
    std::size_t head;  // expected head bytes; npos: the whole text
  };
  // The head gets two thirds of what the marker leaves, rounded down, and the tail gets the rest.
  // For 2048 that is 1990 bytes to share: head 2 * 1990 / 3 = 1326, tail 664. A text exactly as
  // long as the budget stays whole, and a budget of 58 holds the marker alone.
  const Row rows[] = {
      {6144, 6144, std::string::npos},
      {6145, 6144, 4057},  // 2 * 6086 / 3
      {10000, 2048, 1326},
      {10000, 1024, 644},
      {10000, 58, 0},
  };
  for (const Row& row : rows) {
    std::string input = text.substr(0, row.size);
    std::string out = memory_excerpt(input, row.budget);
    if (row.head == std::string::npos) {
      EXPECT_EQ(out, input) << row.size;
      continue;
    }
    std::size_t tail = row.budget - 58 - row.head;
    // The text is plain ASCII, so no cut has to move to a character boundary and the budget is
    // used to the last byte.
    EXPECT_EQ(out.size(), row.budget) << row.size << "/" << row.budget;
    EXPECT_EQ(out, input.substr(0, row.head) + std::string(kExcerptMarker) + input.substr(input.size() - tail))
        << row.size << "/" << row.budget;
  }
  // Below the marker's size: a plain prefix.
  EXPECT_EQ(memory_excerpt(text, 57), text.substr(0, 57));
  EXPECT_EQ(memory_excerpt(text, 0), "");
}

TEST(MemoryExcerpt, NeverSplitsACharacter) {
  std::string euros;
  for (int i = 0; i < 4000; ++i) euros += "\u20ac";  // three bytes each
  for (std::size_t budget : {0u, 1u, 2u, 4u, 57u, 58u, 59u, 60u, 100u, 1024u, 2048u, 6144u}) {
    std::string out = memory_excerpt(euros, budget);
    EXPECT_LE(out.size(), budget) << budget;
    if (budget < 58) {
      // Without room for the marker the result is a prefix of whole characters: 57 gives 19 euro
      // signs, 4 gives one, 2 gives none.
      EXPECT_EQ(out.size(), budget / 3 * 3) << budget;
      continue;
    }
    std::size_t marker = out.find(kExcerptMarker);
    ASSERT_NE(marker, std::string::npos) << budget;
    std::string head = out.substr(0, marker);
    std::string tail = out.substr(marker + kExcerptMarker.size());
    // With a budget of 60 two bytes are left beside the marker, too few for a euro sign, so head
    // and tail must both be empty.
    EXPECT_EQ(head.size() % 3, 0u) << budget;
    EXPECT_EQ(tail.size() % 3, 0u) << budget;
    EXPECT_TRUE(on_boundary(head)) << budget;
  }
}

Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

const Uuid kAgent = id(1);
const Uuid kOther = id(2);

// A state with two agents and no messages. Message identifiers count up from 100, which keeps them
// apart from the small numbers the tests use for agents, channels and devices. The counter is one
// byte wide, so it gives 156 different identifiers before it wraps.
struct Fixture {
  domain::AppState state;
  std::uint8_t next = 100;

  Fixture() {
    for (Uuid a : {kAgent, kOther}) {
      domain::Agent agent;
      agent.id = a;
      state.agents.push_back(agent);
    }
  }
  // Appends a message at the next revision.
  const Message& send(MessageAuthor author, std::string body, MessageTarget target = {MessageTarget::Agent{kAgent}},
                      MessagePurpose purpose = MessagePurpose::Conversation) {
    // The revision goes up first, so the message carries the revision at which it appeared and the
    // state stands at that of its newest message.
    state.revision += 1;
    state.messages.push_back(Message{.id = id(next++),
                                     .target = target,
                                     .author = author,
                                     .purpose = purpose,
                                     .body = std::move(body),
                                     .revision = state.revision});
    // The reference points into the state's own list, so a test that appends more messages keeps a
    // copy instead, as is done with first below.
    return state.messages.back();
  }
  // The fixture makes no memories itself, so this is for use after a sync.
  const AgentMemory& memory() { return state.agent_memories.at(kAgent); }
};

const MessageAuthor kUser{MessageAuthor::User{}};
const MessageAuthor kPeer{MessageAuthor::Agent{kOther}};

TEST(SyncAgentMemories, EveryAgentGetsAMemoryAtTheCurrentRevision) {
  Fixture f;
  f.state.revision = 7;
  sync_agent_memories(f.state);
  ASSERT_EQ(f.state.agent_memories.size(), 2u);
  for (const auto& [agent, memory] : f.state.agent_memories) {
    AgentMemory expected;
    expected.observed_revision = 7;
    EXPECT_EQ(memory, expected);
  }
}

// The agents are met in the order of their identifiers, whatever their
// order in the list: among memories of agents that are gone (left as they
// are), those that exist are brought up and the missing ones made.
TEST(SyncAgentMemories, MemoriesAreFoundAmongOthersWhateverTheAgentsOrder) {
  domain::AppState state;
  state.revision = 9;
  for (std::uint8_t n : {7, 3, 5, 1}) {
    domain::Agent agent;
    agent.id = id(n);
    state.agents.push_back(agent);
  }
  AgentMemory gone;
  gone.observed_revision = 2;
  gone.notes = "of an agent gone";
  for (std::uint8_t n : {0, 4, 8}) state.agent_memories[id(n)] = gone;
  AgentMemory kept = gone;
  kept.notes = "kept";
  state.agent_memories[id(5)] = kept;
  EXPECT_EQ(sync_agent_memories(state), 0u);  // no message at all
  // Three memories of agents that are gone (0, 4, 8), the one agent 5 had, and three made for 1, 3
  // and 7. The gone ones lie before, between and after the agents' own.
  ASSERT_EQ(state.agent_memories.size(), 7u);
  const domain::AppState& synced = state;
  for (const auto& [agent, memory] : synced.agent_memories) {
    const bool of_agent = synced.agent(agent) != nullptr;
    // Agent 5 keeps its notes and moves from revision 2 to 9, agents 1, 3 and 7 start empty at 9,
    // and the gone ones stay at 2.
    AgentMemory expected = agent == id(5) ? kept : of_agent ? AgentMemory{} : gone;
    if (of_agent) expected.observed_revision = 9;
    EXPECT_EQ(memory, expected) << agent.to_string();
  }
}

TEST(SyncAgentMemories, RequestsFromPeopleMoveDownAndAreCut) {
  Fixture f;
  // One byte over the 6144 allowed for the latest request, so the shortest text that is cut.
  std::string long_request(6145, 'r');
  const Message first = f.send(kUser, long_request);
  sync_agent_memories(f.state);
  ASSERT_TRUE(f.memory().latest_request);
  EXPECT_TRUE(f.memory().latest_request->truncated);
  EXPECT_EQ(f.memory().latest_request->text, memory_excerpt(long_request, 6144));
  EXPECT_EQ(f.memory().latest_request->message, first.id);
  EXPECT_EQ(f.memory().latest_request->revision, first.revision);

  // A request from a paired device counts as a person's; each later one pushes
  // the earlier down, cut to the smaller budget.
  f.send(MessageAuthor{MessageAuthor::Remote{id(9)}}, std::string(6144, 's'));
  // Two requests wait for one sync, so both steps down happen in a single call: first makes way
  // for the device's request, which then makes way for this one.
  f.send(kUser, "third");
  sync_agent_memories(f.state);
  ASSERT_EQ(f.memory().previous_requests.size(), 2u);
  EXPECT_EQ(f.memory().previous_requests[0].message, first.id);
  EXPECT_TRUE(f.memory().previous_requests[0].truncated);
  EXPECT_EQ(f.memory().previous_requests[0].text.size(), 2048u);
  EXPECT_TRUE(f.memory().previous_requests[1].truncated);  // 6144 bytes whole before, cut now
  EXPECT_EQ(f.memory().latest_request->text, "third");
  EXPECT_FALSE(f.memory().latest_request->truncated);

  f.send(kUser, "fourth");
  sync_agent_memories(f.state);
  // Two earlier requests are kept, oldest first, so the fourth request drops first from the list.
  ASSERT_EQ(f.memory().previous_requests.size(), 2u);
  EXPECT_NE(f.memory().previous_requests[0].message, first.id);
  EXPECT_EQ(f.memory().previous_requests[1].text, "third");
  EXPECT_FALSE(f.memory().previous_requests[1].truncated);
  EXPECT_EQ(f.memory().latest_request->text, "fourth");
}

TEST(SyncAgentMemories, KeepsTheLastSixAgentMessagesAndSkipsTheRest) {
  Fixture f;
  // One message more than is kept, so "peer 1" has to go.
  for (int i = 1; i <= 7; ++i) f.send(kPeer, "peer " + std::to_string(i));
  // Never excerpted: an instruction, a channel message, a message to another agent.
  f.send(kUser, "instruction", {MessageTarget::Agent{kAgent}}, MessagePurpose::Instruction);
  f.send(kUser, "channel", {MessageTarget::Channel{id(50)}});
  f.send(kUser, "other", {MessageTarget::Agent{kOther}});
  sync_agent_memories(f.state);
  const AgentMemory& memory = f.memory();
  ASSERT_EQ(memory.recent.size(), 6u);
  EXPECT_EQ(memory.recent.front().text, "peer 2");
  EXPECT_EQ(memory.recent.back().text, "peer 7");
  // The user sent three messages, but none is both a conversation and addressed to this agent.
  EXPECT_FALSE(memory.latest_request);
  // Messages that are passed over still count as observed, so the revision reaches the last one
  // sent.
  EXPECT_EQ(memory.observed_revision, f.state.revision);
  EXPECT_EQ(f.state.agent_memories.at(kOther).latest_request->text, "other");

  std::string long_body(1025, 'x');
  f.send(kPeer, long_body);
  sync_agent_memories(f.state);
  EXPECT_EQ(f.memory().recent.back().text, memory_excerpt(long_body, 1024));
  EXPECT_TRUE(f.memory().recent.back().truncated);
  EXPECT_EQ(f.memory().recent.front().text, "peer 3");
}

TEST(SyncAgentMemories, EachMessageIsTakenOnce) {
  Fixture f;
  f.send(kUser, "instruction", {MessageTarget::Agent{kAgent}}, MessagePurpose::Instruction);
  f.send(kPeer, "once");
  // The answer is where the first message taken in stands.
  EXPECT_EQ(sync_agent_memories(f.state), 1u);
  f.state.revision += 1;  // a change without messages
  // Nothing was taken in, so the answer is the size of the list, one past the last index.
  EXPECT_EQ(sync_agent_memories(f.state), f.state.messages.size());
  f.send(kUser, "channel", {MessageTarget::Channel{id(50)}});
  f.send(kPeer, "twice");
  // Indexes 0 and 1 were seen by earlier syncs and the channel message at 2 is not taken, which
  // leaves "twice" at 3.
  EXPECT_EQ(sync_agent_memories(f.state), 3u);
  EXPECT_EQ(sync_agent_memories(f.state), f.state.messages.size());
  EXPECT_EQ(f.memory().recent.size(), 2u);
  EXPECT_EQ(f.memory().observed_revision, f.state.revision);
}

}  // namespace
}  // namespace zintu::memory::upkeep_test
