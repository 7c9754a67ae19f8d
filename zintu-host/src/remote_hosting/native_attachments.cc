/*
 * Stores uploaded files where an agent's pane can reach them and hands back or types the
 * references. deliver_attachments runs in a fixed order: check the recipient, compare the bytes
 * with the announcement, pick the folder, store, check the recipient again, then produce the block
 * or paste the paths. The pane is looked up afresh at each stage because it can close or be
 * replaced while files are being written. Chat and terminal panes share the path up to the second
 * check and part there.
 */
#include "remote_hosting/native_attachments.h"

#include <algorithm>
#include <vector>

#include "host/handle.h"
#include "remote_hosting/device_view.h"
#include "remote_hosting/native_pane_calls.h"
#include "zintu/access/provider_access.h"
#include "zintu/attachments/block.h"
#include "zintu/attachments/store.h"
#include "zintu/os/paths.h"

namespace zintu::remote_hosting {

using native_panes::terminal_pane;
using remote_service::RemoteState;
using remote_service::upgrade_host;
namespace {

// The recipient check, and for a terminal pane the account check the
// device's own typing into it passes: the files land in the folder of a
// provider terminal that runs on its agent's account, and their paths are
// typed into it.
remote::HandlerResult<void> attachment_recipient_check(RemoteState& remote, const remote::SessionCaller& caller,
                                                       const wire::NativeUploadRequest& request) {
  if (auto target = native_attachment_target(remote, caller, request); !target) return target;
  // No generation means a chat pane, where nothing is typed into a terminal, so the account check
  // does not apply.
  if (!request.target.generation) return {};
  auto access = native_access(remote, caller, request.target.desktop, true);
  if (!access) return std::unexpected(std::move(access.error()));
  if (!access::check_agent_account_access(*access->state, domain::Principal::device(caller.device),
                                          request.target.agent)) {
    return std::unexpected(remote::HostCallbackError::denied(std::string(kAccountNotShared)));
  }
  return {};
}

}  // namespace

remote::HandlerResult<std::string> deliver_attachments(RemoteState& remote, const remote::SessionCaller& caller,
                                                       const wire::NativeUploadRequest& request,
                                                       std::span<const wire::UploadPiece> files,
                                                       const DeliverySeams& seams) {
  using remote::HostCallbackError;
  auto denied = [](std::string_view text) { return std::unexpected(HostCallbackError::denied(std::string(text))); };
  auto failed = [](std::string_view text) { return std::unexpected(HostCallbackError::failed(std::string(text))); };

  if (auto target = attachment_recipient_check(remote, caller, request); !target) {
    return std::unexpected(std::move(target.error()));
  }
  // The sizes are compared first because std::equal takes no end for the second range and would
  // read past it. Names and lengths must agree position by position: the same two files in swapped
  // order are a mismatch.
  const bool matches =
      files.size() == request.files.size() &&
      std::equal(files.begin(), files.end(), request.files.begin(),
                 [](const wire::UploadPiece& got, const wire::UploadFileInfo& announced) {
                   return got.name == announced.name && got.length == announced.bytes;
                 });
  if (!matches) return denied(kAttachmentBytesMismatch);
  auto host = upgrade_host(remote);
  if (!host) return failed(kZintuUnavailable);

  const bool terminal_pane = request.target.generation.has_value();
  std::string destination;
  if (terminal_pane) {
    // The terminal may have closed since the recipient check, so a missing pane is an ordinary
    // refusal here.
    auto pane = terminal_attachment_target(remote, request.target);
    if (!pane || !pane->folder) return denied(kTerminalClosed);
    destination = *pane->folder;
  } else {
    auto folder = attachments::conversation_upload_folder(host::data_dir_of(**host).native(), request.target.desktop);
    if (!folder) return failed(kCouldNotPrepareAttachments);
    destination = std::move(*folder);
  }

  std::vector<attachments::UploadedFile> uploaded;
  uploaded.reserve(files.size());
  for (const wire::UploadPiece& piece : files) {
    const auto bytes = piece.bytes();
    uploaded.push_back({piece.name, std::string(bytes.begin(), bytes.end())});
  }
  auto stored = attachments::store_uploads(destination, uploaded,
                                           attachments::UploadOwner{caller.device, request.target.agent}, seams.files);
  if (!stored) return failed(kCouldNotSaveFiles);

  // Rights or the pane may have changed during the write. The result of the removal is ignored so
  // that the caller still gets the refusal itself.
  if (auto again = attachment_recipient_check(remote, caller, request); !again) {
    (void)attachments::remove_attachments(*stored);
    return std::unexpected(std::move(again.error()));
  }
  if (seams.checked_again) seams.checked_again();

  if (!terminal_pane) {
    auto block = attachments::append_attachment_block("", *stored);
    if (!block) return failed(kCouldNotDescribe);
    return std::move(*block);
  }
  // The returned pane holds a shared pointer to the session, which keeps it alive until the paste
  // below is done.
  auto pane = terminal_attachment_target(remote, request.target);
  if (!pane) return denied(kTerminalClosed);
  // Pasted paths must lead into the folder the terminal has now; if it differs from the one the
  // files went to, nothing is typed.
  if (!pane->folder || os::path_components(*pane->folder) != os::path_components(destination)) {
    return denied(kTerminalFolderChanged);
  }
  std::vector<std::string> paths;
  for (const attachments::Attachment& a : *stored) paths.push_back(a.path);
  // One text is built for all paths before anything is typed, so a refusal here leaves the
  // terminal untouched.
  auto text = attachments::terminal_paste_text(paths);
  if (!text) return denied(kPathsCannotBePasted);
  if (!pane->session->paste_text(*text)) return failed(kCouldNotInsertPaths);
  return std::string();
}

}  // namespace zintu::remote_hosting
