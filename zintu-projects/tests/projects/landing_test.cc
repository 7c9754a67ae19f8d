/*
 * Takes reviewed changes from a working copy to the source folder, to a parent copy or to a Git
 * branch, and checks the files, the report, the manifest and the journal afterwards. The usual
 * path is to prepare a copy, edit its workspace, freeze the edits in a review and apply chosen
 * paths of it. A copy's owner directory holds the manifest, the journals and the conflict record
 * from which a reopened store works out what happened. Crashes are played out by killing a child
 * process, or by putting back a shortened journal with the manifest at Applying and then calling
 * `reopen()`.
 */
#include "zintu/projects/landing.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "projects/store_fixture.h"

namespace zintu::projects::landing_test {
namespace {

using testing::exists;
using testing::git_text;
using testing::read_file;
using testing::write_file;
using testing::commit_all;
using testing::make_dirs;

// Supplies the three-change review that many tests start from. In review order README.md is
// removed, lib/a.txt is modified and lib/new/b.txt is added, so change 0 has no staging file and
// `staging_name(rev.id, 1)` belongs to lib/a.txt.
class LandingTest : public testing::StoreFixture {
 protected:
  // A Ready copy with one modified, one added and one removed file, reviewed.
  std::pair<WorkingCopy, Review> worked(const std::string& ws) {
    const WorkingCopy copy = prepare(ws);
    write_file(copy.workspace + "/lib/a.txt", "one\nTWO\n");
    write_file(copy.workspace + "/lib/new/b.txt", "bee\n");
    ::unlink((copy.workspace + "/README.md").c_str());
    // The review comes after the last edit because it freezes what the workspace holds; a later
    // edit is not part of it.
    return {copy, review(copy.id)};
  }
};

// The plain case from end to end: all three kinds of change land, the report says so, and the same
// report can be read back from the journal. A second attempt with the same paths is refused.
TEST_F(LandingTest, ApplyLandsTheReviewInTheSourceFolder) {
  auto [copy, rev] = worked("ws");
  ASSERT_EQ(rev.changes.size(), 3u);
  auto report = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->outcome, ApplyOutcome::Applied) << report->error.value_or("");
  EXPECT_EQ(report->applied, review_paths(rev));
  EXPECT_FALSE(report->uncertain);
  EXPECT_EQ(read_file(source + "/lib/a.txt"), "one\nTWO\n");
  EXPECT_EQ(read_file(source + "/lib/new/b.txt"), "bee\n");
  EXPECT_FALSE(exists(source + "/README.md"));
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);

  const std::string journal = read_file(owner(copy.id) + "/journal.jsonl");
  EXPECT_NE(journal.find("\"staging\":null"), std::string::npos) << "a removal has no staging file\n" << journal;
  auto last = last_apply_report(*store, copy.id);
  ASSERT_TRUE(last && *last);
  // The whole reports are compared, so what is rebuilt from disk must not lose a list or a message
  // that the caller was given.
  EXPECT_EQ(**last, *report);

  // At Applied the status alone would refuse another request. With the manifest turned back to
  // Ready, the refusal has to come from the attempt recorded on disk, which keeps a lost status
  // from applying the changes twice.
  Manifest m = manifest(copy.id);
  m.copy.status = CopyStatus::Ready;
  save_manifest(m);
  auto again = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "invalid copy state: an apply attempt already started; it cannot be retried");
}

TEST_F(LandingTest, ConflictsAreRecordedBeforeAnythingIsWritten) {
  auto [copy, rev] = worked("ws");
  // The source line changes after the review, so lib/a.txt no longer matches the state the review
  // was made against.
  write_file(source + "/lib/a.txt", "ONE\ntwo\n");
  auto report = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->outcome, ApplyOutcome::Conflict);
  EXPECT_EQ(report->conflicts, std::vector<std::string>{"lib/a.txt"});
  ASSERT_TRUE(report->error);
  EXPECT_EQ(*report->error, "invalid copy state: lib/a.txt: source content or permissions changed");
  EXPECT_TRUE(report->applied.empty());
  // All chosen paths are checked before the journal is begun. README.md has no conflict of its
  // own, yet it stays too, since one conflict stops the whole request; the copy is still Ready
  // because nothing was written.
  EXPECT_FALSE(exists(owner(copy.id) + "/journal.jsonl"));
  EXPECT_TRUE(exists(source + "/README.md"));
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Ready);
  EXPECT_EQ(**last_apply_report(*store, copy.id), *report);

  // Only the unaffected paths: a later apply is still possible, and the
  // path in conflict stays listed so, which keeps the copy from Applied;
  // the first request's other path stays selected.
  auto partial = apply_review(*store, copy.id, rev.id, {"lib/new/b.txt"});
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->outcome, ApplyOutcome::Applied);
  EXPECT_TRUE(partial->skipped.empty());
  // README.md was chosen in the first request and not applied, so it is remaining. It would be
  // skipped had no request ever chosen it.
  EXPECT_EQ(partial->remaining, (std::vector<std::string>{"README.md"}));
  EXPECT_EQ(partial->conflicts, (std::vector<std::string>{"lib/a.txt"}));
  EXPECT_EQ(read_file(source + "/lib/a.txt"), "ONE\ntwo\n");
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);
  // The two reasons are counted apart: one path in conflict and one still to apply. Either of them
  // is enough to keep the copy from Applied.
  EXPECT_EQ(manifest(copy.id).copy.last_error,
            "1 reviewed change met a conflict with the source folder (listed as conflicts) and 1 selected change is "
            "not applied yet (listed as remaining); save this review as a branch and merge it with git, apply them "
            "from this review once the folder allows, or discard the copy");
  reopen();
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted) << "as the journal and the conflict record say";
  EXPECT_EQ((*last_apply_report(*store, copy.id))->conflicts, (std::vector<std::string>{"lib/a.txt"}));
}

// A path selected beside one in conflict keeps its place whatever is
// applied after it: remaining in every list, and the copy not Applied
// until a request applies it, also once the conflict is resolved.
TEST_F(LandingTest, APathSelectedBesideAConflictStaysRemaining) {
  auto [copy, rev] = worked("ws");
  // `p` gets the conflict, `q` is chosen beside it and `r` is left out at first, so each of the
  // three takes a different way through the lists.
  const std::string p = "lib/a.txt", q = "README.md", r = "lib/new/b.txt";
  write_file(source + "/" + p, "the user's edit\n");
  // These two lists must stay the same until `p` is resolved, whichever request is made in
  // between.
  const auto lists = [&](const ApplyReport& report, const std::string& step) {
    EXPECT_EQ(report.conflicts, std::vector<std::string>{p}) << step;
    EXPECT_EQ(report.remaining, std::vector<std::string>{q}) << step;
  };
  auto first = apply_review(*store, copy.id, rev.id, {p, q});
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->outcome, ApplyOutcome::Conflict);
  lists(*first, "[p, q]");
  // No request has chosen `r` yet, so it is skipped and does not count as unfinished work.
  EXPECT_EQ(first->skipped, std::vector<std::string>{r});

  auto beside = apply_review(*store, copy.id, rev.id, {r});
  ASSERT_TRUE(beside) << beside.error().display();
  EXPECT_EQ(beside->outcome, ApplyOutcome::Applied);
  lists(*beside, "[r]");
  EXPECT_TRUE(beside->skipped.empty());
  // The request applied all it chose; the copy's report is not Applied
  // beside a conflict that stays.
  auto after_r = last_apply_report(*store, copy.id);
  lists(**after_r, "the last apply after [r]");
  // A request's own outcome and the outcome for the copy can differ: the request for `r` ended
  // Applied, while the copy as a whole still has `p` in conflict.
  EXPECT_EQ((*after_r)->outcome, ApplyOutcome::Conflict);

  auto again = apply_review(*store, copy.id, rev.id, {p, q});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->outcome, ApplyOutcome::Conflict);
  lists(*again, "[p, q] again");
  lists(**last_apply_report(*store, copy.id), "the last apply after [p, q] again");

  // This is the text the copy was made from, so the check against the review passes again and no
  // new review is needed.
  write_file(source + "/" + p, "one\ntwo\n");
  auto resolved = apply_review(*store, copy.id, rev.id, {p});
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->outcome, ApplyOutcome::Applied);
  EXPECT_TRUE(resolved->conflicts.empty());
  EXPECT_EQ(resolved->remaining, std::vector<std::string>{q});
  const std::string open =
      "1 selected change is not applied yet (listed as remaining); apply them from this review, or discard the copy";
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);
  EXPECT_EQ(manifest(copy.id).copy.last_error, open);
  reopen();
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);
  EXPECT_EQ(manifest(copy.id).copy.last_error, open);
  auto after_p = last_apply_report(*store, copy.id);
  EXPECT_EQ((*after_p)->remaining, std::vector<std::string>{q});
  // With the conflict gone the copy's outcome moves from Conflict to Partial, because `q` was
  // chosen and is still not applied. The manifest and the report carry the same message.
  EXPECT_EQ((*after_p)->outcome, ApplyOutcome::Partial);
  EXPECT_EQ((*after_p)->error, open);

  auto last = apply_review(*store, copy.id, rev.id, {q});
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(last->outcome, ApplyOutcome::Applied);
  EXPECT_TRUE(last->remaining.empty());
  EXPECT_FALSE(exists(source + "/" + q));
  // The last chosen path is in, no conflict is left, and so the copy can become Applied.
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);
}

