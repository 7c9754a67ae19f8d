/*
 * Describes the messages for attachments and host file listings to the JSON layer, and checks and
 * splits uploaded files. An upload announces its files by name and size, and their contents arrive
 * joined in one payload in the same order. validate_attachment_files holds the rules for such a
 * list, and collect_upload_files applies it again before it cuts the payload into pieces. The
 * pieces share the payload instead of copying it.
 */
#include "zintu/wire/host_files.h"

#include <utility>

#include "wire/checks.h"

namespace zintu::wire {

// `bytes` is the announced size of the file, not its content; collect_upload_files uses it to find
// where each file ends.
const json::Record& json_description(json::Tag<UploadFileInfo>) {
  static constexpr json::Field kFields[] = {
      json::field<&UploadFileInfo::name>("name"),
      json::field<&UploadFileInfo::bytes>("bytes"),
  };
  static constexpr json::Record kRecord = json::record("UploadFileInfo", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<UploadRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&UploadRequest::surface>("surface"),
      json::field<&UploadRequest::window>("window"),
      json::field<&UploadRequest::files>("files"),
  };
  static constexpr json::Record kRecord = json::record("UploadRequest", kFields);
  return kRecord;
}

// Nested as `target` in NativeUploadRequest, so a change of these keys changes that message too.
const json::Record& json_description(json::Tag<NativeAttachmentTarget>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativeAttachmentTarget::desktop>("desktop"),
      json::field<&NativeAttachmentTarget::window>("window"),
      json::field<&NativeAttachmentTarget::agent>("agent"),
      json::field<&NativeAttachmentTarget::generation>("generation"),
  };
  static constexpr json::Record kRecord = json::record("NativeAttachmentTarget", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<NativeUploadRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&NativeUploadRequest::target>("target"),
      json::field<&NativeUploadRequest::files>("files"),
  };
  static constexpr json::Record kRecord = json::record("NativeUploadRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<HostFilesRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&HostFilesRequest::surface>("surface"),
      json::field<&HostFilesRequest::window>("window"),
      json::field<&HostFilesRequest::folder>("folder"),
      json::field<&HostFilesRequest::path>("path"),
  };
  static constexpr json::Record kRecord = json::record("HostFilesRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<HostFileEntry>) {
  static constexpr json::Field kFields[] = {
      json::field<&HostFileEntry::name>("name"),     json::field<&HostFileEntry::directory>("directory"),
      json::field<&HostFileEntry::bytes>("bytes"),   json::field<&HostFileEntry::folder>("folder"),
      json::field<&HostFileEntry::path>("path"),
  };
  static constexpr json::Record kRecord = json::record("HostFileEntry", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<HostFileListing>) {
  static constexpr json::Field kFields[] = {
      json::field<&HostFileListing::entries>("entries"),
      json::field<&HostFileListing::limited>("limited"),
  };
  static constexpr json::Record kRecord = json::record("HostFileListing", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<HostAttachmentRequest>) {
  static constexpr json::Field kFields[] = {
      json::field<&HostAttachmentRequest::surface>("surface"),
      json::field<&HostAttachmentRequest::window>("window"),
      json::field<&HostAttachmentRequest::folder>("folder"),
      json::field<&HostAttachmentRequest::paths>("paths"),
  };
  static constexpr json::Record kRecord = json::record("HostAttachmentRequest", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SharedAttachmentFolder>) {
  static constexpr json::Field kFields[] = {
      json::field<&SharedAttachmentFolder::id>("id"),
      json::field<&SharedAttachmentFolder::path>("path"),
      json::field<&SharedAttachmentFolder::device>("device"),
      json::field<&SharedAttachmentFolder::inode>("inode"),
  };
  static constexpr json::Record kRecord = json::record("SharedAttachmentFolder", kFields);
  return kRecord;
}

namespace {

// Accepts a single path component only, so a name can't lead into another folder: "a/b.txt",
// "a\b.txt" and ".." are refused, "..a" passes. The length counts bytes, not characters.
bool valid_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxUploadNameBytes) return false;
  if (name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !checks::has_control_character(name);
}

}  // namespace

// Returns the sum of the announced sizes, or the text of the first rule broken. Empty files and
// repeated names are accepted, so code that stores the files by name must expect duplicates.
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_attachment_files(const std::vector<UploadFileInfo>& files) {
  // Tested before the loop, since the bound on the count is half of what keeps the sum small.
  if (files.empty() || files.size() > kMaxUploadFiles) return std::unexpected(std::string("Attach one to four files"));
  std::uint64_t total = 0;
  for (const UploadFileInfo& f : files) {
    if (!valid_attachment_name(f.name)) return std::unexpected(std::string("Invalid attachment name"));
    // Must stay ahead of the addition: an unchecked 64-bit size could wrap `total` and slip under
    // the limit below.
    if (f.bytes > kMaxUploadFileBytes) return std::unexpected(std::string("Each file must be at most 20 MiB"));
    total += f.bytes;  // at most four times 20 MiB: no overflow
  }
  // The sum has a limit of its own: three files of 15 MiB each pass one by one, but make 45 MiB
  // and are refused.
  if (total > kMaxUploadTotalBytes) return std::unexpected(std::string("Attachments exceed 40 MiB total"));
  return total;
}

// Looks at the file list only; whether `surface` and `window` exist is not decided here.
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_upload_attachments(const UploadRequest& request) {
  return validate_attachment_files(request.files);
}

// The same rules as for UploadRequest; `target` is not examined.
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_native_upload_attachments(const NativeUploadRequest& request) {
  return validate_attachment_files(request.files);
}

[[nodiscard]] std::expected<std::vector<UploadPiece>, std::string> collect_upload_files(const std::vector<UploadFileInfo>& files,
                                                                         Payload received) {
  // Checked again here, so the cutting below doesn't depend on the caller having validated the
  // list.
  const auto total = validate_attachment_files(files);
  if (!total) return std::unexpected(total.error());
  // The size must match exactly: a surplus is refused like a shortage, under the same message. A
  // null payload fails even if all files are empty.
  if (!received || received->size() != *total) return std::unexpected(std::string("Incomplete attachment upload"));
  std::vector<UploadPiece> pieces;
  pieces.reserve(files.size());
  // Files of 3, 0 and 5 bytes need a payload of 8 and get the offsets 0, 3 and 3. As the lengths
  // add up to the payload's size, each piece lies inside it.
  std::size_t offset = 0;
  for (const UploadFileInfo& f : files) {
    const auto length = static_cast<std::size_t>(f.bytes);
    // Each piece holds a share of `received`, so the whole buffer lives until the last piece is
    // gone.
    pieces.push_back(UploadPiece{f.name, received, offset, length});
    offset += length;
  }
  return pieces;
}

}  // namespace zintu::wire
