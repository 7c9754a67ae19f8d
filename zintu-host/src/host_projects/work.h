#pragma once
// Managed work folders: the private folder a worker of a managed task gets
// from its task's work source (a registered folder, a fork or a snapshot of
// its parent's copy, or an empty new-files seed), and the preparation step
// that turns a Preparing binding into a Ready one through the copy store.
//
// Everything here runs under the project store lock held by the caller,
// copies included; the application state is the one the caller loaded.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host_projects/bindings.h"
#include "host_projects/store.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {

inline constexpr std::string_view kTaskNotEligible = "Managed work task {} is not eligible for a private workspace";
inline constexpr std::string_view kManagedNeedsPrivate = "Managed work requires private workspace permission";
inline constexpr std::string_view kFolderNotRegistered = "The work's folder is not registered on this computer";
inline constexpr std::string_view kFolderRemoved =
    "The work's folder was removed; add it again before starting new work from it";
inline constexpr std::string_view kFolderOtherDesktop = "The work's folder belongs to another desktop";
inline constexpr std::string_view kForkParentGone = "The forked parent task no longer exists";
inline constexpr std::string_view kForkParentNoAgent = "The forked parent task has no agent";
inline constexpr std::string_view kForkNotParents = "Forked work must belong to this worker's parent on the same desktop";
inline constexpr std::string_view kDelegatedNeedsPrivate = "Delegated folder work requires private workspace permission";
inline constexpr std::string_view kNoParentFolder = "The parent task has no private folder to fork";
inline constexpr std::string_view kLaunchCopyNotInherited =
    "An independent launch copy cannot be inherited by managed work";
inline constexpr std::string_view kDelegatedDesktop = "Delegated folder desktop mismatch";
inline constexpr std::string_view kSnapshotParentGone = "Snapshot parent is unavailable";
inline constexpr std::string_view kSnapshotSameParent = "Snapshot requires the same parent and private workspace permission";
inline constexpr std::string_view kSnapshotWaits = "Snapshot waits for the parent agent to stop";
inline constexpr std::string_view kSnapshotNoJob = "Snapshot has no authorized workflow job";
inline constexpr std::string_view kSnapshotNoCopy = "Snapshot parent copy is unavailable";
inline constexpr std::string_view kSnapshotChanged =
    "Snapshot parent folder changed; cancel this job and request a new handoff";
inline constexpr std::string_view kSeedNotEmpty = "The new-files seed for work {} is not empty";
inline constexpr std::string_view kHistoryLimit =
    "Folder history limit reached, and every copy it holds is still in use: apply or discard the private copies "
    "agents are done with (the oldest finished ones then make room), or delete agents you no longer need";
inline constexpr std::string_view kWorkspaceBeingDeleted = "The selected workspace is being deleted";
inline constexpr std::string_view kParentNotPrepared = "Parent folder preparation did not complete";
inline constexpr std::string_view kCouldNotSaveFailure = "Could not save failed work reservation";
inline constexpr std::string_view kPreparationFailed = "Work folder preparation {} failed: {}";
inline constexpr std::string_view kDelegatedNeedsTask = "Delegated folder requires an existing task";
inline constexpr std::string_view kDelegatedNotEligible = "Delegated task is not eligible for a private fork";

//! Checks a launch copy after its copy was made and before it is Ready.
using CopyRecheck = std::function<std::expected<void, AppError>(const projects::WorkingCopy&)>;

//! Reserves and prepares the private folder of `worker` for `task` by its
//! work source; the Ready binding, or an error. A failure after the
//! reservation leaves the binding Failed with the failure as its error.
[[nodiscard]] std::expected<ProjectBinding, AppError> reserve_managed_work(ProjectStore& store, ProjectStoreGuard& locked,
                                                             host::Host& host, const domain::AppState& state,
                                                             const domain::Agent& worker, const domain::Task& task,
                                                             const domain::TaskWork& work);

//! Makes the copy of the Preparing `binding` (a fork of `parent` when given)
//! and makes it Ready. Without `recheck` (managed work and forks) the task
//! records the binding's workspace; with it (launch copies) the recheck runs
//! on the copy first. The caller records a failure.
[[nodiscard]] std::expected<void, AppError> prepare_binding_copy(ProjectStore& store, ProjectStoreGuard& locked, host::Host& host,
                                                   ProjectBinding& binding, const ProjectBinding* parent,
                                                   std::string_view label, const CopyRecheck& recheck = {});

//! Checks and prepares a delegated child's fork of its parent's folder into
//! `binding`, inserted by the caller. The caller records a failure.
[[nodiscard]] std::expected<void, AppError> prepare_delegated_fork(ProjectStore& store, ProjectStoreGuard& locked,
                                                     host::Host& host, const ProjectBinding& parent,
                                                     const domain::Agent& child, const domain::Agent& parent_agent,
                                                     const domain::Task* child_task, ProjectBinding& binding);

//! The text of an error with its causes, joined with ": ".
std::string error_chain(const AppError& error);

}  // namespace zintu::host_projects
