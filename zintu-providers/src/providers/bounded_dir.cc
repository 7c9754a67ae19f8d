#include "zintu/providers/bounded_dir.h"
#include "zintu/os/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace zintu::providers {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<std::string> child_dir(std::string_view parent, std::string_view name) {
  std::string path = os::join_path(parent, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<std::vector<std::string>> list_dir_bounded(std::string_view path) {
  const std::string dir(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  // Opened without following a link, should the folder have been swapped for
  // one since the status was read.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<DIR, DirCloser> handle(::fdopendir(fd));
  if (!handle) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entries.size() == kMaxListedEntries) return std::nullopt;
    entries.push_back(os::join_path(dir, name));
  }
}

}  // namespace zintu::providers
