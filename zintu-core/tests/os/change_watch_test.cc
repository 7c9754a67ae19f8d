// The change watch against the real file system: every kind of change to a
// watched folder or file is reported, reading is not, and a report stays.

#include "zintu/os/change_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zintu/test_support/temp_dir.h"

namespace zintu::os::change_watch_test {
namespace {

namespace fs = std::filesystem;
using zintu::test_support::TempDir;

// The stream is a temporary, closed when the statement ends, so the change is complete on return.
// Opening truncates the file, so writing the same text still changes it.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A folder with a file and a sub-folder, watched as the skills library
// watches a package: each folder and each file.
class ChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder());
    fs::create_directory(folder() / "sub");
    write(file(), "text");
  }
  fs::path folder() const { return fs::path(dir_.root()) / "package"; }
  fs::path file() const { return folder() / "file.md"; }
  // The sub-folder needs its own watch because inotify does not reach below the folder it is
  // given. The checks are EXPECT and not ASSERT, since a fatal assertion needs a function that
  // returns void.
  ChangeWatch watched() const {
    ChangeWatch watch;
    EXPECT_TRUE(watch.add(folder(), ChangeWatch::kFolderEvents | IN_DONT_FOLLOW));
    EXPECT_TRUE(watch.add(folder() / "sub", ChangeWatch::kFolderEvents | IN_DONT_FOLLOW));
    EXPECT_TRUE(watch.add(file(), ChangeWatch::kFileEvents | IN_DONT_FOLLOW));
    return watch;
  }

  TempDir dir_;
};

TEST_F(ChangeWatchTest, EveryChangeIsReportedAndStays) {
  struct Case {
    const char* change;
    std::function<void()> make;
  };
  // The lambdas work out their paths when they run, so each acts on the tree rebuilt for its case.
  const std::vector<Case> cases = {
      {"a file written with the same text", [&] { write(file(), "text"); }},
      {"a file truncated", [&] { fs::resize_file(file(), 0); }},
      {"a file's mode changed",
       [&] { fs::permissions(file(), fs::perms::owner_exec, fs::perm_options::add); }},
      {"a file opened for writing and closed",
       [&] { ::close(::open(file().c_str(), O_WRONLY | O_CLOEXEC)); }},
      {"a second link made outside the folder",
       [&] { fs::create_hard_link(file(), fs::path(dir_.root()) / "link"); }},
      {"a file added", [&] { write(folder() / "new.md", "new"); }},
      {"a file added in a sub-folder", [&] { write(folder() / "sub" / "new.md", "new"); }},
      {"a file removed", [&] { fs::remove(file()); }},
      {"a file renamed in", [&] {
         // Written where no watch looks, so what is reported is the rename that replaces the
         // watched file.
         write(fs::path(dir_.root()) / "outside.md", "other");
         fs::rename(fs::path(dir_.root()) / "outside.md", file());
       }},
      {"a sub-folder moved away", [&] { fs::rename(folder() / "sub", fs::path(dir_.root()) / "sub"); }},
      {"the folder moved away and back",
       [&] {
         // The folder ends at its old path with its old content, so only a watch active during the
         // moves can tell.
         fs::rename(folder(), fs::path(dir_.root()) / "moved");
         fs::rename(fs::path(dir_.root()) / "moved", folder());
       }},
  };
  for (const Case& c : cases) {
    // Clears what the earlier cases left inside and outside the folder, then builds it anew. The
    // watch comes after this, or it would report the clearing itself.
    fs::remove_all(folder());
    fs::remove_all(fs::path(dir_.root()) / "link");
    fs::remove_all(fs::path(dir_.root()) / "sub");
    SetUp();
    ChangeWatch watch = watched();
    ASSERT_TRUE(watch.quiet()) << c.change;
    c.make();
    EXPECT_FALSE(watch.quiet()) << c.change;
    EXPECT_FALSE(watch.quiet()) << c.change << ": a report must stay";
  }
}

TEST_F(ChangeWatchTest, ReadingAndListingAreNotChanges) {
  ChangeWatch watch = watched();
  std::ifstream in(file());
  std::string text;
  in >> text;
  EXPECT_EQ(text, "text");
  // Walking the tree is the act under test, so the loop has no body.
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(folder())) {
  }
  struct stat st {};
  EXPECT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_TRUE(watch.quiet());
}

TEST_F(ChangeWatchTest, AWatchThatCouldNotBeSetIsNeverQuiet) {
  ChangeWatch watch;
  EXPECT_FALSE(watch.add(folder() / "missing", ChangeWatch::kFileEvents));
  // A path without a watch could change unnoticed, so one failed add disarms the whole object and
  // quiet answers false though nothing has changed.
  EXPECT_FALSE(watch.armed());
  EXPECT_FALSE(watch.quiet());
  // A later watch does not arm it again.
  EXPECT_FALSE(watch.add(file(), ChangeWatch::kFileEvents));
  EXPECT_FALSE(watch.quiet());
}

}  // namespace
}  // namespace zintu::os::change_watch_test
