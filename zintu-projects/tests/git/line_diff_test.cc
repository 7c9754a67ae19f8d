/*
 * Checks line splitting, the runs that diff_lines produces and the unified text written from them.
 * Known inputs are compared with exact text, while random inputs are checked by replaying the runs
 * over the old lines, which accepts any correct diff and not just one particular answer.
 */
#include "git/line_diff.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace zintu::projects::line_diff_test {
namespace {

using Clock = std::chrono::steady_clock;

struct StringSink : TextSink {
  std::string text;
  bool write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
};

std::string unified(std::string_view a, std::string_view b) {
  const auto la = split_lines(a);
  const auto lb = split_lines(b);
  StringSink sink;
  write_unified(sink, la, lb, diff_lines(la, lb, Clock::now() + std::chrono::seconds(10)), "A", "B", 3);
  return sink.text;
}

// Rebuilds `b` from `a` and the runs.
std::vector<std::string_view> apply_runs(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                         const std::vector<LineRun>& runs) {
  // ai is the next line of `a` not yet used. Equal and Delete runs must start exactly there, so a
  // gap or an overlap fails. Equal lines are taken from `a`, so a run that wrongly claims equality
  // shows up in the result.
  std::vector<std::string_view> out;
  std::size_t ai = 0;
  for (const LineRun& r : runs) {
    if (r.op == LineOp::Equal) {
      EXPECT_EQ(r.old_index, ai);
      for (std::size_t i = 0; i < r.len; ++i) out.push_back(a[r.old_index + i]);
      ai += r.len;
    } else if (r.op == LineOp::Delete) {
      EXPECT_EQ(r.old_index, ai);
      ai += r.len;
    } else {
      for (std::size_t i = 0; i < r.len; ++i) out.push_back(b[r.new_index + i]);
    }
  }
  // Catches runs that stop early and leave lines at the end of `a` unaccounted for.
  EXPECT_EQ(ai, a.size());
  return out;
}

TEST(SplitLines, KeepsEveryKindOfEnding) {
  EXPECT_EQ(split_lines("a\nb\r\nc\rd"), (std::vector<std::string_view>{"a\n", "b\r\n", "c\r", "d"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Unified, StandardHunks) {
  EXPECT_EQ(unified("same\n", "same\n"), "");
  EXPECT_EQ(unified("", "new\n"), "--- A\n+++ B\n@@ -0,0 +1 @@\n+new\n");
  EXPECT_EQ(unified("old\n", ""), "--- A\n+++ B\n@@ -1 +0,0 @@\n-old\n");
  EXPECT_EQ(unified("a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n", "a\nb\nc\nd\nE\nf\ng\nh\ni\nj\n"),
            "--- A\n+++ B\n@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n");
  EXPECT_EQ(unified("x\nold", "x\nnew"),
            "--- A\n+++ B\n@@ -1,2 +1,2 @@\n x\n-old\n\\ No newline at end of file\n+new\n\\ No newline at end of file\n");
  // Two changes far apart make two hunks.
  std::string a, b;
  for (int i = 0; i < 20; ++i) {
    a += std::to_string(i) + "\n";
    b += (i == 1 || i == 18 ? "X" : std::to_string(i)) + "\n";
  }
  EXPECT_EQ(unified(a, b),
            "--- A\n+++ B\n@@ -1,5 +1,5 @@\n 0\n-1\n+X\n 2\n 3\n 4\n@@ -16,5 +16,5 @@\n 15\n 16\n 17\n-18\n+X\n 19\n");
}

TEST(DiffLines, RandomEditsRoundTripAndPastDeadline) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> sa, sb;
    const int n = static_cast<int>(rng() % 40);
    // With just six different values, lines repeat often, so many alignments are possible.
    for (int i = 0; i < n; ++i) sa.push_back(std::to_string(rng() % 6) + "\n");
    sb = sa;
    for (int e = 0; e < 6; ++e) {
      // `at` may equal the size: an erase is then impossible and the edit becomes an insert at the
      // end.
      const std::size_t at = sb.empty() ? 0 : rng() % (sb.size() + 1);
      if (rng() % 2 && at < sb.size()) {
        sb.erase(sb.begin() + static_cast<long>(at));
      } else {
        sb.insert(sb.begin() + static_cast<long>(at), std::to_string(rng() % 6) + "\n");
      }
    }
    std::vector<std::string_view> a(sa.begin(), sa.end()), b(sb.begin(), sb.end());
    // The second deadline has already passed. The runs must still rebuild `b`, whatever shortcut
    // the diff takes.
    for (auto deadline : {Clock::now() + std::chrono::seconds(10), Clock::now() - std::chrono::seconds(1)}) {
      const auto runs = diff_lines(a, b, deadline);
      EXPECT_EQ(apply_runs(a, b, runs), b) << round;
    }
  }
}

}  // namespace
}  // namespace zintu::projects::line_diff_test
