#include "zintu/projects/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "projects/store_fixture.h"

namespace zintu::projects::store_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(CopyStoreFrame, OpensLocksAndRefusesBadLimitsAndRoots) {
  TempDir tmp;
  const std::string root = tmp / "store";
  {
    auto store = open_store(root, Limits{});
    ASSERT_TRUE(store) << store.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto second = open_store(root, Limits{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "project copy store is already open");
  }
  EXPECT_TRUE(open_store(root, Limits{})) << "closing releases the lock";

  Limits ok;
  ok.max_diff_bytes = 0;
  EXPECT_TRUE(open_store(root, ok));
  const Limits bad[] = {
      {0, 16, 16, 1, 0},
      {100001, 16, 16, 1, 0},
      {1, 67108865, 67108865, 1, 0},
      {1, 16, 15, 1, 0},
      {1, 16, 1073741825, 1, 0},
      {1, 16, 16, 0, 0},
      {1, 16, 16, 129, 0},
      {1, 16, 16, 1, 4194305},
  };
  for (const Limits& l : bad) {
    auto r = open_store(root, l);
    ASSERT_FALSE(r) << l.max_entries << " " << l.max_depth;
    EXPECT_EQ(r.error().display(), "copy limit exceeded: invalid limits (see docs/projects-api.md)");
  }

  // The store's root is refused with its path and the command that mends it.
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  auto open = open_store(root, Limits{});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().display(),
            "unsafe or unsupported path: owner directory must be owned by the current user with mode 0700: " + root +
                " is open to other users (mode 0750); make it private with: chmod 700 " + root);
  ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
  EXPECT_TRUE(open_store(root, Limits{}));
}

TEST(CopyStoreFrame, CopyIdsMustBeCanonical) {
  for (std::string_view id : {"0E0B6B1C-7D5C-4F3A-9B5E-1C2D3E4F5A6B", "0e0b6b1c7d5c4f3a9b5e1c2d3e4f5a6b",
                              "{0e0b6b1c-7d5c-4f3a-9b5e-1c2d3e4f5a6b}", ""}) {
    auto r = validate_copy_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().display(), "unsafe or unsupported path: invalid copy/review id") << id;
  }
  EXPECT_TRUE(validate_copy_id("0e0b6b1c-7d5c-4f3a-9b5e-1c2d3e4f5a6b"));
}

TEST(CopyStoreFrame, BranchNamesFromLabels) {
  const std::string id = "abcdef12-0000-4000-8000-000000000000";
  EXPECT_EQ(copy_branch_name(display_label("  Fix Login!  ", "/x/src"), id), "zintu/fix-login-abcdef");
  EXPECT_EQ(copy_branch_name(display_label("?!*", "/x/src"), id), "zintu/work-abcdef");
  EXPECT_EQ(copy_branch_name(display_label("", "/x/Éclair"), id), "zintu/clair-abcdef");
  EXPECT_EQ(display_label("a\tb\x7f", "/x"), "a b ");
  EXPECT_EQ(display_label("", "/"), "Workspace");
}

class CopyStoreTest : public testing::StoreFixture {};

TEST_F(CopyStoreTest, PreparesASubfolderAsTheWholeRepository) {
  auto copy = prepare_copy(*store, source + "/lib", tmp / "ws", "Two words!");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(copy->source, source);
  EXPECT_EQ(copy->cwd, tmp / "ws/lib");
  EXPECT_EQ(copy->status, CopyStatus::Ready);
  EXPECT_EQ(copy->branch, "zintu/two-words-" + copy->id.substr(0, 6));
  EXPECT_EQ(copy->head_at_source, head);
  EXPECT_EQ(copy->repo, (RepoOrigin{RepoOrigin::Reused{head}}));
  EXPECT_EQ(read_file(tmp / "ws/lib/a.txt"), "one\ntwo\n");
  const Manifest m = manifest(copy->id);
  ASSERT_TRUE(m.workspace_id);
  EXPECT_TRUE(m.directories.contains("lib"));
  EXPECT_TRUE(open_workspace(*store, copy->id)) << "a fresh copy is ready for work";

  auto listed = list_copies(*store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *copy);
  make_dirs(tmp / "store/0e0b6b1c-7d5c-4f3a-9b5e-1c2d3e4f5a6b");  // no manifest: not a copy
  EXPECT_EQ(list_copies(*store)->size(), 1u);

  // A second copy of the same source in its own workspace is allowed.
  EXPECT_TRUE(prepare_copy(*store, source, tmp / "ws2", ""));
}

