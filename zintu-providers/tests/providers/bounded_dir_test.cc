/*
 * Checks on real temporary directories that child_dir and list_dir_bounded refuse links and plain
 * files, accept what is merely absent, and that a listing stops at a fixed number of entries.
 */
#include "zintu/providers/bounded_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "terminal/test_dirs.h"

namespace zintu::providers::bounded_dir_test {
namespace {

using terminal::testing::TempTree;

TEST(BoundedDirTest, ChildDir) {
  TempTree tree;
  tree.dir("p/dir");
  tree.file("p/file");
  ASSERT_EQ(::symlink(tree.path("p/dir").c_str(), tree.path("p/link").c_str()), 0);
  EXPECT_EQ(child_dir(tree.path("p"), "dir"), tree.path("p/dir"));
  // A missing child still gives its path, and a trailing slash on the parent is not doubled.
  EXPECT_EQ(child_dir(tree.path("p") + "/", "missing"), tree.path("p/missing"));
  EXPECT_EQ(child_dir(tree.path("p"), "file"), std::nullopt);
  EXPECT_EQ(child_dir(tree.path("p"), "link"), std::nullopt);
  // A status that cannot be read for another reason than absence.
  EXPECT_EQ(child_dir(tree.path("p/file"), "below"), std::nullopt);
}

TEST(BoundedDirTest, ListingIsBounded) {
  TempTree tree;
  // The entries e0 to e255 fill the bound exactly; e256 below is one too many and gives no list at
  // all, not a shortened one.
  for (int i = 0; i < 256; ++i) tree.file("d/e" + std::to_string(i));
  auto listed = list_dir_bounded(tree.path("d"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 256u);
  std::vector<std::string> sorted = *listed;
  std::ranges::sort(sorted);
  EXPECT_EQ(sorted.front(), tree.path("d/e0"));
  tree.file("d/e256");
  EXPECT_EQ(list_dir_bounded(tree.path("d")), std::nullopt);

  EXPECT_EQ(list_dir_bounded(tree.path("missing")), std::vector<std::string>{});
  EXPECT_EQ(list_dir_bounded(tree.dir("empty")), std::vector<std::string>{});
  EXPECT_EQ(list_dir_bounded(tree.path("d/e0")), std::nullopt);
  ASSERT_EQ(::symlink(tree.path("empty").c_str(), tree.path("link").c_str()), 0);
  // The link's target is an empty folder, so following it would give an empty list instead.
  EXPECT_EQ(list_dir_bounded(tree.path("link")), std::nullopt);
}

}  // namespace
}  // namespace zintu::providers::bounded_dir_test
