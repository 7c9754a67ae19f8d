#include "zintu/launch/home_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "terminal/test_dirs.h"
#include "test_support.h"

namespace zintu::providers::home_files_test {
namespace {

using namespace zintu::providers::testing;
using terminal::testing::TempTree;

TEST(HomeFilesTest, PrivateDirectories) {
  TempTree tree;
  constexpr std::string_view kReplaced = "The private directory was replaced";
  ASSERT_TRUE(ensure_private_dir(tree.path("new"), kReplaced));
  EXPECT_EQ(mode_of(tree.path("new")), 0700u);
  ::chmod(tree.path("new").c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(tree.path("new"), kReplaced));
  EXPECT_EQ(mode_of(tree.path("new")), 0700u);

  ASSERT_EQ(::symlink(tree.dir("user").c_str(), tree.path("link").c_str()), 0);
  EXPECT_EQ(ensure_private_dir(tree.path("link"), kReplaced).error().message(),
            "invalid path: The private directory was replaced");
  tree.file("file");
  EXPECT_EQ(ensure_private_dir(tree.path("file"), kReplaced).error().message(),
            "invalid path: The private directory was replaced");
  tree.dir("foreign");
  ASSERT_EQ(::chown(tree.path("foreign").c_str(), 65534, 65534), 0);
  EXPECT_EQ(ensure_private_dir(tree.path("foreign"), kReplaced).error().message(),
            "invalid path: The private directory was replaced");
  EXPECT_EQ(ensure_private_dir(tree.path("no/parent"), kReplaced).error().kind(), LaunchError::Kind::Io);
}

TEST(HomeFilesTest, CheckedWritesRefuseWhatWasSwapped) {
  TempTree tree;
  constexpr std::string_view kReplaced = "The private file was replaced";
  const std::string path = tree.file("f.json", "old content that is longer", 0644);
  ASSERT_TRUE(write_checked_private_file(path, "new", kReplaced));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_TRUE(write_checked_private_file(tree.path("fresh"), "", kReplaced));
  EXPECT_EQ(mode_of(tree.path("fresh")), 0600u);

  const std::string twice = tree.file("twice", "keep");
  ASSERT_EQ(::link(twice.c_str(), tree.path("second").c_str()), 0);
  EXPECT_EQ(write_checked_private_file(twice, "x", kReplaced).error().message(),
            "invalid path: The private file was replaced");
  EXPECT_EQ(slurp(twice), "keep");

  const std::string foreign = tree.file("foreign", "theirs");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(write_checked_private_file(foreign, "x", kReplaced).error().message(),
            "invalid path: The private file was replaced");
  EXPECT_EQ(slurp(foreign), "theirs");

  const std::string victim = tree.file("victim", "precious");
  ASSERT_EQ(::symlink(victim.c_str(), tree.path("link").c_str()), 0);
  EXPECT_EQ(write_checked_private_file(tree.path("link"), "x", kReplaced).error().kind(), LaunchError::Kind::Io);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(write_checked_private_file(tree.dir("dir"), "x", kReplaced).error().kind(), LaunchError::Kind::Io);
}

TEST(HomeFilesTest, CheckedReads) {
  using Status = CheckedRead::Status;
  TempTree tree;
  EXPECT_EQ(read_checked_file(tree.path("missing"), 8, true).status, Status::Missing);
  const CheckedRead read = read_checked_file(tree.file("ok", "12345678"), 8, true);
  EXPECT_EQ(read.status, Status::Read);
  EXPECT_EQ(read.bytes, "12345678");
  EXPECT_EQ(read_checked_file(tree.file("big", "123456789"), 8, true).status, Status::Replaced);
  ASSERT_EQ(::symlink(tree.path("ok").c_str(), tree.path("link").c_str()), 0);
  const CheckedRead link = read_checked_file(tree.path("link"), 8, true);
  EXPECT_EQ(link.status, Status::OpenFailed);
  EXPECT_EQ(link.error, ELOOP);
  ASSERT_EQ(::link(tree.path("ok").c_str(), tree.path("hard").c_str()), 0);
  EXPECT_EQ(read_checked_file(tree.path("hard"), 8, true).status, Status::Replaced);
  const std::string foreign = tree.file("foreign", "x");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(read_checked_file(foreign, 8, true).status, Status::Replaced);
  EXPECT_EQ(read_checked_file(foreign, 8, false).status, Status::Read);
  EXPECT_EQ(read_checked_file(tree.dir("d"), 8, false).status, Status::Replaced);
}

}  // namespace
}  // namespace zintu::providers::home_files_test
