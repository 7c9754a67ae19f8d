#pragma once
// A private temporary folder for one test, removed with everything in it when
// the object goes: made by mkdtemp under the system's temporary folder
// ($TMPDIR, else /tmp), named by its canonical path (no symbolic link in it),
// so that what the code under test resolves compares equal to what the test
// builds. Not shared between threads while it is being made or removed.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zintu::test_support {

class TempDir {
 public:
  //! An empty folder; throws std::runtime_error when none can be made, so
  //! that the test fails rather than writes elsewhere.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  //! The folder.
  const std::filesystem::path& path() const { return path_; }
  //! The folder as text.
  const std::string& root() const { return root_; }
  //! `relative` inside the folder, as text; nothing is made.
  std::string path(std::string_view relative) const;
  std::string operator/(std::string_view relative) const { return path(relative); }
  //! The folder `relative` inside it, made with its parents.
  std::string dir(std::string_view relative) const;
  //! The file `relative` inside it, written with `content` and given `mode`,
  //! its parent folders made first.
  std::string file(std::string_view relative, std::string_view content = "", mode_t mode = 0644) const;

 private:
  std::filesystem::path path_;
  std::string root_;
};

//! The same folder under the name the terminal and providers tests lay a
//! user's home out in.
using TempTree = TempDir;

}  // namespace zintu::test_support
