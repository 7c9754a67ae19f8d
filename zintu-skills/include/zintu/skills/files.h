#pragma once
// Confined file access: folders are opened as handles from "/" one component
// at a time without following links, and everything else is reached relative
// to such a handle. A file is read only when it is a regular file with one
// link and no set-user-ID or set-group-ID bit, within a byte bound, and
// unchanged from before the read to after it. New files are created
// exclusively with mode 0600 and flushed.
//
// Handles are passed as `int` (borrowed) and returned as UniqueFd (owned).
// No state is kept between calls; any thread may call them.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/os/unique_fd.h"
#include "zintu/skills/error.h"

namespace zintu::skills {

enum class FileType : std::uint8_t { Regular, Directory, Symlink, Pipe, CharDevice, BlockDevice, Socket };

//! The path when absolute, else the working directory joined with it.
Result<std::string> absolute_path(std::string_view path);
//! The folder at absolute_path(path), reached from "/" without following
//! links; with `create`, missing folders are made with mode 0700.
Result<UniqueFd> open_directory_path(std::string_view path, bool create);
//! The named sub-folder, read-only, without following a link.
Result<UniqueFd> open_child_directory(int dir, std::string_view name);
//! openat with close-on-exec added; a name with a zero byte fails as Io (EINVAL).
Result<UniqueFd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0);
//! The entry's type, read without following a link.
Result<FileType> entry_type(int dir, std::string_view name);
//! The folder's names sorted by bytes, at most `max_names` of them.
Result<std::vector<std::string>> list_directory(int dir, std::uint64_t max_names);
//! One name of a listing, with its type as entry_type gives it when the
//! folder's records carry it (none when the file system leaves it out).
struct DirectoryEntry {
  std::string name;
  std::optional<FileType> type;
};
//! list_directory with each name's type from the same reading.
Result<std::vector<DirectoryEntry>> list_directory_entries(int dir, std::uint64_t max_names);
//! list_directory_entries read through `dir` itself, a folder handle this
//! caller opened and has not read from (its reading position is at the
//! start, and moves to the end): one opening less than a handle of unknown
//! position needs.
Result<std::vector<DirectoryEntry>> list_opened_directory_entries(int dir, std::uint64_t max_names);

//! Called between reading a file and taking its status again (tests use it to
//! change the file at that moment).
using ReadObserver = std::function<void()>;
//! The bytes of a single-link regular file, at most `max_bytes`.
Result<std::string> read_regular_file(int dir, std::string_view name, std::uint64_t max_bytes,
                                      const ReadObserver& observer = nullptr);
//! read_regular_file of a name that a listing has just given as a regular
//! file: its type is not looked up by name again; the open file's own status
//! is checked all the same, so a file swapped in since fails as a special file.
Result<std::string> read_listed_file(int dir, std::string_view name, std::uint64_t max_bytes,
                                     const ReadObserver& observer = nullptr);
//! Creates the file exclusively with mode 0600, writes every byte and flushes
//! it (unless `flush` is false).
Result<void> create_private_file(int dir, std::string_view name, std::string_view bytes, bool flush = true);
//! Replaces the file whole through a new private file `{temporary_prefix}{uuid}`
//! beside it (written, flushed, renamed over it, the folder flushed); the
//! temporary file is removed when a step fails.
Result<void> replace_private_file(int dir, std::string_view name, std::string_view bytes,
                                  std::string_view temporary_prefix);

//! Reads `read_some` (returning bytes read, 0 at the end, or -errno) to its end,
//! at most `max_bytes` (no bound at UINT64_MAX); more is LimitExceeded "input bytes".
//! `expected`, the size the source is thought to have, only sizes the first read.
Result<std::string> read_bounded(const std::function<long(char*, std::size_t)>& read_some, std::uint64_t max_bytes,
                                 std::uint64_t expected = UINT64_MAX);
//! The same over a descriptor.
Result<std::string> read_bounded(int fd, std::uint64_t max_bytes, std::uint64_t expected = UINT64_MAX);

//! fsync of a descriptor, as Io on failure.
Result<void> sync_fd(int fd);

}  // namespace zintu::skills
