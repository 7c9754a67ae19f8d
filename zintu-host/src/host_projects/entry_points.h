#pragma once
// Two small host entry points beside the project folders: the launch
// folders a cloud desktop's remote launcher may offer, and the start of a
// provider update for the effect loop.

#include <expected>
#include <functional>
#include <vector>

#include "host/effect_queue.h"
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

//! Starts the update of a provider tool for an UpdateProvider or
//! UpgradeProviderMajor effect on a worker thread of its own, held by
//! `workers`, and answers whether it took the effect.
bool spawn_provider_update(host::Host& host, const host::PendingEffect& pending, os::WorkerGroup& workers);

}  // namespace zintu::host_projects