// The baseline's index, kept to seed later reviews, is made from what the
// copy wrote: the baseline's tree, and every file's status as it is on disk.
TEST_F(CopyStoreTest, TheBaselineSeedHoldsEveryCopiedFileAsWritten) {
  write_file(source + "/run.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((source + "/run.sh").c_str(), 0755), 0);
  write_file(source + "/.gitignore", "*.log\n");
  write_file(source + "/lib/deep/b.txt", "b\n");
  head = testing::commit_all(source, "more");
  write_file(source + "/lib/a.txt", "edited, not committed\n");
  write_file(source + "/untracked.txt", "u\n");
  write_file(source + "/noise.log", "ignored\n");
  const WorkingCopy copy = prepare("ws");
  ASSERT_EQ(copy.status, CopyStatus::Ready);
  // A copy of it: git may write an index it uses.
  const std::string index = tmp / "seed.index";
  std::filesystem::copy_file(owner(copy.id) + "/baseline.index", index);
  const auto git = [&](std::vector<std::string> args) {
    auto r = run_git_ok(copy.workspace, args, {}, index);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::string();
  };
  EXPECT_EQ(git({"write-tree"}), testing::git_text(copy.workspace, {"rev-parse", copy.base + "^{tree}"}) + "\n");
  EXPECT_EQ(git({"ls-files"}), ".gitignore\nREADME.md\nlib/a.txt\nlib/deep/b.txt\nrun.sh\nuntracked.txt\n");
  // Every entry's status is the file's: git finds none changed without
  // reading a file.
  EXPECT_EQ(git({"diff-files", "--name-only"}), "");
  const std::string listed = git({"ls-files", "--debug"});
  EXPECT_EQ(listed.find("ino: 0\t"), std::string::npos) << listed;
  // The repository made while the folder was copied moved into it.
  EXPECT_FALSE(exists(owner(copy.id) + "/repository"));
  EXPECT_EQ(testing::git_text(copy.workspace, {"rev-parse", "refs/zintu/source"}), head);
}

// A copy that fails once its history is being fetched beside it leaves
// neither the copy nor that repository.
TEST_F(CopyStoreTest, ACopyFailingWhileItsHistoryIsFetchedLeavesNothing) {
  ASSERT_EQ(::link((source + "/lib/a.txt").c_str(), (tmp / "outside").c_str()), 0);
  auto r = prepare_copy(*store, source, tmp / "ws", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("lib/a.txt is a hard link"), std::string::npos)
      << r.error().display();
  auto listed = list_copies(*store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().status, CopyStatus::PrepareFailed);
  EXPECT_FALSE(exists(owner(listed->front().id) + "/repository"));
  EXPECT_FALSE(exists(tmp / "ws"));
}

TEST_F(CopyStoreTest, RefusesOverlappingOrExistingPlaces) {
  make_dirs(tmp / "taken");
  make_dirs(source + "/.git/sub");
  struct Case {
    std::string source;
    std::string workspace;
    std::string want;
  };
  const std::string disjoint = "unsafe or unsupported path: source, workspace, and owner metadata must be disjoint";
  const Case cases[] = {
      {source, tmp / "taken", "unsafe or unsupported path: workspace must not already exist"},
      {source, source + "/ws", disjoint},
      {source, tmp / "store/ws", disjoint},
      {source + "/.GIT/sub", tmp / "ws", "unsafe or unsupported path: selected source is repository metadata"},
  };
  for (const Case& c : cases) {
    auto r = prepare_copy(*store, c.source, c.workspace, "x");
    ASSERT_FALSE(r) << c.workspace;
    EXPECT_EQ(r.error().display(), c.want) << c.workspace;
  }
  EXPECT_EQ(list_copies(*store)->size(), 0u) << "refusals leave no trace";

  const WorkingCopy first = prepare("ws1");
  auto inside = prepare_copy(*store, source, first.workspace + "/nested", "x");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().display(), "unsafe or unsupported path: workspace overlaps another copy or its source");
}

