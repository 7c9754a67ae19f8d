/*
 * Checks the exact texts and bounds that the record helpers give, from reports, reviews and limits
 * built by hand in memory, so neither a store nor a folder takes part. The summary tests fill in a
 * report, with a review where diffs are wanted, and compare the text or its length with the
 * 16000-byte cut. The last two tests cover the accepted range of each limit and the names and path
 * order taken from records.
 */
#include "zintu/project_records/records.h"

#include <gtest/gtest.h>

namespace zintu::projects::records_test {
namespace {

// The search goes on one byte after each hit, so overlapping matches would count too; the needle
// used below cannot overlap itself.
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(FormatApplySummary, ListsAtMostOneHundredAppliedPaths) {
  MergeReport report;
  report.outcome = ApplyOutcome::Applied;
  for (int i = 0; i < 250; ++i) report.applied.push_back("f" + std::to_string(i));
  const std::string text = format_apply_summary(report);
  EXPECT_TRUE(text.starts_with(
      "Child private-folder merge: Applied; 250 applied, 0 conflicts. Original source unchanged.\n"));
  // The first line says "Applied;" with a semicolon, so it adds nothing to the 100 listed paths.
  // The total of 250 still stands in that line, which is how a reader learns that the list is
  // shortened.
  EXPECT_EQ(count(text, "Applied: "), 100u);
  EXPECT_EQ(text.find("Child branch"), std::string::npos);
}

TEST(FormatApplySummary, ConflictDiffsBranchErrorAndUncertain) {
  MergeReport report;
  report.outcome = ApplyOutcome::Conflict;
  report.branch = "work";
  report.conflicts = {"a.txt", "nomatch"};
  report.error = "boom";
  report.uncertain = "b.txt";
  Review review;
  // The diff is found by path: "a.txt" has a change in the review and gets its diff below the
  // conflict line, while "nomatch" has none and gets the line alone.
  review.changes.push_back(Change{.path = "a.txt", .diff = "DIFF\n"});
  report.review = review;
  EXPECT_EQ(format_apply_summary(report),
            "Child private-folder merge: Conflict; 0 applied, 2 conflicts. Original source unchanged.\n"
            "Child branch: work\n"
            "Conflict (parent preserved): a.txt\nDIFF\n"
            "Conflict (parent preserved): nomatch\n"
            "Error: boom\n"
            "Uncertain write: b.txt\n");
}

TEST(FormatApplySummary, StopsListingConflictsAndCutsOnACharacterBoundary) {
  MergeReport report;
  report.outcome = ApplyOutcome::Conflict;
  report.conflicts = {"big", "next"};
  report.error = "late";
  Review review;
  // The diff pushes the text past the cut; its last bytes are a 3-byte character
  // straddling byte 16000.
  const std::string head =
      "Child private-folder merge: Conflict; 0 applied, 2 conflicts. Original source unchanged.\n"
      "Conflict (parent preserved): big\n";
  // The header and the filler make 15999 bytes together, so the first byte of the character is the
  // last one that would fit in 16000.
  std::string diff(15999 - head.size(), 'x');
  diff += "\xE2\x82\xAC";  // bytes 15999..16001
  diff += std::string(100, 'y');
  review.changes.push_back(Change{.path = "big", .diff = diff});
  report.review = review;
  const std::string text = format_apply_summary(report);
  EXPECT_EQ(text.find("Conflict (parent preserved): next"), std::string::npos);
  EXPECT_EQ(text.find("Error: late"), std::string::npos);  // cut away again
  const std::string note = "\n[Summary truncated; full frozen result is in Folders.]\n";
  ASSERT_TRUE(text.ends_with(note));
  // A cut at 16000 would leave one byte of the three-byte character, which is invalid UTF-8, so
  // the text goes back to 15999. The note comes on top of the cut length.
  EXPECT_EQ(text.size(), 15999 + note.size());
}

TEST(FormatApplySummary, ExactlySixteenThousandBytesGetNoNote) {
  MergeReport report;
  report.outcome = ApplyOutcome::Applied;
  const std::string head =
      "Child private-folder merge: Applied; 0 applied, 0 conflicts. Original source unchanged.\n";
  report.error = std::string(16000 - head.size() - std::string("Error: \n").size(), 'e');
  EXPECT_EQ(format_apply_summary(report).size(), 16000u);
  // One byte more makes 16001, the first length that is cut.
  report.error->push_back('e');
  EXPECT_TRUE(format_apply_summary(report).ends_with("in Folders.]\n"));
}

TEST(ValidateLimits, Bounds) {
  struct Case {
    Limits limits;
    bool ok;
  };
  // Bad rows stand one past a bound where there is one: 129 against 128, 67108865 against
  // 67108864. The row for that file size raises the total as well, or it could fail for being
  // larger than the total.
  const Case cases[] = {
      {kHostLimits, true},
      {Limits{.max_depth = 0}, false},
      {Limits{.max_depth = 129}, false},
      {Limits{.max_depth = 128}, true},
      {Limits{.max_entries = 100001}, false},
      {Limits{.max_file_bytes = 10, .max_total_bytes = 9}, false},
      {Limits{.max_file_bytes = 67108865, .max_total_bytes = 1073741824}, false},
      {Limits{.max_total_bytes = 1073741825}, false},
      {Limits{.max_diff_bytes = 0}, true},
      {Limits{.max_diff_bytes = 4194305}, false},
  };
  for (const Case& c : cases) {
    auto r = validate_limits(c.limits);
    EXPECT_EQ(r.has_value(), c.ok) << c.limits.max_entries << " " << c.limits.max_depth;
    if (!r) {
      EXPECT_EQ(r.error().display(), "copy limit exceeded: invalid limits (see docs/projects-api.md)");
    }
  }
}

TEST(Records, NamesAndReviewPaths) {
  EXPECT_EQ(copy_status_name(CopyStatus::PrepareFailed), "PrepareFailed");
  EXPECT_EQ(apply_outcome_name(ApplyOutcome::Interrupted), "Interrupted");
  EXPECT_EQ(journal_event_name(JournalEvent{JournalFinished{}}), "Finished");
  Review review;
  // The paths are out of alphabetical order on purpose: a result of "a", "b" would show that the
  // list was sorted instead of following the review.
  review.changes = {Change{.path = "b"}, Change{.path = "a"}};
  EXPECT_EQ(review_paths(review), (std::vector<std::string>{"b", "a"}));
}

}  // namespace
}  // namespace zintu::projects::records_test
