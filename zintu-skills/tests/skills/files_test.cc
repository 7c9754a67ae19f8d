/*
 * Checks the descriptor-based file helpers against real files in a temporary directory. The
 * fixture opens that directory once, and most tests create entries by path through tmp_ and then
 * read or list them by name through dir_. The main rules are that links are not followed, special
 * files are refused, size and count bounds are inclusive, and a file that changes during a read is
 * reported. The last test needs no files and feeds read_bounded from memory.
 */
#include "zintu/skills/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "skills/test_support.h"

namespace zintu::skills::files_test {
namespace {

using testing::mode_of;
using testing::TempDir;
using testing::text_of;
using testing::write_file;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = open_directory_path(tmp_.root(), false);
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
  }
  // Declared before dir_, so it is destroyed after it and the descriptor is closed first.
  TempDir tmp_;
  UniqueFd dir_;
};

TEST_F(Files, ReadRegularFileRefusals) {
  write_file(tmp_ / "plain", "12345");
  write_file(tmp_ / "linked", "x");
  // The second name raises the link count of "linked" to two, which is what gets it refused.
  ASSERT_EQ(::link((tmp_ / "linked").c_str(), (tmp_ / "second").c_str()), 0);
  write_file(tmp_ / "suid", "x", 04755);
  write_file(tmp_ / "sgid", "x", 02755);
  ASSERT_EQ(::symlink("plain", (tmp_ / "link").c_str()), 0);
  // Nothing opens the other end, so a reader that opened this FIFO in blocking mode would hang
  // here.
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  const std::pair<std::string_view, std::string> cases[] = {
      {"link", "unsafe skill input: link: expected a regular file"},
      {"fifo", "unsafe skill input: fifo: expected a regular file"},
      {"linked", "unsafe skill input: linked: special file, hard link, or privileged mode"},
      {"suid", "unsafe skill input: suid: special file, hard link, or privileged mode"},
      {"sgid", "unsafe skill input: sgid: special file, hard link, or privileged mode"},
      {"missing", "filesystem operation failed: No such file or directory (os error 2)"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(text_of(read_regular_file(dir_.get(), name, 100)), want) << name;
  EXPECT_EQ(*read_regular_file(dir_.get(), "plain", 5), "12345");
  EXPECT_EQ(text_of(read_regular_file(dir_.get(), "plain", 4)), "skill resource limit exceeded: file bytes: plain");
  // The explicit length of 3 keeps the zero byte in the name; a plain literal would stop at "a".
  // The name is refused with EINVAL and is not cut short at the zero byte.
  EXPECT_EQ(read_regular_file(dir_.get(), std::string("a\0b", 3), 4).error().os_error(), EINVAL);
}

TEST_F(Files, FileChangedBetweenTheStatusReads) {
  write_file(tmp_ / "f", "abc");
  // Each change runs inside read_regular_file, between its two status reads. The cases alter the
  // size, then only contents and times, then only the link count, so comparing sizes alone would
  // not be enough.
  const std::pair<std::function<void()>, std::string> changes[] = {
      {[&] { write_file(tmp_ / "f", "abcd"); }, "unsafe skill input: f: file changed while reading"},
      {[&] {
         // Same size, new contents and times.
         const timespec times[2] = {{0, UTIME_NOW}, {12345, 678}};
         // The write has to come before utimensat, because writing sets the modification time
         // again.
         write_file(tmp_ / "f", "xyz");
         ::utimensat(AT_FDCWD, (tmp_ / "f").c_str(), times, 0);
       },
       "unsafe skill input: f: file changed while reading"},
      {[&] { ::link((tmp_ / "f").c_str(), (tmp_ / "g").c_str()); }, "unsafe skill input: f: file changed while reading"},
  };
  for (const auto& [change, want] : changes) {
    ::unlink((tmp_ / "g").c_str());
    // g is removed and f rewritten before each round, so f starts with one link and known contents
    // whatever the order of the cases. A leftover second link would be refused with a different
    // message.
    write_file(tmp_ / "f", "abc");
    EXPECT_EQ(text_of(read_regular_file(dir_.get(), "f", 100, change)), want);
  }
}

TEST_F(Files, OpenDirectoryPath) {
  // With true, missing parents are created as well, each with mode 0700; with false, a missing
  // directory gives ENOENT.
  auto made = open_directory_path(tmp_ / "a/b/c", true);
  ASSERT_TRUE(made);
  EXPECT_EQ(mode_of(tmp_ / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp_ / "a/b/c"), 0700u);
  EXPECT_TRUE(open_directory_path(tmp_ / "a/b/c", true));
  EXPECT_TRUE(open_directory_path(tmp_ / "a/./b//c/", false));
  // The path leads back to an existing directory, but a ".." component is refused wherever it
  // points.
  EXPECT_EQ(text_of(open_directory_path(tmp_ / "a/../a", true)),
            "unsafe skill input: parent or prefixed filesystem path");
  ASSERT_EQ(::symlink((tmp_ / "a").c_str(), (tmp_ / "l").c_str()), 0);
  // The link stands in the middle of the path, so the components before the last must not be
  // followed through links either.
  auto through_link = open_directory_path(tmp_ / "l/b", false);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), SkillErrorKind::Io);
  EXPECT_EQ(open_directory_path(tmp_ / "missing", false).error().os_error(), ENOENT);
}