TEST_F(CopyStoreTest, PlainFolderInsideASecretDirectoryIsRefused) {
  make_dirs(tmp / ".ssh/project");
  write_file(tmp / ".ssh/project/f.txt", "x");
  auto r = prepare_copy(*store, tmp / ".ssh/project", tmp / "ws", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unsafe or unsupported path: selected source lies inside a secret directory");
}

TEST_F(CopyStoreTest, FailedCopyIsMarkedPrepareFailed) {
  reopen();
  store.reset();
  auto small = open_store(tmp / "store", Limits{2, 16777216, 268435456, 64, 524288});
  ASSERT_TRUE(small);
  auto r = prepare_copy(*small, source, tmp / "ws", "x");
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), StoreErrorKind::Preparation);
  auto listed = list_copies(*small);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const WorkingCopy& failed = listed->front();
  EXPECT_EQ(failed.status, CopyStatus::PrepareFailed);
  ASSERT_TRUE(failed.last_error);
  EXPECT_EQ(r.error().display(), "preparation " + failed.id + " failed: " + *failed.last_error);
  EXPECT_NE(failed.last_error->find("exceeds the tree limit of 2 entries"), std::string::npos) << *failed.last_error;
  EXPECT_FALSE(exists(tmp / "ws")) << "a refused copy is removed";
}

TEST_F(CopyStoreTest, ManifestChecksOnOpen) {
  const WorkingCopy copy = prepare("ws");
  const Manifest good = manifest(copy.id);
  struct Case {
    void (*edit)(Manifest&);
    std::string_view want;
  };
  const Case cases[] = {
      {[](Manifest& m) { m.version = 3; }, "invalid copy state: manifest version or identity mismatch"},
      {[](Manifest& m) { m.copy.id = "0e0b6b1c-7d5c-4f3a-9b5e-1c2d3e4f5a6b"; },
       "invalid copy state: manifest version or identity mismatch"},
      {[](Manifest& m) { m.directories["a/.GIT/b"] = Identity{}; },
       "unsafe or unsupported path: review path names repository metadata"},
      {[](Manifest& m) { m.copy.cwd = "/elsewhere"; }, "invalid copy state: cwd escaped workspace"},
      {[](Manifest& m) { m.limits.max_depth = 0; }, "copy limit exceeded: invalid limits (see docs/projects-api.md)"},
  };
  auto opened = open_copy(*store, copy.id);
  ASSERT_TRUE(opened);
  for (const Case& c : cases) {
    Manifest m = good;
    c.edit(m);
    std::string text;
    ASSERT_TRUE(write_manifest_json(m, text));
    ASSERT_TRUE(write_file_atomically_at(opened->dir.get(), "manifest.json", text));
    auto r = open_copy(*store, copy.id);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().display(), c.want);
  }
}

TEST_F(CopyStoreTest, ReviewsFreezeChangesAndRefuseAfterAnApplyStarted) {
  const WorkingCopy copy = prepare("ws");
  write_file(copy.workspace + "/lib/a.txt", "one\nTWO\n");
  write_file(copy.workspace + "/new.txt", "new\n");
  const Review first = review(copy.id);
  ASSERT_EQ(first.changes.size(), 2u);
  EXPECT_EQ(first.changes[0].path, "lib/a.txt");
  EXPECT_EQ(first.changes[0].kind, ChangeKind::Modified);
  EXPECT_EQ(first.changes[1].kind, ChangeKind::Added);
  EXPECT_TRUE(exists(owner(copy.id) + "/review-" + first.id + ".json"));
  const Review second = review(copy.id);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(manifest(copy.id).copy.review_id, second.id);

  auto stale = read_review(*store, copy.id, first.id);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "invalid copy state: review is stale or does not belong to this copy");
  auto upper = read_review(*store, copy.id, "ABC");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().display(), "unsafe or unsupported path: invalid copy/review id");
  auto file = read_review_file(*store, copy.id, second.id, "new.txt");
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(*file, "new\n");
  auto outside = read_review_file(*store, copy.id, second.id, "README.md");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "invalid copy state: path is not in this review");

  write_file(owner(copy.id) + "/journal.jsonl", "", 0600);
  auto refused = review_copy(*store, copy.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid copy state: an apply attempt already started; reopen the store to recover");
}


