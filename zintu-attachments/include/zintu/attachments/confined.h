#pragma once
// Confined file access inside folders that users choose and that other
// programs may change while we work in them. Every entry is opened relative to
// an open directory handle, one path component at a time; no symbolic link is
// ever followed, neither as the last component nor on the way; and what was
// looked up by name is examined again on the open handle, so that a swap
// between look-up and use is reported instead of being used.
//
// A name is one path component: a name holding "/", or that is "." or "..",
// is refused with "Unsafe attachment name", and one holding a zero byte with
// an invalid-input error, both before any system call. Every handle is opened
// close-on-exec; each function says who closes what it returns, and closes its
// own intermediate handles on every path. No state, no locks: any thread may
// call them at once.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::attachments {

//! Where tests put a concurrent change or a failing disk: the moments these
//! operations cannot be caught at from outside. Empty members do nothing.
struct FileSeams {
  //! Runs between the two status reads of read_whole_file and of open_destination.
  std::function<void()> between_status_reads;
  //! Writes a new file's content in place of the plain write loop; the errno
  //! value on failure.
  std::function<std::expected<void, int>(int fd, std::string_view bytes)> write;
};

//! Opens `name` below `dir` read-only and non-blocking without following a
//! link (a link fails to open), with `directory` only when it is a directory.
//! "Unsafe attachment name", or "Cannot open selected file: " and the
//! system's description. The caller owns the handle.
[[nodiscard]] std::expected<UniqueFd, AppError> open_child(int dir, std::string_view name, bool directory);

//! Creates `name` below `dir` exclusively with mode 0600 (anything already
//! there, a link included, refuses it: "Cannot create imported file: " and the
//! system's description), writes all of `content`, flushes it to stable storage
//! and closes it. A failed write or flush is the system's error, and the
//! partly written file stays for the caller to remove.
[[nodiscard]] std::expected<void, AppError> write_new_file(int dir, std::string_view name, std::string_view content,
                                             const FileSeams& seams = {});

//! Opens the directory at an absolute path from "/" down, component by
//! component, without following a link. Repeated separators, a trailing one
//! and "." components do not count. "Directory path must be absolute",
//! "Unsafe directory path" (a ".." anywhere), "Invalid directory name" (a
//! component that is not UTF-8), or open_child's failures at the component
//! that cannot be opened. The caller owns the handle.
[[nodiscard]] std::expected<UniqueFd, AppError> open_directory_path(std::string_view path);

//! The whole content of the single-link regular file behind `file` (closed on
//! every path), at most `limit` bytes, unchanged in size and times from before
//! the read until after it. "Only regular files with one link can be
//! attached", "File exceeds the attachment size limit", "File changed while
//! attaching; choose it again", or the system's error of a failed read.
[[nodiscard]] std::expected<std::string, AppError> read_whole_file(UniqueFd file, std::uint64_t limit,
                                                     const FileSeams& seams = {});

//! The directory `name` below `dir`, made with mode 0700 when missing, and
//! refused unless it has no group or other permission bits ("Attachment
//! directory must be private"; the directory stays as it was). "Cannot create
//! attachment directory" when it can neither be made nor exists; a link or a
//! file in its place fails as open_child does. The owner is not examined. The
//! caller owns the handle.
[[nodiscard]] std::expected<UniqueFd, AppError> ensure_private_directory(int dir, std::string_view name);

//! A destination folder opened by its canonical path.
struct Destination {
  //! The absolute path with every link resolved.
  std::string path;
  UniqueFd dir;
};

//! Opens the directory at `path` as a destination: `path` itself must be a
//! directory and not a link, while links on the way to it are resolved. The
//! directory opened by its canonical path must be the one examined at `path`.
//! "Attachment destination must be absolute", "The selected working folder is
//! unavailable" (the system's error as its cause), "Attachment destination is
//! not a regular directory", "Attachment destination changed; choose it
//! again", or the failure to resolve or open the canonical path. The caller
//! owns the handle.
[[nodiscard]] std::expected<Destination, AppError> open_destination(std::string_view path, const FileSeams& seams = {});

//! The system's description of an errno value, as the messages above append it.
std::string system_description(int err);

}  // namespace zintu::attachments
