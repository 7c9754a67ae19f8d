/*
 * Writes attachment records as a tagged block at the end of a message and reads them back,
 * prepares the upload folder of a desktop, and quotes paths for a terminal. The writer and the
 * reader share the two markers and the serializer, and the reader accepts a body only if
 * serializing its parsed records gives the same bytes. A change to the JSON form therefore turns
 * blocks in older messages into plain text.
 */
#include "zintu/attachments/block.h"

#include <algorithm>
#include <set>

#include "zintu/attachments/confined.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::attachments {
namespace {

// The line feeds belong to the markers, so cutting at the opening gives back the message text
// without extra blank lines.
constexpr std::string_view kOpening = "\n\n<zintu-file-attachments>\n";
constexpr std::string_view kClosing = "\n</zintu-file-attachments>";

std::optional<std::vector<Attachment>> read_block_body(std::string_view body) {
  if (body.size() > kMaxBlockBodyBytes) return std::nullopt;
  auto refs = json::from_text<References>(body);
  if (!refs || refs->version != 1 || refs->files.empty() || refs->files.size() > kMaxFiles) return std::nullopt;
  std::set<Uuid> ids;
  for (const Attachment& a : refs->files) {
    // insert reports false for an id already seen, so one repeated id refuses the whole block.
    if (!attachment_is_valid(a) || !ids.insert(a.id).second) return std::nullopt;
    // The store writes digests in lower case; an upper-case one could only
    // fail the check against its manifest later.
    if (std::any_of(a.sha256.begin(), a.sha256.end(), [](char c) { return c >= 'A' && c <= 'F'; })) {
      return std::nullopt;
    }
  }
  // Only the writer's own form is a block: compact, keys in order, no null.
  auto again = serialize_attachment_references(*refs);
  // A body with a space after a colon still parses, but is written back without it and so differs.
  if (!again || *again != body) return std::nullopt;
  return std::move(refs->files);
}

}  // namespace

[[nodiscard]] std::expected<std::string, AppError> append_attachment_block(std::string_view text,
                                                             std::span<const Attachment> files) {
  if (files.empty()) return std::string(text);
  if (files.size() > kMaxFiles) return fail("Invalid file attachments");
  for (const Attachment& a : files) {
    if (!attachment_is_valid(a)) return fail("Invalid file attachments");
  }
  auto body = serialize_attachment_references(References{1, {files.begin(), files.end()}});
  if (!body) return std::unexpected(std::move(body.error()));
  std::string out;
  out.reserve(text.size() + kOpening.size() + body->size() + kClosing.size());
  out.append(text).append(kOpening).append(*body).append(kClosing);
  // The markers take 27 and 26 bytes, which leaves 39,947 for the text and the JSON together.
  if (out.size() > kMaxMessageBytes) return fail("Message and attachment details exceed 40,000 bytes");
  return out;
}

SplitMessage split_attachment_block(std::string_view text) {
  // JSON escapes line feeds inside strings, so a compact body cannot contain the opening, and the
  // last one found is where a final block starts.
  const std::size_t at = text.rfind(kOpening);
  if (at != std::string_view::npos) {
    const std::string_view rest = text.substr(at + kOpening.size());
    // Anything after the closing marker, even one line feed, makes the block ordinary text.
    if (rest.ends_with(kClosing)) {
      if (auto files = read_block_body(rest.substr(0, rest.size() - kClosing.size()))) {
        return SplitMessage{std::string(text.substr(0, at)), std::move(*files)};
      }
    }
  }
  return SplitMessage{std::string(text), {}};
}

[[nodiscard]] std::expected<std::string, AppError> conversation_upload_folder(std::string_view data_dir, const Uuid& desktop) {
  auto data = open_destination(data_dir);
  if (!data) return std::unexpected(std::move(data.error()));
  // Each folder is made relative to the handle of the one above, so a path swapped in the meantime
  // cannot redirect the creation.
  auto attachments = ensure_private_directory(data->dir.get(), "attachments");
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  const std::string id_text = desktop.to_string();
  auto folder = ensure_private_directory(attachments->get(), id_text);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return os::join_path(os::join_path(data->path, "attachments"), id_text);
}

[[nodiscard]] std::expected<std::string, AppError> terminal_paste_text(std::span<const std::string> paths) {
  if (paths.empty()) return fail("Choose at least one file to attach");
  std::string out = " ";
  for (const std::string& path : paths) {
    if (!os::is_absolute_path(path)) return fail("The attachment path must be absolute");
    if (!os::is_valid_utf8(path)) return fail("The attachment path must use valid text");
    // Quoting does not help here: a terminal may act on a control character before the shell sees
    // the quotes.
    if (has_control_character(path)) {
      return fail("Rename files or folders containing control characters before attaching them");
    }
    // A length of 1 means only the leading space is there, so the first path gets no second one.
    if (out.size() > 1) out.push_back(' ');
    out.push_back('\'');
    for (char c : path) {
      if (c == '\'') {
        // A single quote cannot stand inside single quotes, so the string is closed, the quote is
        // added in double quotes, and the string is reopened: it's becomes 'it'"'"'s'.
        out.append("'\"'\"'");
      } else {
        out.push_back(c);
      }
    }
    out.push_back('\'');
  }
  out.push_back(' ');
  return out;
}

}  // namespace zintu::attachments