// A review made in steps is named only if the copy is still as it was when
// the review began: a review named meanwhile or an apply begun
// makes it refused, and the copy keeps what it had.
TEST_F(CopyStoreTest, AReviewMadeInStepsIsRefusedWhenTheCopyChangedMeanwhile) {
  const WorkingCopy copy = prepare("ws");
  write_file(copy.workspace + "/lib/a.txt", "one\nTWO\n");
  const auto made = [&] {
    auto freeze = begin_review(*store, copy.id);
    EXPECT_TRUE(freeze) << freeze.error().display();
    auto frozen = freeze_review(*freeze);
    EXPECT_TRUE(frozen) << frozen.error().display();
    return std::move(*freeze);
  };

  ReviewFreeze whole = made();
  auto named = end_review(*store, std::move(whole));
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(manifest(copy.id).copy.review_id, named->id);
  ASSERT_EQ(named->changes.size(), 1u);
  EXPECT_TRUE(read_review(*store, copy.id, named->id));

  ReviewFreeze overtaken = made();
  const Review other = review(copy.id);
  auto stale = end_review(*store, std::move(overtaken));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "invalid copy state: the copy changed while its review was made; review it again");
  EXPECT_EQ(manifest(copy.id).copy.review_id, other.id);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(owner(copy.id))) {
    files += entry.path().filename().native().starts_with("review-") ? 1 : 0;
  }
  EXPECT_EQ(files, 2u) << "the refused review left no file";

  ReviewFreeze applying = made();
  write_file(owner(copy.id) + "/journal.jsonl", "", 0600);
  auto refused = end_review(*store, std::move(applying));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid copy state: an apply attempt already started; reopen the store to recover");
  EXPECT_EQ(manifest(copy.id).copy.review_id, other.id);
}
TEST_F(CopyStoreTest, FrozenReviewIsCheckedBeforeUse) {
  const WorkingCopy copy = prepare("ws");
  write_file(copy.workspace + "/lib/a.txt", "changed\n");
  write_file(copy.workspace + "/b.txt", "b\n");
  const Review good = review(copy.id);
  ASSERT_EQ(good.changes.size(), 2u);
  ASSERT_EQ(good.changes[1].kind, ChangeKind::Modified);
  const std::string path = owner(copy.id) + "/review-" + good.id + ".json";
  struct Case {
    void (*edit)(Review&);
    std::string_view want;
  };
  const Case cases[] = {
      {[](Review& r) { r.changes[1].path = r.changes[0].path; }, "invalid copy state: review does not match its baseline"},
      {[](Review& r) { r.changes[1].updated = r.changes[1].base; }, "invalid copy state: review does not match its baseline"},
      {[](Review& r) { r.changes[1].kind = ChangeKind::Added; }, "invalid copy state: review does not match its baseline"},
      {[](Review& r) { r.changes[1].updated->mode = 0100644; }, "invalid copy state: invalid Git blob version"},
      {[](Review& r) { r.changes[1].updated->mode = 0120000; }, "invalid copy state: invalid symlink/submodule notice"},
      {[](Review& r) { r.base = "0000"; }, "invalid copy state: review baseline mismatch"},
      {[](Review& r) { r.copy_id = "0e0b6b1c-7d5c-4f3a-9b5e-1c2d3e4f5a6b"; },
       "invalid copy state: review identity or size mismatch"},
  };
  for (const Case& c : cases) {
    Review r = good;
    c.edit(r);
    ::unlink(path.c_str());
    write_file(path, encode_review(r), 0600);
    auto loaded = read_review(*store, copy.id, good.id);
    ASSERT_FALSE(loaded) << c.want;
    EXPECT_EQ(loaded.error().display(), c.want);
  }

  auto twice = select_review_changes(good, {"b.txt", "b.txt"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "invalid copy state: selected paths must be unique members of the frozen review");
  EXPECT_FALSE(select_review_changes(good, {"nope"}));
  auto none = select_review_changes(good, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->review.changes.empty());
  EXPECT_EQ(none->skipped, (std::vector<std::string>{"b.txt", "lib/a.txt"}));
  EXPECT_EQ(change_kind_of(std::nullopt, std::nullopt).error().display(), "invalid copy state: empty change");
}

TEST_F(CopyStoreTest, FrozenObjectsAreCheckedAgainstTheirVersion) {
  TempDir objects;
  const std::string content = "frozen\n";
  const std::string hash = sha256_hex(content);
  write_file(objects / hash, content, 0600);
  auto dir = UniqueFd(testing::open_dir(objects.root()));
  EXPECT_EQ(*read_frozen_object(dir.get(), FileVersion{hash, content.size(), 0644}, 1024), content);
  auto length = read_frozen_object(dir.get(), FileVersion{hash, content.size() + 1, 0644}, 1024);
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().display(), "invalid copy state: frozen object hash/length mismatch");
  std::string upper = hash;
  upper[0] = 'A';
  for (const FileVersion& v : {FileVersion{hash, content.size(), 01000}, FileVersion{upper, content.size(), 0644}}) {
    auto r = read_frozen_object(dir.get(), v, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid copy state: invalid file version");
  }
}

TEST_F(CopyStoreTest, WorkspaceChecksAndCounting) {
  const WorkingCopy copy = prepare("ws");
  EXPECT_EQ(*count_workspace_changes(*store, copy.id), 0u);
  write_file(copy.workspace + "/new.c", "int x;\n");
  write_file(copy.workspace + "/.env", "SECRET=1\n");
  write_file(copy.workspace + "/node_modules/m.js", "x\n");
  ASSERT_TRUE(run_git_ok(copy.workspace, {"mv", "README.md", "README.txt"}));
  auto count = count_workspace_changes(*store, copy.id);
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 2u) << "the new source file and the rename, once";

  EXPECT_FALSE(*workspace_replaced(*store, copy.id));
  ASSERT_EQ(::chmod(copy.workspace.c_str(), 0750), 0);
  const std::string private_only =
      "unsafe or unsupported path: owner directory must be owned by the current user with mode 0700";
  EXPECT_EQ(check_workspace(*store, copy.id).error().display(), private_only);
  EXPECT_EQ(open_workspace(*store, copy.id).error().display(), private_only);
  EXPECT_EQ(open_history_workspace(*store, copy.id).error().display(), private_only);
  ASSERT_EQ(::chmod(copy.workspace.c_str(), 0700), 0);

  Manifest m = manifest(copy.id);
  m.copy.status = CopyStatus::Collected;
  save_manifest(m);
  EXPECT_TRUE(open_history_workspace(*store, copy.id));
  auto work = open_workspace(*store, copy.id);
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().display(), "invalid copy state: copy is Collected");
  m.copy.status = CopyStatus::Interrupted;
  save_manifest(m);
  EXPECT_EQ(open_history_workspace(*store, copy.id).error().display(),
            "invalid copy state: This workspace only offers Review history");
}

