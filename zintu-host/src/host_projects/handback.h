#pragma once
// Handing managed work back to its lead's task when the lead's return run
// ended, and collecting a delegated child's private folder into its
// parent's copy; then reviewing and applying a binding's work, which the
// owner and the agent that started a workflow job may do.
//
// hand_back_work takes the project store lock itself and holds it to its
// end; review_binding and apply_binding take it to check the copy and let it
// go while they work in the folders, under the agent's launch claim;
// collect_delegated_folder and verify_work_copy run under a lock their
// caller holds. Waiting outcomes are
// not errors: the caller shows their text and asks again.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/agent_runs.h"
#include "host_projects/bindings.h"
#include "host_projects/store.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/project_records/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {

inline constexpr std::string_view kWorkTaskGone = "The work task no longer exists";
inline constexpr std::string_view kNotManagedWork = "This task is not managed work";
inline constexpr std::string_view kOnlyReturning = "Work {} is {}; only returning work can be handed back";
inline constexpr std::string_view kOtherRun = "The return for work {} belongs to run {}, not {}";
inline constexpr std::string_view kLeadGone = "The work lead no longer exists";
inline constexpr std::string_view kLeadChanged = "The work lead's assignment changed; collection refused";
inline constexpr std::string_view kWaitLead = "Waiting for the work lead to stop";
inline constexpr std::string_view kOnlyFinishedReturn = "Only a successfully finished return run can hand back work {}";
inline constexpr std::string_view kWaitSubtaskAgent = "Waiting for subtask agent {} to stop";
inline constexpr std::string_view kWaitSubtask = "Waiting for subtask {} to hand back its work";
inline constexpr std::string_view kConfinedLead = "Private work collection requires a confined lead";
inline constexpr std::string_view kNoManagedFolder = "The work has no managed private folder";
inline constexpr std::string_view kWorkOwnership = "Work folder ownership mismatch";
inline constexpr std::string_view kWorkNotPrepared = "Work folder preparation did not complete: {}";
inline constexpr std::string_view kPreparationInterrupted = "preparation was interrupted";
inline constexpr std::string_view kWorkspaceMismatch = "Work task workspace does not match its private folder";
inline constexpr std::string_view kFolderProvenance = "Work folder provenance does not match the registered folder";
inline constexpr std::string_view kSeedProvenance = "New-files work provenance does not match its seed";
inline constexpr std::string_view kForkNoParent = "Forked work has no parent folder";
inline constexpr std::string_view kForkProvenanceTask = "Forked work provenance does not match the captured parent task";
inline constexpr std::string_view kForkLostParent = "Forked work lost its parent folder association";
inline constexpr std::string_view kSnapshotLost = "Snapshot lost its parent copy";
inline constexpr std::string_view kSnapshotJobGone = "Snapshot workflow job is unavailable";
inline constexpr std::string_view kSnapshotProvenance = "Snapshot provenance changed";
inline constexpr std::string_view kCopyNotReady = "The work folder copy is {}; inspect it before handing back";
inline constexpr std::string_view kWaitDeletion = "Workspace deletion is in progress";
inline constexpr std::string_view kChildGone = "Delegated agent no longer exists";
inline constexpr std::string_view kParentGone = "Parent agent no longer exists";
inline constexpr std::string_view kDelegatedOwnership = "Delegated folder ownership mismatch";
inline constexpr std::string_view kDelegatedTaskChanged = "Delegated folder task changed; collection refused";
inline constexpr std::string_view kWaitBoth = "Waiting for parent and child to stop";
inline constexpr std::string_view kDelegatedNotPrepared = "Delegated folder preparation did not complete";
inline constexpr std::string_view kConfinedAgents = "Private folder collection requires confined agents";
inline constexpr std::string_view kDelegatedTaskGone = "Delegated task no longer exists";
inline constexpr std::string_view kOnlyCompletedChild = "Only a successfully completed child can be collected";

inline constexpr std::string_view kJobOfOtherAgent = "Workflow job belongs to another agent";
inline constexpr std::string_view kOnlyFullAccess =
    "Only an agent with Full Access can review or apply job results. Ask the user to use Files & history";
