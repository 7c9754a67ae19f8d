/*
 * Exercises the two-phase removal of a private directory on a real file system. The first phase
 * checks the id, the owner, the mode and mounts, then renames the directory to its ".deleting-"
 * name; the second takes the returned value and removes that directory. Since the rename comes
 * first, a deletion cut short leaves a name by which the next first phase finds it again.
 */
#include "zintu/projects/deletion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::projects::deletion_test {
namespace {

using testing::TempDir;
using testing::write_file;

// Lower case with hyphens is the one accepted spelling, and the same text serves as the directory
// name.
constexpr const char* kId = "0f8e4a52-3c1d-4b6e-9a7f-2d5c8b1e0a93";

class DeletionTest : public ::testing::Test {
 protected:
  TempDir parent;
  // A parent that others can write to is refused, so the mode is set outright and does not depend
  // on the umask.
  void SetUp() override { ::chmod(parent.root().c_str(), 0700); }
  std::string dir() const { return parent / kId; }
  std::string deleting() const { return parent / (std::string(".deleting-") + kId); }
};

TEST(ValidateStoreId, CanonicalTextOnly) {
  EXPECT_TRUE(validate_store_id(kId));
  for (const char* bad : {"0F8E4A52-3C1D-4B6E-9A7F-2D5C8B1E0A93", "0f8e4a523c1d4b6e9a7f2d5c8b1e0a93", "",
                          "0f8e4a52-3c1d-4b6e-9a7f-2d5c8b1e0a9", "../0f8e4a52-3c1d-4b6e-9a7f-2d5c8b1e0a"}) {
    EXPECT_EQ(validate_store_id(bad).error().display(), "unsafe or unsupported path: invalid copy/review id") << bad;
  }
}

TEST_F(DeletionTest, TwoPhases) {
  write_file(dir() + "/a/b", "x");
  ::chmod(dir().c_str(), 0700);
  auto pending = begin_private_deletion(parent.root(), kId);
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_TRUE(pending->pending);
  EXPECT_FALSE(testing::exists(dir()));
  EXPECT_TRUE(testing::exists(deleting()));
  ASSERT_TRUE(finish_private_deletion(std::move(*pending)));
  EXPECT_FALSE(testing::exists(deleting()));

  // A second deletion of the same id is no error: it succeeds with `pending` false, and the second
  // phase accepts that value too. Callers can thus repeat a deletion without checking first.
  auto nothing = begin_private_deletion(parent.root(), kId);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->pending);
  EXPECT_TRUE(finish_private_deletion(std::move(*nothing)));
}

TEST_F(DeletionTest, FinishesAnInterruptedDeletion) {
  // Just the renamed directory exists here, as after a stop between the phases; the first phase
  // has to pick it up though nothing has the plain id as its name.
  testing::make_dirs(deleting() + "/left");
  ::chmod(deleting().c_str(), 0700);
  auto pending = begin_private_deletion(parent.root(), kId);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->pending);
  ASSERT_TRUE(finish_private_deletion(std::move(*pending)));
  EXPECT_FALSE(testing::exists(deleting()));
}

TEST_F(DeletionTest, RefusesWhatItMustNotDelete) {
  EXPECT_EQ(begin_private_deletion(parent.root(), "NOT-AN-ID").error().text(), "invalid copy/review id");
  ::chmod(parent.root().c_str(), 0770);
  testing::make_dirs(dir());
  // The parent is at fault here: mode 0770 lets its group write, which counts as writable by
  // others.
  EXPECT_EQ(begin_private_deletion(parent.root(), kId).error().text(),
            "deletion directory must be owned by the current user and not writable by others");
  ::chmod(parent.root().c_str(), 0700);
  ::chmod(dir().c_str(), 0757);
  EXPECT_EQ(begin_private_deletion(parent.root(), kId).error().text(),
            "deletion directory must be owned by the current user and not writable by others");
  // Giving the directory to another user needs root, so other users skip this part.
  if (::geteuid() == 0) {
    ::chmod(dir().c_str(), 0700);
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    EXPECT_EQ(begin_private_deletion(parent.root(), kId).error().text(),
              "deletion directory must be owned by the current user and not writable by others");
  }
  std::filesystem::remove_all(dir());
  write_file(parent / "target", "t");
  ::symlink((parent / "target").c_str(), dir().c_str());
  // A symbolic link in the directory's place is refused with a system error, and the name stays
  // where it was.
  EXPECT_EQ(begin_private_deletion(parent.root(), kId).error().kind(), StoreErrorKind::Io);
  EXPECT_TRUE(testing::exists(dir()));
}

TEST_F(DeletionTest, ReplacedBetweenPhasesIsKept) {
  testing::make_dirs(dir());
  ::chmod(dir().c_str(), 0700);
  auto pending = begin_private_deletion(parent.root(), kId);
  ASSERT_TRUE(pending);
  // The first directory lives on as "moved", so the new one must have another inode though its
  // name is the same. The second phase therefore has to compare identity, and a check by name
  // would delete the wrong directory.
  std::filesystem::rename(deleting(), parent / "moved");
  testing::make_dirs(deleting());
  auto r = finish_private_deletion(std::move(*pending));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "deletion directory was replaced");
  EXPECT_TRUE(testing::exists(deleting()));
}

TEST_F(DeletionTest, RefusesAMountPoint) {
  // Mounting needs rights that a test run may lack, so the test is skipped without them. Deleting
  // across a mount would remove files of another file system.
  testing::TmpfsMount mount(dir());
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount here";
  ::chmod(dir().c_str(), 0700);
  EXPECT_EQ(begin_private_deletion(parent.root(), kId).error().text(), "private directory crosses a mount");
}

}  // namespace
}  // namespace zintu::projects::deletion_test
