/*
 * Checks how a workspace's changes are frozen into a review: one entry per changed path with its
 * kind, versions and diff text, and the contents stored as blobs named by their SHA-256. The
 * fixture commits a baseline, a test edits the workspace, and review() commits a snapshot and
 * compares it with that baseline. Frozen contents are then read back through read_snapshot_blob,
 * which checks them against the recorded version. The last test calls review_diff_text directly,
 * without a repository.
 */
#include "zintu/git/review.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "test_support.h"
#include "zintu/git/repository.h"
#include "zintu/git/snapshot.h"

namespace zintu::projects::review_test {
namespace {

using testing::TempDir;
using testing::write_file;

// Holds a workspace with a committed baseline and a separate directory for blobs. SetUp must have
// filled base and blob_dir before review() is called. A test may call review() several times; each
// call commits a new snapshot against the same base.
class ReviewTest : public ::testing::Test {
 protected:
  TempDir ws;
  TempDir blobs;
  UniqueFd blob_dir;
  std::string base;

  void SetUp() override {
    write_file(ws / "text.txt", "one\ntwo\nthree\n");
    write_file(ws / "gone.txt", "bye\n");
    write_file(ws / "run.sh", "#!/bin/sh\n", 0644);
    write_file(ws / "dup-a", "same\n");
    auto prepared = prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent");
    ASSERT_TRUE(prepared) << prepared.error().display();
    base = prepared->baseline;
    blob_dir.reset(testing::open_dir(blobs.root()));
  }