// The selection of an apply made in several requests, recorded first, is
// remaining until applied: requests that end before the last one leave the
// copy Interrupted, also across a reopening.
TEST_F(LandingTest, ARecordedSelectionKeepsTheCopyFromAppliedUntilApplied) {
  auto [copy, rev] = worked("ws");
  const std::vector<std::string> all = review_paths(rev);
  // One path from outside the review refuses the whole selection, and the right selection can be
  // recorded afterwards.
  auto bad = record_apply_selection(*store, copy.id, rev.id, {"not/reviewed.txt"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid copy state: selected paths must be unique members of the frozen review");
  // Recording all three paths first is what makes the later two count as remaining. Without it
  // they would be merely skipped, and the copy would become Applied after the first request, as a
  // test below shows for paths nobody chose.
  ASSERT_TRUE(record_apply_selection(*store, copy.id, rev.id, all));
  auto one = apply_review(*store, copy.id, rev.id, {all[0]});
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->outcome, ApplyOutcome::Applied);
  EXPECT_EQ(one->remaining, (std::vector<std::string>{all[1], all[2]}));
  EXPECT_TRUE(one->skipped.empty());
  // The selection has to be read back from disk here, as the store that recorded it is gone.
  reopen();
  const std::string open =
      "2 selected changes are not applied yet (listed as remaining); apply them from this review, or discard the copy";
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);
  EXPECT_EQ(manifest(copy.id).copy.last_error, open);
  // What the owner's view shows of the copy: not Applied, and why.
  auto report = last_apply_report(*store, copy.id);
  EXPECT_EQ((*report)->outcome, ApplyOutcome::Partial);
  EXPECT_EQ((*report)->error, open);
  // False with two paths remaining, and true below once the second request has brought them.
  EXPECT_FALSE(leaves_nothing_unapplied(**report));
  auto rest = apply_review(*store, copy.id, rev.id, {all[1], all[2]});
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);
  auto whole = last_apply_report(*store, copy.id);
  EXPECT_EQ((*whole)->outcome, ApplyOutcome::Applied);
  EXPECT_EQ((*whole)->error, std::nullopt);
  EXPECT_TRUE(leaves_nothing_unapplied(**whole));
}

// Covers a review larger than one request may carry: 1200 changes against 1024 paths. The first
// request takes 1024 and leaves 176, which a second one applies.
TEST_F(LandingTest, PathsNotAppliedStayAppliableByLaterRequests) {
  const WorkingCopy copy = prepare("ws");
  for (int i = 0; i < 1200; ++i) {
    write_file(copy.workspace + "/many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
               std::to_string(i) + "\n");
  }
  const Review rev = review(copy.id);
  ASSERT_EQ(rev.changes.size(), 1200u);
  const std::vector<std::string> all = review_paths(rev);
  const std::vector<std::string> first(all.begin(), all.begin() + 1024);
  const std::vector<std::string> rest(all.begin() + 1024, all.end());

  auto one = apply_review(*store, copy.id, rev.id, first);
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->outcome, ApplyOutcome::Applied) << one->error.value_or("");
  EXPECT_EQ(one->skipped, rest);
  // The 176 paths left out were not chosen by any request, so they do not hold the copy back from
  // Applied, and it still takes a request for them.
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);

  // The first path could be applied and the second already was, and this refuses both. The later
  // request still applies `rest.front()`, so nothing of this one was written.
  auto repeated = apply_review(*store, copy.id, rev.id, {rest.front(), first.front()});
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().display(), "invalid copy state: " + first.front() + ": already applied from this review");

  // The rest lands in directories the first request made.
  auto two = apply_review(*store, copy.id, rev.id, rest);
  ASSERT_TRUE(two) << two.error().display();
  EXPECT_EQ(two->outcome, ApplyOutcome::Applied) << two->error.value_or("");
  EXPECT_EQ(two->applied, rest);
  EXPECT_TRUE(two->skipped.empty());
  // The numbers are those in the file names: 0 lies in d0, 1023 in d1 and 1199 in d2, since each
  // folder is the number modulo 7.
  for (int i : {0, 1023, 1199}) {
    EXPECT_EQ(read_file(source + "/many/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"),
              std::to_string(i) + "\n");
  }
  auto done = apply_review(*store, copy.id, rev.id, {rest.front()});
  ASSERT_FALSE(done);
  // Nothing is left to apply now, so the refusal names the status of the copy and not a path.
  EXPECT_EQ(done.error().display(), "invalid copy state: copy is Applied");

  reopen();
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);
  auto last = last_apply_report(*store, copy.id);
  ASSERT_TRUE(last && *last);
  // The report joins the journals of both requests. Their paths come out as one list in review
  // order, equal to `all`.
  EXPECT_EQ((*last)->applied, all);
  EXPECT_TRUE((*last)->skipped.empty());
}

// The requests of a long apply each go on from what the store kept of the
// replay of those before, and a journal that changed after it was read is
// read again: every report is the one a freshly opened store reads.
TEST_F(LandingTest, AReportOfManyRequestsIsTheOneAFreshStoreReads) {
  const WorkingCopy copy = prepare("ws");
  for (int i = 0; i < 90; ++i) {
    write_file(copy.workspace + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  }
  const Review rev = review(copy.id);
  const std::vector<std::string> all = review_paths(rev);
  ASSERT_EQ(all.size(), 90u);
  // With the whole selection on record, the paths not yet applied show up as remaining and can be
  // counted after each request.
  ASSERT_TRUE(record_apply_selection(*store, copy.id, rev.id, all));
  const auto report = [&] {
    auto last = last_apply_report(*store, copy.id);
    EXPECT_TRUE(last && *last) << (last ? "no report" : last.error().display());
    // A lambda that returns a value cannot use ASSERT, so a failed read is noted and an empty
    // report goes on into the comparisons.
    return last && *last ? **last : ApplyReport{};
  };
  // Reopening throws away whatever the store kept in memory, so this report comes from the files
  // alone.
  const auto fresh_report = [&] {
    reopen();
    return report();
  };
  for (std::size_t begin = 0; begin < all.size(); begin += 30) {
    const std::vector<std::string> group(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                         all.begin() + static_cast<std::ptrdiff_t>(begin + 30));
    auto applied = apply_review(*store, copy.id, rev.id, group);
    ASSERT_TRUE(applied) << applied.error().display();
    ASSERT_EQ(applied->applied, group) << applied->error.value_or("");
    // Read before `fresh_report()` reopens the store, or both sides of the comparison would come
    // from a fresh store.
    const ApplyReport kept = report();
    EXPECT_EQ(kept.applied, std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(begin + 30)));
    // After the group that begins at 30, the first 60 paths are applied and 90 - 30 - 30 = 30
    // remain.
    EXPECT_EQ(kept.remaining.size(), all.size() - begin - 30);
    EXPECT_EQ(kept, fresh_report()) << "after the request from " << begin;
  }

  // The last journal read while its end is not written yet (its last
  // change and its Finished record), as a view may read a request in hand:
  // once it is whole, the report is whole too.
  const std::string journal = owner(copy.id) + "/journal-3.jsonl";
  const std::string whole = read_file(journal);
  // Starting at size - 2 steps over the final line feed, so this finds the end of the last record
  // but one. The search from there finds the end of the record before it, and the text kept up to
  // that point lacks the last two records.
  const std::size_t finished = whole.rfind('\n', whole.size() - 2);
  write_file(journal, whole.substr(0, whole.rfind('\n', finished - 1) + 1));
  // The last change now has an intent without an acknowledgement, so the report cannot say whether
  // it was made.
  EXPECT_TRUE(report().uncertain);
  // The store stays open between the two reads. A result kept from the shortened journal has to be
  // dropped when the file changes, or the last path would stay uncertain.
  write_file(journal, whole);
  const ApplyReport after = report();
  EXPECT_EQ(after.outcome, ApplyOutcome::Applied) << after.error.value_or("");
  EXPECT_EQ(after.applied, all);
  EXPECT_EQ(after, fresh_report());
}

