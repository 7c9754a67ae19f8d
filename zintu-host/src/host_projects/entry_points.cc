/*
 * Lists a desktop's launch folders for a principal, asking the supplied check before taking the
 * project store lock and again after reading the rows under it. The production check is built here
 * over the live host, so each call judges the state of that moment.
 */
#include "host_projects/entry_points.h"

#include "host/handle.h"
#include "host/state.h"
#include "host_projects/launch.h"

namespace zintu::host_projects {

// The returned function keeps a reference to `host`, so the host must outlive it.
LaunchFolderCheck host_launch_folder_check(host::Host& host) {
  return [&host](const domain::Principal& principal, const Uuid& desktop) -> std::expected<void, AppError> {
    return check_launch_folder_choice(host, principal, desktop, std::nullopt);
  };
}

[[nodiscard]] std::expected<std::vector<AvailableFolder>, AppError> list_cloud_launch_folders(ProjectStore& store,
                                                                                const domain::Principal& principal,
                                                                                const Uuid& desktop,
                                                                                const LaunchFolderCheck& check) {
  // Refusing here spares a principal without the right the wait for the store lock.
  if (auto allowed = check(principal, desktop); !allowed) return std::unexpected(std::move(allowed.error()));
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto folders = available_folders_of_desktop(locked->db(), desktop);
  if (!folders) return folders;
  // A right withdrawn while the lock was awaited counts.
  if (auto allowed = check(principal, desktop); !allowed) return std::unexpected(std::move(allowed.error()));
  return folders;
}

}  // namespace zintu::host_projects
