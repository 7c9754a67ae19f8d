/*
 * Replaces a file's content so that a reader sees either the old file or the whole new one. The
 * bytes go to a temporary file in the target's own folder, are synced, and are then renamed over
 * the target. Both names are resolved against one directory descriptor, which keeps the rename
 * within that folder even if its path changes meanwhile.
 */
#include "zintu/os/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/random.h"

namespace zintu::os {
namespace {

constexpr int kNameAttempts = 100;

// Used here for the paths in errors; the file calls themselves take the bare name.
std::string joined(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

[[nodiscard]] std::expected<void, SysError> write_file_atomically_at(int dir, std::string_view dir_path, std::string_view name,
                                                       std::string_view bytes, const AtomicWrite& how) {
  const std::string target(name);
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < kNameAttempts && !file.valid(); ++attempt) {
    temp = how.temporary_name();
    auto made = create_private_file_at(dir, temp.c_str(), O_WRONLY);
    if (made) {
      file = std::move(*made);
    } else if (made.error() != EEXIST) {
      // Only a name that is already taken is worth another attempt.
      return std::unexpected(SysError{"open", joined(dir_path, temp), made.error()});
    }
  }
  if (!file.valid()) return std::unexpected(SysError{"open", joined(dir_path, temp), EEXIST});

  // Removes the temporary file on any failure up to the rename. The error code comes in by value,
  // so the cleanup calls cannot overwrite it through errno.
  const auto failed = [&](const char* call, int code) {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(SysError{call, joined(dir_path, temp), code});
  };
  // The mode is set on the descriptor so that the creation mask has no say.
  if (how.mode != 0600 && ::fchmod(file.get(), how.mode) != 0) return failed("fchmod", errno);
  if (auto w = write_all(file.get(), bytes); !w) return failed("write", w.error());
  // Synced before the rename, or a crash could leave the target's name on incomplete content.
  if (auto s = sync(file.get()); !s) return failed("fsync", s.error());
  file.reset();
  if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return failed("rename", errno);
  if (!how.sync_folder) return {};
  // The new content is already in place here: this error means that the rename may not survive a
  // crash, not that the old file is still there.
  if (auto s = sync(dir); !s) return std::unexpected(SysError{"fsync", std::string(dir_path), s.error()});
  return {};
}

[[nodiscard]] std::expected<void, SysError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const AtomicWrite& how) {
  std::filesystem::path folder = target.parent_path();
  // A bare file name has no parent path and means the current directory.
  if (folder.empty()) folder = ".";
  auto dir = open_directory(folder.c_str());
  if (!dir) return std::unexpected(SysError{"open", folder.native(), dir.error()});
  return write_file_atomically_at(dir->get(), folder.native(), target.filename().native(), bytes, how);
}

std::string dot_tmp_name() { return ".tmp" + random_alphanumeric(6); }

}  // namespace zintu::os
