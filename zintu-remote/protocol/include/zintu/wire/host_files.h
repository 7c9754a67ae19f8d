#pragma once
// The records of attaching files to a conversation on a remote desktop:
// uploads from the viewer (to a window of a surface, or to a window of the
// native desktop view), browsing and attaching from the host's shared
// folders, and the shared folder entry the remote configuration keeps.
// Reading enforces only the JSON shapes; the session server runs
// validate_upload_attachments or validate_native_upload_attachments on what
// it read, and collect_upload_files on the bytes that follow. Pure; any
// thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"

namespace zintu::wire {

//! Received bytes, shared and immutable: the payload of a wire frame (frame.h).
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

//! One uploaded file: its name and its share of the frame's payload.
struct UploadFileInfo {
  std::string name;
  std::uint64_t bytes = 0;
  friend bool operator==(const UploadFileInfo&, const UploadFileInfo&) = default;
};
const json::Record& json_description(json::Tag<UploadFileInfo>);

//! Files for a window of an open surface, their bytes in `files` order.
struct UploadRequest {
  Uuid surface;
  Uuid window;
  std::vector<UploadFileInfo> files;
  friend bool operator==(const UploadRequest&, const UploadRequest&) = default;
};
const json::Record& json_description(json::Tag<UploadRequest>);

//! A window of the native desktop view; `generation` as the requester last
//! saw it, none when it has none (written as null).
struct NativeAttachmentTarget {
  Uuid desktop;
  Uuid window;
  Uuid agent;
  std::optional<std::uint64_t> generation;
  friend bool operator==(const NativeAttachmentTarget&, const NativeAttachmentTarget&) = default;
};
const json::Record& json_description(json::Tag<NativeAttachmentTarget>);

struct NativeUploadRequest {
  NativeAttachmentTarget target;
  std::vector<UploadFileInfo> files;
  friend bool operator==(const NativeUploadRequest&, const NativeUploadRequest&) = default;
};
const json::Record& json_description(json::Tag<NativeUploadRequest>);

//! One level of a shared folder; without `folder` (and with an empty path)
//! the shared folders themselves. `path` is relative to the folder, empty for
//! its top level.
struct HostFilesRequest {
  Uuid surface;
  Uuid window;
  std::optional<Uuid> folder;
  std::string path;
  friend bool operator==(const HostFilesRequest&, const HostFilesRequest&) = default;
};
const json::Record& json_description(json::Tag<HostFilesRequest>);

struct HostFileEntry {
  std::string name;
  bool directory = false;
  std::uint64_t bytes = 0;
  Uuid folder;
  std::string path;
  friend bool operator==(const HostFileEntry&, const HostFileEntry&) = default;
};
const json::Record& json_description(json::Tag<HostFileEntry>);

//! `limited`: the host stopped before the end of the directory.
struct HostFileListing {
  std::vector<HostFileEntry> entries;
  bool limited = false;
  friend bool operator==(const HostFileListing&, const HostFileListing&) = default;
};
const json::Record& json_description(json::Tag<HostFileListing>);

struct HostAttachmentRequest {
  Uuid surface;
  Uuid window;
  Uuid folder;
  std::vector<std::string> paths;
  friend bool operator==(const HostAttachmentRequest&, const HostAttachmentRequest&) = default;
};
const json::Record& json_description(json::Tag<HostAttachmentRequest>);

//! A folder of the host shared with viewers, as the remote configuration
//! holds it: recognised by the device and inode numbers it had when shared.
struct SharedAttachmentFolder {
  //! How a viewer names the folder.
  Uuid id;
  //! Absolute path on the host; any bytes, but only UTF-8 can be written.
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const SharedAttachmentFolder&, const SharedAttachmentFolder&) = default;
};
const json::Record& json_description(json::Tag<SharedAttachmentFolder>);

//! The writer's one refusal: a path that is not UTF-8 cannot be written.
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

//! The compact JSON of a value holding SharedAttachmentFolder records, or
//! kInvalidUtf8Path when a path is not UTF-8 (nothing is written then). The
//! other texts of these records come from JSON and are UTF-8 already.
template <class T>
[[nodiscard]] std::expected<std::string, AppError> shared_folders_json(const T& value) {
  auto out = json::to_json_checked(value);
  if (!out) return std::unexpected(AppError::from_text(std::string(kInvalidUtf8Path)));
  return out;
}

// ----- upload limits -----

inline constexpr std::size_t kMaxUploadFiles = 4;
inline constexpr std::size_t kMaxUploadNameBytes = 256;
inline constexpr std::uint64_t kMaxUploadFileBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxUploadTotalBytes = 40ull * 1024 * 1024;

//! The total size of one to four files, or the first rule they break:
//! "Attach one to four files"; per file in order "Invalid attachment name"
//! (1 to 256 bytes, no control character, no "/" or "\", not "." or "..")
//! then "Each file must be at most 20 MiB"; "Attachments exceed 40 MiB total".
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_attachment_files(const std::vector<UploadFileInfo>& files);
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_upload_attachments(const UploadRequest& request);
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_native_upload_attachments(const NativeUploadRequest& request);

//! One received file: its name and its bytes, a range of the received buffer
//! it shares with the other pieces.
struct UploadPiece {
  std::string name;
  Payload buffer;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::span<const std::uint8_t> bytes() const { return std::span(*buffer).subspan(offset, length); }
};

//! The received bytes cut into one piece per file, in `files` order: the
//! failure of validate_attachment_files, or "Incomplete attachment upload"
//! when the bytes are not exactly the total. The buffer is shared by the
//! pieces, never copied; on failure it is released.
[[nodiscard]] std::expected<std::vector<UploadPiece>, std::string> collect_upload_files(const std::vector<UploadFileInfo>& files,
                                                                         Payload received);

}  // namespace zintu::wire
