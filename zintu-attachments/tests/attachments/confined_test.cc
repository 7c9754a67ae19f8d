/*
 * Exercises the file operations the attachment store is built on, against real files, links and
 * pipes in temporary directories. The tests check that opening and creating stay with the entry
 * that stands at a name, and compare inodes to prove which object a descriptor refers to.
 * FileSeams injects a failing write or a change between two status reads, states that are hard to
 * reach by timing. Most refusals are matched by their full message, so the wording is part of what
 * is tested.
 */
#include "zintu/attachments/confined.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "outcome.h"
#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::attachments::confined_test {
namespace {

using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;

struct stat status_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st;
}

// lstat describes the entry itself. With stat, a link would report its target, and a wrongly
// followed link would look like a correct open.
struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Both numbers are needed, since an inode number is unique within one device only.
bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string cannot_open(int err) { return "Cannot open selected file: " + system_description(err); }

// A folder holding one entry of every kind an escape or a mistake can put under a name.
struct Entries {
  // Declared before `dir` so that it is destroyed after it: the descriptor is closed before the
  // folder is deleted.
  TempDir tmp;
  UniqueFd dir;
  Entries() {
    tmp.file("file", "content");
    tmp.dir("dir");
    tmp.dir("outside");
    tmp.file("outside/secret", "secret");
    std::filesystem::create_symlink(tmp / "outside/secret", tmp / "link");
    std::filesystem::create_directory_symlink(tmp / "outside", tmp / "dirlink");
    // The target must stay missing, as later tests look for it to see whether something was
    // created through this link.
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
    EXPECT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    dir.reset(::open(tmp.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

TEST(OpenChild, RefusesEveryEscapeAndOpensOnlyWhatStandsAtTheName) {
  Entries e;
  struct Case {
    std::string name;
    bool directory;
    std::string want;  // "" when the open succeeds
  };
  // Three layers of refusal show in the messages: names with a slash or dots are turned away by
  // the code, links and wrong kinds by the system's own error, and zero bytes as EINVAL. The
  // explicit lengths 5 and 4 keep the zero byte in the string; a C string would end at "fi". A
  // directory opened without asking for one succeeds, so callers that need a regular file must
  // check further, as read_whole_file does.
  const Case cases[] = {
      {"..", false, "Unsafe attachment name"},
      {".", true, "Unsafe attachment name"},
      {"dir/..", true, "Unsafe attachment name"},
      {"outside/secret", false, "Unsafe attachment name"},
      {"/etc", true, "Unsafe attachment name"},
      {"link", false, cannot_open(ELOOP)},
      {"dangling", false, cannot_open(ELOOP)},
      // A directory is asked for only as a directory: a link to one is not one.
      {"dirlink", true, cannot_open(ENOTDIR)},
      {"file", true, cannot_open(ENOTDIR)},
      {"missing", false, cannot_open(ENOENT)},
      {"", false, cannot_open(ENOENT)},
      {std::string("fi\0le", 5), false, cannot_open(EINVAL)},
      {std::string("di\0r", 4), true, cannot_open(EINVAL)},
      {"file", false, ""},
      {"dir", true, ""},
      {"dir", false, ""},
      // Non-blocking: a named pipe without a writer does not hold the open.
      {"fifo", false, ""},
  };
  for (const Case& c : cases) {
    auto opened = open_child(e.dir.get(), c.name, c.directory);
    EXPECT_EQ(opened ? "" : opened.error().message(), c.want) << c.name << " directory=" << c.directory;
    // Success is not enough: the descriptor must refer to the very entry at that name.
    if (opened) { EXPECT_TRUE(same_inode(status_of(opened->get()), status_of(e.tmp / c.name))) << c.name; }
  }
}

TEST(OpenChild, RefusesAnUnsafeNameWithoutAnySystemCall) {
  // No descriptor at all: a call that reached the system would fail with EBADF.
  for (std::string_view name : {"..", ".", "a/b"}) {
    EXPECT_EQ(message(open_child(-1, name, false)), "Unsafe attachment name") << name;
  }
  // The counterpart: an acceptable name does reach the system and fails there, which proves that
  // the loop above would have noticed a call.
  EXPECT_EQ(message(open_child(-1, "name", false)), cannot_open(EBADF));
}

TEST(WriteNewFile, CreatesAPrivateFileAndNeverWritesThroughWhatIsThere) {
  Entries e;
  ASSERT_TRUE(write_new_file(e.dir.get(), "new", "fresh bytes"));
  EXPECT_EQ(read_file(e.tmp / "new"), "fresh bytes");
  EXPECT_EQ(mode_of(e.tmp / "new"), 0600u);

  const std::string exists = "Cannot create imported file: " + system_description(EEXIST);
  // Creation demands that the name is free, whatever stands there. Links count as taken even when
  // they lead nowhere.
  for (std::string_view name : {"file", "link", "dangling", "dir", "fifo"}) {
    EXPECT_EQ(message(write_new_file(e.dir.get(), name, "x")), exists) << name;
  }
  // Error messages alone would not show a write that happened before the failure, so the link
  // targets and the old file are looked at as well.
  EXPECT_EQ(read_file(e.tmp / "outside/secret"), "secret");
  EXPECT_FALSE(std::filesystem::exists(e.tmp / "nowhere"));
  EXPECT_EQ(read_file(e.tmp / "file"), "content");
  EXPECT_EQ(message(write_new_file(e.dir.get(), "dir/inner", "x")), "Unsafe attachment name");
  EXPECT_EQ(message(write_new_file(e.dir.get(), "..", "x")), "Unsafe attachment name");
}

TEST(WriteNewFile, AWriteThatFailsPartWayIsTheSystemsError) {
  Entries e;
  FileSeams seams;
  // Writes 5 of the 10 bytes and then reports EIO, like a device that fails midway.
  seams.write = [](int fd, std::string_view bytes) -> std::expected<void, int> {
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size() / 2), static_cast<ssize_t>(bytes.size() / 2));
    return std::unexpected(EIO);
  };
  EXPECT_EQ(message(write_new_file(e.dir.get(), "partial", "0123456789", seams)), system_description(EIO));
  // What was written stays for the caller to remove.
  EXPECT_EQ(read_file(e.tmp / "partial"), "01234");
}

TEST(OpenDirectoryPath, WalksFromTheRootWithoutFollowingLinks) {
  TempDir tmp;
  tmp.dir("a/b/c");
  std::filesystem::create_directory_symlink(tmp / "a", tmp / "alias");
  const struct stat clean = status_of(tmp / "a/b/c");
  // Repeated slashes, "." and a trailing slash are skipped, so all three spellings reach one
  // directory.
  for (const std::string& same : {tmp / "a/b/c", tmp / "a//b/./c/", tmp.root() + "/./a///b/c//."}) {
    auto opened = open_directory_path(same);
    ASSERT_TRUE(opened) << same << ": " << opened.error().message();
    EXPECT_TRUE(same_inode(status_of(opened->get()), clean)) << same;
  }
  // The root has no components to walk, which makes it a case of its own.
  auto root = open_directory_path("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(same_inode(status_of(root->get()), status_of(std::string("/"))));

  struct Case {
    std::string path;
    std::string want;
  };
  // ".." is refused wherever it occurs, even in a/b/../b, which would end up inside the folder
  // again. A link in the middle gives ENOTDIR, so callers that accept links must resolve the path
  // first, as verify_attachment does with canonical_path.
  const Case refused[] = {
      {"relative/path", "Directory path must be absolute"},
      {"", "Directory path must be absolute"},
      {tmp / "a/b/../b", "Unsafe directory path"},
      {tmp / "a/..", "Unsafe directory path"},
      // Refused before anything is opened, also below a folder that does not exist.
      {tmp / "missing/../a", "Unsafe directory path"},
      {tmp / "a/\xff", "Invalid directory name"},
      // The walk stops at the link, whatever lies behind it.
      {tmp / "alias/b", cannot_open(ENOTDIR)},
      {tmp / "a/b/missing", cannot_open(ENOENT)},
  };
  for (const Case& c : refused) EXPECT_EQ(message(open_directory_path(c.path)), c.want) << c.path;
}

TEST(ReadWholeFile, ReadsASingleLinkRegularFileWithinTheLimit) {
  TempDir tmp;
  UniqueFd dir(::open(tmp.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // With the limit of 4096 used below, this file fits exactly and the next is one byte over: the
  // limit itself is allowed.
  tmp.file("exact", std::string(4096, 'x'));
  tmp.file("over", std::string(4097, 'x'));
  tmp.file("linked", "small");
  // The second name raises the link count of "linked" to two, which is the reason it is refused.
  ASSERT_EQ(::link((tmp / "linked").c_str(), (tmp / "second").c_str()), 0);
  tmp.dir("folder");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  // Opening succeeds for the folder and the pipe as well, so their refusal comes from
  // read_whole_file and not from open_child.
  const auto read = [&](std::string_view name) {
    auto file = open_child(dir.get(), name, false);
    EXPECT_TRUE(file) << name;
    return read_whole_file(std::move(*file), 4096);
  };
  auto exact = read("exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(*exact, std::string(4096, 'x'));
  EXPECT_EQ(message(read("over")), "File exceeds the attachment size limit");
  const std::string not_single = "Only regular files with one link can be attached";
  for (std::string_view name : {"linked", "folder", "fifo"}) EXPECT_EQ(message(read(name)), not_single) << name;
}

TEST(ReadWholeFile, AFileChangedBetweenItsStatusReadsIsRefused) {
  TempDir tmp;
  UniqueFd dir(::open(tmp.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string path = tmp.file("data", "0123456789");
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  // Each change touches something different: the length, from 10 to 14 bytes; a length beyond the
  // limit, which must still be reported as a change; the modification time with the content left
  // alone; and the number of links.
  const Case cases[] = {
      {"appended", [&] { std::FILE* f = std::fopen(path.c_str(), "a"); std::fputs("more", f); std::fclose(f); }},
      {"grown past the limit", [&] { ::truncate(path.c_str(), 8192); }},
      {"touched", [&] {
         // UTIME_OMIT leaves the access time as it is, so the modification time is the one set
         // here.
         const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
       }},
      {"linked", [&] { ::link(path.c_str(), (tmp / "another").c_str()); }},
  };
  for (const Case& c : cases) {
    ::unlink((tmp / "another").c_str());
    // Restores the ten bytes after the previous case. The second link is removed first, or the
    // file would be refused for its link count before the change is even made.
    test_support::write_file(path, "0123456789");
    auto file = open_child(dir.get(), "data", false);
    ASSERT_TRUE(file);
    FileSeams seams;
    // Runs after the file has been opened and its status read once, which is the window a
    // concurrent change would have to hit.
    seams.between_status_reads = c.change;
    EXPECT_EQ(message(read_whole_file(std::move(*file), 4096, seams)),
              "File changed while attaching; choose it again")
        << c.what;
  }
}

TEST(EnsurePrivateDirectory, MakesOrAcceptsOnlyAPrivateDirectory) {
  Entries e;
  auto made = ensure_private_directory(e.dir.get(), "private");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(e.tmp / "private"), 0700u);
  EXPECT_TRUE(same_inode(status_of(made->get()), status_of(e.tmp / "private")));
  // Calling again with the directory in place succeeds, which is what lets store_uploads use one
  // storage directory for many calls.
  EXPECT_TRUE(ensure_private_directory(e.dir.get(), "private"));

  ASSERT_EQ(::chmod((e.tmp / "dir").c_str(), 0750), 0);
  EXPECT_EQ(message(ensure_private_directory(e.dir.get(), "dir")), "Attachment directory must be private");
  // The refusal leaves the mode alone: the function does not tighten a directory it did not make.
  EXPECT_EQ(mode_of(e.tmp / "dir"), 0750u);

  struct Case {
    std::string name;
    std::string want;
  };
  // An existing entry of the wrong kind is found when it is opened as a directory, so links give
  // ENOTDIR here too, even the dangling one.
  const Case refused[] = {
      {"file", cannot_open(ENOTDIR)},
      {"dirlink", cannot_open(ENOTDIR)},
      {"dangling", cannot_open(ENOTDIR)},
      {"dirlink/inside", "Unsafe attachment name"},
      {"..", "Unsafe attachment name"},
      {"file/below", "Unsafe attachment name"},
  };
  for (const Case& c : refused) EXPECT_EQ(message(ensure_private_directory(e.dir.get(), c.name)), c.want) << c.name;
  // Nothing was made behind the links.
  EXPECT_FALSE(std::filesystem::exists(e.tmp / "outside/inside"));
  EXPECT_FALSE(std::filesystem::exists(e.tmp / "nowhere"));

  // A folder removed while its handle is held takes nothing new.
  UniqueFd removed(::open((e.tmp / "private").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The descriptor stays valid after rmdir, but the directory behind it no longer accepts entries.
  ASSERT_EQ(::rmdir((e.tmp / "private").c_str()), 0);
  EXPECT_EQ(message(ensure_private_directory(removed.get(), "inner")), "Cannot create attachment directory");
}

TEST(OpenDestination, OpensARealDirectoryByItsCanonicalPath) {
  TempDir tmp;
  tmp.dir("real/work");
  tmp.file("plain", "x");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "parent-link");
  std::filesystem::create_directory_symlink(tmp / "real/work", tmp / "work-link");

  // A link above the last component is resolved, while a link as the last component is refused, as
  // the work-link case shows.
  auto through_parent = open_destination(tmp / "parent-link/work");
  ASSERT_TRUE(through_parent) << through_parent.error().message();
  // The returned path is the resolved one. store_one builds record paths from it, and
  // verify_attachment compares them with a canonical path.
  EXPECT_EQ(through_parent->path, tmp / "real/work");
  EXPECT_TRUE(same_inode(status_of(through_parent->dir.get()), status_of(tmp / "real/work")));

  struct Case {
    std::string path;
    std::string want;
  };
  const Case refused[] = {
      {"real/work", "Attachment destination must be absolute"},
      {tmp / "work-link", "Attachment destination is not a regular directory"},
      {tmp / "plain", "Attachment destination is not a regular directory"},
      {tmp / "missing", "The selected working folder is unavailable"},
  };
  for (const Case& c : refused) EXPECT_EQ(message(open_destination(c.path)), c.want) << c.path;
  auto missing = open_destination(tmp / "missing");
  ASSERT_FALSE(missing);
  // The message for the user stays general; the system's reason is kept as a cause.
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{system_description(ENOENT)});
}

TEST(OpenDestination, ADestinationReplacedBetweenItsStatusReadsIsRefused) {
  TempDir tmp;
  tmp.dir("work");
  FileSeams seams;
  seams.between_status_reads = [&] {
    // Renaming keeps the first directory alive, so its inode number cannot be given to the new
    // one. The path and kind are the same as before, and the identity alone tells them apart.
    std::filesystem::rename(tmp / "work", tmp / "moved");
    std::filesystem::create_directory(tmp / "work");
  };
  EXPECT_EQ(message(open_destination(tmp / "work", seams)), "Attachment destination changed; choose it again");
}

}  // namespace
}  // namespace zintu::attachments::confined_test
