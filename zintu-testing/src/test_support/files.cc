/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged. replace_file builds on
 * write_file and adds the rename; none of the functions reports a failure, so a test notices one
 * by what it reads afterwards.
 */
#include "zintu/test_support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fstream>
#include <iterator>

namespace zintu::test_support {

void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  {
    // The inner block ends the stream's life, so the content is flushed and the file closed before
    // its mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

void replace_file(const std::filesystem::path& path, std::string_view content) {
  static std::atomic<unsigned> made{0};
  std::filesystem::path staged = path;
  // The process id and the counter keep staged names apart between processes and threads: in
  // process 812 the first staging of a.json is a.json.staged-812-0. Staying in the same folder
  // keeps the rename within one file system, where it is atomic.
  staged += ".staged-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  write_file(staged, content);
  std::rename(staged.c_str(), path.c_str());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // Drops the file type bits: 0100644 becomes 0644. When lstat fails, the zeroed `st` gives 0.
  return st.st_mode & 07777;
}

}  // namespace zintu::test_support
