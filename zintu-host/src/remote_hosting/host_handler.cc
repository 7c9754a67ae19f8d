/*
 * Forwards the session layer's calls to free functions of this namespace, handing them the shared
 * remote state and the caller, and returns their results with little or no change. The class's
 * only field is that state, so no call leaves anything behind in the handler itself. Surface
 * input, host files, uploads and frame filtering are refused on the spot, without reading the
 * state. Many methods share their name with the free function they call, hence the
 * remote_hosting:: prefix: without it the name would find the member instead.
 */
#include "remote_hosting/host_handler.h"

#include "remote_hosting/agent_accounts.h"
#include "remote_hosting/cloud_workspace.h"
#include "remote_hosting/device_view.h"
#include "remote_hosting/launcher.h"
#include "remote_hosting/native_attachments.h"
#include "remote_hosting/native_pane_calls.h"
#include "remote_hosting/provider_account_setup.h"
#include "remote_hosting/surfaces.h"

namespace zintu::remote_hosting {

using remote::HandlerResult;
using remote::SessionCaller;

// 1
HandlerResult<wire::ProviderAccountResponse> HostServiceHandler::provider_accounts(const SessionCaller& caller,
                                                                                   wire::ProviderAccountRequest request) {
  // Passes the shared pointer itself, where the other forwards pass a plain reference, so the
  // callee can take a share in the state and keep it alive beyond this call.
  auto answer = remote_hosting::provider_accounts(state_, caller, request);
  // The error here holds more than the device is told: its reply part alone goes back, and the
  // rest ends in this method.
  if (!answer) return std::unexpected(std::move(answer.error().reply));
  return std::move(*answer);
}

// 2
HandlerResult<void> HostServiceHandler::native_attachment_target(const SessionCaller& caller,
                                                                  wire::NativeUploadRequest request) {
  return remote_hosting::native_attachment_target(*state_, caller, request);
}

// 3
HandlerResult<std::string> HostServiceHandler::deliver_attachments(const SessionCaller& caller,
                                                                   wire::NativeUploadRequest request,
                                                                   std::vector<wire::UploadPiece> files) {
  // This parameter owns the pieces and is passed without a move, so whatever the callee borrows
  // from them holds only until it returns.
  return remote_hosting::deliver_attachments(*state_, caller, request, files);
}

// 4
std::optional<std::uint32_t> HostServiceHandler::hosting_enabled() {
  // One answer carries both the switch and the version: 2 while hosting is on, nothing while it is
  // off. It is worked out anew at each call, so a number kept by the caller can outlast a
  // switch-off.
  return remote_service::hosting_enabled(*state_) ? std::optional(kNativeProtocolVersion) : std::nullopt;
}

// 5
HandlerResult<wire::LauncherOptions> HostServiceHandler::launcher_options(const SessionCaller& caller,
                                                                          wire::LauncherRequest request) {
  // Only the desktop is read from the request, and nullopt says that no space was named. The space
  // variant below calls the same function with an id, so a change made there reaches both.
  return remote_hosting::launcher_options(*state_, caller, request.desktop, std::nullopt);
}

// 6
HandlerResult<wire::LauncherOptions> HostServiceHandler::space_launcher_options(const SessionCaller& caller,
                                                                                wire::LauncherRequest request,
                                                                                Uuid space) {
  return remote_hosting::launcher_options(*state_, caller, request.desktop, space);
}

// 7
HandlerResult<wire::DesktopLauncherOptions> HostServiceHandler::desktop_launcher_options(const SessionCaller& caller,
                                                                                         wire::LauncherRequest request) {
  // Paired with the method below in the same way: nullopt here, the space's id there, one function
  // behind both.
  return remote_hosting::desktop_launcher_options(*state_, caller, request.desktop, std::nullopt);
}

// 8
HandlerResult<wire::DesktopLauncherOptions> HostServiceHandler::space_desktop_launcher_options(
    const SessionCaller& caller, wire::LauncherRequest request, Uuid space) {
  return remote_hosting::desktop_launcher_options(*state_, caller, request.desktop, space);
}

// 9
HandlerResult<wire::CloudWorkspaceResponse> HostServiceHandler::cloud_workspace(const SessionCaller& caller,
                                                                                wire::CloudWorkspaceRequest request) {
  return remote_hosting::cloud_workspace(*state_, caller, request);
}

// 10
HandlerResult<wire::AgentAccountOptions> HostServiceHandler::agent_account_options(const SessionCaller& caller,
                                                                                   wire::AgentAccountRequest request) {
  return remote_hosting::agent_account_options(*state_, caller, request);
}

// 11
HandlerResult<wire::NativeDesktopFrame> HostServiceHandler::native_desktop(const SessionCaller& caller,
                                                                           wire::NativeDesktopRequest request) {
  // Full and compact frames come from one builder, told apart by the last argument: false here,
  // true in native_desktop_compact. A rule added to the builder therefore holds for both.
  return build_native_desktop_frame(*state_, caller, request, false);
}

// 12
HandlerResult<wire::NativeDesktopFrame> HostServiceHandler::native_desktop_compact(const SessionCaller& caller,
                                                                                   wire::NativeDesktopRequest request) {
  return build_native_desktop_frame(*state_, caller, request, true);
}

// 13
HandlerResult<void> HostServiceHandler::native_input(const SessionCaller& caller, wire::NativeInputRequest request) {
  return remote_hosting::native_input(*state_, caller, request);
}

// 14
HandlerResult<remote::TerminalWatch> HostServiceHandler::watch_native_terminal(const SessionCaller& caller,
                                                                               wire::NativeTerminalRequest request) {
  return remote_hosting::watch_native_terminal(*state_, caller, request);
}

// 14, the key of a watched pane's frame
std::optional<remote::TerminalFrameKey> HostServiceHandler::terminal_frame_key(
    const SessionCaller& caller, const wire::NativeTerminalRequest& request, bool compact) {
  // The result is an optional and not a HandlerResult, so a missing key comes back without a
  // reason. The compact flag goes through as given, which lets the callee tell the two frame forms
  // apart.
  return remote_hosting::terminal_frame_key(*state_, caller, request, compact);
}

// 15
HandlerResult<wire::Snapshot> HostServiceHandler::device_state_view(const SessionCaller& caller) {
  return remote_hosting::device_state_view(*state_, caller);
}

// 16
HandlerResult<wire::CommandOutcome> HostServiceHandler::command(const SessionCaller& caller,
                                                               commands::CommandEnvelope envelope) {
  // The envelope is moved on and must not be read after this call. What comes back is a receipt
  // without its effects.
  return device_command(*state_, caller, std::move(envelope));
}

// 17
HandlerResult<remote::OpenedSurface> HostServiceHandler::open_surface(const SessionCaller& caller,
                                                                      wire::SurfaceRequest request) {
  return remote_hosting::open_surface(*state_, caller, request);
}

// 18
HandlerResult<void> HostServiceHandler::surface_input(const SessionCaller&, Uuid, wire::SurfaceInput) {
  // Refused whoever calls and whichever surface is named: the parameters are unnamed, so neither
  // the input nor the state is looked at. Input for native panes goes through native_input.
  return std::unexpected(surface_input_refusal());
}

// 19
HandlerResult<wire::HostFileListing> HostServiceHandler::list_host_files(const SessionCaller&,
                                                                         wire::HostFilesRequest) {
  // The same refusal answers the four file operations from here to receive_upload, so its text has
  // to fit each of them. Attachments for native panes take deliver_attachments instead.
  return std::unexpected(upload_target_refusal());
}

// 20
HandlerResult<void> HostServiceHandler::attach_host_files(const SessionCaller&, wire::HostAttachmentRequest) {
  return std::unexpected(upload_target_refusal());
}

// 21
HandlerResult<void> HostServiceHandler::begin_upload(const SessionCaller&, wire::UploadRequest) {
  return std::unexpected(upload_target_refusal());
}

// 22
HandlerResult<void> HostServiceHandler::receive_upload(const SessionCaller&, wire::UploadRequest,
                                                       std::vector<wire::UploadPiece>) {
  // The pieces arrive by value, so they are freed as the refusal returns and nothing of them is
  // kept.
  return std::unexpected(upload_target_refusal());
}

// 23
HandlerResult<void> HostServiceHandler::close_surface(const SessionCaller& caller, Uuid surface) {
  // No outcome of the close is looked at, so the device is told of success whatever the call
  // found.
  remote_hosting::close_surface(*state_, caller, surface);
  return {};
}

// 24
HandlerResult<remote::CapturedFrame> HostServiceHandler::filter_surface_frame(const SessionCaller&, Uuid,
                                                                              remote::CapturedFrame) {
  // Refuses instead of handing the frame back unfiltered: the captured frame is dropped here, so
  // none leaves through this method.
  return std::unexpected(surface_frame_refusal());
}

// 25
void HostServiceHandler::bump_generation(const remote::RegisteredDevice&) { ++state_->status_revision; }

// 26
HandlerResult<void> HostServiceHandler::open_native_panes(const SessionCaller& caller) {
  remote_hosting::open_native_panes(*state_, caller);
  return {};
}

// 27
HandlerResult<void> HostServiceHandler::end_native_session(const SessionCaller& caller, wire::CloseReason) {
  // The close reason is not passed on, so the clean-up cannot depend on why the session ended.
  remote_hosting::end_native_session(*state_, caller);
  return {};
}

}  // namespace zintu::remote_hosting
