/*
 * Makes a uniquely named folder on construction, builds paths beneath it, and deletes the whole
 * tree on destruction.
 */
#include "zintu/test_support/temp_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "zintu/test_support/files.h"

namespace zintu::test_support {

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so this must be a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "zintu-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
  }
  std::error_code ec;
  path_ = std::filesystem::canonical(pattern, ec);
  // Falls back instead of throwing: a throw here would skip the destructor and leave the folder
  // behind.
  if (ec) path_ = pattern;
  root_ = path_.string();
}

TempDir::~TempDir() {
  if (root_.empty()) return;
  // With an error_code, a failed delete cannot throw out of the destructor and end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::path(std::string_view relative) const {
  std::string out = root_;
  // Joined as text, so "/a" gives root_ + "//a", where operator/ would drop the root.
  out += '/';
  out += relative;
  return out;
}

std::string TempDir::dir(std::string_view relative) const {
  std::string out = path(relative);
  // Creates missing parents too, and accepts a folder that already exists.
  std::filesystem::create_directories(out);
  return out;
}

std::string TempDir::file(std::string_view relative, std::string_view content, mode_t mode) const {
  std::string out = path(relative);
  write_file(out, content, mode);
  return out;
}

}  // namespace zintu::test_support
