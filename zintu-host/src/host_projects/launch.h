#pragma once
// Where an agent outside managed work gets its files: the private launch
// copy of a registered folder that an independent agent works in, the fork a
// delegated agent inherits from its parent's folder, and applying a job's
// work back to its original folder.
//
// prepare_launch_copy takes the project store lock and the agent's launch
// claim for its whole run, copy included; reserve_fork runs under the lock
// its caller holds; apply_work_to_folder takes the lock only to read a
// review's paths.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <vector>

#include "host_projects/bindings.h"
#include "host_projects/folders.h"
#include "host_projects/store.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/project_records/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {

inline constexpr std::string_view kOnlyCloudOwner = "Only the cloud desktop owner may choose launch folders";
inline constexpr std::string_view kDesktopNoLongerExists = "Desktop no longer exists";
inline constexpr std::string_view kConfigurationNotInSpace = "Agent configuration is not allowed in this space";
inline constexpr std::string_view kAgentOfThisConnection = "Choose a folder for an agent created by this connection";
inline constexpr std::string_view kFilesBeingDeleted = "This agent's files are being deleted";
inline constexpr std::string_view kAlreadyStarting = "The agent is already starting";
inline constexpr std::string_view kOnlyIndependent = "Only independent agents without assigned work can prepare a launch copy";
inline constexpr std::string_view kDesktopChanged = "The selected desktop changed";
inline constexpr std::string_view kStopBeforeChoosing = "Stop the agent before choosing its folder";
inline constexpr std::string_view kEditsOriginal = "This agent edits its original folder; create a new agent for a private copy";
inline constexpr std::string_view kChooseBeforeOpening = "Choose the folder before opening the agent";
inline constexpr std::string_view kNoLongerRegistered = "The folder is no longer registered";
inline constexpr std::string_view kChooseRegistered = "Choose a registered folder in this desktop";
//! The refusals of a folder chosen for an agent's launch.
inline constexpr FolderRefusals kChooseFolderRefusals{kNoLongerRegistered, kChooseRegistered, kChooseRegistered};
inline constexpr std::string_view kDifferentWorkspace = "This agent already has a different workspace; create a new agent";
inline constexpr std::string_view kLaunchCopyIs = "The launch copy is {}; review it in Files and create a new agent";
inline constexpr std::string_view kLaunchCopyAppliedInPart =
    "This agent's private copy is applied in part (Interrupted): apply the rest of its review, or save the review as "
    "a branch to merge with git and discard the copy; once the copy is Applied or discarded, the agent can be given "
    "the folder again";
inline constexpr std::string_view kLocalHistoryLimit =
    "The local folder history limit of {} has been reached, and every copy it holds is still in use: apply or "
    "discard the private copies agents are done with (the oldest finished ones then make room), or delete agents "
    "you no longer need";
inline constexpr std::string_view kCouldNotSaveLaunch = "Could not save failed launch copy reservation";
inline constexpr std::string_view kFolderPreparationFailed = "Folder preparation {} failed: {}";
inline constexpr std::string_view kNotIndependentCopy = "The private launch copy no longer belongs to an independent agent";
inline constexpr std::string_view kNoSelectedFolder = "The launch copy has no selected folder";
inline constexpr std::string_view kChosenNotRegistered = "The chosen folder is no longer registered";
inline constexpr std::string_view kChosenNotAvailable = "The chosen folder is no longer available in this desktop";
inline constexpr std::string_view kCwdEscaped = "The launch copy cwd escaped its workspace";
inline constexpr std::string_view kCopyNotOfFolder = "The launch copy does not match its selected folder";
inline constexpr std::string_view kLaunchCopyNotInheritable =
    "An independent launch copy cannot be inherited; choose a source for managed work separately";
inline constexpr std::string_view kCouldNotSaveFork = "Could not save failed fork reservation";
inline constexpr std::string_view kDelegatedPreparationFailed = "Delegated folder preparation {} failed: {}";
inline constexpr std::string_view kNewFilesNotApplied = "New-files work has no original folder to apply to";
inline constexpr std::string_view kApplyStopped =
    "Zintu stopped before this apply ended; the files not applied yet are listed as remaining: apply again with this "
    "review to bring them in";

