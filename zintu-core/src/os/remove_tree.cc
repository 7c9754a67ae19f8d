#include "zintu/os/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "zintu/os/unique_fd.h"

namespace zintu::os {
namespace {

// One open folder of a removal and the folders below it still to remove.
struct RemovalLevel {
  UniqueFd fd;
  std::string name;  // in the folder above
  std::vector<std::string> folders;
};

UniqueFd open_folder_at(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Unlinks every entry of the open folder but its folders, which it notes.
// The names are read whole before anything is unlinked, so that no entry is
// passed over while the folder changes under its reader.
void unlink_entries(RemovalLevel& level) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  alignas(dirent64) char buffer[8192];
  for (;;) {
    const ssize_t got = ::getdents64(level.fd.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
    }
  }
  for (auto& [name, type] : entries) {
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      level.folders.push_back(std::move(name));
    } else {
      (void)::unlinkat(level.fd.get(), name.c_str(), 0);
    }
  }
}

}  // namespace

void remove_tree(const std::string& path) {
  UniqueFd root = open_folder_at(AT_FDCWD, path.c_str());
  if (!root.valid()) return;
  // Depth first with one open folder per level, not by recursion: a tool's
  // folders may nest deeper than a thread's stack would take.
  std::vector<RemovalLevel> levels;
  levels.push_back(RemovalLevel{std::move(root), path, {}});
  unlink_entries(levels.back());
  while (!levels.empty()) {
    RemovalLevel& top = levels.back();
    if (top.folders.empty()) {
      const std::string name = std::move(top.name);
      levels.pop_back();
      (void)::unlinkat(levels.empty() ? AT_FDCWD : levels.back().fd.get(), name.c_str(), AT_REMOVEDIR);
      continue;
    }
    std::string name = std::move(top.folders.back());
    top.folders.pop_back();
    UniqueFd child = open_folder_at(top.fd.get(), name.c_str());
    if (!child.valid()) continue;
    levels.push_back(RemovalLevel{std::move(child), std::move(name), {}});
    unlink_entries(levels.back());
  }
}

}  // namespace zintu::os
