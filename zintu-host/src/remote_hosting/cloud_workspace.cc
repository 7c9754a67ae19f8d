/*
 * Answers a paired device's request about the cloud folders of one desktop, which either lists
 * them or prepares one for an agent. Both kinds first pass the hosting switch, the lookups of the
 * host and the project store, and a folder listing made for the calling device, so a device
 * refused the listing cannot prepare a folder either. Preparation then takes only a folder from
 * that listing and leaves the work to the project store.
 */
#include "remote_hosting/cloud_workspace.h"

#include <algorithm>

#include "host/handle.h"
#include "host_projects/entry_points.h"
#include "host_projects/launch.h"
#include "host_projects/lookups.h"
#include "host_projects/store.h"
#include "remote_hosting/choices.h"
#include "remote_hosting/launcher.h"

namespace zintu::remote_hosting {

using remote_service::hosting_enabled;
using remote_service::RemoteState;
using remote_service::upgrade_host;

remote::HandlerResult<wire::CloudWorkspaceResponse> cloud_workspace(RemoteState& remote,
                                                                    const remote::SessionCaller& caller,
                                                                    const wire::CloudWorkspaceRequest& request) {
  using remote::HostCallbackError;
  if (!hosting_enabled(remote)) return std::unexpected(HostCallbackError::denied(std::string(kHostingDisabled)));
  auto host = upgrade_host(remote);
  if (!host) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  host::Host& h = **host;

  const domain::Principal principal = domain::Principal::device(caller.device);
  if (!remote.projects) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  host_projects::ProjectStore& projects = *remote.projects;
  auto folders = host_projects::list_cloud_launch_folders(projects, principal, request.desktop,
                                                          host_projects::host_launch_folder_check(h));
  // Whatever error the listing gives, the device gets this one denial.
  if (!folders) return std::unexpected(HostCallbackError::denied(std::string(kCloudFoldersNeedOwner)));

  // An operation other than Prepare leaves this null and is answered as a listing.
  const auto* prepare = std::get_if<wire::CloudWorkspaceOperation::Prepare>(&request.operation.v);
  if (prepare == nullptr) {
    wire::CloudWorkspaceResponse listed{request.desktop, {}, std::nullopt};
    for (const host_projects::AvailableFolder& folder : *folders) {
      listed.folders.push_back(folder_choice_with_text_path(wire::CloudFolderChoice{folder.id, folder.name, folder.path}));
    }
    return listed;
  }
  // The folder id comes from the device, so it must be in the list just read for this principal
  // and desktop; an empty list refuses every id.
  if (std::none_of(folders->begin(), folders->end(),
                   [&](const host_projects::AvailableFolder& f) { return f.id == prepare->folder; })) {
    return std::unexpected(HostCallbackError::denied(std::string(kChooseCloudFolder)));
  }
  // Only success or failure of either call is kept, which is why both are reduced to has_value.
  const bool prepared =
      prepare->direct
          ? host_projects::choose_direct_folder(projects, h, principal, request.desktop, prepare->agent,
                                                prepare->folder)
                .has_value()
          : host_projects::prepare_launch_copy(projects, h, principal, request.desktop, prepare->agent,
                                               prepare->folder)
                .has_value();
  if (!prepared) return std::unexpected(HostCallbackError::failed(std::string(kCloudFolderNotPrepared)));
  return wire::CloudWorkspaceResponse{request.desktop, {}, prepare->agent};
}

}  // namespace zintu::remote_hosting
