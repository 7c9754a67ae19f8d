#pragma once
// A small host entry point beside the project folders: the launch folders a
// cloud desktop's remote launcher may offer.

#include <expected>
#include <functional>
#include <vector>

#include "host_projects/folders.h"
#include "host_projects/store.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/os/worker_thread.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {

//! Whether `principal` may choose launch folders in `desktop`, judged on the current state.
using LaunchFolderCheck =
    std::function<std::expected<void, AppError>(const domain::Principal& principal, const Uuid& desktop)>;

//! The launch folder check on the host's current state.
LaunchFolderCheck host_launch_folder_check(host::Host& host);

//! The desktop's registered folders that are not removed, in registration
//! order, for a principal the check admits both before and while the store
//! lock is held; the check's refusal otherwise.
[[nodiscard]] std::expected<std::vector<AvailableFolder>, AppError> list_cloud_launch_folders(ProjectStore& store,
                                                                                const domain::Principal& principal,
                                                                                const Uuid& desktop,
                                                                                const LaunchFolderCheck& check);

}  // namespace zintu::host_projects
