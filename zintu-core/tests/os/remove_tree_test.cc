// remove_tree on real trees: deep, wide, with links that lead out.

#include "zintu/os/remove_tree.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zintu/test_support/temp_dir.h"

namespace zintu::os::remove_tree_test {
namespace {

TEST(RemoveTree, TakesEverythingBelowButNoLinkTarget) {
  namespace fs = std::filesystem;
  zintu::test_support::TempDir tmp;
  fs::create_directories(tmp.path("outside/kept"));
  std::ofstream(tmp.path("outside/kept/file")) << "x";
  // Deeper than one listing read and wider than one buffer of entries.
  std::string deep = tmp.path("tree");
  for (int level = 0; level < 40; ++level) deep += "/d" + std::to_string(level);
  fs::create_directories(deep);
  std::ofstream(deep + "/last") << "x";
  for (int i = 0; i < 600; ++i) std::ofstream(tmp.path("tree/wide-file-name-" + std::to_string(i))) << i;
  fs::create_directories(tmp.path("tree/empty"));
  fs::create_directory_symlink(tmp.path("outside"), tmp.path("tree/d0/to-outside"));
  fs::create_symlink(tmp.path("outside/kept/file"), tmp.path("tree/file-link"));
  fs::create_symlink(tmp.path("missing"), tmp.path("tree/dangling"));

  remove_tree(tmp.path("tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path("tree"))));
  EXPECT_TRUE(fs::exists(tmp.path("outside/kept/file")));

  // A folder given through a link, or a file, is not taken; nothing missing is an error.
  fs::create_directory_symlink(tmp.path("outside"), tmp.path("link"));
  remove_tree(tmp.path("link"));
  remove_tree(tmp.path("outside/kept/file"));
  remove_tree(tmp.path("missing"));
  EXPECT_TRUE(fs::exists(tmp.path("outside/kept/file")));
  EXPECT_TRUE(fs::is_symlink(tmp.path("link")));

  // What cannot be removed stays with the folders above it; the rest goes.
  if (::geteuid() != 0) {
    fs::create_directories(tmp.path("locked/inner"));
    std::ofstream(tmp.path("locked/inner/file")) << "x";
    std::ofstream(tmp.path("locked/free")) << "x";
    fs::permissions(tmp.path("locked/inner"), fs::perms::owner_read | fs::perms::owner_exec);
    remove_tree(tmp.path("locked"));
    EXPECT_TRUE(fs::exists(tmp.path("locked/inner/file")));
    EXPECT_FALSE(fs::exists(tmp.path("locked/free")));
    fs::permissions(tmp.path("locked/inner"), fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace zintu::os::remove_tree_test