//! Counts a terminal launch of `agent` while it lives: "This agent's files
//! are being deleted", "Terminal ownership is unavailable" or "Too many
//! active terminal launches" otherwise.
[[nodiscard]] std::expected<TerminalLaunchReservation, AppError> reserve_terminal_launch(ProjectStore& store, const Uuid& agent);

//! Whether a message was addressed to the agent or a window belongs to it.
bool agent_was_opened(const domain::AppState& state, const Uuid& agent);

//! Whether `principal` may choose launch folders in `desktop`, and the one of
//! `agent` when one is named. The local user always may; an agent never
//! (kOnlyCloudOwner). A device must pass the account's authorization check
//! (its refusal unchanged) and act as the host's own account identity (the
//! refusals of account_identity_for_device, then kOnlyCloudOwner); the
//! desktop's default space must exist (kDesktopNoLongerExists) and give it
//! ConfigureAgents (kConfigurationNotInSpace); a named agent must be on the
//! desktop and recorded as created by this device (kAgentOfThisConnection).
//! Judged on `loaded` when given (a state the caller loaded from the host,
//! with the account's grants applied), else on the state loaded now.
[[nodiscard]] std::expected<void, AppError> check_launch_folder_choice(host::Host& host, const domain::Principal& principal,
                                                         const Uuid& desktop, const std::optional<Uuid>& agent,
                                                         const domain::AppState* loaded = nullptr);

//! The agent's launch copy of `folder`: made now, or the one made before.
[[nodiscard]] std::expected<ProjectBinding, AppError> prepare_launch_copy(ProjectStore& store, host::Host& host,
                                                            const domain::Principal& principal, const Uuid& desktop,
                                                            const Uuid& agent, const Uuid& folder);
//! Makes the copy of the launch copy `binding` and stores it Ready after
//! checking the agent, the copy and the choice again. The caller records a failure.
[[nodiscard]] std::expected<void, AppError> finish_launch_copy(ProjectStore& store, ProjectStoreGuard& locked, host::Host& host,
                                                 ProjectBinding& binding, const Uuid& agent, std::string_view label,
                                                 const domain::Principal& principal, const Uuid& desktop);
//! The launch copy's working copy, when it still is the agent's copy of its folder.
[[nodiscard]] std::expected<projects::WorkingCopy, AppError> check_launch_copy(ProjectStoreGuard& locked, const domain::Agent& agent,
                                                                 const ProjectBinding& binding);
//! The delegated agent's fork of its parent's folder, or none when the parent has none.
[[nodiscard]] std::expected<std::optional<ProjectBinding>, AppError> reserve_fork(ProjectStoreGuard& locked,
                                                                    const domain::AppState& state, ProjectStore& store,
                                                                    host::Host& host, const Uuid& agent);
//! How an apply made in several requests tells how far it is, and is
//! asked to stop between two of them.
struct ApplyPages {
  std::stop_token stop;
  //! Called before the first request and after each: paths applied so far
  //! (by earlier applies of the review too), paths this apply selected
  //! beside them, paths of the review.
  std::function<void(std::size_t applied, std::size_t selected, std::size_t reviewed)> progress;
  //! What the owner's view shows of the copy's last apply, read at the
  //! apply's end with the store let go (the view's own reading).
  std::function<std::expected<ShownApply, projects::StoreError>(const projects::CopyStore&, const std::string&)> shown;
};

//! Applies the named review of a job's work to its original folder; every
//! path of the review not applied yet when `paths` is empty, and when none
//! is left, the report of the review's applies. The paths go to the store
//! 1024 at a time, as an owner's requests do, until one of them does not
//! apply all it selected or `pages` asks to stop; all of them are recorded
//! as selected before the first, so that the copy is not Applied until
//! every one is in the folder, however the apply ends. The report's
//! `applied` lists what all of them applied, its other lists are the last
//! one's.
[[nodiscard]] std::expected<projects::ApplyReport, AppError> apply_work_to_folder(ProjectStore& store, host::Host& host,
                                                                    const Uuid& caller, const Uuid& job_task,
                                                                    std::string_view review_id,
                                                                    std::vector<std::string> paths,
                                                                    const ApplyPages& pages = {});

}  // namespace zintu::host_projects