inline constexpr std::string_view kNotHandedBack = "This job has not handed back a result yet";
inline constexpr std::string_view kOnlyDelivered = "Only a delivered result can be reviewed or applied";
inline constexpr std::string_view kAcknowledgeFirst = "Read and acknowledge this job's result first";
inline constexpr std::string_view kJobLeadGone = "The job's lead is unavailable";
inline constexpr std::string_view kNoFolderResult = "This job has no folder result";
inline constexpr std::string_view kNoOriginalFolder =
    "New-files work has no original folder to apply to; its files stay in the working copy and can be reviewed but "
    "not applied";
inline constexpr std::string_view kStopAgentForFiles = "Stop the associated agent and its terminals before changing workspace files";
inline constexpr std::string_view kFolderNotPrepared = "Folder preparation did not complete";

//! What a hand-back or a collection came to, when it did not fail.
struct HandBackOutcome {
  //! Nothing (more) to collect: the lead's folder is the task's result.
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  //! Not yet; the text says what it waits for.
  struct Waiting {
    std::string text;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  //! The child's copy was merged into its parent's.
  struct Collected {
    projects::MergeReport report;
    friend bool operator==(const Collected&, const Collected&) = default;
  };
  std::variant<Done, Waiting, Collected> v;
  friend bool operator==(const HandBackOutcome&, const HandBackOutcome&) = default;
};

//! Hands the returning work of `task`, returned by run `run`, back.
[[nodiscard]] std::expected<HandBackOutcome, AppError> hand_back_work(ProjectStore& store, host::Host& host, const Uuid& task,
                                                        const Uuid& run);
//! Collects the current binding of `child` into its parent binding's copy.
[[nodiscard]] std::expected<HandBackOutcome, AppError> collect_delegated_folder(ProjectStore& store, ProjectStoreGuard& locked,
                                                                  const domain::AppState& state, const Uuid& child);
//! The guards before anything changes the files of a binding's agent: its
//! launch claim (refused with `busy` while the agent starts or runs), the
//! agent in the binding's desktop, and no terminal of the agent open.
[[nodiscard]] std::expected<host::LaunchReservation, AppError> claim_binding_agent(ProjectStore& store, host::Host& host,
                                                                     const ProjectBinding& binding,
                                                                     std::string_view busy);
//! The text of a copy store refusal of a copy with an operation in hand.
inline constexpr std::string_view kUnfinishedOperation = "workspace has an unfinished operation";

//! A copy marked applying (StoreContents::applying) from its taking, under
//! the store lock, until it is dropped, which takes the lock again: it is
//! dropped with the lock let go. Belongs to the thread of its apply.
class HeldApply {
 public:
  //! Marks `copy` (as just read under the lock), its apply selecting
  //! `selected` paths; the copy store's "workspace has an unfinished
  //! operation" when another apply holds it.
  [[nodiscard]] static std::expected<HeldApply, AppError> take(ProjectStore& store, ProjectStoreGuard& locked,
                                                               const projects::WorkingCopy& copy, std::size_t selected);
  HeldApply(HeldApply&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), copy_id_(std::move(other.copy_id_)) {}
  HeldApply& operator=(HeldApply&&) = delete;
  ~HeldApply();
  const std::string& copy_id() const { return copy_id_; }
  //! Counts `more` paths applied, under the lock it takes.
  void count_applied(std::size_t more);
  //! Counts `selected` paths that the apply selects, under the lock it takes.
  void count_selected(std::size_t selected);
  //! Lets the copy go at the apply's end, the view keeping `shown` (read
  //! with the store let go) as what it last read of the copy's last apply.
  void let_go(std::optional<ShownApply> shown);

