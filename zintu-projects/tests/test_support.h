#pragma once
// Fixtures shared by the tests of this library: a temporary directory that is
// removed with everything in it, and small helpers to lay out trees.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "zintu/test_support/files.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::projects::testing {

using zintu::test_support::read_file;
using zintu::test_support::TempDir;
using zintu::test_support::write_file;

inline void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline int open_dir(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

inline const char* kOpensshKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

}  // namespace zintu::projects::testing

#include <sys/mount.h>

namespace zintu::projects::testing {

// A tmpfs mounted on a directory for the life of the object; mounted() is
// false where the test may not mount (the test then skips).
class TmpfsMount {
 public:
  explicit TmpfsMount(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = ::mount("none", path.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace zintu::projects::testing
