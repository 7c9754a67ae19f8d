// The pending-effect queue and its bound, the launch reservations and the
// live run event logs.
#include <gtest/gtest.h>

#include "host/agent_runs.h"
#include "host/effect_queue.h"
#include "host/live_event_log.h"

namespace zintu::host::queues_test {
namespace {

using commands::Effect;

// Ids differ in the last byte alone, so the same n gives an equal id wherever it is written, and
// there are 256 distinct ones.
Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

Effect close_window(std::uint8_t n) { return Effect{Effect::CloseWindow{id(n)}}; }

TEST(PendingEffectsTest, BoundAdmitsAt1023AndRefusesAt1024) {
  PendingEffects queue;
  // All 1023 effects are equal; the queue counts entries, not distinct effects, so they fill it
  // just as different ones would.
  std::vector<Effect> many(1023, close_window(1));
  ASSERT_TRUE(queue.append(many, id(1), domain::Principal::user()));
  ASSERT_TRUE(queue.admit()) << "1023 queued effects still admit a command";
  ASSERT_TRUE(queue.append({close_window(2), close_window(3)}, id(2), domain::Principal::agent(id(7))));
  EXPECT_EQ(queue.size(), 1025u) << "an admitted command may queue any number of effects";
  // The bound decides whether a new command may start, not how long the queue may get: 1023 passes
  // admit, two more effects make 1025, and the next admit fails.
  auto refused = queue.admit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report(), "Zintu is busy; retry after pending actions finish");

  // take hands out everything in append order and leaves the queue empty, so the second command's
  // effects sit at 1023 and 1024, each still carrying its own command id and principal. Being
  // empty again, the queue admits once more.
  auto taken = queue.take();
  ASSERT_EQ(taken.size(), 1025u);
  EXPECT_EQ(taken[1023].effect, close_window(2));
  EXPECT_EQ(taken[1024].effect, close_window(3));
  EXPECT_EQ(taken[1024].command, id(2));
  EXPECT_EQ(taken[1024].principal, domain::Principal::agent(id(7)));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(queue.admit());
  EXPECT_TRUE(queue.take().empty());
}

// claim has a nested result: the outer level reports an error, the inner one is empty when nothing
// was reserved. A second claim is therefore a success that holds no reservation.
TEST(AgentRunTableTest, ReservationHoldsUntilDropped) {
  auto table = std::make_shared<AgentRunTable>();
  auto first = table->claim(id(1));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  auto again = table->claim(id(1));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "an agent with an entry cannot be reserved twice";
  EXPECT_TRUE(table->has_entry(id(1)));
  // Read while the reservation is held, so the later comparison shows that dropping it raises the
  // counter by exactly one.
  const auto generation = table->generation();
  first->reset();
  EXPECT_FALSE(table->has_entry(id(1)));
  EXPECT_EQ(table->generation(), generation + 1);
  auto after = table->claim(id(1));
  ASSERT_TRUE(after && after->has_value());

  // id(2) was never claimed, so the empty result can come only from the table being closed, and it
  // is still not an error.
  table->close();
  auto closing = table->claim(id(2));
  ASSERT_TRUE(closing);
  EXPECT_FALSE(closing->has_value());
}

// The compact text of a JSON string of `bytes` bytes, quotes included.
std::string event_of_size(std::size_t bytes) { return '"' + std::string(bytes - 2, 'x') + '"'; }

TEST(LiveEventLogsTest, EventBound) {
  LiveEventLogs logs;
  logs.begin(id(1));
  std::vector<std::string> events;
  // Events "0" to "2048" arrive in a single append, so the bound of 2048 must also hold within one
  // batch.
  for (int i = 0; i < 2049; ++i) events.push_back(std::to_string(i));
  logs.append(id(1), events);
  auto log = logs.read(id(1));
  ASSERT_TRUE(log && log->has_value());
  ASSERT_EQ((*log)->events.size(), 2048u);
  EXPECT_EQ((*log)->events.front(), "1") << "the 2049th event pushes out the first";
  EXPECT_TRUE((*log)->truncated);

  // begin for an agent that already has a log starts it over, clearing the truncated flag and the
  // byte count along with the events.
  logs.begin(id(1));
  log = logs.read(id(1));
  EXPECT_TRUE((*log)->events.empty());
  EXPECT_FALSE((*log)->truncated);
  EXPECT_EQ((*log)->bytes, 0u);
}

TEST(LiveEventLogsTest, ByteBound) {
  LiveEventLogs logs;
  logs.begin(id(1));
  // The sum of 500000 is under the bound of 524288, so nothing is dropped yet.
  const std::vector<std::string> first = {event_of_size(300000), event_of_size(200000)};
  logs.append(id(1), first);
  auto log = logs.read(id(1));
  EXPECT_EQ((*log)->bytes, 500000u);
  EXPECT_FALSE((*log)->truncated);

  // This event fills the whole bound by itself, so both earlier ones have to go, which sets
  // truncated.
  const std::vector<std::string> exact = {event_of_size(kLiveLogBytes)};
  logs.append(id(1), exact);
  log = logs.read(id(1));
  ASSERT_EQ((*log)->events.size(), 1u) << "an event of exactly 512 KiB is kept, alone";
  EXPECT_EQ((*log)->bytes, kLiveLogBytes);
  EXPECT_TRUE((*log)->truncated);

  logs.begin(id(2));
  // The oversized event comes first to show that refusing it does not stop the 10-byte one behind
  // it from being kept.
  const std::vector<std::string> over = {event_of_size(kLiveLogBytes + 1), event_of_size(10)};
  logs.append(id(2), over);
  log = logs.read(id(2));
  ASSERT_EQ((*log)->events.size(), 1u);
  EXPECT_EQ((*log)->bytes, 10u);
  EXPECT_TRUE((*log)->truncated) << "an event over the bound is refused";

  logs.append(id(3), over);
  auto none = logs.read(id(3));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value()) << "appending for an agent without a log does nothing";
}

