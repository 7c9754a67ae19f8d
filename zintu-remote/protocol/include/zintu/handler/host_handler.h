#pragma once
// HostHandler: the one interface through which the device-facing session
// code asks the host to serve a paired device. The host implements it once;
// the session code holds it for as long as the host is bound.
//
// Calling rules: every operation is synchronous and may block (it locks the
// host's state, reads files, waits on other host threads), so the session
// code never calls one on a network thread; it runs each as a blocking task
// (run_handler_call, notify_host). Operations run concurrently and guard
// their own access to host state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/async/channel.h"
#include "zintu/async/watch.h"
#include "zintu/cloud_workspaces/cloud_workspaces.h"
#include "zintu/commands/envelope.h"
#include "zintu/host/registry.h"
#include "zintu/identity/node_key.h"
#include "zintu/json/uuid.h"
#include "zintu/launcher/launcher.h"
#include "zintu/messages/messages.h"
#include "zintu/wire/accounts.h"
#include "zintu/wire/errors.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/host_files.h"
#include "zintu/wire/native.h"
#include "zintu/wire/surface.h"

namespace zintu::remote {

//! Who calls: the session's authenticated device and the session itself.
struct SessionCaller {
  std::string device_name;
  Uuid device;
  identity::NodeKey device_key;
  Uuid session;
  friend bool operator==(const SessionCaller&, const SessionCaller&) = default;
};

//! The failure of a host call serving a request.
struct HostCallbackError {
  enum class Kind : std::uint8_t { Denied, Failed, Unsupported };
  Kind kind = Kind::Failed;
  //! Denied and Failed: why.
  std::string message;

  static HostCallbackError denied(std::string message) { return {Kind::Denied, std::move(message)}; }
  static HostCallbackError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static HostCallbackError unsupported() { return {Kind::Unsupported, {}}; }
};

template <class T>
using HandlerResult = std::expected<T, HostCallbackError>;

//! One captured frame of a surface: its picture bytes and header fields.
struct CapturedFrame {
  wire::SurfaceFrameHeader header;
  wire::Payload payload;
};

//! An opened surface: its identifier, what it shows, and the receiving end
//! of its frame channel (room for one frame; the producer drops a frame that
//! finds it full or closed).
struct OpenedSurface {
  Uuid surface;
  wire::SurfaceDescriptor descriptor;
  std::shared_ptr<async::QueueReceiver<CapturedFrame>> frames;
};

//! A started terminal watch: a change without payload each time the watched
//! terminal's output may have changed; ends when the relay stops.
struct TerminalWatch {
  std::shared_ptr<async::WatchReceiver<std::monostate>> changes;
};

//! What a watched terminal pane's frame is made of: while it stays the same,
//! so does the frame, and the watch sends the one it made last again.
struct TerminalFrameKey {
  //! The state the device's access and the frame's revision come from.
  std::uint64_t state_revision = 0;
  std::uint64_t pane_generation = 0;
  //! The terminal's screen revision: output, size, colours and its exit.
  std::uint64_t terminal_revision = 0;
  std::uint64_t scroll_offset = 0;
  bool compact = false;
  friend bool operator==(const TerminalFrameKey&, const TerminalFrameKey&) = default;
};

class HostHandler {
 public:
  virtual ~HostHandler() = default;

