#pragma once
// The host's HostHandler: what a bound host's session layer calls to serve
// paired devices. It holds the remote state (shared, so the state lives as
// long as any session still calls in) and answers each operation from the
// module that builds it; every body is one call. Operations this host does
// not offer answer Unsupported ("not supported by this host"); those that
// only tell the host of a session's end do nothing.
//
// The session layer runs every operation on its blocking threads, many at
// once; each guards its own access to the host (see HostHandler).

#include <memory>

#include "remote_service/remote.h"
#include "zintu/handler/host_handler.h"

namespace zintu::remote_hosting {

//! The native desktop protocol version this host serves while hosting is on
//! (the viewing device reads the number).
inline constexpr std::uint32_t kNativeProtocolVersion = 2;

class HostServiceHandler final : public remote::HostHandler {
 public:
  explicit HostServiceHandler(std::shared_ptr<remote_service::RemoteState> state) : state_(std::move(state)) {}

  remote::HandlerResult<wire::ProviderAccountResponse> provider_accounts(
      const remote::SessionCaller& caller, wire::ProviderAccountRequest request) override;
  remote::HandlerResult<void> native_attachment_target(const remote::SessionCaller& caller,
                                                       wire::NativeUploadRequest request) override;
  remote::HandlerResult<std::string> deliver_attachments(const remote::SessionCaller& caller,
                                                         wire::NativeUploadRequest request,
                                                         std::vector<wire::UploadPiece> files) override;
  std::optional<std::uint32_t> hosting_enabled() override;
  remote::HandlerResult<wire::LauncherOptions> launcher_options(const remote::SessionCaller& caller,
                                                                wire::LauncherRequest request) override;
  remote::HandlerResult<wire::LauncherOptions> space_launcher_options(const remote::SessionCaller& caller,
                                                                      wire::LauncherRequest request,
                                                                      Uuid space) override;
  remote::HandlerResult<wire::DesktopLauncherOptions> desktop_launcher_options(const remote::SessionCaller& caller,
                                                                               wire::LauncherRequest request) override;
  remote::HandlerResult<wire::DesktopLauncherOptions> space_desktop_launcher_options(
      const remote::SessionCaller& caller, wire::LauncherRequest request, Uuid space) override;
  remote::HandlerResult<wire::CloudWorkspaceResponse> cloud_workspace(const remote::SessionCaller& caller,
                                                                      wire::CloudWorkspaceRequest request) override;
  remote::HandlerResult<wire::AgentAccountOptions> agent_account_options(const remote::SessionCaller& caller,
                                                                         wire::AgentAccountRequest request) override;
  remote::HandlerResult<wire::NativeDesktopFrame> native_desktop(const remote::SessionCaller& caller,
                                                                 wire::NativeDesktopRequest request) override;
  remote::HandlerResult<wire::NativeDesktopFrame> native_desktop_compact(const remote::SessionCaller& caller,
                                                                         wire::NativeDesktopRequest request) override;
  remote::HandlerResult<void> native_input(const remote::SessionCaller& caller,
                                           wire::NativeInputRequest request) override;
  remote::HandlerResult<remote::TerminalWatch> watch_native_terminal(const remote::SessionCaller& caller,
                                                                     wire::NativeTerminalRequest request) override;
  std::optional<remote::TerminalFrameKey> terminal_frame_key(const remote::SessionCaller& caller,
                                                             const wire::NativeTerminalRequest& request,
                                                             bool compact) override;
  remote::HandlerResult<wire::Snapshot> device_state_view(const remote::SessionCaller& caller) override;
  remote::HandlerResult<wire::CommandOutcome> command(const remote::SessionCaller& caller,
                                                     commands::CommandEnvelope envelope) override;
  remote::HandlerResult<remote::OpenedSurface> open_surface(const remote::SessionCaller& caller,
                                                            wire::SurfaceRequest request) override;
  remote::HandlerResult<void> surface_input(const remote::SessionCaller& caller, Uuid surface,
                                            wire::SurfaceInput input) override;
  remote::HandlerResult<wire::HostFileListing> list_host_files(const remote::SessionCaller& caller,
                                                               wire::HostFilesRequest request) override;
  remote::HandlerResult<void> attach_host_files(const remote::SessionCaller& caller,
                                                wire::HostAttachmentRequest request) override;
  remote::HandlerResult<void> begin_upload(const remote::SessionCaller& caller, wire::UploadRequest request) override;
  remote::HandlerResult<void> receive_upload(const remote::SessionCaller& caller, wire::UploadRequest request,
                                             std::vector<wire::UploadPiece> files) override;
  remote::HandlerResult<void> close_surface(const remote::SessionCaller& caller, Uuid surface) override;
  remote::HandlerResult<remote::CapturedFrame> filter_surface_frame(const remote::SessionCaller& caller, Uuid surface,
                                                                    remote::CapturedFrame frame) override;
  void bump_generation(const remote::RegisteredDevice& device) override;
  remote::HandlerResult<void> open_native_panes(const remote::SessionCaller& caller) override;
  remote::HandlerResult<void> end_native_session(const remote::SessionCaller& caller,
                                                 wire::CloseReason reason) override;

  remote_service::RemoteState& state() const { return *state_; }

 private:
  std::shared_ptr<remote_service::RemoteState> state_;
};

}  // namespace zintu::remote_hosting