// An apply killed part way (SIGKILL, as of the host): after the next opening
// every reviewed path is in the folder as the review has it or named in one
// of the report's lists, the copy is not Applied while any is still to
// apply, and further requests bring the rest until the folder equals the copy.
// A review killed while it snapshots the workspace leaves its temporary
// index in the workspace's repository. The store's next opening removes it
// and git's lock of it (and a listing's in the copy's own directory), keeps
// the repository's other files, and the copy is reviewed again.
TEST_F(LandingTest, TheTemporaryIndexOfAKilledReviewIsGoneOnceTheStoreIsOpenedAgain) {
  const WorkingCopy copy = prepare("ws");
  // Many files make the snapshot last long enough for the loop below to see its temporary index
  // while it is still there.
  for (int i = 0; i < 3000; ++i) {
    write_file(copy.workspace + "/many/d" + std::to_string(i / 50) + "/f" + std::to_string(i) + ".txt",
               std::to_string(i) + "\n");
  }
  const std::string git_dir = copy.workspace + "/.git";
  const auto temporary = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(git_dir)) {
      const std::string name = entry.path().filename().string();
      // The match is loose on purpose: it also finds a lock named after an index, and the file of
      // another kind put there below, so the final check shows exactly which of them are left.
      if (name.starts_with("zintu-") && name.find(".index") != std::string::npos) found.push_back(name);
    }
    std::ranges::sort(found);
    return found;
  };

  // The store can be open once at a time, so the parent lets go of it before the child opens its
  // own.
  store.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops its results and leaves by _exit, so it runs neither the exit handlers nor
    // the rest of the tests inherited from the parent.
    auto opened = open_store(tmp / "store", Limits{});
    if (opened) (void)review_copy(*opened, copy.id);
    ::_exit(0);
  }
  bool killed = false;
  // The loop is bounded: 600000 rounds of 100 microseconds are at least a minute. It ends as soon
  // as the signal is sent.
  for (int round = 0; round < 600000 && !killed; ++round) {
    if (!temporary().empty()) killed = ::kill(child, SIGKILL) == 0;
    if (!killed) ::usleep(100);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  // A child that ended by itself would have cleaned up, and the rest of the test would prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the review finished before it was killed";
  const std::vector<std::string> left = temporary();
  ASSERT_EQ(left.size(), 1u);
  // The lock is what git would leave beside an index it was writing. It has to go too, since git
  // refuses to write an index whose lock exists.
  write_file(git_dir + "/" + left[0] + ".lock", "");
  // This name has the same beginning and ending but no id between them, so the cleanup must not go
  // by those two parts alone.
  write_file(git_dir + "/zintu-notes.index", "kept\n");
  const std::string listing = owner(copy.id) + "/zintu-0b7c4d2e-7a71-4e4f-9a43-4b8f1f5d6c11.index";
  write_file(listing, "");

  reopen();
  EXPECT_EQ(temporary(), std::vector<std::string>{"zintu-notes.index"});
  EXPECT_FALSE(exists(listing));
  // The copy is still usable after the kill, and the new review finds all 3000 files.
  EXPECT_EQ(review(copy.id).changes.size(), 3000u);
}

TEST_F(LandingTest, AnApplyKilledPartWayLeavesEveryPathAppliedOrListed) {
  const WorkingCopy copy = prepare("ws");
  // Twenty files a folder, so that every group of the apply makes folders.
  const auto name = [](int i) { return "many/d" + std::to_string(i / 20) + "/f" + std::to_string(i) + ".txt"; };
  for (int i = 0; i < 1200; ++i) write_file(copy.workspace + "/" + name(i), std::to_string(i) + "\n");
  const Review rev = review(copy.id);
  ASSERT_EQ(rev.changes.size(), 1200u);
  const std::vector<std::string> all = review_paths(rev);
  const std::vector<std::string> first(all.begin(), all.begin() + 10);
  // The 1200 paths fall into three parts: 10 applied at once, 1000 for the request that is killed,
  // and the last 190, which no request has chosen at that point.
  const std::vector<std::string> big(all.begin() + 10, all.begin() + 1010);
  auto one = apply_review(*store, copy.id, rev.id, first);
  ASSERT_TRUE(one && one->outcome == ApplyOutcome::Applied);

  // The second request runs in a child process, killed once the journal
  // holds its first group applied.
  store.reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = open_store(tmp / "store", Limits{});
    if (opened) (void)apply_review(*opened, copy.id, rev.id, big);
    ::_exit(0);
  }
  // The request for the first 10 paths took "journal.jsonl", so the child's request writes the
  // second journal.
  const std::string journal = owner(copy.id) + "/journal-2.jsonl";
  bool killed = false;
  for (int round = 0; round < 600000 && !killed; ++round) {
    const std::string text = exists(journal) ? read_file(journal) : std::string();
    std::size_t acknowledged = 0;
    // The quotes belong to the search, so it finds the word as a whole JSON string. One hit means
    // that at least one change is acknowledged, and the kill then falls inside the request.
    for (std::size_t at = text.find("\"Applied\""); at != std::string::npos; at = text.find("\"Applied\"", at + 1)) {
      ++acknowledged;
    }
    if (acknowledged > 0) killed = ::kill(child, SIGKILL) == 0;
    if (!killed) ::usleep(100);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(wait_status)) << "the apply finished before it was killed";
  // Without a Finished record the journal really is cut short, and the next opening has something
  // to settle.
  ASSERT_EQ(read_file(journal).find("\"Finished\""), std::string::npos);

  reopen();
  const auto in_folder = [&](const std::string& path) {
    const std::string file = source + "/" + path;
    // The content is worked out from the name. In "many/d1/f23.txt" the "/f" is at 7, so the
    // number starts at 9, and 15 - 7 - 6 = 2 characters give "23"; the 6 stands for "/f" and
    // ".txt".
    const std::string want = path.substr(path.rfind("/f") + 2, path.size() - path.rfind("/f") - 6) + "\n";
    return exists(file) && read_file(file) == want;
  };
  // Every path applied is there; every other path is named.
  const auto check_lists = [&](const ApplyReport& report, const std::string& when) {
    // Counts how often each path is named over all lists, with the uncertain path added. The count
    // must be exactly 1, so a path that is lost and a path that is listed twice both fail. The
    // result is the number of files not in the folder.
    std::map<std::string, int> named;
    for (const auto* list : {&report.applied, &report.skipped, &report.remaining, &report.conflicts}) {
      for (const std::string& path : *list) ++named[path];
    }
    if (report.uncertain) ++named[*report.uncertain];
    std::size_t missing = 0;
    for (const std::string& path : all) {
      EXPECT_EQ(named[path], 1) << when << ": " << path;
      if (!in_folder(path)) ++missing;
    }
    for (const std::string& path : report.applied) EXPECT_TRUE(in_folder(path)) << when << ": " << path;
    return missing;
  };
  auto cut = last_apply_report(*store, copy.id);
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->outcome, ApplyOutcome::Interrupted);
  // The message is evaluated only when the check fails, which is just when `uncertain` holds a
  // value to read.
  EXPECT_FALSE((*cut)->uncertain) << "each file is wholly old or wholly new: " << *(*cut)->uncertain;
  const std::size_t missing = check_lists(**cut, "after the kill");
  // The 190 paths nobody chose are missing in any case. More than that means that some of the
  // child's 1000 had not landed either.
  EXPECT_GT(missing, 190u) << "the kill came before the end";
  EXPECT_EQ((*cut)->skipped, std::vector<std::string>(all.begin() + 1010, all.end()));
  // Taking off those 190 leaves the paths that were chosen and did not land, which must be the
  // remaining ones, with an uncertain one counted in.
  EXPECT_EQ((*cut)->remaining.size() + ((*cut)->uncertain ? 1 : 0), missing - 190);
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);

  // Ten more, from those no request selected: the copy still has changes to apply.
  const std::vector<std::string> ten((*cut)->skipped.begin(), (*cut)->skipped.begin() + 10);
  auto more = apply_review(*store, copy.id, rev.id, ten);
  ASSERT_TRUE(more) << more.error().display();
  EXPECT_EQ(more->outcome, ApplyOutcome::Applied) << more->error.value_or("");
  // The ten paths come from the skipped list, so the work left over from the killed request is
  // neither reduced nor hidden by them.
  EXPECT_EQ(more->remaining, (*cut)->remaining);
  check_lists(**last_apply_report(*store, copy.id), "ten more");
  const Manifest after = manifest(copy.id);
  EXPECT_EQ(after.copy.status, CopyStatus::Interrupted);
  EXPECT_EQ(after.copy.last_error,
            fmt::format("{} selected changes are not applied yet (listed as remaining); apply them from this review, "
                        "or discard the copy",
                        more->remaining.size()));
  EXPECT_EQ(apply_review(*store, copy.id, rev.id, ten).error().display(),
            "invalid copy state: " + ten.front() + ": already applied from this review");

  // The rest, in requests of at most 1024 paths.
  for (int request = 0; request < 2; ++request) {
    // The lists are read anew for each request, because the one before has moved paths to applied.
    // Two requests are enough: they carry up to 2048 paths, and fewer than 1200 are left.
    auto left = last_apply_report(*store, copy.id);
    std::vector<std::string> rest = (*left)->remaining;
    // An uncertain path stands in neither of the other lists and would be left out without this.
    if ((*left)->uncertain) rest.push_back(*(*left)->uncertain);
    rest.insert(rest.end(), (*left)->skipped.begin(), (*left)->skipped.end());
    if (rest.size() > 1024) rest.resize(1024);
    if (rest.empty()) break;
    auto applied = apply_review(*store, copy.id, rev.id, rest);
    ASSERT_TRUE(applied) << applied.error().display();
    EXPECT_EQ(applied->outcome, ApplyOutcome::Applied) << applied->error.value_or("");
  }
  reopen();
  auto done = last_apply_report(*store, copy.id);
  EXPECT_EQ(check_lists(**done, "at the end"), 0u) << "the folder equals the copy";
  EXPECT_EQ((*done)->applied.size(), all.size());
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);
  // The message about open changes has to go once none is left.
  EXPECT_EQ(manifest(copy.id).copy.last_error, std::nullopt);
}