TEST_F(CopyStoreTest, ReconnectionKeepsItsTokenUntilTheFolderChanges) {
  const WorkingCopy copy = prepare("ws");
  // The folder is replaced by a restored one: same path, new identity.
  const auto restore = [&](const std::string& aside) {
    std::filesystem::rename(copy.workspace, tmp / aside);
    std::filesystem::copy(tmp / aside, copy.workspace, std::filesystem::copy_options::recursive);
    ASSERT_EQ(::chmod(copy.workspace.c_str(), 0700), 0);
  };
  restore("old1");
  EXPECT_TRUE(*workspace_replaced(*store, copy.id));
  auto work = open_workspace(*store, copy.id);
  ASSERT_FALSE(work);
  const std::string replaced = "unsafe or unsupported path: " + copy.workspace + ": root was replaced";
  EXPECT_EQ(work.error().display(), replaced);

  auto first = inspect_reconnection(*store, copy.id);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*inspect_reconnection(*store, copy.id), *first) << "the token is stable";
  WorkspaceReconnection trailing = *first;
  trailing.workspace += "/";
  ASSERT_TRUE(reconnect_copy(*store, copy.id, trailing));
  EXPECT_FALSE(*workspace_replaced(*store, copy.id));
  EXPECT_TRUE(open_workspace(*store, copy.id));
  const std::string receipt = read_file(owner(copy.id) + "/reconnection.json");
  const std::string manifest_text = read_file(owner(copy.id) + "/manifest.json");
  ASSERT_TRUE(reconnect_copy(*store, copy.id, trailing)) << "repeating is a no-op";
  EXPECT_EQ(read_file(owner(copy.id) + "/reconnection.json"), receipt);
  EXPECT_EQ(read_file(owner(copy.id) + "/manifest.json"), manifest_text);

  restore("old2");
  auto second = inspect_reconnection(*store, copy.id);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_NE(second->token, first->token);
  auto stale = reconnect_copy(*store, copy.id, *first);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), replaced);
  WorkspaceReconnection forged = *second;
  forged.token = std::string(64, '0');
  EXPECT_EQ(reconnect_copy(*store, copy.id, forged).error().display(),
            "invalid copy state: The folder changed after confirmation; check it again");
  ASSERT_TRUE(reconnect_copy(*store, copy.id, *second));
  EXPECT_TRUE(open_workspace(*store, copy.id));
}

