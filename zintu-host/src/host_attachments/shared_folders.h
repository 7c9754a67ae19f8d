#pragma once
// Folders of the host shared with viewing devices, so that a viewer can browse
// them and attach files from them without uploading anything. Everything is
// read through the confined operations, below the shared folder only, and a
// shared folder is recognised by the device and inode numbers it had when it
// was shared: one moved or replaced since is refused.
//
// A shared path names an entry relative to a shared folder: the empty text
// for the folder itself, else 1 to 32 components joined by single "/", none
// empty, "." or "..", none holding "\", at most 4096 bytes of UTF-8 without
// control characters.
//
// Both operations only read; no lock, any thread, several viewers at once.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/attachments/store.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/unique_fd.h"
#include "zintu/wire/host_files.h"

namespace zintu::host_attachments {

//! Shared folders a listing accepts, directory entries it reads and keeps,
//! bytes of a listed name, components and bytes of a shared path.
inline constexpr std::size_t kMaxSharedFolders = 8;
inline constexpr std::size_t kMaxEntriesRead = 1024;
inline constexpr std::size_t kMaxEntriesKept = 256;
inline constexpr std::size_t kMaxEntryNameBytes = 256;
inline constexpr std::size_t kMaxSharedPathComponents = 32;
inline constexpr std::size_t kMaxSharedPathBytes = 4096;

//! A folder of the host shared with viewers, as the remote settings hold it.
using wire::SharedAttachmentFolder;

//! One line of a listing.
struct SharedFolderEntry {
  //! The entry's file name; for a shared folder itself its display name.
  std::string name;
  //! The entry's shared path; empty for a shared folder itself.
  std::string path;
  //! Bytes from the entry's status; 0 for a shared folder itself.
  std::uint64_t size = 0;
  //! The shared folder it belongs to.
  Uuid folder;
  bool is_directory = false;

  friend bool operator==(const SharedFolderEntry&, const SharedFolderEntry&) = default;
};

struct SharedFolderListing {
  std::vector<SharedFolderEntry> entries;
  //! Some entries were not read or not kept.
  bool truncated = false;
};

//! The components of a shared path; "Invalid shared path".
[[nodiscard]] std::expected<std::vector<std::string>, AppError> shared_path_components(std::string_view path);

//! The directory `path` names below `folder`, after checking that the folder
//! is still the one that was shared ("Shared folder changed; select it again
//! on the host"). The caller owns the handle.
[[nodiscard]] std::expected<UniqueFd, AppError> open_shared_directory(const SharedAttachmentFolder& folder, std::string_view path);

//! Sorts directories before files, each kind by the Unicode lower-case form
//! of the name compared byte by byte; equal names keep their order.
void order_shared_folder_entries(std::vector<SharedFolderEntry>& entries);

//! Without a folder: the shared folders themselves, in their order ("Choose a
//! shared folder first" for a non-empty path). With one: the directories and
//! single-link regular files at `path` below it, without hidden names,
//! sorted. "Too many shared folders", "Shared folder is no longer available",
//! "Could not open shared folder", "Could not list shared folder", the
//! system's error of an entry whose status cannot be read, and the failures
//! of open_shared_directory.
[[nodiscard]] std::expected<SharedFolderListing, AppError> list_shared_folder(std::span<const SharedAttachmentFolder> folders,
                                                               const std::optional<Uuid>& folder,
                                                               std::string_view path);

//! The files at `paths` below the shared folder `folder`, in their order,
//! named with safe names. "Select one to four files", "Shared folder is no
//! longer available", "Select each file once", "Select a file",
//! "Attachments exceed 40 MiB total", and the failures of the confined
//! operations (a file over 20 MiB, not a single-link regular file, changed
//! while read).
[[nodiscard]] std::expected<std::vector<attachments::UploadedFile>, AppError> collect_host_files(
    std::span<const SharedAttachmentFolder> folders, const Uuid& folder, std::span<const std::string> paths);

}  // namespace zintu::host_attachments