TEST_F(LandingTest, TheRestOfAConflictedOrInterruptedApplyCanFollow) {
  auto [copy, rev] = worked("ws");
  // The order is pinned because it decides which staging number and which place in the journal
  // each path gets.
  ASSERT_EQ(review_paths(rev), (std::vector<std::string>{"README.md", "lib/a.txt", "lib/new/b.txt"}));
  write_file(source + "/lib/a.txt", "the user's edit\n");
  auto conflicted = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(conflicted);
  EXPECT_EQ(conflicted->outcome, ApplyOutcome::Conflict);
  EXPECT_EQ(conflicted->conflicts, std::vector<std::string>{"lib/a.txt"});

  auto rest = apply_review(*store, copy.id, rev.id, {"README.md", "lib/new/b.txt"});
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(rest->outcome, ApplyOutcome::Applied);
  EXPECT_TRUE(rest->skipped.empty());
  EXPECT_EQ(rest->conflicts, std::vector<std::string>{"lib/a.txt"});
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);
  // Selected again while the folder still differs: a conflict again, and still listed.
  auto still = apply_review(*store, copy.id, rev.id, {"lib/a.txt"});
  ASSERT_TRUE(still) << still.error().display();
  EXPECT_EQ(still->outcome, ApplyOutcome::Conflict);
  EXPECT_EQ(still->conflicts, std::vector<std::string>{"lib/a.txt"});
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);

  // A later request cut short: only its first record and first change reached
  // the disk, as after a crash.
  write_file(source + "/lib/a.txt", "one\ntwo\n");
  // The folder has its old text again, so this request goes through and leaves a finished journal,
  // which is then shortened to look like a crash.
  auto cut = apply_review(*store, copy.id, rev.id, {"lib/a.txt"});
  ASSERT_TRUE(cut && cut->outcome == ApplyOutcome::Applied);
  EXPECT_TRUE(cut->conflicts.empty());
  EXPECT_FALSE(exists(owner(copy.id) + "/conflict.json")) << "nothing is in conflict any more";
  // The old text goes back as well, so that the folder agrees with a journal in which the change
  // was not made.
  write_file(source + "/lib/a.txt", "one\ntwo\n");
  // The first request wrote no journal (its conflicts came first), so the
  // second request's journal is "journal.jsonl" and this one's the next.
  const std::string second = owner(copy.id) + "/journal-2.jsonl";
  ASSERT_FALSE(exists(owner(copy.id) + "/journal-3.jsonl"));
  const std::string journal = read_file(second);
  ::unlink(second.c_str());
  // Everything after the first line feed is dropped, which leaves the approval as the one record
  // of this request.
  write_file(second, journal.substr(0, journal.find('\n') + 1), 0600);
  Manifest m = manifest(copy.id);
  // Applying is the status a crash during an apply leaves behind, and it makes the next opening
  // settle the copy.
  m.copy.status = CopyStatus::Applying;
  save_manifest(m);
  reopen();
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);

  // The cut request does not use up its path: it was approved but not applied, so a new request
  // takes it and writes a journal of its own, the third.
  auto again = apply_review(*store, copy.id, rev.id, {"lib/a.txt"});
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->outcome, ApplyOutcome::Applied) << again->error.value_or("");
  EXPECT_EQ(read_file(source + "/lib/a.txt"), "one\nTWO\n");
  EXPECT_FALSE(exists(source + "/README.md"));
  EXPECT_EQ(read_file(source + "/lib/new/b.txt"), "bee\n");
  EXPECT_TRUE(exists(owner(copy.id) + "/journal-3.jsonl"));
}

// A group of changes that fails part way, here on a staging name already
// taken in the user's folder, is decided path by path before the apply
// ends: nothing it did not finish counts as applied or is left uncertain,
// its staging files are gone, and a later request applies the paths.
TEST_F(LandingTest, AGroupCutShortIsDecidedPathByPath) {
  auto [copy, rev] = worked("ws");
  // Number 1 is the place of lib/a.txt in the review, so this is the name its staging file would
  // get.
  const std::string taken = source + "/lib/" + staging_name(rev.id, 1);
  // A directory in that place makes creating the staging file fail, and it is nothing the apply
  // may clear away.
  std::filesystem::create_directory(taken);
  auto cut = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(cut) << cut.error().display();
  EXPECT_EQ(cut->outcome, ApplyOutcome::Partial);
  // README.md belongs to the same group and had no obstacle of its own, yet it is not applied
  // either; its old text is checked below.
  EXPECT_TRUE(cut->applied.empty());
  EXPECT_FALSE(cut->uncertain);
  EXPECT_TRUE(cut->error) << "the report says why";
  EXPECT_EQ(read_file(source + "/README.md"), "hello\n");
  EXPECT_EQ(read_file(source + "/lib/a.txt"), "one\ntwo\n");
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);
  reopen();
  auto replayed = last_apply_report(*store, copy.id);
  ASSERT_TRUE(replayed && *replayed);
  // The request returned the same report that a reopened store reads, so the decisions for the
  // failed group were written down before it returned.
  EXPECT_EQ(**replayed, *cut);

  std::filesystem::remove(taken);
  auto rest = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(rest->outcome, ApplyOutcome::Applied) << rest->error.value_or("");
  EXPECT_EQ(read_file(source + "/lib/a.txt"), "one\nTWO\n");
  EXPECT_EQ(read_file(source + "/lib/new/b.txt"), "bee\n");
  EXPECT_FALSE(exists(source + "/README.md"));
  // A staging file left in the user's folder would show up by this part of its name, wherever in
  // the tree it lies.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source)) {
    EXPECT_EQ(entry.path().filename().string().find(".zintu-apply-"), std::string::npos) << entry.path();
  }
}

