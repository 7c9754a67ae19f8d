#include "zintu/filesystem/confined.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace zintu::projects::confined_test {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(SizeText, Units) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {1048576, "1 MiB"}, {2048, "2 KiB"}, {1049600, "1025 KiB"}, {1536, "1536 bytes"}, {0, "0 bytes"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(size_text(n), want) << n;
}

TEST(SplitAbsolutePath, RefusesWhatIsNotRootAndPlainNames) {
  const std::string long_component = "/" + std::string(256, 'a');
  std::string long_path;
  while (long_path.size() < 4097) long_path += "/" + std::string(99, 'b');
  long_path.resize(4097);
  for (const std::string& bad : {std::string("/"), std::string("/a/"), std::string("/a//b"),
                                 std::string("/a/./b"), std::string("a/b"), std::string("/a/../b"),
                                 long_component, long_path}) {
    auto r = split_absolute_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "unsafe or unsupported path: " + bad);
  }
  EXPECT_EQ(split_absolute_path("/a\xff").error().text(), "non-UTF-8 root");
  std::string ok;
  while (ok.size() + 100 <= 4096) ok += "/" + std::string(99, 'c');
  ok += "/" + std::string(4096 - ok.size() - 1, 'd');
  ASSERT_EQ(ok.size(), 4096u);
  EXPECT_TRUE(split_absolute_path(ok));
  EXPECT_EQ(*split_absolute_path("/x/y"), (std::vector<std::string>{"x", "y"}));
}

TEST(OpenDirPath, RefusesAnIntermediateSymlinkAndRecordsTheChain) {
  TempDir tmp;
  testing::make_dirs(tmp / "real/inner");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / "link").c_str()), 0);
  auto bad = open_dir_path(tmp / "link/inner");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreErrorKind::Io);
  // O_DIRECTORY with O_NOFOLLOW on a link reports ENOTDIR on Linux.
  EXPECT_EQ(bad.error().os_error(), ENOTDIR);

  auto good = open_dir_path(tmp / "real/inner");
  ASSERT_TRUE(good) << good.error().display();
  auto parts = split_absolute_path(tmp / "real/inner");
  EXPECT_EQ(good->chain.size(), parts->size() + 1);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "real/inner").c_str(), &st), 0);
  EXPECT_EQ(good->chain.back(), identity_of(st));
}

TEST(CheckPrivateOwnerDir, ModesAndOwner) {
  TempDir tmp;
  const std::pair<mode_t, bool> cases[] = {{0700, true}, {0500, true}, {0750, false}, {0701, false}};
  for (const auto& [mode, ok] : cases) {
    const std::string dir = tmp / ("d" + std::to_string(mode));
    ASSERT_EQ(::mkdir(dir.c_str(), mode), 0);
    ::chmod(dir.c_str(), mode);
    UniqueFd fd(testing::open_dir(dir));
    auto r = check_private_owner_dir(fd.get());
    EXPECT_EQ(r.has_value(), ok) << std::oct << mode;
    if (!r) {
      EXPECT_EQ(r.error().display(),
                "unsafe or unsupported path: owner directory must be owned by the current user with mode 0700");
    }
  }
  if (::geteuid() == 0) {
    const std::string other = tmp / "other";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
    UniqueFd fd(testing::open_dir(other));
    EXPECT_FALSE(check_private_owner_dir(fd.get()));
  }
}

TEST(ListDirectory, SortedLimitedAndPrefixed) {
  TempDir tmp;
  for (const char* n : {"b", "a", "c.d", "c"}) write_file(tmp / n, "");
  UniqueFd fd(testing::open_dir(tmp.root()));
  auto all = list_directory(fd.get(), std::nullopt, 0, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b", "c", "c.d"}));
  EXPECT_TRUE(list_directory(fd.get(), 4, 4, ""));
  auto over = list_directory(fd.get(), 3, 10, "sub");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), StoreErrorKind::Limit);
  EXPECT_TRUE(over.error().text().starts_with("sub/")) << over.error().text();
  EXPECT_TRUE(over.error().text().ends_with(" exceeds the tree limit of 10 entries")) << over.error().text();

  write_file(tmp / "bad\xff", "");
  EXPECT_EQ(list_directory(fd.get(), std::nullopt, 0, "").error().text(), "non-UTF-8 filename");
}

TEST(PathSetCovers, ExactAndBelow) {
  const PathSet set = {"a/b/c", "ab", "x"};
  EXPECT_TRUE(path_set_covers(set, "a"));
  EXPECT_TRUE(path_set_covers(set, "a/b"));
  EXPECT_TRUE(path_set_covers(set, "x"));
  EXPECT_FALSE(path_set_covers(set, "a/b/c/d"));
  EXPECT_FALSE(path_set_covers(set, "a/bc"));
  EXPECT_FALSE(path_set_covers(set, "y"));
}

class CheckedReadTest : public ::testing::Test {
 protected:
  TempDir tmp;
  UniqueFd dir{testing::open_dir(tmp.root())};
};

