// The per-desktop admission of intelligence evaluations on a clock the test
// moves: the one-minute window, its count and byte budget, one evaluation
// in flight per desktop, the table's bound and its clean-up.
#include "host/evaluation_rates.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace zintu::host::evaluation_rates_test {
namespace {

using Refusal = EvaluationRateTable::Refusal;
using std::chrono::seconds;

class EvaluationRates : public ::testing::Test {
 protected:
  // One admitted evaluation that returns at once; the refusal otherwise.
  std::expected<void, Refusal> evaluate(const Uuid& key, std::uint16_t limit = 30, std::uint64_t size = 100) {
    auto admitted = table_.admit(key, limit, size);
    if (admitted) table_.finish(key);
    return admitted;
  }
  // How many evaluations of `key` pass before the first refusal, at most 1000.
  int admitted_in_a_row(const Uuid& key, std::uint16_t limit) {
    int n = 0;
    while (n < 1000 && evaluate(key, limit)) ++n;
    return n;
  }

  std::chrono::steady_clock::time_point now_{};
  bool fail_clock_ = false;
  EvaluationRateTable table_{[this] {
    if (fail_clock_) throw std::runtime_error("clock failed");
    return now_;
  }};
  const Uuid desktop_ = new_id();
};

TEST_F(EvaluationRates, ThirtyAMinuteThenTheWindowStartsAgain) {
  EXPECT_EQ(admitted_in_a_row(desktop_, 30), 30);
  EXPECT_EQ(evaluate(desktop_), std::unexpected(Refusal::RateLimited));
  now_ += seconds(59);
  EXPECT_EQ(evaluate(desktop_), std::unexpected(Refusal::RateLimited));
  now_ += seconds(1);
  EXPECT_EQ(admitted_in_a_row(desktop_, 30), 30);
  // Another desktop has a budget of its own.
  EXPECT_TRUE(evaluate(new_id()));
}

TEST_F(EvaluationRates, TheCallersLimitIsAtLeastOneAndAtMostOneHundredTwenty) {
  struct Case {
    std::uint16_t limit;
    int admitted;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{120, 120}, Case{500, 120}}) {
    EXPECT_EQ(admitted_in_a_row(new_id(), c.limit), c.admitted) << c.limit;
  }
}

TEST_F(EvaluationRates, AWindowHoldsHalfAMebibyte) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(evaluate(desktop_, 30, 65536)) << i;
  EXPECT_EQ(evaluate(desktop_, 30, 65537), std::unexpected(Refusal::RateLimited));
  EXPECT_TRUE(evaluate(desktop_, 30, 65536));
  EXPECT_EQ(evaluate(desktop_, 30, 1), std::unexpected(Refusal::RateLimited));
  // A size that would overflow the sum saturates and is refused.
  EXPECT_EQ(evaluate(new_id(), 30, UINT64_MAX), std::unexpected(Refusal::RateLimited));
}

TEST_F(EvaluationRates, OneEvaluationOfADesktopAtATime) {
  ASSERT_TRUE(table_.admit(desktop_, 30, 10));
  EXPECT_EQ(table_.admit(desktop_, 30, 10), std::unexpected(Refusal::Busy));
  EXPECT_TRUE(evaluate(new_id()));
  table_.finish(desktop_);
  EXPECT_TRUE(table_.admit(desktop_, 30, 10));
  // An entry in flight outlives the clean-up.
  now_ += seconds(600);
  EXPECT_TRUE(evaluate(new_id()));
  EXPECT_EQ(table_.admit(desktop_, 30, 10), std::unexpected(Refusal::Busy));
}

TEST_F(EvaluationRates, AFullTableServesOnlyTheDesktopsItKnows) {
  std::vector<Uuid> known;
  for (int i = 0; i < 256; ++i) {
    known.push_back(new_id());
    ASSERT_TRUE(evaluate(known.back())) << i;
  }
  now_ += seconds(119);
  EXPECT_EQ(evaluate(new_id()), std::unexpected(Refusal::Busy));
  EXPECT_TRUE(evaluate(known[17]));
  EXPECT_EQ(table_.size(), 256u);
  // Entries whose window began two minutes ago go; the one renewed stays.
  now_ += seconds(1);
  EXPECT_TRUE(evaluate(new_id()));
  EXPECT_EQ(table_.size(), 2u);
}

TEST_F(EvaluationRates, AFailedHolderLeavesTheTableUnavailable) {
  ASSERT_TRUE(table_.admit(desktop_, 30, 10));
  fail_clock_ = true;
  EXPECT_THROW((void)table_.admit(new_id(), 30, 10), std::runtime_error);
  fail_clock_ = false;
  EXPECT_EQ(evaluate(new_id()), std::unexpected(Refusal::Unavailable));
  table_.finish(desktop_);
  EXPECT_EQ(table_.size(), 0u);
}

}  // namespace
}  // namespace zintu::host::evaluation_rates_test