// The files of a tree below `root` with their contents, ".git" left out.
std::map<std::string, std::string> files_of(const std::string& root) {
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
    if (it->path().filename() == ".git") {
      // Skipping the entry alone would still let the iterator go down into the directory.
      it.disable_recursion_pending();
      continue;
    }
    // Only regular files are kept, so two trees that differ in an empty folder compare equal.
    if (it->is_regular_file()) files[std::filesystem::relative(it->path(), root).string()] = read_file(it->path());
  }
  return files;
}

// A folder that became a file of the same name, and a file that became a
// folder, each apply in one request (or in one request after the other) and
// leave the source folder as the copy is, also after the journal is replayed.
TEST_F(LandingTest, AFolderAndAFileTradePlacesInOneApply) {
  make_dirs(source + "/d/sub");
  write_file(source + "/d/one", "one\n");
  write_file(source + "/d/sub/two", "two\n");
  // The name begins like the folder but does not lie below it. Since "-" sorts before "/", it
  // falls between "d" and "d/one", where a plain prefix test would take it for a part of the
  // folder.
  write_file(source + "/d-side.txt", "beside\n");
  write_file(source + "/x", "a file\n");
  commit_all(source, "shapes");
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> requests;  // empty: the whole review in one request
    std::function<void()> meanwhile;                 // what the user did in the source folder
    std::string conflict;                            // the refusal, when one is expected
    std::string conflicted = "d";                    // the path it names
  };
  // The first two rows must succeed, in one request and in two. In the third, replacing the folder
  // would destroy a file that the review does not know; in the fourth, x/y.txt needs a folder
  // where x is still a file.
  const Case cases[] = {
      {"in one request", {}, nullptr, ""},
      {"the folder's files first, then the file", {{"d/one", "d/sub/two", "x", "x/y.txt"}, {"d"}}, nullptr, ""},
      {"a file of the user's in the folder",
       {},
       [&] { write_file(source + "/d/sub/notes.txt", "mine\n"); },
       "invalid copy state: d: the folder this file replaces holds d/sub/notes.txt, which this apply does not remove"},
      {"the file below the new folder alone",
       {{"x/y.txt"}},
       nullptr,
       "invalid copy state: x/y.txt: x is a file in the source folder, where this change needs a folder; select x too "
       "when the review removes it",
       "x/y.txt"},
  };
  for (const Case& c : cases) {
    // An earlier row may have swapped the shapes, so the source goes back to the committed state
    // before a copy is made of it.
    std::filesystem::remove_all(source + "/d");
    std::filesystem::remove_all(source + "/x");
    make_dirs(source + "/d/sub");
    write_file(source + "/d/one", "one\n");
    write_file(source + "/d/sub/two", "two\n");
    write_file(source + "/x", "a file\n");
    // The distance from the start of the array is the row number, which gives each row a workspace
    // of its own.
    const WorkingCopy copy = prepare("ws-" + std::to_string(&c - cases));
    std::filesystem::remove_all(copy.workspace + "/d");
    write_file(copy.workspace + "/d", "now a file\n");
    std::filesystem::remove(copy.workspace + "/x");
    write_file(copy.workspace + "/x/y.txt", "now in a folder\n");
    const Review rev = review(copy.id);
    // Trading places shows up as five changes: "d" and "x/y.txt" are added, and the three other
    // paths are removed.
    ASSERT_EQ(review_paths(rev), (std::vector<std::string>{"d", "d/one", "d/sub/two", "x", "x/y.txt"})) << c.name;
    // This runs after the review, so the user's file is unknown to it and can only be noticed in
    // the source folder.
    if (c.meanwhile) c.meanwhile();
    const auto requests = c.requests.empty() ? std::vector<std::vector<std::string>>{review_paths(rev)} : c.requests;
    ApplyReport last;
    for (const auto& paths : requests) {
      auto report = apply_review(*store, copy.id, rev.id, paths);
      ASSERT_TRUE(report) << c.name << ": " << report.error().display();
      last = *report;
      // Rows with a refusal expect it from their first request.
      if (!c.conflict.empty()) break;
      ASSERT_EQ(report->outcome, ApplyOutcome::Applied) << c.name << ": " << report->error.value_or("");
    }
    if (!c.conflict.empty()) {
      EXPECT_EQ(last.outcome, ApplyOutcome::Conflict) << c.name;
      EXPECT_EQ(last.conflicts, std::vector<std::string>{c.conflicted}) << c.name;
      EXPECT_EQ(last.error, c.conflict) << c.name;
      EXPECT_EQ(read_file(source + "/d/one"), "one\n") << c.name << ": nothing is written";
      EXPECT_EQ(read_file(source + "/x"), "a file\n") << c.name;
      std::filesystem::remove_all(source + "/d/sub/notes.txt");
      continue;
    }
    // Comparing both trees whole also catches a file that should have gone and one that should not
    // have been touched.
    EXPECT_EQ(files_of(source), files_of(copy.workspace)) << c.name;
    EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied) << c.name;
    reopen();
    auto replayed = last_apply_report(*store, copy.id);
    ASSERT_TRUE(replayed && *replayed) << c.name << ": " << (replayed ? "" : replayed.error().display());
    EXPECT_EQ((*replayed)->outcome, ApplyOutcome::Applied) << c.name;
    EXPECT_EQ((*replayed)->applied.size(), 5u) << c.name;
    // With two requests the last report has applied just "d", while the replay covers all five
    // paths, so the two can be equal only when there was one request.
    if (requests.size() == 1) { EXPECT_EQ(**replayed, last) << c.name; }
    EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied) << c.name;
  }
}

// A crash after the folder's files and the folder were removed, before the
// file took its place or any change was recorded: the next opening decides
// each path from the folder, and a later request brings the rest.
TEST_F(LandingTest, AFolderReplacedByAFileIsSettledAfterACrash) {
  make_dirs(source + "/d/sub");
  write_file(source + "/d/one", "one\n");
  write_file(source + "/d/sub/two", "two\n");
  write_file(source + "/x", "a file\n");
  commit_all(source, "shapes");
  const WorkingCopy copy = prepare("ws");
  std::filesystem::remove_all(copy.workspace + "/d");
  write_file(copy.workspace + "/d", "now a file\n");
  std::filesystem::remove(copy.workspace + "/x");
  write_file(copy.workspace + "/x/y.txt", "now in a folder\n");
  const Review rev = review(copy.id);
  // The record as it was before the apply, which the crash would have left
  // (the folder x/y.txt needs was never made).
  Manifest m = manifest(copy.id);
  auto report = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(report && report->outcome == ApplyOutcome::Applied) << (report ? "" : report.error().display());
  const std::string journal_path = owner(copy.id) + "/journal.jsonl";
  const std::string journal = read_file(journal_path);
  // Approved, then the first group's intents: d/one, d/sub/two, d, x (x/y.txt
  // needs x's name, so it starts the next group).
  std::size_t cut = 0;
  // Each round moves past one line feed, so `cut` ends up after the approval and the four intents.
  // The two checks below make sure that the fourth intent is in and x/y.txt is not.
  for (int line = 0; line < 5; ++line) cut = journal.find('\n', cut) + 1;
  ASSERT_NE(journal.substr(0, cut).find("\"path\":\"x\""), std::string::npos) << journal;
  ASSERT_EQ(journal.substr(journal.find('\n'), cut - journal.find('\n')).find("x/y.txt"), std::string::npos) << journal;
  m.copy.status = CopyStatus::Applying;
  save_manifest(m);
  store.reset();
  ::unlink(journal_path.c_str());
  write_file(journal_path, journal.substr(0, cut), 0600);
  // The folder as the crash left it: the folder's files and the folder gone,
  // the file not yet in its place, x not yet removed.
  std::filesystem::remove(source + "/d");
  // The apply had made a folder here, so the whole of it goes before the old file is written back.
  std::filesystem::remove_all(source + "/x");
  write_file(source + "/x", "a file\n");
  reopen();
  auto settled = last_apply_report(*store, copy.id);
  ASSERT_TRUE(settled && *settled) << (settled ? "" : settled.error().display());
  // Both files are gone, as the review wants, so they count as applied though no record
  // acknowledges them.
  EXPECT_EQ((*settled)->applied, (std::vector<std::string>{"d/one", "d/sub/two"}));
  EXPECT_FALSE((*settled)->uncertain);
  // "d" is not in place and "x" still has its old content, so neither was done. x/y.txt has no
  // intent at all and is known from the approval alone.
  EXPECT_EQ((*settled)->remaining, (std::vector<std::string>{"d", "x", "x/y.txt"}));
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted);

  // The remaining list can be handed back as it is, and the folder then equals the copy.
  auto rest = apply_review(*store, copy.id, rev.id, (*settled)->remaining);
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_EQ(rest->outcome, ApplyOutcome::Applied) << rest->error.value_or("");
  EXPECT_EQ(files_of(source), files_of(copy.workspace));
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);
}

