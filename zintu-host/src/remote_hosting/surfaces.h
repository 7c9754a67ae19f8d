#pragma once
// Surfaces and window uploads. This host has no window of its own: nothing
// reports what a host window shows, so no surface ever opens and no upload
// reaches a window. These operations answer the device with the refusal
// that fits its request; they change nothing.

#include <string_view>

#include "remote_service/remote.h"
#include "zintu/handler/host_handler.h"
#include "zintu/wire/surface.h"

namespace zintu::remote_hosting {

inline constexpr std::string_view kWindowNotReady = "Zintu window is not ready";
inline constexpr std::string_view kSurfaceInputDenied = "Surface input denied";
inline constexpr std::string_view kSurfaceGone = "Surface no longer available";
inline constexpr std::string_view kUploadTargetRefused =
    "Attachments require control of a visible chat or provider terminal";

//! HostHandler::open_surface: hosting off, then the request's shape (a window target or
//! no JPEG: Unsupported), then the device's grant on the desktop; a granted
//! device learns that the window is not ready.
remote::HandlerResult<remote::OpenedSurface> open_surface(remote_service::RemoteState& state,
                                                          const remote::SessionCaller& caller,
                                                          const wire::SurfaceRequest& request);
//! HostHandler::surface_input: always "Surface input denied".
remote::HostCallbackError surface_input_refusal();
//! The host file and upload calls (list_host_files, attach_host_files,
//! begin_upload, receive_upload): the upload target check, which refuses
//! every request (no window reports a chat or terminal to attach to).
remote::HostCallbackError upload_target_refusal();
//! HostHandler::filter_surface_frame: no surface is ever open, so no frame
//! may go out.
remote::HostCallbackError surface_frame_refusal();

}  // namespace zintu::remote_hosting
