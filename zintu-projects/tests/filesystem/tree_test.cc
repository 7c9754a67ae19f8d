/*
 * Runs folder copying, credential clean-up and tree removal against real temporary directories.
 * Each test lays out files, runs the operation and then looks at the disk again, so that a refusal
 * is judged by what it left behind as well as by its error. copy_folder takes paths, while
 * clear_clone_credentials and remove_tree work from an open descriptor of the root, which a
 * UniqueFd holds for the rest of the test. Expected messages are compared in full, so a change of
 * wording in the library has to be made here too.
 */
#include "zintu/filesystem/tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::projects::tree_test {
namespace {

using testing::TempDir;
using testing::write_file;

// Reads the mode with lstat, so a symlink would show its own mode and not its target's. The mask
// 07777 keeps the set-user-ID, set-group-ID and sticky bits: a copy still at 04755 would not equal
// the expected 0755.
mode_t mode_of(const std::string& path) {
  struct stat st;
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CopyFolder, MakesAPrivateCopy) {
  TempDir src, parent;
  write_file(src / "run.sh", "x", 0755);
  ::chmod((src / "run.sh").c_str(), 04755);
  // The three files that are copied have different sizes (1, 5 and 6 bytes), so the byte total
  // below also tells which of them were counted.
  write_file(src / "a/b.txt", "hello");
  write_file(src / ".env", "secret");
  testing::make_dirs(src / "empty");
  write_file(src / "only-ignored/x.log", "log");
  write_file(src / ".gitignore", "*.log\n");
  auto r = copy_folder(src.root(), parent / "copy", Limits{}, {});
  ASSERT_TRUE(r) << r.error().display();
  // Directories are not counted here, and neither are .env and x.log, which the *.log rule
  // ignores.
  EXPECT_EQ(r->backing.entries, 3u);  // run.sh, a/b.txt, .gitignore
  EXPECT_EQ(r->backing.bytes, 1u + 5u + 6u);
  // The skipped .env and x.log are not reported in left_out, so an empty list does not mean that
  // the whole source was copied.
  EXPECT_TRUE(r->left_out.empty());
  EXPECT_EQ(mode_of(parent / "copy"), 0700u);
  EXPECT_EQ(mode_of(parent / "copy/empty"), 0700u);
  // The folder is created although its one file is ignored; the copy keeps the directory layout
  // even where nothing is left inside.
  EXPECT_EQ(mode_of(parent / "copy/only-ignored"), 0700u);
  EXPECT_EQ(mode_of(parent / "copy/run.sh"), 0755u);
  EXPECT_FALSE(testing::exists(parent / "copy/.env"));

  // The destination exists already, so the copy must fail with EEXIST and not merge into it.
  write_file(parent / "taken/marker", "");
  auto again = copy_folder(src.root(), parent / "taken", Limits{}, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_error(), EEXIST);
}

TEST(CopyFolder, ARefusedCopyLeavesNothing) {
  // What the limits refuse is found before the copy's folder is made (its
  // parent is untouched); a refusal found while copying removes what was
  // written.
  struct Case {
    std::string_view name;
    Limits limits;
    void (*lay_out)(const TempDir&);
    std::string_view want;
    // True if the parent's modification time must stay the same, which means that the copy's
    // folder was never created in it.
    bool before_writing;
  };
  // Gives four entries in walking order: a.txt, d, d/e and d/e/f.txt. With max_entries = 3 the
  // fourth is refused, so this limit counts directories, unlike backing.entries. d/e lies at depth
  // 2, over a limit of 1. Each file has 600 bytes, under the 1000 allowed per file, but 600 + 600
  // = 1200 passes the total.
  const auto files = [](const TempDir& src) {
    write_file(src / "a.txt", std::string(600, 'a'));
    write_file(src / "d/e/f.txt", std::string(600, 'f'));
  };
  const Case cases[] = {
      {"entries", Limits{.max_entries = 3}, files, "copy limit exceeded: d/e/f.txt exceeds the tree limit of 3 entries",
       true},
      {"depth", Limits{.max_depth = 1}, files, "copy limit exceeded: d/e exceeds the directory depth limit of 1", true},
      {"total bytes", Limits{.max_file_bytes = 1000, .max_total_bytes = 1000}, files,
       "copy limit exceeded: d/e/f.txt exceeds the total scan limit of 1000 bytes (600 bytes already read)", true},
      {"hard link",
       Limits{},
       [](const TempDir& src) {
         write_file(src / "a.txt", "a");
         // Both names in z share one inode with a link count of 2. The refusal names z/linked,
         // which sorts before z/target.
         write_file(src / "z/target", "t");
         ::link((src / "z/target").c_str(), (src / "z/linked").c_str());
       },
       "unsafe or unsupported path: z/linked is a hard link (one file with 2 names on this disk); its other names may "
       "be files outside this folder, so the folder is not copied. Give the file a copy of its own and choose the "
       "folder again: cd {}/z && cp -p linked linked.own && mv -f linked.own linked",
       false},
  };
  for (const Case& c : cases) {
    TempDir src, parent;
    c.lay_out(src);
    // Adding or removing an entry changes a directory's modification time. Comparing it therefore
    // reveals a copy folder that was made and then removed again, which the exists check alone
    // would miss.
    struct stat before {};
    ASSERT_EQ(::stat(parent.root().c_str(), &before), 0);
    auto r = copy_folder(src.root(), parent / "copy", c.limits, {});
    ASSERT_FALSE(r) << c.name;
    // The expected text is a format string because the hard link message contains the source root,
    // known only at run time. The other cases have no placeholder, and fmt ignores the spare
    // argument.
    EXPECT_EQ(r.error().display(), fmt::format(fmt::runtime(c.want), src.root())) << c.name;
    EXPECT_FALSE(testing::exists(parent / "copy")) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(parent.root().c_str(), &after), 0);
    const bool untouched = before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
    EXPECT_EQ(untouched, c.before_writing) << c.name;
  }
}

