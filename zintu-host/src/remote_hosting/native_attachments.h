#pragma once
// Files a paired device attaches to a native pane: stored in the chat
// conversation's folder and answered with the attachment block, or stored in
// a provider terminal's folder with their quoted paths typed into the
// terminal. The pane is checked as a recipient before the files are stored
// and again after (a terminal pane also as typing into it is: its agent's
// provider account must be one the device may use); a refusal then removes
// the copies just stored, while any later failure leaves them in place.
//
// Runs on the session server's blocking threads; no lock of the remote
// state is held while files are written (the pane table is locked only for
// its lookups).

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "remote_service/remote.h"
#include "zintu/attachments/confined.h"
#include "zintu/handler/host_handler.h"
#include "zintu/wire/host_files.h"

namespace zintu::remote_hosting {

inline constexpr std::string_view kAttachmentBytesMismatch = "Attachment bytes do not match the request";
inline constexpr std::string_view kTerminalClosed = "Terminal closed";
inline constexpr std::string_view kCouldNotPrepareAttachments = "Could not prepare attachments";
inline constexpr std::string_view kCouldNotSaveFiles = "Could not save the selected files";
inline constexpr std::string_view kTerminalFolderChanged = "Terminal folder changed";
inline constexpr std::string_view kPathsCannotBePasted = "Attachment paths cannot be pasted";
inline constexpr std::string_view kCouldNotInsertPaths = "Could not insert attachment paths";
inline constexpr std::string_view kCouldNotDescribe = "Could not describe attachments";

//! Where tests put a change the operation cannot be caught at from outside.
struct DeliverySeams {
  //! Handed to the attachment store while it writes the files.
  attachments::FileSeams files;
  //! Runs after the second recipient check, before a terminal pane is
  //! looked up again.
  std::function<void()> checked_again;
};

//! The references to insert: the attachment block for a chat pane (no
//! terminal generation in the target), an empty text for a terminal pane
//! once the paths are typed. The recipient check's refusal unchanged, and
//! the refusals above with their kinds: Denied for the byte mismatch, a
//! closed terminal, a changed folder and unpastable paths; Failed "Zintu
//! unavailable" and the others.
remote::HandlerResult<std::string> deliver_attachments(remote_service::RemoteState& remote,
                                                       const remote::SessionCaller& caller,
                                                       const wire::NativeUploadRequest& request,
                                                       std::span<const wire::UploadPiece> files,
                                                       const DeliverySeams& seams = {});

}  // namespace zintu::remote_hosting