  // The provider accounts of a desktop as the calling device manages them.
  virtual HandlerResult<wire::ProviderAccountResponse> provider_accounts(const SessionCaller& caller,
                                                                         wire::ProviderAccountRequest request) = 0;
  // Checks, and prepares, where native attachments go.
  virtual HandlerResult<void> native_attachment_target(const SessionCaller& caller,
                                                       wire::NativeUploadRequest request) = 0;
  // The references text to show in the conversation.
  virtual HandlerResult<std::string> deliver_attachments(const SessionCaller& caller,
                                                         wire::NativeUploadRequest request,
                                                         std::vector<wire::UploadPiece> files) = 0;
  // The native protocol version while hosting is switched on; never fails.
  virtual std::optional<std::uint32_t> hosting_enabled() = 0;
  // What the device may choose when it starts an agent: on a desktop or in
  // one of its spaces, for the plain launcher or the desktop launcher.
  virtual HandlerResult<wire::LauncherOptions> launcher_options(const SessionCaller& caller,
                                                                wire::LauncherRequest request) = 0;
  virtual HandlerResult<wire::LauncherOptions> space_launcher_options(const SessionCaller& caller,
                                                                      wire::LauncherRequest request,
                                                                      Uuid space) = 0;
  virtual HandlerResult<wire::DesktopLauncherOptions> desktop_launcher_options(const SessionCaller& caller,
                                                                               wire::LauncherRequest request) = 0;
  virtual HandlerResult<wire::DesktopLauncherOptions> space_desktop_launcher_options(const SessionCaller& caller,
                                                                                     wire::LauncherRequest request,
                                                                                     Uuid space) = 0;
  // The folders the device may give an agent of a cloud desktop.
  virtual HandlerResult<wire::CloudWorkspaceResponse> cloud_workspace(const SessionCaller& caller,
                                                                      wire::CloudWorkspaceRequest request) = 0;
  // The provider accounts the device may give an existing agent.
  virtual HandlerResult<wire::AgentAccountOptions> agent_account_options(const SessionCaller& caller,
                                                                         wire::AgentAccountRequest request) = 0;
  // The frame of the request's panes and agents, full or compact, each pane
  // checked as it was built (wire::validate_native_pane's rules, 6 MiB in
  // all); callers check only the frame's outline against the request.
  virtual HandlerResult<wire::NativeDesktopFrame> native_desktop(const SessionCaller& caller,
                                                                 wire::NativeDesktopRequest request) = 0;
  virtual HandlerResult<wire::NativeDesktopFrame> native_desktop_compact(const SessionCaller& caller,
                                                                         wire::NativeDesktopRequest request) = 0;
  // Applies one pane input for the calling device.
  virtual HandlerResult<void> native_input(const SessionCaller& caller, wire::NativeInputRequest request) = 0;
  // Starts a watch of one terminal pane.
  virtual HandlerResult<TerminalWatch> watch_native_terminal(const SessionCaller& caller,
                                                             wire::NativeTerminalRequest request) = 0;
  // The key of the watched pane's next frame for the calling device; none
  // when it cannot be told cheaply (the frame is then built afresh, and any
  // refusal comes from that). Cheaper than the frame: no snapshot is taken.
  virtual std::optional<TerminalFrameKey> terminal_frame_key(const SessionCaller& /*caller*/,
                                                             const wire::NativeTerminalRequest& /*request*/,
                                                             bool /*compact*/) {
    return std::nullopt;
  }
  // The state this device may see, with its revision.
  virtual HandlerResult<wire::Snapshot> device_state_view(const SessionCaller& caller) = 0;
  // Commits the device's command.
  virtual HandlerResult<wire::CommandOutcome> command(const SessionCaller& caller,
                                                     commands::CommandEnvelope envelope) = 0;
  // Opens a surface of a window.
  virtual HandlerResult<OpenedSurface> open_surface(const SessionCaller& caller, wire::SurfaceRequest request) = 0;
  // Applies a checked input to the open surface.
  virtual HandlerResult<void> surface_input(const SessionCaller& caller, Uuid surface, wire::SurfaceInput input) = 0;
  // The host's files the device may attach, and uploads into a window.
  virtual HandlerResult<wire::HostFileListing> list_host_files(const SessionCaller& caller,
                                                               wire::HostFilesRequest request) = 0;
  virtual HandlerResult<void> attach_host_files(const SessionCaller& caller,
                                                wire::HostAttachmentRequest request) = 0;
  virtual HandlerResult<void> begin_upload(const SessionCaller& caller, wire::UploadRequest request) = 0;
  virtual HandlerResult<void> receive_upload(const SessionCaller& caller, wire::UploadRequest request,
                                             std::vector<wire::UploadPiece> files) = 0;
  // A surface of the calling session ended; drops what is kept for it.
  virtual HandlerResult<void> close_surface(const SessionCaller& caller, Uuid surface) = 0;
  // The frame as it may go out, unchanged or with its picture withheld.
  virtual HandlerResult<CapturedFrame> filter_surface_frame(const SessionCaller& caller, Uuid surface,
                                                            CapturedFrame frame) = 0;
  // A device enrolled (its stored registry entry); never fails.
  virtual void bump_generation(const RegisteredDevice& device) = 0;
  // The calling session was admitted; opens its native panes.
  virtual HandlerResult<void> open_native_panes(const SessionCaller& caller) = 0;
  // The calling session ended; drops everything kept for it.
  virtual HandlerResult<void> end_native_session(const SessionCaller& caller, wire::CloseReason reason) = 0;
};

}  // namespace zintu::remote
