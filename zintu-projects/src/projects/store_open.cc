/*
 * Turns a root path into a CopyStore that holds an exclusive lock on its directory. Each step
 * relies on the one before: limits are checked first, the root is created if absent and opened
 * relative to its parent's descriptor, its privacy is checked, the lock is taken, and only then
 * does recovery run. A failing step returns its error, and a directory or lock file created by
 * then stays on disk.
 */
#include "zintu/projects/store_open.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zintu/filesystem/confined.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/projects/landing.h"

namespace zintu::projects {

[[nodiscard]] std::expected<CopyStore, StoreError> open_store(std::string_view root, const Limits& limits) {
  if (auto v = validate_limits(limits); !v) return std::unexpected(v.error());
  auto parent = open_parent_dir(root);
  if (!parent) return std::unexpected(parent.error());
  const int parent_fd = parent->first.dir.get();
  const std::string& name = parent->second;
  auto st = stat_at_nofollow(parent_fd, name);
  if (!st) return std::unexpected(st.error());
  if (!*st) {
    if (auto made = os::make_private_directory_at(parent_fd, name.c_str()); !made) {
      return std::unexpected(StoreError::io(made.error()));
    }
    // Syncing the parent is what makes the new directory's entry survive a crash.
    if (::fsync(parent_fd) != 0) return std::unexpected(StoreError::io(errno));
  }
  auto dir = open_dir_at(parent_fd, name);
  if (!dir) return std::unexpected(dir.error());
  if (auto c = check_private_owner_dir(dir->get()); !c) {
    // The store's root is refused at start-up: the refusal says which
    // folder it is and what to do about it.
    auto root_st = fstat_fd(dir->get());
    if (!root_st) return std::unexpected(root_st.error());
    return std::unexpected(StoreError::unsafe_path(
        std::string(kOwnerDirectoryRefused) + ": " +
        os::not_private_because(root, *root_st, os::PrivateKind::Directory, ::geteuid())));
  }

  auto opened_lock = os::open_or_create_private_file_at(dir->get(), ".lock", O_RDWR | O_NONBLOCK);
  if (!opened_lock) return std::unexpected(StoreError::io(opened_lock.error()));
  UniqueFd lock_fd = std::move(opened_lock->fd);
  const int lock = lock_fd.get();
  auto lock_st = fstat_fd(lock);
  if (!lock_st) return std::unexpected(lock_st.error());
  if (!S_ISREG(lock_st->st_mode) || lock_st->st_nlink != 1) {
    return std::unexpected(StoreError::unsafe_path(".lock: expected a regular file with one link"));
  }
  // LOCK_NB makes a second opener fail at once with locked() instead of waiting. The lock belongs
  // to the open file description, so it must move into the store along with lock_fd to outlast
  // this function.
  if (os::retry_eintr([&] { return ::flock(lock, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(StoreError::locked());
    return std::unexpected(StoreError::io(errno));
  }
  CopyStore store(std::string(root), limits, std::move(*dir), std::move(lock_fd));
  // Recovery runs under the lock, so no other opener can be recovering the same root.
  if (auto r = recover_copies(store); !r) return std::unexpected(r.error());
  return store;
}

}  // namespace zintu::projects
