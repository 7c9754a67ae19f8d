/*
 * Checks how the state of a workspace becomes a git commit without moving HEAD or the real index
 * for a review. commit_baseline can leave an index in a seed directory, and commit_review_snapshot
 * can start from it to hash just what changed; the result must equal an unseeded snapshot. Other
 * tests check which paths are left out, which are noted or refused, and that no temporary index
 * stays behind. Commits are inspected with real git commands.
 */
#include "zintu/git/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "git/git_fixture.h"
#include "test_support.h"
#include "zintu/git/repository.h"

namespace zintu::projects::snapshot_test {
namespace {

using testing::TempDir;
using testing::write_file;

// Gives each test a workspace and two helpers. Both helpers look into .git, so they are for use
// after prepare_private_repository has created it.
class SnapshotTest : public ::testing::Test {
 protected:
  TempDir ws;

  PathSet paths_of(const std::string& commit) {
    // A failed listing is reported as a test failure and then stands as an empty set.
    auto r = list_commit_paths(ws.root(), commit, ws / ".git");
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : PathSet{};
  }

  bool temporary_index_left() {
    for (const auto& e : std::filesystem::directory_iterator(ws / ".git")) {
      if (e.path().filename().string().starts_with("zintu-")) {
        // The empty hooks directory shares the prefix but belongs to the prepared repository, so
        // it does not count as a leftover.
        if (e.path().filename() != "zintu-empty-hooks") return true;
      }
    }
    return false;
  }
};

TEST_F(SnapshotTest, ASeededSnapshotSeesASameSizeEditOfTheBaselineSecond) {
  // git compares files with its index in whole seconds, so an edit of the
  // same size in the second the baseline's index was written is found only
  // if the seed keeps that second as its own time.
  TempDir seeds;
  const UniqueFd seed_dir(testing::open_dir(seeds.root()));
  TempDir w;
  // The file system's clock, read from a file written now.
  const auto file_second = [&](const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The later of the two times is taken, since a change of contents or of metadata may each have
    // set the newer one.
    return std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  };
  // Rewrites a scratch file until the file system itself stamps a later second. It gives up after
  // three seconds without reporting it; the checks in the loop below decide whether the timing was
  // usable.
  const auto wait_past = [&](time_t second) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      write_file(w / ".git/clock", "");
      if (file_second(w / ".git/clock") > second) return;
      std::this_thread::yield();
    }
  };
  write_file(w / "a.txt", "new\n");
  ASSERT_TRUE(prepare_private_repository(w.root(), "", "main", std::nullopt, "Agent"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    write_file(w / ".git/clock", "");
    // Starting right after a second begins leaves nearly the whole second for the write, the
    // baseline and the edit that must share it.
    wait_past(file_second(w / ".git/clock"));
    write_file(w / "a.txt", "one\n");
    const time_t written = file_second(w / "a.txt");
    auto base = commit_baseline(w.root(), {}, seed_dir.get());
    ASSERT_TRUE(base) << base.error().display();
    ASSERT_TRUE(testing::exists(seeds / "baseline.index"));
    // "one" and "two" have the same length, so the size gives the edit away to nobody.
    write_file(w / "a.txt", "two\n");
    // The attempt proves something only if the edit and the seed's index both fall in the second
    // of the first write. Otherwise the file is reset and the baseline made again, up to three
    // times.
    if (file_second(w / "a.txt") != written || file_second(seeds / "baseline.index") != written) continue;
    // The snapshot must run in a later second. A copied index stamped with the present time would
    // then look newer than the file, and the edit would be missed unless the seed's own time was
    // kept.
    wait_past(written);
    auto snap = commit_review_snapshot(w.root(), *base, "Review", {}, seed_dir.get());
    ASSERT_TRUE(snap) << snap.error().display();
    EXPECT_EQ(testing::git_text(w.root(), {"show", snap->commit + ":a.txt"}), "two");
    return;
  }
  // Missing the second three times says nothing about the code, so the test is skipped instead of
  // failed.
  GTEST_SKIP() << "the baseline never fitted in one second";
}

// The files a seeded snapshot hashes itself make the same tree as git's own
// hashing of the whole workspace, and their blobs are in the repository,
// read back as the snapshot read them.
TEST_F(SnapshotTest, ASeededSnapshotHashesWhatChangedAsGitWould) {
  TempDir seeds;
  const UniqueFd seed_dir(testing::open_dir(seeds.root()));
  // Most names tell what happens to the file later, and each file's content starts with its name,
  // so every one has contents of its own.
  for (const char* name : {"same-size.txt", "longer.txt", "to-exec.sh", "from-exec.sh", "touched.txt", "to-link",
                           "gone.txt", "becomes-dir", "emptied.txt"}) {
    write_file(ws / name, std::string(name) + " first\n");
  }
  for (int i = 0; i < 50; ++i) write_file(ws / ("many/f" + std::to_string(i)), "unchanged " + std::to_string(i));
  ::chmod((ws / "from-exec.sh").c_str(), 0755);
  ASSERT_EQ(::symlink("same-size.txt", (ws / "link").c_str()), 0);
  write_file(ws / "dir/inner.txt", "inner");
  ASSERT_TRUE(prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent"));
  // Preparing has already made a baseline; calling again with the seed directory writes the index
  // that the seeded snapshot starts from.
  auto base = commit_baseline(ws.root(), {}, seed_dir.get());
  ASSERT_TRUE(base) << base.error().display();

  // Same length as before, with just the case changed.
  write_file(ws / "same-size.txt", "same-size.txt FIRST\n");
  write_file(ws / "longer.txt", "longer.txt first and more\n");
  ::chmod((ws / "to-exec.sh").c_str(), 0755);
  ::chmod((ws / "from-exec.sh").c_str(), 0644);
  write_file(ws / "touched.txt", "touched.txt first\n");  // rewritten as it was
  ::unlink((ws / "to-link").c_str());
  ASSERT_EQ(::symlink("longer.txt", (ws / "to-link").c_str()), 0);
  ::unlink((ws / "link").c_str());
  ASSERT_EQ(::symlink("elsewhere", (ws / "link").c_str()), 0);
  ::unlink((ws / "gone.txt").c_str());
  ::unlink((ws / "becomes-dir").c_str());
  write_file(ws / "becomes-dir/child.txt", "child");
  // A directory turns into a file here, the reverse of becomes-dir above; entries below the old
  // path must disappear from the tree.
  std::filesystem::remove_all(ws / "dir");
  write_file(ws / "dir", "now a file");
  write_file(ws / "emptied.txt", "");
  write_file(ws / "new/added.txt", "added");
  write_file(ws / "new/copy-of-unchanged", "unchanged 7");
  // Above what the snapshot hashes itself: git hashes it.
  write_file(ws / "large.bin", std::string(16777217, 'L'));

  auto seeded = commit_review_snapshot(ws.root(), *base, "Review", {}, seed_dir.get());
  ASSERT_TRUE(seeded) << seeded.error().display();
  // The same workspace is committed again without a seed, so git hashes it all and serves as the
  // reference.
  auto reference = commit_review_snapshot(ws.root(), *base, "Reference");
  ASSERT_TRUE(reference) << reference.error().display();
  EXPECT_TRUE(reference->blobs.empty());
  // Trees are compared because the commits differ in their messages and so have different ids.
  EXPECT_EQ(testing::git_text(ws.root(), {"rev-parse", seeded->commit + "^{tree}"}),
            testing::git_text(ws.root(), {"rev-parse", reference->commit + "^{tree}"}));
  EXPECT_EQ(testing::git_text(ws.root(), {"ls-tree", seeded->commit, "to-exec.sh"}).substr(0, 6), "100755");

  // The blobs of what changed, each as read: not the unchanged files, not the
  // large one.
  std::set<std::string> contents;
  for (const auto& [id, blob] : seeded->blobs) {
    // git_text drops trailing line feeds, so the expected text is cut in the same way. For the
    // empty file find_last_not_of returns npos, adding 1 wraps to 0, and the result is empty as it
    // should be.
    EXPECT_EQ(testing::git_text(ws.root(), {"cat-file", "-p", id}), blob.content.substr(0, blob.content.find_last_not_of('\n') + 1)) << id;
    EXPECT_EQ(blob.sha256, sha256_hex(blob.content)) << id;
    contents.insert(blob.content);
  }
  // "longer.txt" and "elsewhere" are link targets. "unchanged 7" is listed because its path is
  // new, although the content was already committed. The touched file and the two that changed in
  // mode alone are not in the set.
  EXPECT_EQ(contents, (std::set<std::string>{"same-size.txt FIRST\n", "longer.txt first and more\n", "longer.txt",
                                             "elsewhere", "child", "now a file", "", "added", "unchanged 7"}));
  // One pack holds them; the repository is sound.
  EXPECT_TRUE(run_git_ok(ws.root(), {"fsck", "--full", "--strict", "--no-dangling"})) << "fsck";
  EXPECT_FALSE(temporary_index_left());
}

TEST_F(SnapshotTest, BaselineKeepsSecretsKeysAndDependenciesOut) {
  write_file(ws / "src/main.cc", "int main() {}\n");
  write_file(ws / ".env", "TOKEN=1");
  write_file(ws / "node_modules/dep/index.js", "x");
  write_file(ws / ".gitignore", "*.log\n");
  write_file(ws / "debug.log", "noise");
  // The name is ordinary, so the key can be recognised by its contents alone.
  write_file(ws / "deploy.txt", testing::kOpensshKey);
  auto prepared = prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent");
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(paths_of(prepared->baseline), (PathSet{".gitignore", "src/main.cc"}));
  // No parent: the baseline is the branch's first commit.
  EXPECT_FALSE(run_git_text(ws.root(), {"rev-parse", "--verify", prepared->baseline + "^"}));
  EXPECT_FALSE(testing::exists(ws / "deploy.txt"));  // removed in baseline mode
  // A path left out because of its name stays on disk, unlike the key file.
  EXPECT_TRUE(testing::exists(ws / ".env"));
  EXPECT_FALSE(temporary_index_left());

  // Nothing changed: the baseline is HEAD itself.
  auto again = commit_baseline(ws.root());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, prepared->baseline);
  // Without baseline mode a commit with the same tree is made.
  auto same = commit_snapshot(ws.root(), "same", false, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_NE(same->commit, prepared->baseline);
  EXPECT_EQ(testing::git_text(ws.root(), {"rev-parse", same->commit + "^{tree}"}),
            testing::git_text(ws.root(), {"rev-parse", prepared->baseline + "^{tree}"}));
}

TEST_F(SnapshotTest, ReviewSnapshotFollowsTheWorkspace) {
  write_file(ws / "keep.txt", "k");
  write_file(ws / "gone.txt", "g");
  write_file(ws / "became-dir", "file");
  write_file(ws / "dir/inner.txt", "i");
  write_file(ws / "credentials.json", "{}");
  write_file(ws / ".gitignore", "build/\n");
  auto prepared = prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent");
  ASSERT_TRUE(prepared);
  // Tracked paths stay whatever their names once they are in the baseline.
  ASSERT_TRUE(run_git_ok(ws.root(), {"update-index", "--add", "credentials.json"}));
  const std::string with_cred = testing::commit_all(ws.root(), "track credentials");

  write_file(ws / "keep.txt", "changed");
  ::unlink((ws / "gone.txt").c_str());
  std::filesystem::remove_all(ws / "dir");
  write_file(ws / "dir", "now a file");
  ::unlink((ws / "became-dir").c_str());
  write_file(ws / "became-dir/readme.md", "r");
  write_file(ws / "became-dir/.npmrc", "token");
  // The pattern "build/" has no leading slash, so it also matches below became-dir.
  write_file(ws / "became-dir/build/out.bin", "ignored?");
  write_file(ws / "new/id_rsa", "not a key but a key name");
  write_file(ws / "new/note.txt", "n");
  write_file(ws / "new/key.pem.txt", testing::kOpensshKey);
  write_file(ws / "build/artifact", "ignored");
  testing::make_dirs(ws / "nested");
  testing::init_repo(ws / "nested");
  write_file(ws / "nested/file", "inside a nested repository");

  const std::string head_before = testing::git_text(ws.root(), {"rev-parse", "HEAD"});
  auto snap = commit_review_snapshot(ws.root(), with_cred, "Review");
  ASSERT_TRUE(snap) << snap.error().display();
  // .npmrc and id_rsa are left out by name, both build directories by the ignore rule, and nothing
  // of the nested repository is taken in. credentials.json stays because the base commit tracks
  // it.
  EXPECT_EQ(paths_of(snap->commit), (PathSet{".gitignore", "became-dir/readme.md", "credentials.json", "dir",
                                             "keep.txt", "new/note.txt"}));
  // Among the paths left out, the one dropped for its contents gets a note; those dropped by name
  // or ignore rule do not.
  EXPECT_EQ(snap->notes, (std::vector<std::string>{"new/key.pem.txt: private-key contents were left out of the review"}));
  EXPECT_TRUE(testing::exists(ws / "new/key.pem.txt"));  // only baseline mode deletes
  EXPECT_EQ(testing::git_text(ws.root(), {"rev-parse", "HEAD"}), head_before);
  EXPECT_EQ(testing::git_text(ws.root(), {"rev-parse", snap->commit + "^"}), with_cred);
  // An empty cached diff shows that the repository's own index still equals HEAD, so the snapshot
  // was staged elsewhere.
  EXPECT_EQ(testing::git_text(ws.root(), {"diff", "--cached", "--name-only"}), "");
  EXPECT_FALSE(temporary_index_left());
}

TEST_F(SnapshotTest, SpecialFilesAndHardLinksFail) {
  write_file(ws / "pipe", "p");
  // The path is first committed as a regular file, so the FIFO that replaces it stands at a
  // tracked path.
  auto prepared = prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent");
  ASSERT_TRUE(prepared);
  ::unlink((ws / "pipe").c_str());
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  auto r = snapshot_tree(ws.root(), false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pipe: special file");
  // The temporary index must also be removed when the snapshot fails.
  EXPECT_FALSE(temporary_index_left());
  ::unlink((ws / "pipe").c_str());
  write_file(ws / "a", "x");
  ::link((ws / "a").c_str(), (ws / "b").c_str());
  // Both names share one inode with a link count of two; the error names the first of them.
  EXPECT_EQ(snapshot_tree(ws.root(), false, std::nullopt).error().text(), "a: expected a regular file with one link");
}

TEST_F(SnapshotTest, NotesStopAtTheirBudget) {
  auto prepared = prepare_private_repository(ws.root(), "", "main", std::nullopt, "Agent");
  ASSERT_TRUE(prepared);
  const std::string long_dir(200, 'd');
  // Each path has 205 bytes and the note adds 50, so 80 notes would need 20400 bytes against a
  // budget of 16384. Starting at 100 keeps all names the same length.
  for (int i = 0; i < 80; ++i) write_file(ws / (long_dir + "/k" + std::to_string(100 + i)), testing::kOpensshKey);
  write_file(ws / "z", testing::kOpensshKey);
  auto r = snapshot_tree(ws.root(), false, std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  std::size_t total = 0;
  for (const auto& n : r->notes) total += n.size();
  EXPECT_LE(total, 16384u);
  EXPECT_LT(r->notes.size(), 81u);
  // 64 long notes take 16320 bytes and leave 64. The next long one does not fit, but the 51 bytes
  // for z do, so a note that is too long is skipped without ending the list.
  EXPECT_EQ(r->notes.back(), "z: private-key contents were left out of the review");
}

}  // namespace
}  // namespace zintu::projects::snapshot_test
