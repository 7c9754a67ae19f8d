#pragma once
// The owner's folder and project requests: the projects view of a desktop,
// frozen reviews and reviewed file contents, apply, branch, reconnect and
// discard of a binding's copy, folder registration and removal, workspace
// preparation and folder browsing. Each answers one JSON value, serialized
// at most 768 KiB, or one error carrying only its outermost message.
//
// Runs on the owner socket's thread, which holds no host lock; takes the
// project store lock itself wherever it reads the store.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host_projects/bindings.h"
#include "host_projects/handback.h"
#include "host_projects/store.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/git/reconnect.h"
#include "zintu/json/value.h"
#include "zintu/project_records/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {

inline constexpr std::string_view kNeedsReconnect =
    "Zintu needs to reconnect this saved private folder. Its files are still present.";
inline constexpr std::string_view kRefreshFirstPage = "Refresh starts at the first review page";
inline constexpr std::string_view kAssociatedDesktopGone = "The associated desktop no longer exists";
inline constexpr std::string_view kNoFrozenReview = "This folder has no frozen review";
inline constexpr std::string_view kInvalidReviewOffset = "Invalid review offset";
inline constexpr std::string_view kApplyPathCount = "Choose between 1 and 1024 reviewed paths";
inline constexpr std::string_view kStopBeforeReconnect = "Stop this agent before reconnecting its folder";
inline constexpr std::string_view kWorkspaceChanged = "The selected workspace changed; refresh its files";
inline constexpr std::string_view kDesktopSelectionChanged = "Desktop selection changed";
inline constexpr std::string_view kAssociatedAgentUnavailable = "The associated agent is unavailable";
inline constexpr std::string_view kPathNotInReview = "path is not in this review";
inline constexpr std::string_view kFolderChangedAfterConfirmation = "The folder changed after confirmation; check it again";
inline constexpr std::string_view kLegacyHistoryOnly = "Legacy workspaces only offer Review history and Reveal";
inline constexpr std::string_view kSelectedFolderUnavailable = "The selected folder is unavailable";
inline constexpr std::string_view kPathHoldsNul = "Paths cannot contain NUL characters";
inline constexpr std::string_view kChooseFolderNotFile = "Choose a folder, not a file";
inline constexpr std::string_view kBelowRoot = "Choose a folder below the filesystem root";
inline constexpr std::string_view kOutsideAppData = "Choose a source outside Zintu app data";
inline constexpr std::string_view kDesktopGone = "The desktop no longer exists";
inline constexpr std::string_view kFolderLimit = "The folder limit of {} has been reached";
inline constexpr std::string_view kFolderNotRegisteredHere = "The folder is not registered";
inline constexpr std::string_view kAbsoluteFolder = "Choose an absolute VM folder";
inline constexpr std::string_view kVmFolderUnavailable = "VM folder is unavailable";
inline constexpr std::string_view kRealFolder = "Choose a real VM folder, not a symlink";
inline constexpr std::string_view kPrivateStateNotProject = "Zintu private state is not a project folder";
inline constexpr std::string_view kTooManyEntries = "Folder contains too many entries; enter a more specific folder path";
inline constexpr std::string_view kInvalidFolderOffset = "Invalid folder offset";
inline constexpr std::string_view kInvalidProjectsOffset = "Invalid projects offset";

inline constexpr std::string_view kUnknownApplyList = "Choose the list applied, conflicts, skipped or remaining";
inline constexpr std::string_view kInvalidApplyListOffset = "Invalid apply list offset";
inline constexpr std::string_view kNoApplyRecorded = "No apply of this folder's review is recorded";

//! The most bytes of one answer's JSON text.
inline constexpr std::size_t kAnswerLimit = 786432;
inline constexpr std::size_t kReviewPage = 64;
//! The most entries of one page of the projects view.
inline constexpr std::size_t kProjectsPage = 64;
//! The most bytes of the lists one entry of the projects view shows of its
//! copy's last apply and merge together: the start of each, with its total;
//! `apply_paths` reads the rest.
inline constexpr std::size_t kEntryListRoom = 16384;
inline constexpr std::size_t kBrowsePage = 128;
inline constexpr std::size_t kBrowseEntryLimit = 4096;
inline constexpr std::size_t kContentsLimit = 131072;
inline constexpr std::size_t kDiffLimit = 8192;
inline constexpr std::size_t kGoalLimit = 1024;
//! An entry's problem and its binding's error: room for a remedy that names
//! a folder by its whole path.
inline constexpr std::size_t kProblemLimit = 8192;

//! One entry of the projects view.
struct ProjectEntry {
  ProjectBinding binding;
  bool current = false;
  std::optional<projects::WorkingCopy> copy;
  std::optional<ApplyReportHead> last_apply;
  std::optional<projects::MergeReport> last_merge;
  //! How far the apply in hand has come, while one holds the copy.
  std::optional<ApplyCounts> applying;
  std::optional<std::string> problem;
  std::optional<std::uint64_t> changed_files;
  std::optional<std::uint64_t> disk_bytes;
  bool size_checked = false;
  bool removable = false;
  bool idle = false;
  bool reconnectable = false;
};

//! Whether the entry's copy may be removed from the view: a Ready, Applied or
//! Collected copy not on Legacy backing, of an idle agent that is neither
//! Running nor Cancelling, on the state's active desktop, whose work is
//! settled (its task, when there is one, ended or its work was delivered).
bool project_entry_removable(const ProjectEntry& entry, const domain::AppState& state);