// A log sealed when its run ends reads as the same log left open, and an
// append after the seal goes on from it under the same bounds: two tables
// take the same steps, one of them sealing after every step.
TEST(LiveEventLogsTest, ASealedLogReadsAndGrowsAsAnOpenOne) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> batches;
  };
  // 2047 events are one short of the bound; the three that follow make 2050, so the two oldest
  // drop out of a log that has already been sealed.
  std::vector<std::string> many;
  for (int i = 0; i < 2047; ++i) many.push_back(R"({"type":"TEXT_MESSAGE_CONTENT","delta":")" + std::to_string(i) + "\"}");
  // In the byte case 300000 + 224288 is exactly 524288. The 2-byte event then forces out the
  // oldest, and the last event, as large as the bound, forces out the rest.
  const std::vector<Case> cases = {
      {"no event", {{}, {"1"}}},
      {"a few events", {{"{\"a\":1}", "\"text\""}, {"[]", "null"}}},
      {"up to the event bound", {many, {"1", "2", "3"}}},
      {"up to the byte bound", {{event_of_size(300000), event_of_size(224288)}, {event_of_size(2)}, {event_of_size(kLiveLogBytes)}}},
      {"an event refused", {{event_of_size(kLiveLogBytes + 1), "2"}, {"3"}}},
  };
  // A failed ASSERT_TRUE returns from this lambda alone, so the reads below it never touch an
  // empty result, while the calling loop goes on with its next step.
  const auto same = [](LiveEventLogs& a, LiveEventLogs& b, const char* name, std::size_t step) {
    auto x = a.read(id(1));
    auto y = b.read(id(1));
    ASSERT_TRUE(x && y && x->has_value() && y->has_value()) << name << " " << step;
    EXPECT_EQ((*x)->events, (*y)->events) << name << " " << step;
    EXPECT_EQ((*x)->bytes, (*y)->bytes) << name << " " << step;
    EXPECT_EQ((*x)->truncated, (*y)->truncated) << name << " " << step;
  };
  for (const Case& c : cases) {
    LiveEventLogs open;
    LiveEventLogs sealed;
    open.begin(id(1));
    sealed.begin(id(1));
    for (std::size_t step = 0; step < c.batches.size(); ++step) {
      open.append(id(1), c.batches[step]);
      sealed.append(id(1), c.batches[step]);
      sealed.seal(id(1));
      same(open, sealed, c.name, step);
      sealed.seal(id(1));  // sealed twice: the same
      same(open, sealed, c.name, step);
    }
    // The log is sealed at this point, so this covers begin replacing a sealed log with an empty
    // one.
    sealed.begin(id(1));
    auto fresh = sealed.read(id(1));
    ASSERT_TRUE(fresh && fresh->has_value());
    EXPECT_TRUE((*fresh)->events.empty() && !(*fresh)->truncated && (*fresh)->bytes == 0) << c.name;
  }
  LiveEventLogs none;
  none.seal(id(9));
  EXPECT_FALSE(none.read(id(9))->has_value()) << "sealing an agent without a log does nothing";
}

TEST(LiveEventLogsTest, AgentBound) {
  LiveEventLogs logs;
  // Ids 0 to 127 fill the table exactly.
  for (int i = 0; i < 128; ++i) logs.begin(id(static_cast<std::uint8_t>(i)));
  const std::vector<std::string> one = {"true"};
  logs.append(id(5), one);
  logs.begin(id(5));  // again for a logged agent: nothing else goes
  for (int i = 0; i < 128; ++i) EXPECT_TRUE(logs.read(id(static_cast<std::uint8_t>(i)))->has_value()) << i;
  logs.begin(id(200));
  int held = 0;
  // Counting the survivors leaves open which of the old logs is discarded.
  for (int i = 0; i < 128; ++i) held += logs.read(id(static_cast<std::uint8_t>(i)))->has_value() ? 1 : 0;
  EXPECT_EQ(held, 127) << "a 129th agent discards one other log";
  EXPECT_TRUE(logs.read(id(200))->has_value());
}

}  // namespace
}  // namespace zintu::host::queues_test
