// The whole-state check's flat indexes: they must answer as a scan of the
// state would (the first record with an identifier, nil included), however
// alike the identifiers are, and the claims must refuse every repeat.

#include "validation/state_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zintu/domain/state.h"

namespace zintu::validation::state_index_test {
namespace {

using namespace domain;

Uuid from_words(std::uint64_t w0, std::uint64_t w1) {
  Uuid id;
  std::memcpy(id.bytes.data(), &w0, 8);
  std::memcpy(id.bytes.data() + 8, &w1, 8);
  return id;
}

// The inverse of an odd multiplier modulo 2^64 (Newton's iteration).
std::uint64_t inverse(std::uint64_t k) {
  std::uint64_t x = k;
  for (int i = 0; i < 6; ++i) x *= 2 - k * x;
  return x;
}

// Identifiers the table hashes alike: each one's halves are chosen so that
// both halves' products give the same hash, so they share a slot and a tag
// and only their comparison tells them apart.
std::vector<Uuid> colliding_ids(int count) {
  constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15ull, k1 = 0xC2B2AE3D27D4EB4Full, hash = 0x0123456789ABCDEFull;
  std::vector<Uuid> ids;
  for (int i = 1; i <= count; ++i) {
    const auto w1 = static_cast<std::uint64_t>(i);
    ids.push_back(from_words((hash ^ (w1 * k1)) * inverse(k0), w1));
  }
  return ids;
}

std::vector<Agent> agents_with(const std::vector<Uuid>& ids) {
  std::vector<Agent> agents;
  for (const Uuid& id : ids) agents.push_back({.id = id, .name = "a" + std::to_string(agents.size())});
  return agents;
}

TEST(RecordIndex, FindsTheFirstRecordOfEachIdentifierAsAScanDoes) {
  std::vector<Uuid> ids = colliding_ids(40);
  for (int i = 1; i <= 3000; ++i) ids.push_back(from_words(0, static_cast<std::uint64_t>(i) << 40));  // a byte apart
  const Uuid seventh = ids[7], later = ids[2000];
  ids.push_back(Uuid{});
  ids.push_back(seventh);  // a repeat: the first stays the one found
  ids.push_back(Uuid{});   // a second nil
  ids.push_back(later);
  AppState state;
  state.agents = agents_with(ids);
  const RecordIndex<Agent> index(state.agents);
  for (const Uuid& id : ids) EXPECT_EQ(index.find(id), state.agent(id));
  EXPECT_EQ(index.find(colliding_ids(41).back()), nullptr);
  EXPECT_EQ(index.find(from_words(1, 0)), nullptr);
  EXPECT_EQ(index.find(Uuid{}), &state.agents[3040]);

  // By another identifier, of the records kept: the first default space of each desktop.
  const Uuid desk = new_id(), other = new_id();
  state.spaces = {{.id = new_id(), .desktop = desk}, {.id = new_id(), .desktop = desk, .default_ = true},
                  {.id = new_id(), .desktop = desk, .default_ = true}, {.id = new_id(), .desktop = other}};
  const RecordIndex<Space> defaults(state.spaces, &Space::desktop, [](const Space& s) { return s.default_; });
  EXPECT_EQ(defaults.find(desk), &state.spaces[1]);
  EXPECT_EQ(defaults.find(other), nullptr);
}

TEST(IdTable, GrowsPastWhatWasReservedAndKeepsEveryReference) {
  const std::vector<Uuid> ids = colliding_ids(300);
  std::vector<Uuid> all = ids;
  for (int i = 0; i < 5000; ++i) all.push_back(new_id());
  IdTable table;
  table.reserve(10);
  auto id_of = [&](std::uint32_t ref) -> const Uuid& { return all[ref - 1]; };
  for (std::uint32_t i = 0; i < all.size(); ++i) ASSERT_EQ(table.insert(all[i], i + 1, id_of), 0u) << i;
  EXPECT_EQ(table.size(), all.size());
  for (std::uint32_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(table.find(all[i], id_of), i + 1);
    EXPECT_EQ(table.insert(all[i], 99999, id_of), i + 1);  // already there: the first reference is kept
  }
  EXPECT_EQ(table.find(colliding_ids(301).back(), id_of), 0u);
}

TEST(IdClaims, RefuseRepeatsAcrossRecordsAndSingleClaimsAndFindOnlyMessages) {
  AppState state;
  state.agents = agents_with(colliding_ids(3));
  for (int i = 0; i < 100; ++i) state.messages.push_back({.id = new_id(), .body = "m"});
  const Uuid removed = new_id();
  {
    MessageIds ids;
    ASSERT_TRUE(ids.index(state.messages));
    EXPECT_TRUE(ids.indexes(state.messages));
    IdClaims claims(ids);
    EXPECT_TRUE(claims.claim_records(state.agents));
    EXPECT_TRUE(claims.claim_records(state.windows));  // none
    EXPECT_TRUE(claims.claim(removed));
    EXPECT_FALSE(claims.claim(removed));
    EXPECT_FALSE(claims.claim(state.messages[40].id));
    EXPECT_FALSE(claims.claim(state.agents[2].id));
    EXPECT_FALSE(claims.claim(Uuid{}));
    EXPECT_TRUE(claims.claim(colliding_ids(4).back()));
    EXPECT_FALSE(claims.claim(colliding_ids(4).back()));
    for (const Message& m : state.messages) EXPECT_EQ(claims.message(m.id), &m);
    EXPECT_EQ(claims.message(state.agents[0].id), nullptr);
    EXPECT_EQ(claims.message(removed), nullptr);
    EXPECT_EQ(claims.message(new_id()), nullptr);
    EXPECT_EQ(claims.message(Uuid{}), nullptr);
  }
  // A message that repeats an agent stops the agents' claims; one that
  // repeats a message before it stops the messages' index.
  state.messages.edit(70).id = state.agents[1].id;
  MessageIds with_agent;
  ASSERT_TRUE(with_agent.index(state.messages));
  EXPECT_FALSE(IdClaims(with_agent).claim_records(state.agents));
  state.messages.edit(70).id = state.messages[3].id;
  EXPECT_FALSE(MessageIds().index(state.messages));
  // A repeat a few places on, and a nil identifier past the first few.
  state.messages.edit(70).id = state.messages[65].id;
  EXPECT_FALSE(MessageIds().index(state.messages));
  state.messages.edit(70).id = Uuid{};
  EXPECT_FALSE(MessageIds().index(state.messages));
  // An index is of the very elements it was made from.
  MessageIds ids;
  state.messages.edit(70).id = new_id();
  ASSERT_TRUE(ids.index(state.messages));
  const domain::SharedList<Message> equal_copy(std::vector<Message>(state.messages.begin(), state.messages.end()));
  EXPECT_FALSE(ids.indexes(equal_copy));
  EXPECT_TRUE(ids.indexes(domain::SharedList<Message>(state.messages)));
}

TEST(IdTable, InsertEachStopsAtTheFirstNilOrStoredIdentifier) {
  std::vector<Uuid> ids = colliding_ids(60);
  for (int i = 0; i < 100; ++i) ids.push_back(new_id());
  const auto id_of = [&](std::uint32_t ref) -> const Uuid& { return ids[ref - 1]; };
  const auto id_at = [&](std::size_t i) -> const Uuid& { return ids[i]; };
  {
    IdTable table;  // grows from nothing
    EXPECT_EQ(table.insert_each(ids.size(), id_at, 0, id_of), ids.size());
    for (std::uint32_t i = 0; i < ids.size(); ++i) EXPECT_EQ(table.find(ids[i], id_of), i + 1);
    EXPECT_EQ(table.insert_each(0, id_at, 0, id_of), 0u);
  }
  for (const std::size_t repeat_at : {std::size_t{1}, std::size_t{17}, std::size_t{59}, std::size_t{140}}) {
    std::vector<Uuid> copy = ids;
    copy[repeat_at] = copy[repeat_at - 1];
    const auto copy_of = [&](std::uint32_t ref) -> const Uuid& { return copy[ref - 1]; };
    IdTable table;
    table.reserve(copy.size());
    EXPECT_EQ(table.insert_each(copy.size(), [&](std::size_t i) -> const Uuid& { return copy[i]; }, 0, copy_of),
              repeat_at);
    EXPECT_EQ(table.size(), repeat_at);
    copy[repeat_at] = Uuid{};
    IdTable with_nil;
    EXPECT_EQ(with_nil.insert_each(copy.size(), [&](std::size_t i) -> const Uuid& { return copy[i]; }, 0, copy_of),
              repeat_at);
  }
}

TEST(IdClaims, AKeptTableStartsEmpty) {
  AppState first, second;
  for (int i = 0; i < 5000; ++i) first.messages.push_back({.id = new_id(), .body = "m"});
  second.messages = {first.messages[10], {.id = new_id(), .body = "n"}};
  std::vector<Uuid> agent_ids;
  for (int i = 0; i < 5000; ++i) agent_ids.push_back(new_id());
  first.agents = agents_with(agent_ids);
  {
    MessageIds ids(true);
    ASSERT_TRUE(ids.index(first.messages));
    IdClaims claims(ids);
    claims.reserve(first.agents.size());
    ASSERT_TRUE(claims.claim_records(first.agents));
  }
  MessageIds ids(true);  // on the slots the first one kept
  ASSERT_TRUE(ids.index(second.messages));
  IdClaims claims(ids);  // likewise
  claims.reserve(first.agents.size());
  EXPECT_EQ(claims.message(first.messages[10].id), &second.messages[0]);
  EXPECT_EQ(claims.message(first.messages[11].id), nullptr);
  EXPECT_TRUE(claims.claim(first.messages[12].id));
  EXPECT_FALSE(claims.claim(first.messages[10].id));
  EXPECT_TRUE(claims.claim(first.agents[7].id));
}

}  // namespace
}  // namespace zintu::validation::state_index_test
