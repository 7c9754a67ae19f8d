/*
 * Deletes a private directory in two stages, so that an interrupted deletion can be taken up
 * again. begin_private_deletion() renames the directory to a ".deleting-" name beside it, and
 * inspect_pending_deletion() records the parent descriptor, the name and the identity found there.
 * finish_private_deletion() takes that record, confirms the identity and removes the tree. Calling
 * begin again after an interruption finds the old name gone and goes straight to inspecting the
 * renamed one.
 */
#include "zintu/projects/deletion.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zintu/filesystem/tree.h"

namespace zintu::projects {
namespace {

StoreError ownership_refused() {
  return StoreError::unsafe_path("deletion directory must be owned by the current user and not writable by others");
}

// The mask 022 covers the write bits of group and others: mode 0755 gives 0 and passes, 0775 gives
// 020 and is refused. The owner must match the effective user, not the real one.
[[nodiscard]] std::expected<void, StoreError> check_deletion_owner(const struct stat& st) {
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return std::unexpected(ownership_refused());
  return {};
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Accepts only lowercase hex in groups of 8-4-4-4-12 joined by hyphens. With no slash or dot
// allowed, an accepted id is always a single name directly below the parent.
[[nodiscard]] std::expected<void, StoreError> validate_store_id(std::string_view id) {
  const auto refuse = [] { return std::unexpected(StoreError::unsafe_path("invalid copy/review id")); };
  if (id.size() != 36) return refuse();
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? id[i] != '-' : !is_lower_hex(id[i])) return refuse();
  }
  return {};
}

[[nodiscard]] std::expected<PendingDeletion, StoreError> begin_private_deletion(std::string_view parent, std::string_view id) {
  if (auto v = validate_store_id(id); !v) return std::unexpected(v.error());
  auto opened = open_dir_path(parent);
  if (!opened) return std::unexpected(opened.error());
  UniqueFd parent_fd = std::move(opened->dir);
  // Checked through the open descriptor, which the later calls also use, so the directory checked
  // is the one worked in.
  auto parent_st = fstat_fd(parent_fd.get());
  if (!parent_st) return std::unexpected(parent_st.error());
  if (auto c = check_deletion_owner(*parent_st); !c) return std::unexpected(c.error());
  std::string deleting = fmt::format(".deleting-{}", id);

  auto entry = stat_at_nofollow(parent_fd.get(), id);
  if (!entry) return std::unexpected(entry.error());
  // No entry under the id is not an error: an earlier call may already have renamed it, which the
  // inspection at the end finds out.
  if (*entry) {
    auto dir = open_dir_at(parent_fd.get(), id);
    if (!dir) return std::unexpected(dir.error());
    auto dir_st = fstat_fd(dir->get());
    if (!dir_st) return std::unexpected(dir_st.error());
    if (auto c = check_deletion_owner(*dir_st); !c) return std::unexpected(c.error());
    const Identity moved = identity_of(*dir_st);
    // A different device number means another filesystem is mounted here, and that is refused
    // before anything is renamed.
    if (moved.dev != static_cast<std::uint64_t>(parent_st->st_dev)) {
      return std::unexpected(StoreError::unsafe_path("private directory crosses a mount"));
    }
    const std::string from(id);
    // RENAME_NOREPLACE makes an existing target fail with EEXIST; a plain rename would silently
    // replace an empty directory of that name.
    if (::renameat2(parent_fd.get(), from.c_str(), parent_fd.get(), deleting.c_str(), RENAME_NOREPLACE) != 0) {
      return std::unexpected(StoreError::io(errno));
    }
    // Makes the new name durable before any content is removed.
    if (::fsync(parent_fd.get()) != 0) return std::unexpected(StoreError::io(errno));
    // The rename works by name, not on the descriptor opened above, so the result is opened again
    // and compared with the identity taken before.
    auto again = open_dir_at(parent_fd.get(), deleting);
    if (!again) return std::unexpected(again.error());
    auto again_id = fd_identity(again->get());
    if (!again_id) return std::unexpected(again_id.error());
    if (*again_id != moved) return std::unexpected(StoreError::unsafe_path("private directory changed during deletion"));
  }
  return inspect_pending_deletion(std::move(parent_fd), std::move(deleting));
}

// An absent name still succeeds, with pending left unset, and the caller gets the parent and name
// back in the record.
[[nodiscard]] std::expected<PendingDeletion, StoreError> inspect_pending_deletion(UniqueFd parent, std::string name) {
  auto entry = stat_at_nofollow(parent.get(), name);
  if (!entry) return std::unexpected(entry.error());
  PendingDeletion out;
  if (*entry) {
    auto dir = open_dir_at(parent.get(), name);
    if (!dir) return std::unexpected(dir.error());
    auto st = fstat_fd(dir->get());
    if (!st) return std::unexpected(st.error());
    if (auto c = check_deletion_owner(*st); !c) return std::unexpected(c.error());
    out.pending = true;
    out.identity = identity_of(*st);
  }
  out.name = std::move(name);
  out.parent = std::move(parent);
  return out;
}

// Nothing pending counts as success. Otherwise the name is opened afresh and must still have the
// recorded identity, since the entry could have been swapped after the inspection.
[[nodiscard]] std::expected<void, StoreError> finish_private_deletion(PendingDeletion deletion) {
  if (!deletion.pending) return {};
  const int parent = deletion.parent.get();
  auto dir = open_dir_at(parent, deletion.name);
  if (!dir) return std::unexpected(dir.error());
  auto id = fd_identity(dir->get());
  if (!id) return std::unexpected(id.error());
  if (*id != deletion.identity) return std::unexpected(StoreError::unsafe_path("deletion directory was replaced"));
  auto parent_st = fstat_fd(parent);
  if (!parent_st) return std::unexpected(parent_st.error());
  if (auto r = remove_tree(parent, deletion.name, parent_st->st_dev, deletion.identity); !r) return r;
  // Syncing the parent makes the removal of the directory's own entry durable before success is
  // reported.
  if (::fsync(parent) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

}  // namespace zintu::projects
