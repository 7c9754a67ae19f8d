#pragma once
// Where an agent works and what it may do with its folder: the short
// transactions through which the control endpoint, the agent runtime, the
// workflows, the terminal launchers, the remote service and the owner ask
// the project folders component about an agent's folder.
//
// Each takes the project store lock itself (a failure there is returned
// unchanged), loads the application state where it needs it and holds the
// lock to its end. Only agent_work_folder changes the application state (it
// records a task's workspace); choose_direct_folder writes the store.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host_projects/bindings.h"
#include "host_projects/folders.h"
#include "host_projects/handback.h"
#include "host_projects/store.h"
#include "zintu/domain/principal.h"
#include "zintu/error/app_error.h"
#include "zintu/project_records/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {

inline constexpr std::string_view kChosenFolderRemoved = "The chosen folder was removed";
inline constexpr std::string_view kReviewHistoryOnly = "This workspace only offers Review history";
inline constexpr std::string_view kWorkNotOpen = "Work {} is {}; it grants no workspace until it is open again";
inline constexpr std::string_view kSelectedFolderIs = "The selected folder is {}: {}";
inline constexpr std::string_view kPreparationIncomplete = "preparation did not complete";
inline constexpr std::string_view kFolderCopyIs = "This folder copy is {}; choose the folder again for a new task";
inline constexpr std::string_view kFolderWorkNeedsPrivate = "Folder work requires private workspace permission";
inline constexpr std::string_view kDelegatedNoDirect = "A delegated agent cannot use a direct-folder grant";
inline constexpr std::string_view kDirectConflicts = "The direct folder conflicts with this agent's managed work";
inline constexpr std::string_view kSnapshotOwnerGone = "Snapshot owner is unavailable";
inline constexpr std::string_view kCurrentCopyPermission = "CurrentCopy requires private Workspace permission";
inline constexpr std::string_view kCurrentCopyNeedsCopy = "CurrentCopy requires a private project copy";
inline constexpr std::string_view kCurrentCopyChanged = "CurrentCopy folder association changed or is unavailable";
inline constexpr std::string_view kWorkflowChildGone = "Workflow child is unavailable";
inline constexpr std::string_view kOnlyIndependentDirect = "Only independent agents can work directly in a chosen folder";
inline constexpr std::string_view kAssignedWorkspace = "This agent already has an assigned workspace";
inline constexpr std::string_view kLaunchFolderFixed = "An agent's launch folder cannot be changed; create a new agent";
inline constexpr std::string_view kNoBranchForNewFiles = "New-files work has no original folder to save a branch in";

//! At most this many tasks, and this many bindings, are followed to find an
//! agent's associated folder.
inline constexpr std::size_t kFolderChainLimit = 16;

//! The folders an agent may be offered and the one it is associated with.
struct AgentFolders {
  std::vector<AvailableFolder> folders;
  std::optional<Uuid> folder;
};

//! A workspace and the directory inside it where work starts.
struct WorkFolder {
  std::string workspace;
  std::string cwd;
  //! Whether it is the private launch copy of an independent agent.
  bool independent_copy = false;
  //! For a private copy that left files out (each above the per-file limit),
  //! the sentence that tells its agent which and why; else empty.
  std::string left_out_notice;
  friend bool operator==(const WorkFolder&, const WorkFolder&) = default;
};

//! The notice of WorkFolder::left_out_notice for these paths and that limit.
std::string left_out_notice(const std::vector<std::string>& left_out, std::uint64_t file_limit);

//! The folder a run of an agent uses: the registered folder it edits
//! directly, its working folder, or nothing.
struct ResolvedFolder {
  std::variant<std::monostate, FolderRecord, WorkFolder> v;
};

[[nodiscard]] std::expected<AgentFolders, AppError> agent_project_binding(ProjectStore& store, host::Host& host, const Uuid& agent);
//! The directory a terminal of the agent opens in: its direct folder's path
//! (as both fields), its copy's workspace, or none.
[[nodiscard]] std::expected<std::optional<WorkFolder>, AppError> terminal_launch_folder(ProjectStore& store, const Uuid& agent);
//! The agent's working folder for a run; prepares its binding when it has
//! none for its current task.
[[nodiscard]] std::expected<std::optional<WorkFolder>, AppError> agent_work_folder(ProjectStore& store, host::Host& host,
                                                                     const Uuid& agent);
//! As agent_work_folder, without the working directory (left empty).
[[nodiscard]] std::expected<std::optional<WorkFolder>, AppError> agent_work_workspace(ProjectStore& store, host::Host& host,
                                                                        const Uuid& agent);
[[nodiscard]] std::expected<ResolvedFolder, AppError> resolve_direct_folder(ProjectStore& store, host::Host& host, const Uuid& agent);
//! Whether the agent's workspace files may be changed now: false while the
//! agent holds a run slot or one of its terminals is launching or open.
bool workspace_change_allowed(ProjectStore& store, host::Host& host, const Uuid& agent);
//! The workspace of the agent's prepared private copy (its current task's
//! copy is prepared now when it has none yet); none when the agent has no
//! private copy; or the error of resolving its binding.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> private_copy_path(ProjectStore& store, host::Host& host,
                                                                      const Uuid& agent);
[[nodiscard]] std::expected<HandBackOutcome, AppError> collect_delegated_folder_locked(ProjectStore& store, host::Host& host,
                                                                         const Uuid& agent);
//! The id of the agent's current binding, for a workflow job on its current copy.
[[nodiscard]] std::expected<std::string, AppError> current_copy_snapshot(ProjectStore& store, host::Host& host, const Uuid& agent);
//! The outcome and summary of the last merge of the job's lead's copy, or none.
[[nodiscard]] std::expected<std::optional<std::pair<projects::ApplyOutcome, std::string>>, AppError> workflow_child_merge_outcome(
    ProjectStore& store, host::Host& host, const Uuid& parent, const Uuid& task);
//! Whether the agent's launch copy needs reconnecting to its folder; never fails.
bool agent_copy_needs_reconnection(ProjectStore& store, const Uuid& agent);
//! Lets the independent `agent` work directly in the registered `folder`.
[[nodiscard]] std::expected<void, AppError> choose_direct_folder(ProjectStore& store, host::Host& host,
                                                   const domain::Principal& principal, const Uuid& desktop,
                                                   const Uuid& agent, const Uuid& folder);
[[nodiscard]] std::expected<projects::LandingReport, AppError> save_binding_branch(ProjectStore& store, host::Host& host,
                                                                     std::string_view binding_id,
                                                                     std::string_view review_id);
//! The branch saved from the job's result and the folder its work came from.
[[nodiscard]] std::expected<std::pair<projects::LandingReport, std::string>, AppError> save_job_branch(ProjectStore& store,
                                                                                         host::Host& host,
                                                                                         const Uuid& agent,
                                                                                         const Uuid& task,
                                                                                         std::string_view review_id);

}  // namespace zintu::host_projects