TEST_F(LandingTest, ReplacedSourceRootIsTheSingleConflict) {
  auto [copy, rev] = worked("ws");
  std::filesystem::rename(source, tmp / "moved");
  // The path is the same but the directory is a new one. The apply has to know the root by its
  // identity, or it would write into a folder that was never copied.
  std::filesystem::create_directory(source);
  auto report = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(report) << report.error().display();
  // The root is reported as "." in place of the three chosen paths, since none of them can be
  // judged in a folder that is not the right one.
  EXPECT_EQ(report->conflicts, std::vector<std::string>{"."});
  EXPECT_EQ(report->error, "unsafe or unsupported path: " + source + ": root was replaced");
}

// Every prefix of a finished journal stands for a crash at that point; the
// next opening settles the copy from it.
TEST_F(LandingTest, RecoverySettlesAnApplyCutShortAtEveryRecord) {
  auto [copy, rev] = worked("ws");
  auto report = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(report && report->outcome == ApplyOutcome::Applied);
  const std::string journal_path = owner(copy.id) + "/journal.jsonl";
  const std::string journal = read_file(journal_path);
  // `ends[n]` is the length of the first n records, with 0 at the front for an empty journal.
  // Eight records therefore give nine entries.
  std::vector<std::size_t> ends{0};
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i] == '\n') ends.push_back(i + 1);
  }
  ASSERT_EQ(ends.size(), 9u) << "Approved, the group's three Intents, its three Applied, Finished\n" << journal;
  ASSERT_EQ(review_paths(rev), (std::vector<std::string>{"README.md", "lib/a.txt", "lib/new/b.txt"}));

  // What the source folder holds of each change when the crash came: the
  // old version, the new one, or something the user wrote meanwhile.
  enum Held { Old, New, Other };
  // What counts as old or new depends on the kind of change: README.md is removed, so New means
  // absent, and lib/new/b.txt is added, so Old means absent.
  const auto hold = [&](Held readme, Held a, Held b) {
    std::filesystem::remove(source + "/README.md");
    if (readme != New) write_file(source + "/README.md", readme == Old ? "hello\n" : "the user's\n");
    write_file(source + "/lib/a.txt", a == Old ? "one\ntwo\n" : a == New ? "one\nTWO\n" : "the user's\n");
    std::filesystem::remove(source + "/lib/new/b.txt");
    if (b != Old) write_file(source + "/lib/new/b.txt", b == New ? "bee\n" : "the user's\n");
  };
  // `lines` is the number of whole records the journal keeps. `error` is compared with both the
  // manifest and the report, and an empty text stands for no error.
  struct Want {
    std::size_t lines;
    Held readme, a, b;
    CopyStatus status;
    std::vector<std::string> applied;
    std::optional<std::string> uncertain;
    std::string error;
  };
  // Nothing approved on record: no path is known to be selected.
  const std::string interrupted = "apply interrupted; inspect source before preparing a new copy";
  const auto open = [](int n) {
    return fmt::format("{} selected {} not applied yet (listed as remaining); apply them from this review, or "
                       "discard the copy",
                       n, n == 1 ? "change is" : "changes are");
  };
  const std::vector<std::string> all = review_paths(rev);
  // Four lines are the approval and the three intents. In the row with five, README.md is
  // acknowledged, lib/a.txt is found new in the folder and counts as applied, and lib/new/b.txt is
  // absent, so one change stays open. Where the folder holds the user's text in two places, the
  // first path becomes the uncertain one, the second is named in the message, and both count as
  // open.
  const Want wants[] = {
      {0, Old, Old, Old, CopyStatus::Interrupted, {}, std::nullopt, interrupted},
      {1, Old, Old, Old, CopyStatus::Interrupted, {}, std::nullopt, open(3)},
      // The group's intents are on disk: each path is decided by what it holds.
      {2, Old, Old, Old, CopyStatus::Interrupted, {}, std::nullopt, open(3)},
      {4, Old, Old, Old, CopyStatus::Interrupted, {}, std::nullopt, open(3)},
      {4, New, Old, New, CopyStatus::Interrupted, {"README.md", "lib/new/b.txt"}, std::nullopt, open(1)},
      // Every change made, none recorded yet: nothing is left to apply.
      {4, New, New, New, CopyStatus::Applied, all, std::nullopt, ""},
      {4, New, Other, Other, CopyStatus::Interrupted, {"README.md"}, "lib/a.txt",
       open(2) + "; also uncertain: lib/new/b.txt"},
      {5, New, New, Old, CopyStatus::Interrupted, {"README.md", "lib/a.txt"}, std::nullopt, open(1)},
      // Every change recorded as made, the Finished record missing.
      {7, New, New, New, CopyStatus::Applied, all, std::nullopt, ""},
      {8, New, New, New, CopyStatus::Applied, all, std::nullopt, ""},
  };
  for (const Want& w : wants) {
    const std::string what = fmt::format("{} lines, held {}{}{}", w.lines, int(w.readme), int(w.a), int(w.b));
    // One finished apply serves all rows. Each row resets the status and the message, so nothing
    // settled for the row before can pass for a result of this one.
    Manifest m = manifest(copy.id);
    m.copy.status = CopyStatus::Applying;
    m.copy.last_error.reset();
    save_manifest(m);
    store.reset();
    ::unlink(journal_path.c_str());
    // A torn last record (no line feed) counts as absent.
    write_file(journal_path, journal.substr(0, ends[w.lines]) + (w.lines < 8 ? "{\"event\":\"Ap" : ""), 0600);
    hold(w.readme, w.a, w.b);
    // The second opening finds the decisions of the first in the journal,
    // whatever the folder holds by then.
    for (int opening = 0; opening < 2; ++opening) {
      if (opening == 1) {
        store.reset();
        // The folder now contradicts every decision. Judged again from the files, no path would
        // count as applied, so the expected lists can come only from what the first opening wrote
        // to the journal.
        hold(Other, Other, Other);
      }
      reopen();
      const Manifest after = manifest(copy.id);
      EXPECT_EQ(after.copy.status, w.status) << what;
      auto replayed = last_apply_report(*store, copy.id);
      ASSERT_TRUE(replayed && *replayed) << what << ": " << (replayed ? "" : replayed.error().display());
      EXPECT_EQ((*replayed)->applied, w.applied) << what;
      EXPECT_EQ((*replayed)->uncertain, w.uncertain) << what;
      EXPECT_EQ(after.copy.last_error.value_or(""), w.error) << what;
      EXPECT_EQ((*replayed)->error.value_or(""), w.error) << what;
      // Both sides are compared as truth values, so the report and the manifest have to agree in
      // the rows that fail as well.
      EXPECT_EQ((*replayed)->outcome == ApplyOutcome::Applied, w.status == CopyStatus::Applied) << what;
      if (w.uncertain) break;  // an uncertain path is looked at again at each opening
    }
  }
}

