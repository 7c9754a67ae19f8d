#pragma once
// The folders a paired device may give an agent of a cloud desktop of this
// host, and their preparation for one agent: the agent works directly in the
// registered folder, or in a private launch copy of it. Who may choose is
// decided by the launch folder check of the project folders, which also
// guard their own records.
//
// Any thread (the session server runs it on its blocking threads); no lock
// of the remote state is held, the project folders take their own.

#include <string_view>

#include "remote_service/remote.h"
#include "zintu/cloud_workspaces/cloud_workspaces.h"
#include "zintu/handler/host_handler.h"

namespace zintu::remote_hosting {

inline constexpr std::string_view kCloudFoldersNeedOwner =
    "Cloud folders require the signed-in host owner and agent configuration permission.";
inline constexpr std::string_view kChooseCloudFolder = "Choose a registered folder in this cloud desktop.";
inline constexpr std::string_view kCloudFolderNotPrepared =
    "The cloud folder could not be prepared. Check Files & history in the Zintu app before retrying this agent.";

//! `List`: the desktop's registered folders in registration order, their
//! paths as text, no `prepared`. `Prepare`: the folder made the agent's
//! (directly or as a launch copy); no folders, `prepared` the agent. Denied
//! "Hosting disabled" (before the folders are touched), kCloudFoldersNeedOwner
//! for a caller the launch folder check refuses, kChooseCloudFolder for a
//! folder not listed; Failed "Zintu unavailable", kCloudFolderNotPrepared for
//! any refusal of the preparation (its own text is not passed on).
remote::HandlerResult<wire::CloudWorkspaceResponse> cloud_workspace(remote_service::RemoteState& remote,
                                                                    const remote::SessionCaller& caller,
                                                                    const wire::CloudWorkspaceRequest& request);

}  // namespace zintu::remote_hosting
