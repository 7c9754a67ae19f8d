#pragma once
// The private attachment store: each attached file is imported as a copy into
// a destination folder D (taken in its canonical form) and described by an
// `Attachment` record, written beside the copy as its manifest:
//
//   D/.zintu-attachments/            0700, must have no group or other bits
//   D/.zintu-attachments/I/          0700, one per copy, I the text of its id
//   D/.zintu-attachments/I/N         the copy, 0600, N its safe name
//   D/.zintu-attachments/I/.manifest.json   the record, one compact line, 0600
//
// A copy is written once, flushed before its manifest, and never rewritten;
// it is verified against its manifest and digest before it is used or
// removed. All file access goes through the confined operations.
//
// The store keeps no state and takes no lock: any thread may call it, several
// operations at once. Outside changes are caught by the re-checks rather than
// prevented.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/attachments/confined.h"
#include "zintu/attachments/records.h"
#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"

namespace zintu::attachments {

//! A file handed to the store: the name its sender gave it and its content.
struct UploadedFile {
  std::string name;
  std::string content;
};

//! Stores each file as a new copy below `destination` and returns their
//! records in the same order. "Attach one to four files" and "Attachments
//! exceed the size limit" (20 MiB a file, 40 MiB together) before anything is
//! written. A failed call removes the copies it made before it reports.
[[nodiscard]] std::expected<std::vector<Attachment>, AppError> store_uploads(std::string_view destination,
                                                               std::span<const UploadedFile> files,
                                                               const UploadOwner& owner,
                                                               const FileSeams& seams = {});

//! A copy proven intact: the handles of the storage directory and of the
//! copy's directory (owned by the caller), and the record of its manifest.
struct VerifiedAttachment {
  UniqueFd storage;
  UniqueFd copy_dir;
  Attachment stored;
};

//! Proves that the copy `record` names is intact and lies in `destination`'s
//! store: "Invalid attachment reference" (the record's shape), "Attachment
//! manifest does not match this message" (the manifest differs from the
//! record, or the copy is not where the record says), "Attachment copy
//! changed" (the copy's length or digest differs), or the failures of the
//! confined operations and of reading the manifest.
[[nodiscard]] std::expected<VerifiedAttachment, AppError> verify_attachment(std::string_view destination,
                                                              const Attachment& record);

//! Deletes one copy, its manifest (either already missing is no error) and its
//! directory below `storage`. "Cannot remove imported file: " and the
//! system's description; "Cannot remove nonempty attachment directory".
[[nodiscard]] std::expected<void, AppError> remove_attachment_files(int storage, int copy_dir, const Attachment& record);

//! Verifies and deletes the copy of each record; a record whose copy
//! directory is already gone is done. Every record is attempted; the first
//! failure is reported after all of them. "Invalid attachment path",
//! "Invalid attachment directory", "Invalid attachment storage" and "Invalid
//! attachment destination" when the record's path is not laid out as the
//! store lays it out.
[[nodiscard]] std::expected<void, AppError> remove_attachments(std::span<const Attachment> records);

//! "Cannot remove imported file: " and the system's description of `err`.
AppError removal_error(int err);

}  // namespace zintu::attachments