TEST_F(CopyStoreTest, DiscardRemovesTheWorkspace) {
  const WorkingCopy copy = prepare("ws");
  ASSERT_TRUE(discard_workspace(*store, copy.id));
  EXPECT_FALSE(exists(copy.workspace));
  EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Discarded);
  EXPECT_TRUE(discard_workspace(*store, copy.id)) << "a workspace already gone is discarded without error";

  const WorkingCopy busy = prepare("ws2");
  Manifest m = manifest(busy.id);
  m.copy.status = CopyStatus::Applying;
  save_manifest(m);
  auto refused = discard_workspace(*store, busy.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid copy state: workspace has an unfinished operation");
}

// A discard in two steps: the copy is Discarded and its workspace gone from
// its path at once; the files moved aside go when the deletion is finished,
// or with the copy's deletion when it never was.
TEST_F(CopyStoreTest, ADiscardMovesTheWorkspaceAsideBeforeItsFilesGo) {
  for (const bool finished : {true, false}) {
    SCOPED_TRACE(finished ? "finished" : "left to the copy's deletion");
    const WorkingCopy copy = prepare(finished ? "ws" : "ws2");
    make_dirs(std::filesystem::path(copy.workspace) / "deep/er");
    const std::filesystem::path aside = std::filesystem::path(copy.workspace).parent_path() / (".deleting-" + copy.id);
    auto pending = begin_discard_workspace(*store, copy.id);
    ASSERT_TRUE(pending) << pending.error().display();
    EXPECT_TRUE(pending->pending);
    EXPECT_FALSE(exists(copy.workspace));
    EXPECT_TRUE(exists(aside / "deep/er"));
    EXPECT_EQ(manifest(copy.id).copy.status, CopyStatus::Discarded);
    if (finished) {
      ASSERT_TRUE(finish_private_deletion(std::move(*pending)));
    } else {
      ASSERT_TRUE(delete_copy(*store, copy.id, std::nullopt));
      EXPECT_FALSE(exists(owner(copy.id)));
    }
    EXPECT_FALSE(exists(aside));
  }
}

TEST_F(CopyStoreTest, DeleteRemovesCopyAndWorkspaceAndFinishesLeftovers) {
  const WorkingCopy copy = prepare("ws");
  ASSERT_TRUE(delete_copy(*store, copy.id, std::nullopt));
  EXPECT_FALSE(exists(copy.workspace));
  EXPECT_FALSE(exists(owner(copy.id)));
  EXPECT_FALSE(exists(tmp / ("store/.deleting-" + copy.id)));
  EXPECT_TRUE(delete_copy(*store, copy.id, std::nullopt)) << "an id that exists nowhere";

  // A crash after the rename leaves the deletion name behind.
  const std::string leftover = "0e0b6b1c-7d5c-4f3a-9b5e-1c2d3e4f5a6b";
  make_dirs(tmp / ("store/.deleting-" + leftover + "/workspace/x"));
  ::chmod((tmp / ("store/.deleting-" + leftover)).c_str(), 0700);
  ASSERT_TRUE(delete_copy(*store, leftover, std::nullopt));
  EXPECT_FALSE(exists(tmp / ("store/.deleting-" + leftover)));

  // A workspace removed by hand does not block the deletion.
  const WorkingCopy gone = prepare("ws2");
  std::filesystem::remove_all(gone.workspace);
  EXPECT_TRUE(delete_copy(*store, gone.id, std::nullopt));

  const WorkingCopy outside = prepare("ws3");
  auto refused = delete_copy(*store, outside.id, tmp / "private");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unsafe or unsupported path: workspace is outside private storage");
  Manifest m = manifest(outside.id);
  m.copy.status = CopyStatus::Merging;
  save_manifest(m);
  EXPECT_EQ(delete_copy(*store, outside.id, std::nullopt).error().display(),
            "invalid copy state: workspace has an unfinished operation");
}

TEST_F(CopyStoreTest, DeleteRemovesAWorkspaceOnAnotherFileSystemInPlace) {
  testing::TmpfsMount mount(tmp / "other");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount here";
  ::chmod((tmp / "other").c_str(), 0700);
  auto copy = prepare_copy(*store, source, tmp / "other/ws", "x");
  ASSERT_TRUE(copy) << copy.error().display();
  ASSERT_TRUE(delete_copy(*store, copy->id, std::nullopt));
  EXPECT_FALSE(exists(copy->workspace));
  EXPECT_FALSE(exists(tmp / ("other/.deleting-" + copy->id)));
  EXPECT_FALSE(exists(owner(copy->id)));
}

}  // namespace
}  // namespace zintu::projects::store_test