TEST_F(CheckedReadTest, LimitIsInclusive) {
  write_file(tmp / "f", "12345", 0640);
  auto ok = open_regular_file_at(dir.get(), "f", "sub/f", 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->content, "12345");
  EXPECT_EQ(ok->version.bytes, 5u);
  EXPECT_EQ(ok->version.mode, 0640u);
  EXPECT_EQ(ok->version.sha256, sha256_hex("12345"));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto over = open_regular_file_at(dir.get(), "f", "sub/f", 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "copy limit exceeded: sub/f is larger than 4 bytes");

  write_file(tmp / "empty", "");
  EXPECT_TRUE(open_regular_file_at(dir.get(), "empty", "empty", 0));
  EXPECT_EQ(open_regular_file_at(dir.get(), "f", "f", 0).error().text(), "f is larger than 0 bytes");
}

TEST_F(CheckedReadTest, RefusesEverythingButASingleLinkRegularFile) {
  write_file(tmp / "target", "x");
  ASSERT_EQ(::symlink("target", (tmp / "link").c_str()), 0);
  ASSERT_EQ(::link((tmp / "target").c_str(), (tmp / "hard").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  testing::make_dirs(tmp / "dir");
  for (const char* name : {"link", "hard", "fifo", "dir", "target"}) {
    auto r = open_regular_file_at(dir.get(), name, std::string("show/") + name, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(),
              std::string("unsafe or unsupported path: show/") + name + ": expected a regular file with one link");
  }
  auto missing = open_regular_file_at(dir.get(), "missing", "missing", 100);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_EQ(open_regular_file_at(dir.get(), std::string("a\0b", 3), "x", 1).error().os_error(), EINVAL);
}

TEST_F(CheckedReadTest, TotalBudgetNamesTheTotal) {
  constexpr std::uint64_t MiB = 1048576;
  write_file(tmp / "seven", std::string(7 * MiB, 'a'));
  write_file(tmp / "nine", std::string(9 * MiB, 'a'));
  write_file(tmp / "empty", "");
  std::uint64_t running = 10 * MiB;
  auto r = read_file_within_budget(dir.get(), "seven", "seven", 8 * MiB, 16 * MiB, running);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "seven exceeds the total scan limit of 16 MiB (10 MiB already read)");
  EXPECT_EQ(running, 10 * MiB);
  running = 0;
  r = read_file_within_budget(dir.get(), "nine", "nine", 8 * MiB, 16 * MiB, running);
  EXPECT_EQ(r.error().text(), "nine is larger than 8 MiB");
  r = read_file_within_budget(dir.get(), "seven", "seven", 8 * MiB, 16 * MiB, running);
  ASSERT_TRUE(r);
  EXPECT_EQ(running, 7 * MiB);
  running = 16 * MiB;
  EXPECT_TRUE(read_file_within_budget(dir.get(), "empty", "empty", 8 * MiB, 16 * MiB, running));
}

TEST_F(CheckedReadTest, AtomicWriteReplacesAndRefusesLinks) {
  ASSERT_TRUE(write_file_atomically_at(dir.get(), "rec.json", "one"));
  ASSERT_TRUE(write_file_atomically_at(dir.get(), "rec.json", "two"));
  EXPECT_EQ(testing::read_file(tmp / "rec.json"), "two");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "rec.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  write_file(tmp / "victim", "keep");
  ASSERT_EQ(::symlink("victim", (tmp / "ln").c_str()), 0);
  ASSERT_EQ(::link((tmp / "rec.json").c_str(), (tmp / "rec2").c_str()), 0);
  for (const char* name : {"ln", "rec2"}) {
    auto r = write_file_atomically_at(dir.get(), name, "evil");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string(name) + ": expected a regular file with one link");
  }
  EXPECT_EQ(testing::read_file(tmp / "victim"), "keep");
  EXPECT_EQ(testing::read_file(tmp / "rec.json"), "two");
}

TEST_F(CheckedReadTest, OpenParentAtCreatesPrivateDirectories) {
  auto missing = open_parent_at(dir.get(), "a/b/c.txt", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  ASSERT_TRUE(create_file_below(dir.get(), "a/b/c.txt", "hi", 0755));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(create_file_below(dir.get(), "a/b/c.txt", "x", 0644).error().os_error(), EEXIST);
  ASSERT_EQ(::symlink("a", (tmp / "l").c_str()), 0);
  EXPECT_EQ(open_parent_at(dir.get(), "l/b/x", true).error().os_error(), ENOTDIR);
  EXPECT_EQ(open_parent_at(dir.get(), "../x", true).error().text(), "../x");
}

TEST(HashFileFromStart, StreamsWholeFile) {
  TempDir tmp;
  const std::string content(200000, 'z');
  write_file(tmp / "f", content);
  UniqueFd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  char c;
  ASSERT_EQ(::read(fd.get(), &c, 1), 1);
  auto h = hash_file_from_start(fd.get());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first, sha256_hex(content));
  EXPECT_EQ(h->second, content.size());
}

}  // namespace
}  // namespace zintu::projects::confined_test
