#pragma once
// The attachment paragraph of an agent's prompt: which verified copies a run
// answering a message may read. The run sees the attachments of the message
// it answers and recent attachments of its conversation and of the
// conversations of the agents that delegated to it (at most 8 ancestors, the
// last 64 messages of each, 8 files at most, the message's own first). Each
// copy is verified against its manifest and digest before it is offered.
//
// Reads one loaded state and the store and changes neither; no lock of its
// own, any thread, several runs at once.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host_attachments {

//! Agents of a delegation chain besides the recipient, messages examined per
//! agent, and files offered.
inline constexpr std::size_t kMaxAncestors = 8;
inline constexpr std::size_t kMessagesPerAgent = 64;
inline constexpr std::size_t kMaxOffered = 8;

struct AttachmentPrompt {
  //! The directory of each offered copy, in the order offered.
  std::vector<std::string> directories;
  //! Empty, or the offered-files paragraph and, when some older copy failed
  //! its check, the unavailable-files paragraph.
  std::string text;
};

//! The copies a run of `recipient` answering `message` may read, from the
//! conversation folder of the recipient's desktop below `data_dir`.
//! "Attachment recipient no longer exists", "Attachment delegation depth
//! exceeded", "Attachment parent no longer exists", "Invalid attachment parent
//! chain", "Attachment {name} is unavailable; attach it again" (a copy of the
//! message itself failed its check; the check's error is its cause),
//! "Attachment directory missing".
[[nodiscard]] std::expected<AttachmentPrompt, AppError> attachment_prompt(const std::filesystem::path& data_dir,
                                                            const domain::AppState& state, const Uuid& recipient,
                                                            std::string_view message);

}  // namespace zintu::host_attachments
