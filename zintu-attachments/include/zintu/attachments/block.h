#pragma once
// Attaching stored copies to conversations and terminals.
//
// A conversation message carries its attachments only as one block at the end
// of its text: line feed, line feed, "<zintu-file-attachments>", line feed,
// the compact JSON of a `References` record (version 1, one to four files),
// line feed, "</zintu-file-attachments>". A text is at most 40,000 bytes with
// its block; a block body over 24,576 bytes is not read. Reading accepts only
// the exact text the writer makes, so any other form stays message text.
//
// Pure functions but conversation_upload_folder, which works on the file
// system through the confined operations; any thread may call them.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/attachments/records.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::attachments {

//! The most bytes of a message text with its block.
inline constexpr std::size_t kMaxMessageBytes = 40000;
//! The most bytes of a block body that is read.
inline constexpr std::size_t kMaxBlockBodyBytes = 24576;

//! `text` with the block of `files` appended; with no files, `text` unchanged.
//! "Invalid file attachments" for more than four files or an invalid one,
//! "Message and attachment details exceed 40,000 bytes", or the writer's
//! failure.
[[nodiscard]] std::expected<std::string, AppError> append_attachment_block(std::string_view text,
                                                             std::span<const Attachment> files);

//! A message text without its block, and the block's files.
struct SplitMessage {
  std::string text;
  std::vector<Attachment> files;
};

//! The text before the last block and that block's files; a text without a
//! valid block at its end comes back whole, with no files. Never fails.
SplitMessage split_attachment_block(std::string_view text);

//! Makes the private folders `attachments` and `attachments/{desktop}` in the
//! data directory (mode 0700, refused with group or other bits) and returns
//! the path of the second, below the data directory's canonical path. The
//! failures of open_destination and ensure_private_directory.
[[nodiscard]] std::expected<std::string, AppError> conversation_upload_folder(std::string_view data_dir, const Uuid& desktop);

//! The text typed into a terminal for `paths`: each path quoted for a POSIX
//! shell, joined by one space, with one space before and after the whole.
//! "Choose at least one file to attach", "The attachment path must be
//! absolute", "The attachment path must use valid text", "Rename files or
//! folders containing control characters before attaching them".
[[nodiscard]] std::expected<std::string, AppError> terminal_paste_text(std::span<const std::string> paths);

}  // namespace zintu::attachments