// A crash between writing a change's staging file and renaming it leaves the
// file in the source folder; the next opening removes it when the journal
// names it and it is still a regular file there, and touches nothing else.
TEST_F(LandingTest, RecoveryRemovesTheStagingFileTheJournalNames) {
  auto [copy, rev] = worked("ws");
  ASSERT_EQ(rev.changes[1].path, "lib/a.txt");
  auto report = apply_review(*store, copy.id, rev.id, review_paths(rev));
  ASSERT_TRUE(report && report->outcome == ApplyOutcome::Applied);
  const std::string journal_path = owner(copy.id) + "/journal.jsonl";
  const std::string journal = read_file(journal_path);
  std::size_t cut = 0;
  // Three records are kept: the approval and the intents for README.md and lib/a.txt. The intent
  // for lib/new/b.txt is cut off, so staging number 2 is not named in the journal.
  for (int line = 0; line < 3; ++line) cut = journal.find('\n', cut) + 1;  // up to the intent for lib/a.txt

  const std::string named = source + "/lib/" + staging_name(rev.id, 1);
  const std::string unnamed = source + "/lib/" + staging_name(rev.id, 2);
  struct Case {
    const char* what;
    std::function<void()> leave;
    bool removed;
  };
  // A directory or a link under the staging name is not the file the apply wrote, so it is left to
  // the user even though the journal names it.
  const Case cases[] = {
      {"a regular file", [&] { write_file(named, "one\nTWO\n"); }, true},
      {"a directory", [&] { std::filesystem::create_directory(named); }, false},
      {"a symbolic link", [&] { std::filesystem::create_symlink(source + "/lib/a.txt", named); }, false},
  };
  for (const Case& c : cases) {
    Manifest m = manifest(copy.id);
    m.copy.status = CopyStatus::Applying;
    save_manifest(m);
    store.reset();
    ::unlink(journal_path.c_str());
    write_file(journal_path, journal.substr(0, cut), 0600);
    c.leave();
    write_file(unnamed, "not named by the journal");
    reopen();
    EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Interrupted) << c.what;
    // The status is read without following links. Otherwise the link to lib/a.txt would look like
    // a regular file, and a link whose target is gone would look absent.
    EXPECT_EQ(std::filesystem::symlink_status(named).type() == std::filesystem::file_type::not_found, c.removed)
        << c.what;
    EXPECT_EQ(read_file(unnamed), "not named by the journal") << c.what;
    // In the link case this also shows that the link's target was not touched.
    EXPECT_EQ(read_file(source + "/lib/a.txt"), "one\nTWO\n") << c.what;
    // This clears the name for the next row; for a link it removes the link and not its target.
    std::filesystem::remove_all(named);
  }
}

TEST_F(LandingTest, JournalSequenceIsChecked) {
  auto [copy, rev] = worked("ws");
  const std::string approved = encode_journal_event(JournalApproved{copy.id, rev.id, review_paths(rev)});
  ASSERT_FALSE(rev.changes[0].updated) << "the removal comes first";
  // A removal writes no new content, so its intent carries no staging name.
  const std::string intent0 = encode_journal_event(JournalIntent{rev.changes[0].path, std::nullopt});
  const std::string applied0 = encode_journal_event(JournalApplied{rev.changes[0].path});
  struct Case {
    std::string journal;
    std::string_view want;
  };
  // The rows break one rule each, in this order: one approval per journal, an intent before its
  // acknowledgement, no Conflict as the end of an approved journal, all chosen paths acknowledged
  // before Applied, no staging name for a removal, and nothing after the Finished record.
  const Case cases[] = {
      {approved + "\n" + approved + "\n", "invalid copy state: invalid apply journal sequence"},
      {approved + "\n" + applied0 + "\n", "invalid copy state: invalid apply journal sequence"},
      {approved + "\n" + encode_journal_event(JournalFinished{ApplyOutcome::Conflict, std::nullopt}) + "\n",
       "invalid copy state: invalid apply journal sequence"},
      {approved + "\n" + intent0 + "\n" + applied0 + "\n" +
           encode_journal_event(JournalFinished{ApplyOutcome::Applied, std::nullopt}) + "\n",
       "invalid copy state: journal claims completion without all acknowledgements"},
      {approved + "\n" + encode_journal_event(JournalIntent{rev.changes[0].path, staging_name(rev.id, 0)}) + "\n",
       "invalid copy state: journal intent does not match review"},
      {approved + "\n" + encode_journal_event(JournalFinished{ApplyOutcome::Partial, std::nullopt}) + "\n" + approved +
           "\n",
       "invalid copy state: journal continues after completion"},
  };
  auto opened = open_copy(*store, copy.id);
  ASSERT_TRUE(opened);
  const std::string path = owner(copy.id) + "/journal.jsonl";
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    write_file(path, c.journal, 0600);
    // The replay is called directly, without opening the store again, so no recovery settles or
    // rewrites the journal first.
    auto r = replay_apply_journal(opened->dir.get(), opened->manifest);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
  ::unlink(path.c_str());
  write_file(path,
             approved + "\n" + intent0 + "\n" +
                 encode_journal_event(JournalFinished{ApplyOutcome::Partial, std::string("disk full")}) + "\n",
             0600);
  auto partial = replay_apply_journal(opened->dir.get(), opened->manifest);
  ASSERT_TRUE(partial) << partial.error().display();
  EXPECT_EQ(partial->outcome, ApplyOutcome::Partial);
  // An ending of Partial may leave an intent open, unlike one of Applied. The path is then
  // uncertain, and the message comes from the Finished record.
  EXPECT_EQ(partial->uncertain, rev.changes[0].path);
  EXPECT_EQ(partial->error, "disk full");
}

TEST_F(LandingTest, EmptySelectionAppliesNothingAndFinishes) {
  auto [copy, rev] = worked("ws");
  auto report = apply_review(*store, copy.id, rev.id, {});
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->outcome, ApplyOutcome::Applied);
  // Choosing nothing is a valid request that ends the copy's work: all three paths are skipped
  // and, being unchosen, do not keep it from Applied. After that it can be read but not forked.
  EXPECT_EQ(report->skipped, review_paths(rev));
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Applied);
  EXPECT_TRUE(open_history_workspace(*store, copy.id)) << "an applied copy can still be browsed";
  EXPECT_EQ(fork_copy(*store, copy.id, tmp / "child", "x").error().display(), "invalid copy state: copy is Applied");
}

TEST_F(LandingTest, RecoveryMarksUnfinishedPreparationsAndLeavesOthersAlone) {
  const WorkingCopy preparing = prepare("ws1");
  const WorkingCopy ready = prepare("ws2");
  const WorkingCopy discarded = prepare("ws3");
  Manifest m = manifest(preparing.id);
  m.copy.status = CopyStatus::Preparing;
  save_manifest(m);
  m = manifest(discarded.id);
  m.copy.status = CopyStatus::Discarded;
  save_manifest(m);
  // Reading this journal would fail, so the copy staying as it was shows that recovery looks at
  // the status first.
  write_file(owner(discarded.id) + "/journal.jsonl", "garbage\n", 0600);
  const std::string ready_manifest = read_file(owner(ready.id) + "/manifest.json");
  reopen();
  EXPECT_EQ(manifest(preparing.id).copy.status, CopyStatus::Interrupted);
  EXPECT_EQ(manifest(preparing.id).copy.last_error,
            "interrupted before completion; nothing was automatically retried");
  // The bytes of the file are compared, so even a rewrite with the same meaning would be noticed.
  EXPECT_EQ(read_file(owner(ready.id) + "/manifest.json"), ready_manifest);
  EXPECT_EQ(manifest(discarded.id).copy.status, CopyStatus::Discarded);
}

