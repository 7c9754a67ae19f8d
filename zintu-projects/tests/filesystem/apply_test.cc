/*
 * Tests applying single changes to a source folder whose directory identities were recorded
 * beforehand. The fixture builds a small tree and records it, and its helper runs the precheck and
 * then the apply, as most cases need. The tests then alter the tree behind the manifest's back and
 * expect either the change on disk or an exact refusal text. The set of created directories is
 * shared by all calls within one test, so a later change can build on folders an earlier one made.
 */
#include "zintu/filesystem/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"
#include "zintu/filesystem/scan.h"

namespace zintu::projects::apply_test {
namespace {

using testing::TempDir;
using testing::write_file;

// Builds the version a change expects to find or to leave behind: content hash, size in bytes and
// permission bits.
FileVersion version_of(std::string_view content, std::uint32_t mode) {
  return FileVersion{sha256_hex(content), content.size(), mode};
}

class ApplyTest : public ::testing::Test {
 protected:
  TempDir src;
  Manifest manifest;
  CreatedDirectories created;

  void SetUp() override {
    write_file(src / "a.txt", "old\n", 0644);
    write_file(src / "dir/b.txt", "bee\n", 0644);
    record();
  }

  // Has to run after the initial files exist: folders present now, here the root and dir, get a
  // recorded identity, while those made later in a test have none. The root itself is stored under
  // the empty key.
  void record() {
    UniqueFd root(testing::open_dir(src.root()));
    manifest.copy.source = src.root();
    manifest.directories = *record_directory_identities(root.get(), {});
    manifest.source_id = manifest.directories.at("");
  }

  UniqueFd root() { return UniqueFd(testing::open_dir(src.root())); }