TEST(ClearCloneCredentials, DeletesUncoveredCredentialNames) {
  TempDir tmp;
  write_file(tmp / ".npmrc", "token");
  write_file(tmp / "src/.env.local", "x");
  write_file(tmp / "keep/.env", "kept");
  write_file(tmp / "src/main.cc", "code");
  write_file(tmp / ".git/config", "[core]\n");
  write_file(tmp / ".git/secrets", "git internals are never touched");
  write_file(tmp / ".aws/config", "x");
  write_file(tmp / ".aws/kept/file", "y");
  // Two links share this target. id_rsa must go because of its own name, plain-link stays, and the
  // target survives, so the link itself is deleted and not what it points to.
  write_file(tmp / "target-file", "t");
  ::symlink("target-file", (tmp / "id_rsa").c_str());
  ::symlink("target-file", (tmp / "plain-link").c_str());
  UniqueFd root(testing::open_dir(tmp.root()));
  // The list holds paths relative to the root that must be kept. Keeping .aws/kept/file protects
  // that file and the directories above it, but not its sibling .aws/config.
  ASSERT_TRUE(clear_clone_credentials(root.get(), {"keep/.env", ".aws/kept/file"}));
  EXPECT_FALSE(testing::exists(tmp / ".npmrc"));
  EXPECT_FALSE(testing::exists(tmp / "src/.env.local"));
  EXPECT_TRUE(testing::exists(tmp / "keep/.env"));
  EXPECT_TRUE(testing::exists(tmp / "src/main.cc"));
  EXPECT_TRUE(testing::exists(tmp / ".git/secrets"));
  EXPECT_FALSE(testing::exists(tmp / ".aws/config"));
  EXPECT_TRUE(testing::exists(tmp / ".aws/kept/file"));
  EXPECT_FALSE(testing::exists(tmp / "id_rsa"));
  EXPECT_TRUE(testing::exists(tmp / "target-file"));
  EXPECT_TRUE(testing::exists(tmp / "plain-link"));
}

TEST(RemoveTree, RemovesWithoutFollowingLinks) {
  TempDir tmp, outside;
  write_file(outside / "precious", "keep");
  write_file(tmp / "d/a/b", "");
  ::symlink(outside.root().c_str(), (tmp / "d/link").c_str());
  UniqueFd root(testing::open_dir(tmp.root()));
  struct stat st;
  ::stat(tmp.root().c_str(), &st);
  // The device number tells remove_tree which file system it may delete from; std::nullopt skips
  // the check of the directory's identity.
  ASSERT_TRUE(remove_tree(root.get(), "d", st.st_dev, std::nullopt));
  EXPECT_FALSE(testing::exists(tmp / "d"));
  EXPECT_TRUE(testing::exists(outside / "precious"));
  EXPECT_EQ(remove_tree(root.get(), "d", st.st_dev, std::nullopt).error().os_error(), ENOENT);

  testing::make_dirs(tmp / "e");
  // A refused removal must leave e in place, as the next check needs it to be there still. Passing
  // st_dev + 1 then imitates a mount boundary without mounting anything.
  EXPECT_EQ(remove_tree(root.get(), "e", st.st_dev, Identity{1, 2}).error().text(), "e: directory replaced");
  EXPECT_EQ(remove_tree(root.get(), "e", st.st_dev + 1, std::nullopt).error().text(),
            "e: mount boundary while removing");
}

TEST(RemoveTree, StopsAtAMountPoint) {
  TempDir tmp;
  write_file(tmp / "d/a", "");
  write_file(tmp / "d/z", "");
  testing::TmpfsMount mount(tmp / "d/m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount here";
  UniqueFd root(testing::open_dir(tmp.root()));
  struct stat st;
  ::stat(tmp.root().c_str(), &st);
  auto r = remove_tree(root.get(), "d", st.st_dev, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "m: mount boundary while removing");
  // Removal goes through a, m and z in that order and stops at the mount on m. What was deleted
  // before it is not restored, and what comes after it is not touched.
  EXPECT_FALSE(testing::exists(tmp / "d/a"));
  EXPECT_TRUE(testing::exists(tmp / "d/z"));
}

}  // namespace
}  // namespace zintu::projects::tree_test