TEST_F(LandingTest, ForkAndCollectMergesTheChildIntoItsParent) {
  const WorkingCopy parent = prepare("parent");
  // This edit is made before the fork and is not committed by the test, and the child has to see
  // it all the same.
  write_file(parent.workspace + "/lib/a.txt", "one\ntwo\nparent\n");
  auto child = fork_copy(*store, parent.id, tmp / "child", "Sub task");
  ASSERT_TRUE(child) << child.error().display();
  EXPECT_EQ(read_file(child->workspace + "/lib/a.txt"), "one\ntwo\nparent\n") << "the fork starts from the parent's state";
  EXPECT_EQ(*fork_parent_id(*store, child->id), parent.id);
  write_file(child->workspace + "/child.txt", "from child\n");

  // The parent was not forked from another copy, so there is nothing to merge it into.
  auto not_fork = collect_child(*store, parent.id);
  ASSERT_FALSE(not_fork);
  EXPECT_EQ(not_fork.error().display(), "invalid copy state: copy is not a delegated fork");

  auto report = collect_child(*store, child->id);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->outcome, ApplyOutcome::Applied) << report->error.value_or("");
  EXPECT_EQ(report->applied, std::vector<std::string>{"child.txt"});
  EXPECT_EQ(report->branch, child->branch);
  EXPECT_EQ(read_file(parent.workspace + "/child.txt"), "from child\n");
  EXPECT_EQ(manifest(child->id).copy.status, CopyStatus::Collected);
  const Manifest p = manifest(parent.id);
  // The parent goes back to Ready and lets go of the child's id, so work in it can go on. The
  // child ends as Collected.
  EXPECT_EQ(p.copy.status, CopyStatus::Ready);
  EXPECT_FALSE(p.merging_child);

  // Nothing is merged a second time: the stored report is returned, so a caller that lost the
  // first answer can ask again.
  auto again = collect_child(*store, child->id);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, *report) << "collecting again returns the recorded result";
  reopen();
  EXPECT_EQ(manifest(parent.id).copy.status, CopyStatus::Ready);
}

TEST_F(LandingTest, CollectWithConflictsAbortsTheMerge) {
  const WorkingCopy parent = prepare("parent");
  auto child = fork_copy(*store, parent.id, tmp / "child", "Sub");
  ASSERT_TRUE(child) << child.error().display();
  write_file(child->workspace + "/lib/a.txt", "child line\n");
  // Both sides change the same file after the fork, which git cannot merge by itself.
  write_file(parent.workspace + "/lib/a.txt", "parent line\n");
  auto report = collect_child(*store, child->id);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->outcome, ApplyOutcome::Conflict);
  EXPECT_EQ(report->conflicts, std::vector<std::string>{"lib/a.txt"});
  EXPECT_EQ(report->error, "Merge aborted; resolve branch " + child->branch + " in the parent workspace");
  EXPECT_EQ(read_file(parent.workspace + "/lib/a.txt"), "parent line\n");
  // The parent keeps its own line while the status is empty, so the edit is committed and the
  // abort left no half-merged file behind.
  EXPECT_EQ(git_text(parent.workspace, {"status", "--porcelain"}), "");
  // A conflict also ends the collecting. The child's branch stays in the parent's repository,
  // where it can be merged by hand.
  EXPECT_EQ(manifest(child->id).copy.status, CopyStatus::Collected);
  EXPECT_EQ(manifest(parent.id).copy.status, CopyStatus::Ready);
  EXPECT_FALSE(git_text(parent.workspace, {"rev-parse", "--verify", "refs/heads/" + child->branch}).empty());
}

TEST_F(LandingTest, MergeThatRefusesToStartLeavesBothCopiesRetryable) {
  const WorkingCopy parent = prepare("parent");
  auto child = fork_copy(*store, parent.id, tmp / "child", "Sub");
  ASSERT_TRUE(child) << child.error().display();
  // An untracked private key in the parent stays out of its snapshot; the
  // child's file of the same name would overwrite it, so git merge refuses.
  write_file(child->workspace + "/c.txt", "c\n");
  write_file(parent.workspace + "/c.txt", testing::kOpensshKey);
  auto refused = collect_child(*store, child->id);
  // A refusal by git is an error and not a Conflict report, because no merge took place. Both
  // copies are Ready again and no merge record is left, so the same call can be repeated once the
  // file is out of the way.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Git);
  EXPECT_NE(refused.error().text().find("command failed"), std::string::npos) << refused.error().display();
  EXPECT_EQ(manifest(child->id).copy.status, CopyStatus::Ready);
  EXPECT_EQ(manifest(parent.id).copy.status, CopyStatus::Ready);
  EXPECT_FALSE(manifest(parent.id).merging_child);
  EXPECT_FALSE(exists(owner(child->id) + "/merge"));

  ::unlink((parent.workspace + "/c.txt").c_str());
  auto retried = collect_child(*store, child->id);
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ(retried->outcome, ApplyOutcome::Applied) << retried->error.value_or("");
  EXPECT_EQ(read_file(parent.workspace + "/c.txt"), "c\n");
}

TEST_F(LandingTest, RecoveryFinishesAMergeCutShort) {
  const WorkingCopy parent = prepare("parent");
  auto child = fork_copy(*store, parent.id, tmp / "child", "Sub");
  ASSERT_TRUE(child);
  // These two manifests are the state of a crash in the middle of a merge: both copies are at
  // Merging, and the parent names the child.
  Manifest c = manifest(child->id);
  c.copy.status = CopyStatus::Merging;
  save_manifest(c);
  Manifest p = manifest(parent.id);
  p.copy.status = CopyStatus::Merging;
  p.merging_child = child->id;
  save_manifest(p);
  // Asked before the store is reopened, the status already reports the interruption and does not
  // wait for recovery to settle it.
  auto status = merge_status(*store, child->id);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->error,
            "Private Git merge interrupted; inspect the retained branch and workspace; nothing was replayed");
  reopen();
  EXPECT_EQ(manifest(child->id).copy.status, CopyStatus::Interrupted);
  p = manifest(parent.id);
  EXPECT_EQ(p.copy.status, CopyStatus::Interrupted);
  // The link to the child is cleared although the merge did not finish, so neither copy goes on
  // waiting for the other.
  EXPECT_FALSE(p.merging_child);
}

TEST_F(LandingTest, SaveAsBranchIsRepeatable) {
  auto [copy, rev] = worked("ws");
  auto first = save_review_branch(*store, copy.id, rev.id);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->branch, copy.branch);
  EXPECT_EQ(first->snapshot, rev.snapshot);
  EXPECT_EQ(first->summary, "Saved branch " + copy.branch + ". Merge with: git merge " + copy.branch);
  const std::string tip = git_text(source, {"rev-parse", "refs/heads/" + copy.branch});
  // The trees are compared and not the commits, since the branch may have a commit of its own as
  // long as its files are those of the snapshot. The ref under refs/zintu/reviews names the
  // snapshot itself.
  EXPECT_EQ(git_text(source, {"rev-parse", tip + "^{tree}"}), git_text(source, {"rev-parse", rev.snapshot + "^{tree}"}));
  EXPECT_EQ(git_text(source, {"rev-parse", "refs/zintu/reviews/" + rev.id}), rev.snapshot);
  EXPECT_EQ(read_file(source + "/lib/a.txt"), "one\ntwo\n") << "the source's files are untouched";
  EXPECT_EQ(git_text(source, {"rev-parse", "HEAD"}), head);

  auto second = save_review_branch(*store, copy.id, rev.id);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, *first);
  // The tip has not moved, so the second call found the saved branch and added no commit.
  EXPECT_EQ(git_text(source, {"rev-parse", "refs/heads/" + copy.branch}), tip);

  // The review no longer describes the workspace now, so even a branch that was saved before is
  // refused.
  write_file(copy.workspace + "/late.txt", "late\n");
  auto changed = save_review_branch(*store, copy.id, rev.id);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().display(),
            "invalid copy state: workspace changed after review; create a new review before saving its branch");
}

TEST_F(LandingTest, SaveAsBranchRefusesAnotherTipAndPlainFolders) {
  auto [copy, rev] = worked("ws");
  // The branch name is taken by a commit without the reviewed changes. Moving the branch could
  // lose the user's work, so the save is refused.
  ASSERT_TRUE(run_git_ok(source, {"branch", copy.branch, head}));
  auto taken = save_review_branch(*store, copy.id, rev.id);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(),
            "invalid copy state: source branch " + copy.branch + " already exists with a different tip");

  testing::make_dirs(tmp / "plain");
  write_file(tmp / "plain/f.txt", "f\n");
  // A folder without Git can be copied and reviewed like any other; it is the saving that needs a
  // repository to put the branch in.
  auto plain = prepare_copy(*store, tmp / "plain", tmp / "ws2", "x");
  ASSERT_TRUE(plain) << plain.error().display();
  write_file(plain->workspace + "/f.txt", "g\n");
  const Review r = review(plain->id);
  auto refused = save_review_branch(*store, plain->id, r.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid copy state: Save as branch requires a Git source");
}

}  // namespace
}  // namespace zintu::projects::landing_test
