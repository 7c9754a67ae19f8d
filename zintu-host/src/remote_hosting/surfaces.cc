#include "remote_hosting/surfaces.h"

#include <algorithm>

#include "host/state.h"
#include "remote_hosting/device_view.h"
#include "zintu/domain/rules.h"

namespace zintu::remote_hosting {

using remote_service::hosting_enabled;
using remote_service::RemoteState;
using remote_service::upgrade_host;

using remote::HostCallbackError;

remote::HandlerResult<remote::OpenedSurface> open_surface(RemoteState& state, const remote::SessionCaller& caller,
                                                          const wire::SurfaceRequest& request) {
  if (!hosting_enabled(state)) return std::unexpected(HostCallbackError::denied(std::string(kHostingDisabled)));
  const bool desktop_target = std::holds_alternative<wire::SurfaceTarget::Desktop>(request.target.v);
  if (!desktop_target || std::ranges::find(request.codecs, wire::SurfaceCodec::Jpeg) == request.codecs.end()) {
    return std::unexpected(HostCallbackError::unsupported());
  }
  auto host = upgrade_host(state);
  if (!host) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  auto loaded = host::shared_app_state(**host);
  if (!loaded) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  const domain::AppState& app = **loaded;
  const bool granted = app.desktop(request.desktop) &&
                       std::ranges::any_of(app.devices, [&](const domain::Device& d) {
                         return d.id == caller.device && domain::device_has_desktop_grant(d, request.desktop);
                       });
  if (!granted) return std::unexpected(HostCallbackError::denied(std::string(kDesktopViewingDenied)));
  // No host window reports what it shows.
  return std::unexpected(HostCallbackError::failed(std::string(kWindowNotReady)));
}

HostCallbackError surface_input_refusal() { return HostCallbackError::denied(std::string(kSurfaceInputDenied)); }

HostCallbackError upload_target_refusal() { return HostCallbackError::denied(std::string(kUploadTargetRefused)); }

HostCallbackError surface_frame_refusal() { return HostCallbackError::denied(std::string(kSurfaceGone)); }

}  // namespace zintu::remote_hosting