 private:
  HeldApply(ProjectStore* store, std::string copy_id) : store_(store), copy_id_(std::move(copy_id)) {}
  ProjectStore* store_;  // null once moved from
  std::string copy_id_;
};

//! The copy store's "workspace has an unfinished operation" while an apply
//! other than `mine` holds the copy.
[[nodiscard]] std::expected<void, AppError> check_no_apply_in_hand(ProjectStoreGuard& locked, const std::string& copy_id,
                                                                   const HeldApply* mine = nullptr);

//! The guards of work on a binding's files, under the lock: the agent's
//! claim (held in `claim` on success), a Ready binding and its checked copy,
//! which no apply holds but `mine`.
[[nodiscard]] std::expected<projects::WorkingCopy, AppError> guard_binding_work(ProjectStore& store, ProjectStoreGuard& locked,
                                                                  host::Host& host, const ProjectBinding& binding,
                                                                  std::optional<host::LaunchReservation>& claim,
                                                                  const HeldApply* mine = nullptr);
//! Runs `work` (locked store, checked copy) on the binding's copy under the
//! store lock, after `admit` (the binding) and the guards, the agent's
//! launch claim kept in `claim`: work that goes on once the store is let go
//! keeps it until it ends.
template <class Admit, class Work>
auto with_claimed_binding_work(ProjectStore& store, host::Host& host, std::string_view binding_id,
                               std::optional<host::LaunchReservation>& claim, const HeldApply* mine, Admit&& admit,
                               Work&& work)
    -> decltype(work(std::declval<ProjectStoreGuard&>(), std::declval<const projects::WorkingCopy&>())) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto binding = binding_by_id(locked->db(), binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (auto admitted = admit(*binding); !admitted) return std::unexpected(std::move(admitted.error()));
  auto copy = guard_binding_work(store, *locked, host, *binding, claim, mine);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return work(*locked, *copy);
}
//! Admits every binding.
[[nodiscard]] inline std::expected<void, AppError> any_binding(const ProjectBinding&) { return {}; }
//! Runs `work` (locked store, checked copy) on the binding's copy under the
//! store lock and the binding's agent's launch claim, after the guards.
template <class Work>
auto with_binding_work(ProjectStore& store, host::Host& host, std::string_view binding_id, Work&& work)
    -> decltype(work(std::declval<ProjectStoreGuard&>(), std::declval<const projects::WorkingCopy&>())) {
  std::optional<host::LaunchReservation> claim;
  return with_claimed_binding_work(store, host, binding_id, claim, nullptr, any_binding, std::forward<Work>(work));
}
//! The binding's copy is its own, Ready and opens for use.
[[nodiscard]] std::expected<void, AppError> verify_work_copy(ProjectStoreGuard& locked, const ProjectBinding& binding);
//! The report's outcome and its human summary.
std::pair<projects::ApplyOutcome, std::string> merge_outcome_summary(const projects::MergeReport& report);

//! The folder result of the job of `agent` on `task`: its lead's current binding.
[[nodiscard]] std::expected<ProjectBinding, AppError> job_result_binding(ProjectStore& store, host::Host& host, const Uuid& agent,
                                                           const Uuid& task);
//! Called once a review's long part begins, with the store let go.
using ReviewFreezing = std::function<void()>;
//! A frozen review of the job's result, with the original folder unless the work was new files.
[[nodiscard]] std::expected<std::pair<projects::Review, std::optional<std::string>>, AppError> review_job_result(
    ProjectStore& store, host::Host& host, const Uuid& agent, const Uuid& task, const ReviewFreezing& freezing = {});
//! A new frozen review of the binding's copy. The store lock is held to
//! check the copy and to name the review, not while the workspace's
//! snapshot and diffs are made; the agent's launch claim is held throughout.
[[nodiscard]] std::expected<projects::Review, AppError> review_binding(ProjectStore& store, host::Host& host,
                                                         std::string_view binding_id,
                                                         const ReviewFreezing& freezing = {});
//! The most paths of one apply request, and of one page of an apply's list.
inline constexpr std::size_t kApplyPathsPage = 1024;
//! The most bytes of the JSON text of one owner request, which holds the
//! paths an apply is given.
inline constexpr std::size_t kApplyRequestLimit = 262144;

//! Applies the chosen paths of a review to the folder the binding's copy
//! came from. With `whole`, the paths of an apply made in several requests
//! (this one among them) are recorded as selected first, once the checks
//! pass, so that the copy is not Applied until all of them are. The store
//! lock is held for the checks, not while the folder is written: the copy is
//! held applying meanwhile, by `held` (the apply of many requests this one
//! is part of) or by this request, and the store's applies take their turns.
[[nodiscard]] std::expected<projects::ApplyReport, AppError> apply_binding(ProjectStore& store, host::Host& host,
                                                             std::string_view binding_id, std::string_view review_id,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<std::string>* whole = nullptr,
                                                             HeldApply* held = nullptr);

}  // namespace zintu::host_projects