  // A precheck failure is returned before anything is applied, so a refusal text seen through this
  // helper may come from either step. The root is opened afresh on each call.
  std::expected<void, StoreError> run(const Change& change, std::optional<std::string> content,
                                      std::optional<std::string> staging = ".zintu-apply-r-0.tmp") {
    UniqueFd r = root();
    if (auto p = precheck_change(r.get(), manifest, change, created); !p) return p;
    // A removal carries no content and must carry no staging name either, so the default is
    // dropped here; the last test shows that a removal given both is refused.
    if (!content) staging.reset();
    return apply_change(r.get(), manifest, change, content, staging, created);
  }
};

TEST_F(ApplyTest, WritesModifiesAndRemoves) {
  const Change modify{.path = "a.txt", .kind = ChangeKind::Modified, .base = version_of("old\n", 0644),
                      .updated = version_of("new\n", 0755)};
  ASSERT_TRUE(run(modify, "new\n")) << run(modify, "new\n").error().display();
  EXPECT_EQ(testing::read_file(src / "a.txt"), "new\n");
  struct stat st;
  ::stat((src / "a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The staging file must not be left behind once its content is in place.
  EXPECT_FALSE(testing::exists(src / ".zintu-apply-r-0.tmp"));

  const Change remove{.path = "dir/b.txt", .kind = ChangeKind::Removed, .base = version_of("bee\n", 0644)};
  ASSERT_TRUE(run(remove, std::nullopt));
  EXPECT_FALSE(testing::exists(src / "dir/b.txt"));
}

TEST_F(ApplyTest, NewDirectoriesAreCreatedPrivateAndRemembered) {
  const Change first{.path = "n/m/one", .kind = ChangeKind::Added, .updated = version_of("1", 0644)};
  const Change second{.path = "n/m/two", .kind = ChangeKind::Added, .updated = version_of("2", 0644)};
  ASSERT_TRUE(run(first, "1", "s0"));
  // By now n/m holds a file and is not in the manifest. The second change is still accepted
  // because the first one entered both folders in created.
  ASSERT_TRUE(run(second, "2", "s1"));
  EXPECT_EQ(created.size(), 2u);
  EXPECT_TRUE(created.contains("n") && created.contains("n/m"));
  struct stat st;
  ::stat((src / "n/m").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::read_file(src / "n/m/two"), "2");
}

TEST_F(ApplyTest, RefusesTargetsThatChanged) {
  const Change modify{.path = "a.txt", .kind = ChangeKind::Modified, .base = version_of("old\n", 0644),
                      .updated = version_of("new\n", 0644)};
  // Same length as the recorded text, four bytes, so the size cannot reveal this edit and the
  // content has to be compared.
  write_file(src / "a.txt", "OLD\n", 0644);
  EXPECT_EQ(run(modify, "new\n").error().display(),
            "invalid copy state: a.txt: source content or permissions changed");
  write_file(src / "a.txt", "old and longer\n", 0644);
  // A file that grew is a change of the user's file, not a limit of the copy.
  EXPECT_EQ(run(modify, "new\n").error().display(),
            "invalid copy state: a.txt: source content or permissions changed");
  write_file(src / "a.txt", "old\n", 0664);
  EXPECT_TRUE(precheck_change(root().get(), manifest, modify, created));  // group write is normalised away
  // Owner execute is not normalised away: 0664 counts as the recorded 0644, but 0744 does not.
  write_file(src / "a.txt", "old\n", 0744);
  EXPECT_FALSE(precheck_change(root().get(), manifest, modify, created));
  // Under manifest version 1 the same 0664 that passed above is refused, so the tolerance for
  // group write depends on the version. It is set back to 2 for the checks that follow.
  manifest.version = 1;
  write_file(src / "a.txt", "old\n", 0664);
  EXPECT_EQ(precheck_change(root().get(), manifest, modify, created).error().text(),
            "a.txt: source content or permissions changed");
  manifest.version = 2;

  ::unlink((src / "a.txt").c_str());
  EXPECT_EQ(run(modify, "new\n").error().text(), "a.txt: source presence changed");
  ::symlink("dir/b.txt", (src / "a.txt").c_str());
  // The link points to an existing regular file, so this passes only if the link itself is
  // examined rather than followed.
  EXPECT_EQ(run(modify, "new\n").error().text(), "a.txt: expected a regular file with one link");

  // An added file needs its path to be free, the reverse of the missing a.txt above.
  const Change add{.path = "dir/b.txt", .kind = ChangeKind::Added, .updated = version_of("x", 0644)};
  EXPECT_EQ(run(add, "x").error().text(), "dir/b.txt: source presence changed");
}

TEST_F(ApplyTest, RefusesParentsThatChanged) {
  const Change in_dir{.path = "dir/b.txt", .kind = ChangeKind::Modified, .base = version_of("bee\n", 0644),
                      .updated = version_of("x", 0644)};
  // Renaming rather than deleting keeps the old folder alive, so the folder made next under the
  // same name cannot be given its inode number.
  std::filesystem::rename(src / "dir", src / "moved");
  EXPECT_EQ(run(in_dir, "x").error().text(), "dir: original parent disappeared");
  write_file(src / "dir/b.txt", "bee\n", 0644);  // same name, another directory
  EXPECT_EQ(run(in_dir, "x").error().text(), "dir: source parent changed or was newly created");

  // This folder holds a file, which sets it apart from the folders of empty folders accepted
  // further down.
  write_file(src / "late/x", "");  // created after the copy was recorded
  const Change in_late{.path = "late/y", .kind = ChangeKind::Added, .updated = version_of("y", 0644)};
  EXPECT_EQ(run(in_late, "y").error().text(), "late: source parent changed or was newly created");

  // Folders that hold nothing but empty folders, as an apply cut short
  // leaves the folders it made before it could record them, are written into.
  std::filesystem::create_directories(src / "made/inner");
  // An empty sibling off the path of the change must not cause a refusal either.
  std::filesystem::create_directories(src / "made/other");
  const Change in_made{.path = "made/inner/z", .kind = ChangeKind::Added, .updated = version_of("z", 0644)};
  ASSERT_TRUE(run(in_made, "z"));
  EXPECT_EQ(testing::read_file(src / "made/inner/z"), "z");
  // Folders found in place are entered in created just like folders the apply made itself.
  EXPECT_TRUE(created.contains("made") && created.contains("made/inner"));
}

TEST_F(ApplyTest, InvalidOperationsAndIgnoredTargets) {
  const Change add{.path = "c.txt", .kind = ChangeKind::Added, .updated = version_of("c", 0644)};
  UniqueFd r = root();
  // These calls go straight to apply_change, since the helper would drop or supply the staging
  // name. Content without a staging name is refused here, then a removal with both, then a staging
  // name that leads out of its folder.
  EXPECT_EQ(apply_change(r.get(), manifest, add, std::string("c"), std::nullopt, created).error().text(),
            "invalid apply operation");
  const Change remove{.path = "a.txt", .kind = ChangeKind::Removed, .base = version_of("old\n", 0644)};
  EXPECT_EQ(apply_change(r.get(), manifest, remove, std::string("c"), std::string("s"), created).error().text(),
            "invalid apply operation");
  EXPECT_EQ(apply_change(r.get(), manifest, add, std::string("c"), std::string("../s"), created).error().text(),
            "invalid apply operation");

  // The ignore file is written after the recording, so the rule is taken from the target folder as
  // it stands at precheck. The folder new does not exist, and the refusal still names the ignored
  // path.
  write_file(src / ".gitignore", "*.log\n");
  const Change log{.path = "new/out.log", .kind = ChangeKind::Added, .updated = version_of("l", 0644)};
  EXPECT_EQ(precheck_change(r.get(), manifest, log, created).error().display(),
            "invalid copy state: new/out.log: ignored in the target folder");
}

}  // namespace
}  // namespace zintu::projects::apply_test
