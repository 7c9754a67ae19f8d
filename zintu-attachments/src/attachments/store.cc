/*
 * Copies uploaded files into a private directory below a working folder, and verifies and removes
 * those copies later. Each copy gets its own directory, named by a new id, holding the file and a
 * JSON manifest of its record. store_uploads checks the limits, opens the destination and stores
 * one file at a time, undoing the earlier ones when a later one fails. Removal derives the
 * destination from the record's path and goes through verify_attachment, which hands back the open
 * directory descriptors so that deletion works on the directories just checked.
 */
#include "zintu/attachments/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zintu/filesystem/confined.h"
#include "zintu/os/paths.h"

namespace zintu::attachments {
namespace {

constexpr std::string_view kStorageName = ".zintu-attachments";
// safe_attachment_name renames an upload that bears this name, so it cannot collide with the
// manifest.
constexpr std::string_view kManifestName = ".manifest.json";
constexpr std::uint64_t kMaxManifestBytes = 4096;

// Deletes one entry of the copy's directory; one already missing is no error.
[[nodiscard]] std::expected<void, AppError> unlink_entry(int dir, std::string_view name) {
  // Only names of one component: a record's name is a safe name, but this
  // runs before any record was verified when a store operation cleans up.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name == "." || name == "..") {
    return fail("Unsafe attachment name");
  }
  // The copy supplies the terminating zero that unlinkat needs. Zero bytes inside the name were
  // refused above, so c_str() is not cut short.
  const std::string n(name);
  // Tolerating ENOENT lets the same removal undo a half-made copy, for instance one whose manifest
  // was not written yet.
  if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(removal_error(errno));
  return {};
}

// One file of a store operation, after the destination's storage directory is open.
[[nodiscard]] std::expected<Attachment, AppError> store_one(int storage, std::string_view destination_path,
                                              const UploadedFile& file, const UploadOwner& owner,
                                              const FileSeams& seams) {
  Attachment record;
  record.mime = attachment_media_type(file.content);
  record.name = safe_attachment_name(file.name);
  record.id = new_id();
  const std::string id_text = record.id.to_string();
  // mkdirat fails when the name exists, so a copy never lands in a directory that was already
  // there.
  if (::mkdirat(storage, id_text.c_str(), 0700) != 0) return fail("Cannot create new attachment directory");
  auto copy_dir = open_child(storage, id_text, true);
  if (!copy_dir) {
    ::unlinkat(storage, id_text.c_str(), AT_REMOVEDIR);
    return std::unexpected(std::move(copy_dir.error()));
  }
  record.bytes = file.content.size();
  record.sha256 = sha256_hex(file.content);
  // For destination /w and name a.txt this is /w/.zintu-attachments/<id>/a.txt, the layout
  // destination_of takes apart and verify_attachment rebuilds.
  record.path = os::join_path(os::join_path(os::join_path(destination_path, kStorageName), id_text), record.name);
  record.uploaded_by = owner;

  std::string manifest;
  // Serializing comes first, so a path that is not UTF-8 fails before a file is created. The first
  // failure skips the remaining steps, and the manifest is written last, after the content is in
  // place.
  std::expected<void, AppError> written = serialize_attachment(record, manifest);
  if (written) written = write_new_file(copy_dir->get(), record.name, file.content, seams);
  if (written) written = write_new_file(copy_dir->get(), kManifestName, manifest, seams);
  if (!written) {
    // When cleanup fails too, its error replaces the one that started it, because the caller then
    // has leftovers to deal with.
    if (!remove_attachment_files(storage, copy_dir->get(), record)) {
      return fail("Could not clean up partially imported file");
    }
    return std::unexpected(std::move(written.error()));
  }
  return record;
}

// The layout of a record's path: the destination above its storage directory.
[[nodiscard]] std::expected<std::string, AppError> destination_of(const Attachment& record) {
  // Works upward from the end: /w/.zintu-attachments/<id>/a.txt gives /w, provided the two
  // directories carry the record's id and the storage name. This looks at text alone; whether the
  // file name fits is left to verify_attachment.
  const std::optional<std::string> copy_dir = os::parent_path(record.path);
  if (!copy_dir) return fail("Invalid attachment path");
  if (os::last_component(*copy_dir) != record.id.to_string()) return fail("Invalid attachment directory");
  const std::optional<std::string> storage = os::parent_path(*copy_dir);
  if (!storage || os::last_component(*storage) != kStorageName) return fail("Invalid attachment storage");
  std::optional<std::string> destination = os::parent_path(*storage);
  if (!destination) return fail("Invalid attachment destination");
  return std::move(*destination);
}

[[nodiscard]] std::expected<void, AppError> remove_one(const Attachment& record) {
  auto destination = destination_of(record);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // The dereference holds because destination_of has just succeeded, which needs this same parent
  // to exist.
  const std::string copy_dir = *os::parent_path(record.path);
  auto present = projects::stat_at_nofollow(AT_FDCWD, copy_dir);
  if (!present) {
    // A failure that carries no system error number is reported as EIO, since zero would mean
    // success.
    const int err = present.error().os_error() != 0 ? present.error().os_error() : EIO;
    return std::unexpected(AppError::from_failure(os_failure(err)));
  }
  // A copy directory that is already gone counts as removed, so removing the same record twice
  // succeeds.
  if (!*present) return {};
  // Nothing is deleted unless the manifest and content still match the record; an altered copy
  // stays on disk and the error is returned.
  auto verified = verify_attachment(*destination, record);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return remove_attachment_files(verified->storage.get(), verified->copy_dir.get(), verified->stored);
}

}  // namespace

