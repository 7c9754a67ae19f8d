#pragma once
// Confined file access: every operation works relative to an open directory
// handle, one component at a time, and never follows a symbolic link. Files
// are read only when they are regular files with one link, within a byte
// limit, and unchanged from before the open until after the read. Writes go to
// a new exclusive file that is synced, and replace a target only by a rename
// within the same directory.
//
// Functions borrow descriptors passed as `int` and own those returned as
// UniqueFd. No state is kept between calls; any thread may call them.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintu/os/digest.h"
#include "zintu/os/unique_fd.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

using UniqueFd = zintu::UniqueFd;

//! The handle of a directory opened by absolute path, with the identities of
//! every directory from "/" down to it (one more than the path's components).
struct OpenedDir {
  UniqueFd dir;
  std::vector<Identity> chain;
};

//! The result of a checked read.
struct CheckedRead {
  std::string content;
  FileVersion version;
};

using PathSet = std::set<std::string>;

//! "{} MiB", "{} KiB" or "{} bytes", whichever unit divides n exactly.
std::string size_text(std::uint64_t n);

//! The shell command that gives the file at `path` (absolute) a copy of its
//! own in place of a hard link, keeping its content, mode and times:
//! "cd {dir} && cp -p {name} {name}.own && mv -f {name}.own {name}", quoted.
std::string own_copy_command(std::string_view path);

//! Lower-case hexadecimal SHA-256 of the bytes (64 characters).
using os::sha256_hex;

[[nodiscard]] std::expected<std::vector<std::string>, StoreError> split_absolute_path(std::string_view path);
[[nodiscard]] std::expected<OpenedDir, StoreError> open_dir_path(std::string_view path);
//! The parent's OpenedDir and the last component of an absolute path.
[[nodiscard]] std::expected<std::pair<OpenedDir, std::string>, StoreError> open_parent_dir(std::string_view path);
//! Opens a child directory without following links; a link or a non-directory
//! fails with the Io kind (ELOOP, ENOTDIR).
[[nodiscard]] std::expected<UniqueFd, StoreError> open_dir_at(int dir, std::string_view name);

[[nodiscard]] std::expected<struct stat, StoreError> fstat_fd(int fd);
[[nodiscard]] std::expected<Identity, StoreError> fd_identity(int fd);
//! The same, closing the descriptor after the call.
[[nodiscard]] std::expected<Identity, StoreError> fd_identity(UniqueFd fd);
inline Identity identity_of(const struct stat& st) {
  return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
//! The no-follow status of a name under a directory; nullopt when it does not exist.
[[nodiscard]] std::expected<std::optional<struct stat>, StoreError> stat_at_nofollow(int dir, std::string_view name);
//! The same, closing the directory handle after the call.
[[nodiscard]] std::expected<std::optional<struct stat>, StoreError> stat_at_nofollow(UniqueFd dir, std::string_view name);
//! Device, inode, mode, link count, size, modification and change times all equal.
bool same_status(const struct stat& a, const struct stat& b);

inline constexpr std::string_view kOwnerDirectoryRefused =
    "owner directory must be owned by the current user with mode 0700";
//! Owned by the effective user with no group or other permission bits;
//! otherwise the unsafe-path error kOwnerDirectoryRefused.
[[nodiscard]] std::expected<void, StoreError> check_private_owner_dir(int dir);

//! Names of the directory in ascending byte order, "." and ".." left out.
//! With a name limit, a listing that would pass it fails with
//! "{prefix/name} exceeds the tree limit of {quote} entries".
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> list_directory(int dir,
                                                                   std::optional<std::uint64_t> name_limit,
                                                                   std::uint64_t limit_to_quote,
                                                                   std::string_view message_prefix);

//! The set holds the path or a member below it ("path/...").
bool path_set_covers(const PathSet& set, std::string_view path);

//! Reads one regular single-link file under the handle within `limit` bytes.
[[nodiscard]] std::expected<CheckedRead, StoreError> open_regular_file_at(int dir, std::string_view name,
                                                            std::string_view display_path,
                                                            std::uint64_t limit);
//! The same within a running total: `running` grows by the file's size on success.
[[nodiscard]] std::expected<CheckedRead, StoreError> read_file_within_budget(int dir, std::string_view name,
                                                               std::string_view display_path,
                                                               std::uint64_t per_file_limit,
                                                               std::uint64_t total_limit,
                                                               std::uint64_t& running);

//! SHA-256 (hex) and length of the whole file behind the descriptor.
[[nodiscard]] std::expected<std::pair<std::string, std::uint64_t>, StoreError> hash_file_from_start(int fd);

//! Writes out everything of the file system that holds `fd`: one
//! synchronisation where a tree of new files would otherwise take one per
//! file and folder.
[[nodiscard]] std::expected<void, StoreError> sync_file_system(int fd);

//! Replaces or creates the named file through a synced temporary file and a rename.
[[nodiscard]] std::expected<void, StoreError> write_file_atomically_at(int dir, std::string_view name,
                                                         std::string_view bytes);
//! Creates a file that must not exist yet, with the given mode, synced with its directory.
[[nodiscard]] std::expected<void, StoreError> create_new_file_at(int dir, std::string_view name, std::string_view bytes,
                                                   mode_t mode);
//! Creates a file that must not exist yet, with the given mode, without
//! synchronising it: for a tree of new files synchronised together.
[[nodiscard]] std::expected<void, StoreError> write_new_file_at(int dir, std::string_view name, std::string_view bytes,
                                                  mode_t mode);
//! The same, with the new file's status once written.
[[nodiscard]] std::expected<struct stat, StoreError> write_new_file_status_at(int dir, std::string_view name,
                                                                              std::string_view bytes, mode_t mode);
//! The same as write_new_file_at, its write-out started, the file left open for the caller to
//! synchronise with others.
[[nodiscard]] std::expected<UniqueFd, StoreError> write_unsynced_file_at(int dir, std::string_view name,
                                                           std::string_view bytes, mode_t mode);
//! The parent directory of a relative path below root and the last component;
//! with `create`, missing directories are made with mode 0700.
[[nodiscard]] std::expected<std::pair<UniqueFd, std::string>, StoreError> open_parent_at(int root, std::string_view relative,
                                                                          bool create);
[[nodiscard]] std::expected<void, StoreError> create_file_below(int root, std::string_view relative, std::string_view bytes,
                                                  mode_t mode);

//! Opens the directory at an absolute path and requires it to be the expected
//! one; otherwise "{path}: root was replaced".
[[nodiscard]] std::expected<UniqueFd, StoreError> open_root_checked(std::string_view path, std::uint64_t expected_dev,
                                                      std::uint64_t expected_ino);

//! Joins a relative directory path and a name ("" at the root).
std::string child_path(std::string_view parent, std::string_view name);

}  // namespace zintu::projects