  Review review(const Limits& limits = Limits{}) {
    auto snap = commit_review_snapshot(ws.root(), base, "Review");
    // A gtest ASSERT needs a function returning void, so failures here are recorded with EXPECT.
    EXPECT_TRUE(snap) << snap.error().display();
    auto r = build_review(ws.root(), "copy-1", base, snap->commit, blob_dir.get(), limits);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Review{};
  }
};

TEST_F(ReviewTest, FreezesVersionsAndDiffs) {
  write_file(ws / "text.txt", "one\n2\nthree\n");
  ::unlink((ws / "gone.txt").c_str());
  ::chmod((ws / "run.sh").c_str(), 0755);
  write_file(ws / "new \"quoted\".txt", "hello");
  // The explicit length keeps the zero byte inside the string; that byte is what makes the file
  // binary.
  write_file(ws / "bin.dat", std::string("a\0b", 3));
  write_file(ws / "dup-b", "same\n");
  ::symlink("text.txt", (ws / "link").c_str());
  const Review r = review();
  // Seven paths differ from the baseline: three of the original files, two new regular files,
  // dup-b and the link. dup-a is untouched and gets no entry.
  ASSERT_EQ(r.changes.size(), 7u);
  EXPECT_EQ(r.copy_id, "copy-1");
  EXPECT_EQ(r.base, base);
  EXPECT_EQ(r.id.size(), 36u);
  std::map<std::string, Change> by_path;
  for (const Change& c : r.changes) by_path[c.path] = c;

  const Change& text = by_path.at("text.txt");
  EXPECT_EQ(text.kind, ChangeKind::Modified);
  EXPECT_EQ(text.diff,
            "mode 644 -> 644\n--- \"a/text.txt\"\n+++ \"b/text.txt\"\n@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n");
  EXPECT_EQ(*text.updated, (FileVersion{sha256_hex("one\n2\nthree\n"), 12, 0644}));

  const Change& gone = by_path.at("gone.txt");
  EXPECT_EQ(gone.kind, ChangeKind::Removed);
  EXPECT_FALSE(gone.updated);
  EXPECT_EQ(gone.diff, "mode 644 -> absent\n--- \"a/gone.txt\"\n+++ \"/dev/null\"\n@@ -1 +0,0 @@\n-bye\n");

  // With equal contents the diff is the mode line alone, without file headers or hunks.
  EXPECT_EQ(by_path.at("run.sh").diff, "mode 644 -> 755\n");
  EXPECT_EQ(by_path.at("new \"quoted\".txt").diff,
            "mode absent -> 644\n--- \"/dev/null\"\n+++ \"b/new \\\"quoted\\\".txt\"\n@@ -0,0 +1 @@\n+hello\n"
            "\\ No newline at end of file\n");
  EXPECT_EQ(by_path.at("bin.dat").diff, "mode absent -> 644\nBinary content changed. Frozen contents are available.\n");

  const Change& link = by_path.at("link");
  EXPECT_TRUE(link.notice_only);
  // 0120000 is git's mode for a symlink, and the frozen content is the link's target, not the file
  // it points to.
  EXPECT_EQ(link.updated->mode, 0120000u);
  EXPECT_EQ(link.diff, "Symlink or submodule entry: shown for review, never applied.\n");
  EXPECT_EQ(*read_snapshot_blob(blob_dir.get(), *link.updated, 100), "text.txt");

  // Identical contents share one blob.
  EXPECT_EQ(by_path.at("dup-b").updated->sha256, sha256_hex("same\n"));
  EXPECT_TRUE(testing::exists(blobs / sha256_hex("same\n")));

  ASSERT_TRUE(save_review_ref(ws.root(), r));
  EXPECT_EQ(testing::git_text(ws.root(), {"rev-parse", "refs/zintu/reviews/" + r.id}), r.snapshot);

  // A blob altered after the review no longer reads back.
  const std::string blob = blobs / text.updated->sha256;
  ::chmod(blob.c_str(), 0600);
  // The altered text has the same 12 bytes in length as the reviewed one, so it is the hash that
  // must reveal the change.
  write_file(blob, "one\nX\nthree\n", 0600);
  EXPECT_EQ(read_snapshot_blob(blob_dir.get(), *text.updated, 100).error().display(),
            "invalid copy state: snapshot blob hash/length mismatch");
}

TEST_F(ReviewTest, SizeLimitsAndBudget) {
  write_file(ws / "big.txt", std::string(64, 'x'));
  write_file(ws / "text.txt", "one\ntwo\nthree\nfour\n");
  // big.txt has 64 bytes, one more than the file limit, so its preview is left out while text.txt
  // with 19 bytes stays within all three limits.
  const Review small = review(Limits{.max_file_bytes = 63, .max_total_bytes = 1000, .max_diff_bytes = 1000});
  ASSERT_EQ(small.changes.size(), 2u);
  EXPECT_EQ(small.changes[0].path, "big.txt");
  EXPECT_EQ(small.changes[0].diff, "File exceeds the preview size limit; diff and contents preview omitted.\n");
  EXPECT_FALSE(small.changes[0].notice_only);

  // The diff budget is shared by the whole review. The diff of big.txt is cut to exactly 100
  // bytes, marker included, which leaves nothing for text.txt.
  const Review tight = review(Limits{.max_diff_bytes = 100});
  EXPECT_EQ(tight.changes[0].diff.size(), 100u);
  EXPECT_TRUE(tight.changes[0].diff.ends_with("\n[Diff truncated; frozen contents available]\n"));
  EXPECT_EQ(tight.changes[1].diff, "");

  // The truncation marker takes 45 bytes, so a budget of 30 cannot hold it and the diff is empty.
  EXPECT_EQ(review(Limits{.max_diff_bytes = 30}).changes[0].diff, "");
}

TEST_F(ReviewTest, FreezesObjectsOfEverySizeReadTogetherOrAlone) {
  // Three 12 MiB files fill more than one read of objects together; one over
  // 16 MiB is read on its own; one content under two modes is frozen once
  // for each.
  std::map<std::string, std::string> contents;
  for (const char c : {'a', 'b', 'c'}) contents[std::string("big-") + c] = std::string(12 << 20, c);
  contents["huge"] = std::string((16 << 20) + 1, 'h');
  contents["dup-a"] = "same\n";
  for (const auto& [path, content] : contents) write_file(ws / path, content);
  ::chmod((ws / "dup-a").c_str(), 0755);
  write_file(ws / "dup-c", "same\n");
  contents["dup-c"] = "same\n";
  const Review r = review(Limits{.max_file_bytes = 64 << 20, .max_total_bytes = 1 << 30});
  // dup-a keeps its baseline contents but counts as a change because of its new mode; the
  // fixture's other files are unchanged and add no entries.
  ASSERT_EQ(r.changes.size(), contents.size());
  for (const Change& c : r.changes) {
    ASSERT_TRUE(c.updated) << c.path;
    // The read limit equals the recorded size, so a blob exactly at the limit must still be
    // returned.
    EXPECT_EQ(*read_snapshot_blob(blob_dir.get(), *c.updated, c.updated->bytes), contents.at(c.path)) << c.path;
  }
  std::map<std::string, Change> by_path;
  for (const Change& c : r.changes) by_path[c.path] = c;
  EXPECT_EQ(by_path.at("dup-a").base->mode, 0644u);
  EXPECT_EQ(by_path.at("dup-a").updated->mode, 0755u);
  EXPECT_EQ(by_path.at("dup-a").base->sha256, by_path.at("dup-a").updated->sha256);
  EXPECT_EQ(by_path.at("dup-c").kind, ChangeKind::Added);
}

TEST(ReviewDiffText, LargeSidesAndTruncation) {
  const FileVersion v{"x", 1, 0644};
  // Exactly 256 KiB is still diffed line by line.
  EXPECT_TRUE(review_diff_text("p", v, v, std::string(262144, 'a'), "b", 100000).starts_with("mode 644 -> 644\n--- "));
  // The size rule goes by the text passed in: v claims one byte, yet 262145 bytes are treated as
  // too large.
  EXPECT_EQ(review_diff_text("p", v, v, std::string(262145, 'a'), "b", 1000),
            "mode 644 -> 644\nText diff omitted: file exceeds 256 KiB. Frozen contents are available.\n");
  // There is no zero byte here; invalid UTF-8 alone is enough to count as binary.
  EXPECT_EQ(review_diff_text("p", v, v, "a\xff", "b", 1000),
            "mode 644 -> 644\nBinary content changed. Frozen contents are available.\n");
  EXPECT_EQ(review_diff_text("p", std::nullopt, v, "", "", 1000), "mode absent -> 644\n");
  // Of the 80 bytes, 45 go to the marker and 35 are left for the start of the diff.
  const std::string cut = review_diff_text("p", v, v, "", std::string(500, 'z') + "\n", 80);
  EXPECT_EQ(cut.size(), 80u);
  EXPECT_TRUE(cut.ends_with("\n[Diff truncated; frozen contents available]\n"));
}

}  // namespace
}  // namespace zintu::projects::review_test