AppError removal_error(int err) {
  return AppError::from_text("Cannot remove imported file: " + system_description(err));
}

[[nodiscard]] std::expected<std::vector<Attachment>, AppError> store_uploads(std::string_view destination,
                                                               std::span<const UploadedFile> files,
                                                               const UploadOwner& owner, const FileSeams& seams) {
  // An empty list is an error, not a call that stores nothing.
  if (files.empty() || files.size() > kMaxFiles) return fail("Attach one to four files");
  std::uint64_t total = 0;
  for (const UploadedFile& file : files) {
    // All sizes are checked before the destination is opened, so a refused upload leaves no
    // storage directory behind.
    if (file.content.size() > kMaxFileBytes) return fail("Attachments exceed the size limit");
    total += file.content.size();
  }
  if (total > kMaxTotalBytes) return fail("Attachments exceed the size limit");

  auto opened = open_destination(destination, seams);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto storage = ensure_private_directory(opened->dir.get(), kStorageName);
  if (!storage) return std::unexpected(std::move(storage.error()));

  std::vector<Attachment> stored;
  stored.reserve(files.size());
  for (const UploadedFile& file : files) {
    // store_one undoes its own partial copy. If the third file fails, `stored` holds the first
    // two, and those are what is removed below.
    auto record = store_one(storage->get(), opened->path, file, owner, seams);
    if (!record) {
      // Nothing of a failed call stays behind, unless its own removal fails.
      if (auto removed = remove_attachments(stored); !removed) return std::unexpected(std::move(removed.error()));
      return std::unexpected(std::move(record.error()));
    }
    stored.push_back(std::move(*record));
  }
  return stored;
}

[[nodiscard]] std::expected<VerifiedAttachment, AppError> verify_attachment(std::string_view destination,
                                                              const Attachment& record) {
  // Stored paths were built from a canonical destination, so the comparison further down needs the
  // canonical form as well.
  auto canonical = os::canonical_path(std::string(destination));
  if (!canonical) return std::unexpected(AppError::from_failure(os_failure(canonical.error())));
  auto dest = open_directory_path(*canonical);
  if (!dest) return std::unexpected(std::move(dest.error()));
  // Must precede the opens below, which use the record's id as a directory name. It also limits
  // the name to one path component.
  if (!attachment_is_valid(record)) return fail("Invalid attachment reference");

  const std::string id_text = record.id.to_string();
  // Each level is opened from the descriptor of the one above, so renaming a parent during the
  // check does not redirect the later steps.
  auto storage = open_child(dest->get(), kStorageName, true);
  if (!storage) return std::unexpected(std::move(storage.error()));
  auto copy_dir = open_child(storage->get(), id_text, true);
  if (!copy_dir) return std::unexpected(std::move(copy_dir.error()));
  auto manifest_file = open_child(copy_dir->get(), kManifestName, false);
  if (!manifest_file) return std::unexpected(std::move(manifest_file.error()));
  auto manifest = read_whole_file(std::move(*manifest_file), kMaxManifestBytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto stored = json::from_text<Attachment>(*manifest);
  if (!stored) return std::unexpected(std::move(stored.error()));

  const std::string expected_path =
      os::join_path(os::join_path(os::join_path(*canonical, kStorageName), id_text), stored->name);
  // Two questions at once: does the manifest agree with the caller's record, and does it belong
  // here? A copy directory moved to another destination keeps its old path in the manifest and
  // fails the last comparison.
  const bool matches = stored->bytes == record.bytes && stored->id == record.id && stored->name == record.name &&
                       stored->mime == record.mime && stored->sha256 == record.sha256 &&
                       os::same_path(stored->path, record.path) && stored->uploaded_by == record.uploaded_by &&
                       os::same_path(stored->path, expected_path);
  if (!matches) return fail("Attachment manifest does not match this message");

  auto copy = open_child(copy_dir->get(), stored->name, false);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto content = read_whole_file(std::move(*copy), kMaxFileBytes);
  if (!content) return std::unexpected(std::move(content.error()));
  // The manifest alone proves nothing about the content, so the bytes are read and hashed again.
  if (content->size() != stored->bytes || sha256_hex(*content) != stored->sha256) {
    return fail("Attachment copy changed");
  }
  return VerifiedAttachment{std::move(*storage), std::move(*copy_dir), std::move(*stored)};
}

[[nodiscard]] std::expected<void, AppError> remove_attachment_files(int storage, int copy_dir, const Attachment& record) {
  // The files go first because AT_REMOVEDIR accepts an empty directory only. Any other entry in it
  // makes the last step fail and keeps the directory.
  if (auto removed = unlink_entry(copy_dir, record.name); !removed) return removed;
  if (auto removed = unlink_entry(copy_dir, kManifestName); !removed) return removed;
  const std::string id_text = record.id.to_string();
  if (::unlinkat(storage, id_text.c_str(), AT_REMOVEDIR) != 0) {
    return fail("Cannot remove nonempty attachment directory");
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> remove_attachments(std::span<const Attachment> records) {
  // A failure does not stop the loop: the remaining records are still tried, and the first error
  // is the one reported. An empty list succeeds.
  std::optional<AppError> first;
  for (const Attachment& record : records) {
    auto removed = remove_one(record);
    if (!removed && !first) first = std::move(removed.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace zintu::attachments