TEST_F(Files, ListDirectorySortsByBytesWithinItsBound) {
  for (const char* n : {"b", "B", "a"}) write_file(tmp_ / n, "");
  auto names = list_directory(dir_.get(), 3);
  ASSERT_TRUE(names);
  // Byte order puts "B" (0x42) before "a" (0x61). Three names fit the bound of three, and the
  // fourth makes the whole call fail and not return a shortened list.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "a", "b"}));
  write_file(tmp_ / "c", "");
  EXPECT_EQ(text_of(list_directory(dir_.get(), 3)), "skill resource limit exceeded: directory entries");
  TempDir empty;
  // An empty directory passes even with a bound of zero. The temporary descriptor stays open until
  // the end of the full expression, so it outlasts the call.
  EXPECT_TRUE(list_directory(open_directory_path(empty.root(), false)->get(), 0));
  write_file(empty / "x\xff", "");
  EXPECT_EQ(text_of(list_directory(open_directory_path(empty.root(), false)->get(), 5)),
            "unsafe skill input: non-UTF-8 filename");
}

TEST_F(Files, ListedEntriesCarryTheTypesTheNamesHave) {
  write_file(tmp_ / "plain", "x");
  ::mkdir((tmp_ / "folder").c_str(), 0700);
  ASSERT_EQ(::symlink("plain", (tmp_ / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  auto entries = list_directory_entries(dir_.get(), 4);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const DirectoryEntry& e : *entries) {
    names.push_back(e.name);
    // The type is optional, so it is compared with a look-up by name only when the listing
    // supplied one.
    if (e.type) { EXPECT_EQ(*e.type, *entry_type(dir_.get(), e.name)) << e.name; }
  }
  EXPECT_EQ(names, *list_directory(dir_.get(), 4));
  EXPECT_EQ(text_of(list_directory_entries(dir_.get(), 3)), "skill resource limit exceeded: directory entries");

  // A listed name read without a second look-up still reads only a regular file.
  EXPECT_EQ(*read_listed_file(dir_.get(), "plain", 1), "x");
  EXPECT_EQ(text_of(read_listed_file(dir_.get(), "plain", 0)), "skill resource limit exceeded: file bytes: plain");
  // Without the look-up, these are refused by the check on the opened file, so the FIFO's message
  // differs from the one read_regular_file gives.
  for (const char* name : {"folder", "fifo"}) {
    EXPECT_EQ(text_of(read_listed_file(dir_.get(), name, 100)),
              "unsafe skill input: " + std::string(name) + ": special file, hard link, or privileged mode");
  }
  // The symlink fails in the open itself, with the system's ELOOP, and so gives an I/O error and
  // not an unsafe-input one.
  EXPECT_EQ(read_listed_file(dir_.get(), "link", 100).error().os_error(), ELOOP);
}

TEST_F(Files, CreatePrivateFileIsExclusive) {
  ASSERT_TRUE(create_private_file(dir_.get(), "new", "data"));
  EXPECT_EQ(testing::read_file(tmp_ / "new"), "data");
  EXPECT_EQ(mode_of(tmp_ / "new"), 0600u);
  EXPECT_EQ(create_private_file(dir_.get(), "new", "x").error().os_error(), EEXIST);
  ASSERT_EQ(::symlink("nowhere", (tmp_ / "dangling").c_str()), 0);
  // An exclusive create does not follow a link, even one whose target is missing. The checks below
  // confirm that "nowhere" was not created and that the link is still there.
  EXPECT_EQ(create_private_file(dir_.get(), "dangling", "x").error().os_error(), EEXIST);
  struct stat st;
  EXPECT_EQ(::lstat((tmp_ / "nowhere").c_str(), &st), -1);
  EXPECT_EQ(::lstat((tmp_ / "dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ReadBounded, CapsAtTheBoundPlusOneWhateverSizeIsExpected) {
  struct Case {
    std::size_t size;
    std::uint64_t max;
    std::uint64_t expected;
  };
  // expected is only a hint: too small, too large, zero or UINT64_MAX, it must not change the
  // result. A max of UINT64_MAX matters because adding one to it would wrap to zero.
  const Case cases[] = {
      {10, 10, UINT64_MAX}, {10, 9, UINT64_MAX}, {10, 10, 10},       {10, 10, 3},     {10, 10, 0},
      {10, 9, 9},           {10, 100, 40},       {0, 0, 0},          {0, 5, 5},       {70000, 70000, 70000},
      {70000, 69999, 10},   {70000, 200000, 65536}, {140000, UINT64_MAX, 1}, {140000, 140000, 139999},
  };
  for (const Case& c : cases) {
    std::string source(c.size, 'x');
    // The letters repeat every 26 bytes and 5000 is not a multiple of 26, so a lost or misplaced
    // chunk changes the contents.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
    std::size_t given = 0;
    auto reader = [&](char* buf, std::size_t n) -> long {
      // At most 5000 bytes are handed out a call, so larger inputs arrive in short reads, and a
      // return of zero marks the end.
      const std::size_t k = std::min({n, source.size() - given, std::size_t{5000}});
      std::copy_n(source.data() + given, k, buf);
      given += k;
      return static_cast<long>(k);
    };
    auto got = read_bounded(reader, c.max, c.expected);
    const std::string at = std::to_string(c.size) + " " + std::to_string(c.max) + " " + std::to_string(c.expected);
    if (c.size <= c.max) {
      EXPECT_EQ(text_of(got), "ok") << at;
      if (got) { EXPECT_EQ(*got, source) << at; }
    } else {
      EXPECT_EQ(text_of(got), "skill resource limit exceeded: input bytes") << at;
      // One byte past the bound proves the input too long, and nothing more is taken: with 70000
      // bytes and a bound of 69999, exactly 70000 are read.
      EXPECT_EQ(given, c.max + 1) << at;
    }
  }
}

}  // namespace
}  // namespace zintu::skills::files_test
