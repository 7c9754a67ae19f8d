#pragma once
// The records of attached files and their one JSON form: a stored copy
// (`Attachment`, also the content of its `.manifest.json`), who supplied it
// (`UploadOwner`) and the list carried at the end of a message (`References`).
// Each is read in object form (any key order) or as an array of all its values
// in key order; a key a record does not list is refused. Each is written
// compact, keys in the order below, `uploaded_by` left out when absent.
//
// Also the rules that make a stored name, a media type and a digest, and the
// shape check of a record that arrived from outside. Plain values and pure
// functions; any thread may call them.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/json/uuid.h"
#include "zintu/os/digest.h"

namespace zintu::attachments {

//! Files per store operation, bytes per file and per operation.
inline constexpr std::size_t kMaxFiles = 4;
inline constexpr std::uint64_t kMaxFileBytes = 20 * 1024 * 1024;
inline constexpr std::uint64_t kMaxTotalBytes = 40 * 1024 * 1024;
//! Bytes of a stored name, of a media type and of a copy's path.
inline constexpr std::size_t kMaxNameBytes = 120;
inline constexpr std::size_t kMaxMimeBytes = 80;
inline constexpr std::size_t kMaxPathBytes = 4096;

struct UploadOwner {
  //! The viewing device that supplied the file.
  Uuid device;
  //! The agent whose conversation the file was supplied for.
  Uuid agent;

  friend bool operator==(const UploadOwner&, const UploadOwner&) = default;
};

//! One stored copy.
struct Attachment {
  //! Made when the copy is stored; its text names the copy's directory.
  Uuid id;
  //! The stored file name, a safe name.
  std::string name;
  std::string mime;
  std::uint64_t bytes = 0;
  //! 64 hexadecimal digits; the store writes lower case.
  std::string sha256;
  //! The copy's absolute path.
  std::string path;
  std::optional<UploadOwner> uploaded_by;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

//! The attachments of one message.
struct References {
  //! Format version: written as 1, and only 1 is accepted in a message.
  std::uint16_t version = 1;
  std::vector<Attachment> files;

  friend bool operator==(const References&, const References&) = default;
};

const json::Record& json_description(json::Tag<UploadOwner>);
const json::Record& json_description(json::Tag<Attachment>);
const json::Record& json_description(json::Tag<References>);

//! Appends the compact JSON object of `a`: `id`, `name`, `mime`, `bytes`,
//! `sha256`, `path` and, when present, `uploaded_by` ({"device", "agent"}).
//! "path contains invalid UTF-8 characters" for a path that is not UTF-8, and
//! then nothing is appended.
[[nodiscard]] std::expected<void, AppError> serialize_attachment(const Attachment& a, std::string& out);
//! The compact JSON object {"version", "files"} of `refs`; fails only as
//! serialize_attachment does.
[[nodiscard]] std::expected<std::string, AppError> serialize_attachment_references(const References& refs);

//! The 32-byte SHA-256 digest of `bytes`.
using os::sha256_bytes;
//! The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
using os::sha256_hex;

//! Whether UTF-8 text holds a control character: a code below 32, or 127 to 159.
bool has_control_character(std::string_view utf8);

//! The name a supplied file name is stored under: control characters, "/" and
//! "\" become "_"; empty, "." and ".." become "attachment"; the manifest's own
//! name in any letter case gets "file" in front; a name over 120 bytes is cut
//! on a character boundary, keeping an extension of 1 to 20 bytes. A supplied
//! name that is not UTF-8 is read as text first, each invalid sequence
//! becoming U+FFFD.
std::string safe_attachment_name(std::string_view supplied);

//! The media type of a content, from its leading bytes or its text.
std::string attachment_media_type(std::string_view content);

//! Whether a record from outside has an acceptable shape: `id` not nil, a safe
//! `name`, a `mime` of at most 80 bytes of text without control characters,
//! `bytes` within 20 MiB, an absolute `path` of at most 4096 bytes, and a
//! `sha256` of 64 hexadecimal digits in either case.
bool attachment_is_valid(const Attachment& a);

}  // namespace zintu::attachments
