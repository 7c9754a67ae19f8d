// The private file helpers against the real file system: the modes given at
// creation, names already taken, links, and the texts that say why an entry
// is not private.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zintu/os/paths.h"
#include "zintu/os/private_file.h"
#include "zintu/os/text.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::os::private_file_test {
namespace {

using zintu::test_support::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the creation mask when the test ends.
class OpenMask {
 public:
  OpenMask() : saved_(::umask(0)) {}
  ~OpenMask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(PrivateFile, EverythingIsPrivateFromItsCreationWhateverTheMask) {
  TempDir dir;
  const OpenMask mask;
  auto file = create_private_file_at(AT_FDCWD, dir.path("file").c_str(), O_WRONLY);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(mode_of(dir.path("file")), 0600u);
  EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  UniqueFd folder(::open(dir.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  auto opened = open_or_create_private_file_at(folder.get(), "lock", O_RDWR);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->created);
  EXPECT_EQ(mode_of(dir.path("lock")), 0600u);

  ASSERT_TRUE(make_private_directory_at(folder.get(), "sub"));
  EXPECT_EQ(mode_of(dir.path("sub")), 0700u);
  ASSERT_TRUE(make_private_directories(dir.path("a/b/c")));
  for (std::string_view level : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir.path(level)), 0700u) << level;
}

TEST(PrivateFile, TakenNamesAreNeverCreatedOverOrFollowed) {
  TempDir dir;
  const std::string kept = dir.file("kept", "contents", 0640);
  EXPECT_EQ(create_private_file_at(AT_FDCWD, kept.c_str(), O_WRONLY).error(), EEXIST);
  auto opened = open_or_create_private_file_at(AT_FDCWD, kept.c_str(), O_RDONLY);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->created);
  char read[16] = {};
  EXPECT_EQ(::read(opened->fd.get(), read, sizeof read), 8);
  EXPECT_EQ(mode_of(kept), 0640u) << "an existing file keeps its mode for its caller to judge";

  // A link at the name: nothing is made where it points.
  const std::string link = dir.path("link");
  std::filesystem::create_symlink(dir.path("target"), link);
  EXPECT_EQ(create_private_file_at(AT_FDCWD, link.c_str(), O_WRONLY).error(), EEXIST);
  EXPECT_EQ(open_or_create_private_file_at(AT_FDCWD, link.c_str(), O_WRONLY).error(), ELOOP);
  EXPECT_EQ(make_private_directory_at(AT_FDCWD, link.c_str()).error(), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir.path("target")));

  EXPECT_EQ(make_private_directory_at(AT_FDCWD, kept.c_str()).error(), EEXIST);
  EXPECT_EQ(make_private_directories(dir.path("kept/below")).error(), ENOTDIR);
  EXPECT_EQ(make_private_directories(kept).error(), ENOTDIR);
  EXPECT_TRUE(make_private_directories(dir.root())) << "an existing directory is accepted";
}

TEST(PrivateFile, NotPrivateBecauseNamesTheFaultAndTheRemedy) {
  TempDir dir;
  const std::string file = dir.file("f", "", 0600);
  const std::string open = dir.file("open", "", 0644);
  // The remedy is pasted into a shell: a name with a space or a quote is quoted.
  const std::string spaced = dir.file("my data's", "", 0644);
  const std::string folder = dir.dir("d");
  ::chmod(folder.c_str(), 0750);
  const std::string link = dir.path("l");
  std::filesystem::create_symlink(file, link);
  const std::string twice = dir.file("twice", "", 0600);
  std::filesystem::create_hard_link(twice, dir.path("twice-again"));
  const uid_t me = ::geteuid();
  const std::string other = std::to_string(me + 1);
  struct Case {
    std::string path;
    PrivateKind kind;
    uid_t owner;
    std::string want;
  };
  const Case cases[] = {
      {file, PrivateKind::File, me, ""},
      {open, PrivateKind::File, me,
       open + " is open to other users (mode 0644); make it private with: chmod 600 " + open},
      {spaced, PrivateKind::File, me,
       spaced + " is open to other users (mode 0644); make it private with: chmod 600 '" + dir.path("my data'\\''s") +
           "'"},
      {folder, PrivateKind::Directory, me,
       folder + " is open to other users (mode 0750); make it private with: chmod 700 " + folder},
      {file, PrivateKind::File, me + 1,
       file + " belongs to user " + std::to_string(me) + ", not to user " + other + "; give it back with: sudo chown " +
           other + " " + file},
      {link, PrivateKind::File, me, link + " is a symbolic link; put the file it points to in its place"},
      {link, PrivateKind::Directory, me, link + " is a symbolic link; put the directory it points to in its place"},
      {folder, PrivateKind::File, me, folder + " is not a regular file; move it out of the way"},
      {file, PrivateKind::Directory, me, file + " is not a directory; move it out of the way"},
      {twice, PrivateKind::File, me, twice + " has 2 hard links; remove the others, so that this is its only name"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(not_private_because(c.path, st, c.kind, c.owner), c.want) << c.path;
  }
  // Root on a user's data directory is sent to run as its owner, never to
  // take it; inside root's own directory a user's entry is given back.
  const std::string mine = dir.dir("data");
  struct stat theirs {};
  ASSERT_EQ(::lstat(mine.c_str(), &theirs), 0);
  theirs.st_uid = 4242;
  // The program is named by its full path: sudo looks for it on a PATH of
  // its own.
  const std::string program = *own_program_path();
  EXPECT_EQ(not_private_because(mine, theirs, PrivateKind::DataDirectory, 0),
            mine + " belongs to user 4242, not to root; run zintu-host as its owner, for example: sudo -u '#4242' " +
                shell_quote(program) + " serve --root " + mine + ", or give root a data directory of its own");
  EXPECT_EQ(not_private_because(mine, theirs, PrivateKind::Directory, 0),
            mine + " belongs to user 4242, not to user 0; give it back with: chown 0 " + mine);
  // A data directory another user restored is theirs throughout: one
  // command gives back all it holds, and giving away another's files takes
  // root.
  EXPECT_EQ(not_private_because(mine, theirs, PrivateKind::DataDirectory, 1000),
            mine + " belongs to user 4242, not to user 1000; give it and what it holds back with: sudo chown -R 1000 " +
                mine);
}

}  // namespace
}  // namespace zintu::os::private_file_test
