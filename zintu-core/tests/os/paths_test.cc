// The lexical path functions, as tables, and canonical_path on a real tree.

#include "zintu/os/paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zintu/test_support/temp_dir.h"

namespace zintu::os::paths_test {
namespace {

using Parts = std::vector<std::string_view>;

// Only an exact "." is dropped, so ".hidden" and "..x" stay as names. A ".." is kept as a
// component, because what it leads to depends on links that only the disk knows. The root leaves
// no trace in the list: "/" and "" both give an empty one, so is_absolute_path has to tell them
// apart.
TEST(Paths, ComponentsAreTheNamesWithoutRootEmptyOrDot) {
  const std::pair<std::string_view, Parts> cases[] = {
      {"/a//b/./c/", {"a", "b", "c"}},
      {"a", {"a"}},
      {"./a", {"a"}},
      {"a/./b/.", {"a", "b"}},
      {"/a/../b", {"a", "..", "b"}},
      {"..", {".."}},
      {"/", {}},
      {"//", {}},
      {"", {}},
      {".", {}},
      {"/.hidden/..x", {".hidden", "..x"}},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(path_components(path), want) << path;
  EXPECT_TRUE(is_absolute_path("/a"));
  EXPECT_TRUE(is_absolute_path("//a"));
  EXPECT_FALSE(is_absolute_path("a/b"));
  EXPECT_FALSE(is_absolute_path(""));
}

// Shared by two tests. The order of a and b makes no difference to same_path, but path_within
// takes a as the inner path and b as the outer one.
struct PairCase {
  std::string_view a;
  std::string_view b;
  bool want;
};

// Two paths are the same when both or neither start at the root and their component lists are
// equal. "" and "." match because both are relative with no components, while "" and "/" differ by
// the root alone. Nothing is resolved, so "/a/../b" is not "/b", and letter case counts.
TEST(Paths, SamePathComparesRootAndComponents) {
  const PairCase cases[] = {
      {"/a/./b", "/a/b", true},
      {"/a//b/", "/a/b", true},
      {"/usr/bin/", "/usr/bin", true},
      {"./a/b", "./a//b/", true},
      {"./a", "a", true},
      {"", ".", true},
      {"/", "//", true},
      {"a/b", "/a/b", false},
      {"/a/../b", "/b", false},
      {"/a/b", "/a/b/c", false},
      {"/a", "/A", false},
      {"", "/", false},
  };
  for (const PairCase& c : cases) {
    // Each pair is tried in both orders, so a comparison that stopped at the end of the shorter
    // list, as with "/a/b" and "/a/b/c", would fail in one of them.
    EXPECT_EQ(same_path(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

// The outer path's components must be a prefix of the inner one's, with the same root. "/home/an"
// is a prefix of the text "/home/ann/work" but not of its components, so the answer is false. A
// path is within itself, and "" holds the relative "a" just as "/" holds "/x".
TEST(Paths, WithinTakesWholeComponentsOnTheSameRoot) {
  const PairCase cases[] = {  // inner, outer
      {"/a/b", "/a", true},
      {"/a", "/a", true},
      {"/home/ann/work", "/home/ann", true},
      {"/home/ann/work", "/home/ann/work/", true},
      {"/a/./b", "/a//", true},
      {"/x", "/", true},
      {"a/b", "a", true},
      {"a", "", true},
      {"/ab", "/a", false},
      {"/home/ann/work", "/home/an", false},
      {"/a", "/a/b", false},
      {"a/b", "/a", false},
      {"/a/b", "a", false},
      {"/a/../b", "/b", false},
  };
  for (const PairCase& c : cases) EXPECT_EQ(path_within(c.a, c.b), c.want) << c.a << " within " << c.b;
}

TEST(Paths, ParentAndLastComponent) {
  struct Case {
    std::string_view path;
    // nullopt means there is no component to take off, as for "/" or ".". An empty string is a
    // real answer: the parent of the single relative name "name".
    std::optional<std::string> parent;
    std::string_view last;
  };
  const Case cases[] = {
      {"/a/b/", "/a", "b"},
      {"/a//b", "/a", "b"},
      {"/a/./b/.", "/a", "b"},
      {"/a", "/", "a"},
      {"a/b", "a", "b"},
      {"./a/b", "a", "b"},
      {"name", "", "name"},
      {"/a/..", "/a", ".."},
      {"/", std::nullopt, "/"},
      {"//", std::nullopt, "/"},
      {"", std::nullopt, ""},
      {".", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // One component is taken off as written, after empty and "." parts are ignored. For "/a/.."
    // that gives the parent "/a" and the last component "..", with no step upwards.
    EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(last_component(c.path), c.last) << c.path;
  }
}

// An empty dir still gets the separator, so "" and "b" give the absolute "/b". Since
// parent_path("name") is "", joining that parent and its name again does not give back the
// relative path. An empty name leaves "/a/" with its trailing slash.
TEST(Paths, JoinAddsOneSeparator) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"/", "b", "/b"},
      {"", "b", "/b"},
      {"a", "b/c", "a/b/c"},
      {"/a", "", "/a/"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(join_path(dir, name), want) << dir << " + " << name;
}

// A ".." counts only as a whole component: "/a/..b" passes, and "/.." fails although it would lead
// to the root.
TEST(Paths, AbsolutePlainPathHasNoParentStep) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/a/b", true},     {"/", true},     {"/a/./b", true}, {"/a/..b", true},
      {"/a/../b", false}, {"/..", false},  {"a", false},     {"", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(absolute_plain_path(path), want) << path;
}

TEST(Paths, CanonicalPathResolvesLinksOnDisk) {
  zintu::test_support::TempDir tmp;
  // The temporary root may itself lie behind a link, so the expected paths are built on its
  // resolved form and not on tmp.root().
  const auto real = canonical_path(tmp.root());
  ASSERT_TRUE(real) << real.error();
  std::filesystem::create_directory(tmp.path("dir"));
  std::ofstream(tmp.path("dir/file")) << "x";
  std::filesystem::create_directory_symlink(tmp.path("dir"), tmp.path("link"));

  EXPECT_EQ(canonical_path(tmp.path("link/./file")), *real + "/dir/file");
  EXPECT_EQ(canonical_path(tmp.path("dir/../link")), *real + "/dir");
  EXPECT_EQ(canonical_path(tmp.path("missing")), std::unexpected(ENOENT));
  // A regular file in the middle of a path gives ENOTDIR, distinct from the ENOENT of a missing
  // name.
  EXPECT_EQ(canonical_path(tmp.path("dir/file/x")), std::unexpected(ENOTDIR));
}

TEST(Paths, CanonicalPathIsWhatRealpathGives) {
  // Paths without a link are answered without asking for each prefix's
  // link; every row must still be realpath's answer, byte for byte or error
  // for error.
  zintu::test_support::TempDir tmp;
  std::filesystem::create_directories(tmp.path("a/b/c"));
  std::ofstream(tmp.path("a/file")) << "x";
  std::filesystem::create_directory_symlink(tmp.path("a/b"), tmp.path("a/to-b"));
  // A relative link target is looked up from the folder that holds the link, so a/to-file leads to
  // a/file and a/dangling to a/missing, which is never created.
  std::filesystem::create_symlink("file", tmp.path("a/to-file"));
  std::filesystem::create_symlink("missing", tmp.path("a/dangling"));
  const std::string root = tmp.root();
  // Rows such as a/missing/.. and a/file/.. catch a ".." cancelled as text: that would answer with
  // a, where realpath fails because the step before ".." is not a folder.
  const std::string rows[] = {
      "/",          root,          root + "/",           root + "//a///b/",   root + "/a/./b/./c",
      root + "/a/b/../b/c/..", root + "/a/../a/b/../..", "/..",              "/../..",        "//",
      root + "/a/file",         root + "/a/file/",       root + "/a/file/..", root + "/a/to-b/c",
      root + "/a/to-b/../file", root + "/a/to-file",      root + "/a/dangling", root + "/a/missing",
      root + "/a/missing/..",   root + "/a/b/c/../../to-b", root + "/a/missing/deeper/..", root + "/a/dangling/x",
      root + "/a/to-b/missing",
  };
  for (const std::string& row : rows) {
    char resolved[PATH_MAX];
    const char* want = ::realpath(row.c_str(), resolved);
    // errno is saved at once, before canonical_path makes calls that could overwrite it.
    const int want_error = want == nullptr ? errno : 0;
    const auto got = canonical_path(row);
    if (want != nullptr) {
      EXPECT_EQ(got, std::string(want)) << row;
    } else {
      EXPECT_EQ(got, std::unexpected(want_error)) << row;
    }
  }
}

TEST(Paths, APassageFailsAsAFolderOpenWouldForWhatIsNoFolder) {
  // Passing through a folder takes no right to read it; what is no folder
  // fails as an O_RDONLY | O_DIRECTORY | O_NOFOLLOW open does.
  zintu::test_support::TempDir tmp;
  std::filesystem::create_directory(tmp.path("dir"));
  std::ofstream(tmp.path("file")) << "x";
  std::filesystem::create_directory_symlink(tmp.path("dir"), tmp.path("link"));
  const int root = ::open(tmp.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  for (const char* name : {"dir", "file", "link", "missing"}) {
    // The kernel is asked for the expected error of each name, so no errno is written down for a
    // link or a file.
    const int plain = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int want = plain < 0 ? errno : 0;
    if (plain >= 0) ::close(plain);
    // Cleared so that a failure which sets no errno shows up as 0 and not as the value left by the
    // plain open.
    errno = 0;
    const int fd = open_passage_at(root, name);
    EXPECT_EQ(fd < 0 ? errno : 0, want) << name;
    if (fd < 0) continue;
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_PATH, O_PATH) << "opened only to pass through";
    // Looking up "." through the descriptor shows that it serves as a starting folder for the *at
    // calls, though O_PATH allows no reading.
    EXPECT_EQ(::faccessat(fd, ".", F_OK, 0), 0);
    ::close(fd);
  }
  ::close(root);
}

}  // namespace
}  // namespace zintu::os::paths_test
