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

const OperationResults::Acknowledge kAcknowledged = [] { return std::expected<void, AppError>(); };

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
    return std::expected<void, AppError>();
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
    return std::expected<void, AppError>(
        std::unexpected(AppError::from_text("cannot acknowledge missing or interrupted effects")));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot acknowledge missing or interrupted effects");
  EXPECT_EQ(answer(table, id(1)), "[5]");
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

TEST(OperationResultsTest, FailedHolderMakesTableUnavailable) {
  OperationResults table;
  ASSERT_TRUE(table.open(id(1), 1));
  EXPECT_THROW((void)table.finish(id(1), json::Value(1),
                                  []() -> std::expected<void, AppError> { throw std::runtime_error("failed"); }),
               std::runtime_error);
  const std::string unavailable = "Zintu observations are unavailable";
  EXPECT_EQ(table.open(id(2), 1).error().text(), unavailable);
  EXPECT_EQ(table.finish(id(1), json::Value(1), kAcknowledged).error().text(), unavailable);
  EXPECT_EQ(answer(table, id(1)), "error: " + unavailable);
}

}  // namespace
}  // namespace zintu::host::operation_results_test