//! The entry's JSON object, its goal, error and problem cut with the marker,
//! the lists of its last apply and merge (and the changes of the merge's
//! review) cut to fit `list_budget` bytes together, with their totals.
[[nodiscard]] std::expected<json::Value, AppError> project_entry_object(const ProjectEntry& entry,
                                                          std::size_t list_budget);

//! An apply report as the owner sees it: its members, the lists
//! "conflicts", "remaining", "applied" and "skipped" (in this order of
//! precedence) cut to fit `list_budget` bytes together, each from its
//! start, and "totals": the length of every list whole. The rest of a list
//! is read with `apply_paths`.
[[nodiscard]] std::expected<json::Value, AppError> apply_report_value(const projects::ApplyReport& report,
                                                        std::size_t list_budget);

//! An apply report's four lists, each from its first path, cut together to
//! what `left` holds (which keeps what they leave; conflicts, then remaining,
//! applied and skipped), and their whole lengths as {"applied",
//! "conflicts", "skipped", "remaining"}.
struct CutApplyLists {
  json::Value applied;
  json::Value conflicts;
  json::Value skipped;
  json::Value remaining;
  json::Value totals;
};
CutApplyLists cut_apply_lists(const projects::ApplyReport& report, std::size_t& left);
//! The same for a report whose lists may be cut already, `totals` giving
//! each one's whole length.
CutApplyLists cut_apply_lists(const projects::ApplyReport& report, const ApplyListTotals& totals, std::size_t& left);

//! The report with each list cut to its first `room` bytes, each on its
//! own: a head cut so gives the same lists as the whole report under
//! `cut_apply_lists` with any room up to `room`.
ApplyReportHead apply_report_head(projects::ApplyReport report, std::size_t room);

//! The copy's last apply as the projects view shows it, with the stamp of
//! the files it is read from.
[[nodiscard]] std::expected<ShownApply, projects::StoreError> read_shown_apply(const projects::CopyStore& copies,
                                                                 const std::string& copy_id);
//! Keeps, in order, the bindings whose id is in `ids`.
void keep_bindings_in(std::vector<ProjectBinding>& bindings, const std::set<std::string>& ids);

// The folder and project requests, one function each; every one answers one
// JSON value or its refusal. The caller checks the answer's size.
using FolderAnswer = std::expected<json::Value, AppError>;

//! The projects view of `desktop`: its folders, direct folders, agents and a
//! page of its binding entries from `offset` (at most 64, fewer where the
//! answer would grow too large), with their total and the next offset.
[[nodiscard]] FolderAnswer projects_view(ProjectStore& store, host::Host& host, const Uuid& desktop,
                                         std::uint64_t offset);
//! One page of a binding's frozen review, or of a fresh one with `refresh`
//! (only from offset 0).
[[nodiscard]] FolderAnswer review_page(ProjectStore& store, host::Host& host, const std::string& binding_id, bool refresh,
                         std::uint64_t offset);
//! A reviewed file's contents, cut at 128 KiB.
[[nodiscard]] FolderAnswer file_contents(ProjectStore& store, const std::string& binding_id, const std::string& review_id,
                           const std::string& path);
//! Applies 1 to 1024 reviewed paths of the review.
[[nodiscard]] FolderAnswer apply(ProjectStore& store, host::Host& host, const std::string& binding_id, const std::string& review_id,
                   const std::vector<std::string>& paths);
//! One page of a list ("applied", "conflicts", "skipped" or "remaining") of
//! the binding's last apply, as `projects` shows it, from `offset`: at most
//! 1024 paths, fewer where they would not fit one apply request of at most
//! 262,144 bytes, so that each page can be sent back as it is.
[[nodiscard]] FolderAnswer apply_paths(ProjectStore& store, const std::string& binding_id, const std::string& list,
                         std::uint64_t offset);
//! Saves the review as a branch.
[[nodiscard]] FolderAnswer save_branch(ProjectStore& store, host::Host& host, const std::string& binding_id,
                         const std::string& review_id);
//! Without `expected`, the reconnection to confirm; with it, reconnects.
[[nodiscard]] FolderAnswer reconnect(ProjectStore& store, host::Host& host, const std::string& binding_id,
                       const std::optional<projects::WorkspaceReconnection>& expected);
//! Discards the binding's workspace changes.
[[nodiscard]] FolderAnswer discard(ProjectStore& store, host::Host& host, const std::string& binding_id);
//! Registers (or renews) the folder at `folder_path` on `desktop`.
[[nodiscard]] FolderAnswer register_folder(ProjectStore& store, host::Host& host, const Uuid& desktop,
                             const std::string& folder_path);
//! Marks the folder removed.
[[nodiscard]] FolderAnswer remove_folder(ProjectStore& store, host::Host& host, const Uuid& folder);
//! Chooses `folder` for the agent, directly or through a prepared copy.
[[nodiscard]] FolderAnswer prepare_workspace(ProjectStore& store, host::Host& host, const Uuid& agent_id, const Uuid& folder,
                               bool direct);
//! One page of the sub-folders of the absolute, real folder `folder_path`.
[[nodiscard]] FolderAnswer browse(const ProjectStore& store, const std::string& folder_path, std::uint64_t offset);

}  // namespace zintu::host_projects
