#include "host/operation_results.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "zintu/json/writer.h"

namespace zintu::host::operation_results_test {
namespace {

using namespace std::chrono_literals;

Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

using Acknowledgement = OperationResults::Acknowledgement;
using Acknowledged = std::expected<Acknowledgement, AppError>;

const OperationResults::Acknowledge kAcknowledged = [] { return Acknowledged(Acknowledgement::Journaled); };

std::string answer(OperationResults& table, const Uuid& command, std::chrono::nanoseconds timeout = 0s) {
  auto values = table.wait(command, timeout);
  return values ? json::to_text(json::Value(*values)) : "error: " + values.error().text();
}

OperationResults::Outcome failure(std::string text) { return std::unexpected(AppError::from_text(std::move(text))); }

TEST(OperationResultsTest, OutcomesInReportOrder) {
  OperationResults table;
  ASSERT_TRUE(table.open(id(1), 2));
  ASSERT_TRUE(table.open(id(2), 2));
  EXPECT_EQ(answer(table, id(1)), "error: Operation result timed out; execution may still be in progress");

  int acknowledged = 0;
  auto count = [&] {
    ++acknowledged;
    return Acknowledged(Acknowledgement::Journaled);
  };
  ASSERT_TRUE(table.finish(id(1), json::Value("second effect"), count));
  ASSERT_TRUE(table.finish(id(1), json::Value(1), count));
  ASSERT_TRUE(table.finish(id(1), json::Value("late"), count)) << "a report for a complete entry is dropped";
  EXPECT_EQ(acknowledged, 1);
  EXPECT_EQ(answer(table, id(1)), R"(["second effect",1])");
  EXPECT_EQ(answer(table, id(1)), R"(["second effect",1])") << "reading does not consume";

  ASSERT_TRUE(table.finish(id(2), failure("Browser is busy"), kAcknowledged));
  ASSERT_TRUE(table.finish(id(2), json::Value(true), kAcknowledged));
  EXPECT_EQ(answer(table, id(2)), "error: Browser is busy");

  ASSERT_TRUE(table.open(id(3), 2));
  ASSERT_TRUE(table.finish(id(3), failure("first"), kAcknowledged));
  ASSERT_TRUE(table.finish(id(3), failure("second"), kAcknowledged));
  EXPECT_EQ(answer(table, id(3)), "error: first; second");

  EXPECT_EQ(table.finish(id(9), json::Value(1), kAcknowledged).error().text(), "Unknown operation result");
  EXPECT_EQ(answer(table, id(9)),
            "error: The operation's live result is no longer available; it will not be repeated");

  // Reopening a command starts its entry afresh.
  ASSERT_TRUE(table.open(id(1), 1));
  EXPECT_EQ(answer(table, id(1)), "error: Operation result timed out; execution may still be in progress");
}

TEST(OperationResultsTest, WaiterWokenByLastReport) {
  OperationResults table;
  ASSERT_TRUE(table.open(id(1), 2));
  std::string seen;
  std::jthread waiter([&] { seen = answer(table, id(1), 60s); });
  ASSERT_TRUE(table.finish(id(1), json::Value("a"), kAcknowledged));
  ASSERT_TRUE(table.finish(id(1), json::Value("b"), kAcknowledged));
  waiter.join();
  EXPECT_EQ(seen, R"(["a","b"])");
}

TEST(OperationResultsTest, FailedAcknowledgementLeavesEntryComplete) {
  OperationResults table;
  ASSERT_TRUE(table.open(id(1), 1));
  auto refused = table.finish(id(1), json::Value(5), [] {
    return Acknowledged(std::unexpected(AppError::from_text("cannot acknowledge missing or interrupted effects")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot acknowledge missing or interrupted effects");
  EXPECT_EQ(answer(table, id(1)), "[5]");
}

// An acknowledgement journaled later, by whoever it was left to: until then
// the entry is not complete for waiters, nor removed by a prune; a failed
// journal wakes nobody.
TEST(OperationResultsTest, DeferredAcknowledgementCompletesTheEntryWhenJournaled) {
  const auto deferred = [] { return Acknowledged(Acknowledgement::Deferred); };
  OperationResults table;
  ASSERT_TRUE(table.open(id(1), 1));
  ASSERT_TRUE(table.open(id(2), 1));
  ASSERT_TRUE(table.finish(id(1), json::Value("started"), deferred));
  ASSERT_TRUE(table.finish(id(2), json::Value("also"), deferred));
  const std::string waiting = "error: Operation result timed out; execution may still be in progress";
  EXPECT_EQ(answer(table, id(1)), waiting);
  EXPECT_TRUE(table.finish(id(1), json::Value("late"), kAcknowledged)) << "its last outcome came already";
  EXPECT_EQ(answer(table, id(1)), waiting);

  for (std::size_t i = 2; i < kOperationResultsPruneAt; ++i) {
    Uuid u = id(0);
    u.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    u.bytes[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(table.open(u, 0));
  }
  ASSERT_TRUE(table.open(id(3), 1));
  EXPECT_EQ(*table.size(), 3u) << "only the complete entries are pruned";

  std::string seen;
  std::jthread waiter([&] { seen = answer(table, id(1), 60s); });
  ASSERT_TRUE(table.acknowledged(id(1), {}));
  waiter.join();
  EXPECT_EQ(seen, R"(["started"])");

  auto refused = table.acknowledged(id(2), std::unexpected(AppError::from_text("the store is busy")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the store is busy");
  EXPECT_EQ(answer(table, id(2)), R"(["also"])") << "complete, as after a failed journal in finish()";
}

TEST(OperationResultsTest, PrunesOnlyCompleteEntriesAtTheBound) {
  OperationResults table;
  for (std::size_t i = 0; i < kOperationResultsPruneAt; ++i) {
    Uuid u = id(0);
    u.bytes[0] = static_cast<std::uint8_t>(i >> 8);
    u.bytes[1] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(table.open(u, 1));
  }
  ASSERT_TRUE(table.open(id(1), 1));
  EXPECT_EQ(*table.size(), kOperationResultsPruneAt + 1) << "waiting entries are never removed";

  ASSERT_TRUE(table.finish(id(1), json::Value(1), kAcknowledged));
  Uuid first = id(0);
  ASSERT_TRUE(table.finish(first, json::Value(1), kAcknowledged));
  ASSERT_TRUE(table.open(id(2), 1));
  EXPECT_EQ(*table.size(), kOperationResultsPruneAt);
  EXPECT_EQ(answer(table, id(1)),
            "error: The operation's live result is no longer available; it will not be repeated");
}

TEST(OperationResultsTest, TheValuesHeldAreBoundedByTheirBytes) {
  OperationResults table(3000);
  const json::Value large(std::string(1000, 'r'));
  for (std::uint8_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(table.open(id(n), 1));
    ASSERT_TRUE(table.finish(id(n), large, kAcknowledged));
  }
  EXPECT_EQ(answer(table, id(1)),
            "error: The operation has finished, but its result is no longer held; it will not be repeated")
      << "the earliest completed goes first";
  EXPECT_EQ(answer(table, id(2)), json::to_text(json::Value(json::Array{large})));
  EXPECT_EQ(answer(table, id(3)), json::to_text(json::Value(json::Array{large})));
  EXPECT_LE(*table.held_bytes(), 3000u);
  EXPECT_EQ(*table.size(), 3u) << "the entry stays, without its values";

  // A failure stays what it was; the latest result stays whole even alone
  // past the bound; reopening a command gives its bytes back.
  ASSERT_TRUE(table.open(id(4), 2));
  ASSERT_TRUE(table.finish(id(4), failure("Browser is busy"), kAcknowledged));
  ASSERT_TRUE(table.finish(id(4), json::Value(std::string(5000, 'r')), kAcknowledged));
  EXPECT_EQ(answer(table, id(4)), "error: Browser is busy");
  ASSERT_TRUE(table.open(id(5), 1));
  ASSERT_TRUE(table.finish(id(5), json::Value(std::string(5000, 's')), kAcknowledged));
  EXPECT_EQ(answer(table, id(5)).size(), 5004u);
  EXPECT_EQ(answer(table, id(2)).substr(0, 20), "error: The operation");
  ASSERT_TRUE(table.open(id(5), 1));
  EXPECT_EQ(*table.held_bytes(), 0u);
}

TEST(OperationResultsTest, SharedValuesAreTheTablesOwnAndOutliveTheirDrop) {
  OperationResults table(3000);
  const json::Value large(std::string(2000, 'r'));
  ASSERT_TRUE(table.open(id(1), 1));
  ASSERT_TRUE(table.finish(id(1), large, kAcknowledged));
  auto first = table.wait_shared(id(1), 0s);
  auto again = table.wait_shared(id(1), 0s);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->get(), again->get()) << "one array, not a copy per waiter";
  // Dropped to keep the table within its bytes while a reply still holds
  // them: the holder's values stay whole, the table's bytes go down.
  ASSERT_TRUE(table.open(id(2), 1));
  ASSERT_TRUE(table.finish(id(2), large, kAcknowledged));
  EXPECT_EQ(answer(table, id(1)).substr(0, 20), "error: The operation");
  EXPECT_EQ(json::to_text(json::Value(**first)), json::to_text(json::Value(json::Array{large})));
  EXPECT_LE(*table.held_bytes(), 3000u);
  // An entry still waiting gives no values.
  ASSERT_TRUE(table.open(id(3), 1));
  EXPECT_FALSE(table.wait_shared(id(3), 0s));
}

TEST(OperationResultsTest, FailedHolderMakesTableUnavailable) {
  OperationResults table;
  ASSERT_TRUE(table.open(id(1), 1));
  EXPECT_THROW((void)table.finish(id(1), json::Value(1),
                                  []() -> Acknowledged { throw std::runtime_error("failed"); }),
               std::runtime_error);
  const std::string unavailable = "Zintu observations are unavailable";
  EXPECT_EQ(table.open(id(2), 1).error().text(), unavailable);
  EXPECT_EQ(table.finish(id(1), json::Value(1), kAcknowledged).error().text(), unavailable);
  EXPECT_EQ(answer(table, id(1)), "error: " + unavailable);
}

}  // namespace
}  // namespace zintu::host::operation_results_test
