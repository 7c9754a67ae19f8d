/*
 * Decides whether an agent's finished work can go back where it came from, collects a delegated
 * copy into its parent, and reviews or applies a copy's changes. Hand-back runs from task to lead
 * agent to binding to copy, compares these records at each step, and then acts by the work's
 * source. A state that may still settle comes back as a Waiting outcome, while a contradiction
 * between records is an error. Review and apply claim the binding's agent under the store lock, do
 * the slow file work with the lock let go, and keep the claim until they return. Applies also mark
 * the copy in the store's table of applies, which HeldApply enters and clears.
 */
#include "host_projects/handback.h"

#include <algorithm>

#include <fmt/format.h>

#include "host/handle.h"
#include "host/agent_runs.h"
#include "host/messages.h"
#include "host/state.h"
#include "host_projects/folders.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"
#include "zintu/projects/landing.h"

namespace zintu::host_projects {
namespace {

using domain::AgentStatus;
using domain::Permission;
using domain::WorkPhase;
using domain::WorkSource;
using Outcome = HandBackOutcome;

[[nodiscard]] Outcome waiting(std::string text) { return Outcome{Outcome::Waiting{std::move(text)}}; }

// The variant's index picks the name, so kNames must follow the order in which the phase's
// alternatives are declared: the alternative at index 1 reads "returning". Adding or moving an
// alternative without changing this table gives wrong names or reads past its end.
std::string_view phase_name(const WorkPhase& phase) {
  static constexpr std::string_view kNames[] = {"open", "returning", "delivered", "blocked", "cancelled"};
  return kNames[phase.v.index()];
}

// The task's workspace against the binding's, as text; a workspace that is
// not UTF-8 has no text and counts as absent.
bool same_workspace(const domain::Task& task, const ProjectBinding& binding) {
  const std::optional<std::string> text =
      os::is_valid_utf8(binding.workspace) ? std::optional<std::string>(binding.workspace) : std::nullopt;
  return task.workspace == text;
}

// Confirms the lead's folder or collects it by the work's source.
[[nodiscard]] std::expected<Outcome, AppError> finish_by_source(ProjectStore& store, ProjectStoreGuard& locked,
                                                  const domain::AppState& state, const domain::Task& task,
                                                  const domain::Agent& lead, const ProjectBinding& binding) {
  // task.work is dereferenced unchecked, so the caller must have made sure that it is set, as
  // hand_back_work does.
  const WorkSource& source = task.work->source;
  if (const auto* folder = std::get_if<WorkSource::Folder>(&source.v)) {
    // Folder work must sit directly on the registered folder that the task names. A binding with a
    // parent, or one whose origin is not a local folder, contradicts the task and is refused
    // before its copy is looked at.
    if (binding.folder != folder->id || binding.parent_binding ||
        !std::holds_alternative<BindingOrigin::LocalFolder>(binding.origin.v)) {
      return std::unexpected(refusal(kFolderProvenance));
    }
    if (auto ok = verify_work_copy(locked, binding); !ok) return std::unexpected(std::move(ok.error()));
    return Outcome{};
  }
  if (std::holds_alternative<WorkSource::Fresh>(source.v)) {
    // Work that began with new files is tied to its task twice: by the seed recorded in the
    // origin, and by the source path, which must be the directory under seeds named after the
    // task's id. No parent binding or registered folder may be involved.
    const auto* files = std::get_if<BindingOrigin::NewFiles>(&binding.origin.v);
    if (binding.parent_binding || binding.folder || files == nullptr || files->seed != task.id ||
        !os::same_path(binding.source, (locked.paths().seeds / task.id.to_string()).native())) {
      return std::unexpected(refusal(kSeedProvenance));
    }
    if (auto ok = verify_work_copy(locked, binding); !ok) return std::unexpected(std::move(ok.error()));
    return Outcome{};
  }
  if (const auto* fork = std::get_if<WorkSource::Fork>(&source.v)) {
    // A fork returns its work to the agent it was forked from, so without a parent binding there
    // is nowhere to collect it.
    if (!binding.parent_binding) return std::unexpected(refusal(kForkNoParent));
    auto parent = binding_by_id(locked.db(), *binding.parent_binding);
    if (!parent) return std::unexpected(std::move(parent.error()));
    const domain::Task* parent_task = state.task(fork->id);
    // Three links must name the same parent: the parent binding belongs to the forked task, that
    // task is still assigned to the binding's agent, and the lead is that agent's child. If one
    // differs, collecting would put the work into an unrelated agent's copy.
    if (parent->task != fork->id || parent_task == nullptr || parent_task->assigned_agent != parent->agent ||
        lead.parent != parent->agent) {
      return std::unexpected(refusal(kForkProvenanceTask));
    }
    auto collected = collect_delegated_folder(store, locked, state, lead.id);
    // collect_delegated_folder looks up the lead's current binding again and succeeds without
    // collecting if that one has no parent. For a fork this would report work as returned that was
    // not, so Done becomes a refusal here.
    if (collected && std::holds_alternative<Outcome::Done>(collected->v)) {
      return std::unexpected(refusal(kForkLostParent));
    }
    return collected;
  }
  // The other three sources have returned by now. std::get throws if the variant holds anything
  // else, so a new kind of source needs its own branch above this line.
  const auto& snapshot = std::get<WorkSource::Snapshot>(source.v);
  if (!binding.parent_binding) return std::unexpected(refusal(kSnapshotLost));
  auto parent = binding_by_id(locked.db(), *binding.parent_binding);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // A snapshot source names an agent, not a task, so the link to the parent comes from the
  // workflow job made for this task.
  auto job = std::find_if(state.workflow_jobs.begin(), state.workflow_jobs.end(),
                          [&](const domain::WorkflowJob& j) { return j.task == task.id; });
  if (job == state.workflow_jobs.end()) return std::unexpected(refusal(kSnapshotJobGone));
  // The job must have recorded the same parent binding that the lead's binding points to, and that
  // binding's agent must be both the snapshot's agent and the lead's parent.
  if (parent->agent != snapshot.id || lead.parent != snapshot.id || job->snapshot_binding != parent->id) {
    return std::unexpected(refusal(kSnapshotProvenance));
  }
  return collect_delegated_folder(store, locked, state, lead.id);
}

}  // namespace

[[nodiscard]] std::expected<host::LaunchReservation, AppError> claim_binding_agent(ProjectStore& store, host::Host& host,
                                                                     const ProjectBinding& binding,
                                                                     std::string_view busy) {
  // The claim comes before the checks, so that the agent cannot be launched between a passed check
  // and the work that relies on it. If a check refuses, the reservation is a local and is
  // destroyed on return.
  auto claimed = host::run_table_of(host).claim_or_refuse(binding.agent, busy);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  if (auto ok = check_associated_agent(host, binding); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_no_agent_terminals(store, binding.agent); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*claimed);
}

[[nodiscard]] std::expected<HeldApply, AppError> HeldApply::take(ProjectStore& store, ProjectStoreGuard& locked,
                                                                const projects::WorkingCopy& copy, std::size_t selected) {
  // The check and the insertion below happen under the caller's one guard, so two applies to the
  // same copy cannot both pass.
  if (auto free = check_no_apply_in_hand(locked, copy.id); !free) return std::unexpected(std::move(free.error()));
  // The merge status is read before the mark is set, so a failure here leaves no mark to clear.
  auto merged = projects::merge_status(locked.copies(), copy.id);
  if (!merged) return std::unexpected(copy_store_error(merged.error()));
  // Counting starts at 0 applied of `selected`. The copy and its merge status are stored along
  // with the counts, as they stood before this apply.
  locked.applying().insert_or_assign(copy.id, ApplyInHand{ApplyCounts{0, selected}, copy, std::move(*merged)});
  return HeldApply(&store, copy.id);
}

// Clears the mark on every way out, errors included, if let_go has not already done so.
HeldApply::~HeldApply() { let_go(std::nullopt); }

// Ends the hold and, when `shown` is given, keeps it for the copy. A null store_ means that
// nothing is held, so the destructor does nothing after an explicit call.
void HeldApply::let_go(std::optional<ShownApply> shown) {
  if (store_ == nullptr) return;
  // A store whose holder failed serves nobody any more: nothing to unmark.
  if (auto locked = store_->lock()) {
    // The result is stored before the mark is erased, both under one lock, so nobody finds the
    // apply gone and its result not yet there.
    if (shown) keep_shown_apply(*locked, copy_id_, std::move(*shown));
    locked->applying().erase(copy_id_);
  }
  store_ = nullptr;
}

// Adds to the total, so one hold can span several applies: 3 files and then 2 make 5. With the
// hold let go, the store unavailable or the mark gone, the call does nothing.
void HeldApply::count_applied(std::size_t more) {
  if (store_ == nullptr) return;
  if (auto locked = store_->lock()) {
    if (auto it = locked->applying().find(copy_id_); it != locked->applying().end()) it->second.counts.applied += more;
  }
}

// Replaces the number selected rather than adding to it, and leaves the applied count alone.
void HeldApply::count_selected(std::size_t selected) {
  if (store_ == nullptr) return;
  if (auto locked = store_->lock()) {
    if (auto it = locked->applying().find(copy_id_); it != locked->applying().end()) it->second.counts.selected = selected;
  }
}

// Passes when the copy has no mark, or when `mine` is the hold on this very copy. A hold on a
// different copy does not help.
[[nodiscard]] std::expected<void, AppError> check_no_apply_in_hand(ProjectStoreGuard& locked, const std::string& copy_id,
                                                                   const HeldApply* mine) {
  if (!locked.applying().contains(copy_id) || (mine != nullptr && mine->copy_id() == copy_id)) return {};
  return std::unexpected(copy_store_error(projects::StoreError::state(std::string(kUnfinishedOperation))));
}

// Admits work on a binding's files and returns its checked copy. The caller owns `claim` and must
// keep it until the file work is over, since the agent is held off for just that long.
[[nodiscard]] std::expected<projects::WorkingCopy, AppError> guard_binding_work(ProjectStore& store, ProjectStoreGuard& locked,
                                                                  host::Host& host, const ProjectBinding& binding,
                                                                  std::optional<host::LaunchReservation>& claim,
                                                                  const HeldApply* mine) {
  // An apply in hand holds the agent's claim while it writes: it is told
  // apart from the agent's own work.
  if (binding.copy_id) {
    if (auto free = check_no_apply_in_hand(locked, *binding.copy_id, mine); !free) {
      return std::unexpected(std::move(free.error()));
    }
  }
  auto claimed = claim_binding_agent(store, host, binding, kStopAgentForFiles);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  // The claim is handed over before the remaining checks, so after a refusal below it stays in the
  // caller's optional until that is reset or destroyed.
  claim = std::move(*claimed);
  if (binding.status != BindingStatus::Ready) return std::unexpected(refusal(kFolderNotPrepared));
  return checked_binding_copy(locked.db(), locked.copies(), binding);
}

// Checks from the record down to the disk: the binding's copy, its Ready status, then its
// workspace.
[[nodiscard]] std::expected<void, AppError> verify_work_copy(ProjectStoreGuard& locked, const ProjectBinding& binding) {
  auto copy = checked_binding_copy(locked.db(), locked.copies(), binding);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (copy->status != projects::CopyStatus::Ready) {
    return std::unexpected(refusal_of(kCopyNotReady, projects::copy_status_name(copy->status)));
  }
  // The workspace is opened just to prove that it can be; the result is dropped when the if
  // statement ends.
  if (auto opened = projects::open_workspace(locked.copies(), copy->id); !opened) {
    return std::unexpected(copy_store_error(opened.error()));
  }
  return {};
}

std::pair<projects::ApplyOutcome, std::string> merge_outcome_summary(const projects::MergeReport& report) {
  return {report.outcome, projects::format_apply_summary(report)};
}

// The store lock is held from before the app state is loaded until the work is confirmed or
// collected, so the bindings are read and used under one guard. The checks go from the cheap ones
// on task and lead to those on the binding.
[[nodiscard]] std::expected<HandBackOutcome, AppError> hand_back_work(ProjectStore& store, host::Host& host, const Uuid& task_id,
                                                        const Uuid& run) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Task* task = state->task(task_id);
  if (task == nullptr) return std::unexpected(refusal(kWorkTaskGone));
  if (!task->work) return std::unexpected(refusal(kNotManagedWork));
  const auto* returning = std::get_if<WorkPhase::Returning>(&task->work->phase.v);
  if (returning == nullptr) {
    return std::unexpected(refusal_of(kOnlyReturning, task_id.to_string(), phase_name(task->work->phase)));
  }
  // The run that asks must be the one recorded in the Returning phase. If the task is returning
  // for run B, a late request from run A is refused and leaves B's return untouched.
  if (returning->work.run != run) {
    return std::unexpected(
        refusal_of(kOtherRun, task_id.to_string(), returning->work.run.to_string(), run.to_string()));
  }
  const domain::Agent* lead = task->assigned_agent ? state->agent(*task->assigned_agent) : nullptr;
  if (lead == nullptr) return std::unexpected(refusal(kLeadGone));
  if (lead->task != task_id || lead->desktop != task->desktop) return std::unexpected(refusal(kLeadChanged));
  // This must precede the check for completion: a busy lead is not Completed either, and would be
  // refused instead of waited for.
  if (domain::is_busy(lead->status)) return waiting(std::string(kWaitLead));
  // Status alone is not enough: the lead must also have no run attached, and the task itself must
  // be Completed.
  if (lead->status != AgentStatus::Completed || lead->run || task->status != domain::TaskStatus::Completed) {
    return std::unexpected(refusal_of(kOnlyFinishedReturn, task_id.to_string()));
  }
  // Direct children are looked at here, whatever task they work on. A single busy one holds the
  // hand-back.
  for (const domain::Agent& a : state->agents) {
    if (a.parent == lead->id && domain::is_busy(a.status)) return waiting(fmt::format(fmt::runtime(kWaitSubtaskAgent), a.id.to_string()));
  }
  // Subtasks forked from this task return their work into the lead's copy, so it must not leave
  // before theirs is in. Open, Returning and Blocked forks hold it back, even with no agent busy;
  // a Delivered one does not.
  for (const domain::Task& t : state->tasks) {
    if (!t.work) continue;
    const auto* fork = std::get_if<WorkSource::Fork>(&t.work->source.v);
    const auto& phase = t.work->phase.v;
    if (fork != nullptr && fork->id == task_id &&
        (std::holds_alternative<WorkPhase::Open>(phase) || std::holds_alternative<WorkPhase::Returning>(phase) ||
         std::holds_alternative<WorkPhase::Blocked>(phase))) {
      return waiting(fmt::format(fmt::runtime(kWaitSubtask), t.id.to_string()));
    }
  }
  // An error from the terminal check turns into waiting with the same message, whereas
  // claim_binding_agent passes it on as an error.
  if (auto idle = check_no_agent_terminals(store, lead->id); !idle) return waiting(idle.error().message());
  if (lead->config.permission == Permission::FullAccess) return std::unexpected(refusal(kConfinedLead));
  auto binding = current_binding_of_agent(locked->db(), lead->id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // There are two layers: the outer one holds a lookup error, the inner one is empty when the
  // agent has no current binding. A binding for a different task counts as none.
  if (!*binding || (*binding)->task != task_id) return std::unexpected(refusal(kNoManagedFolder));
  const ProjectBinding& b = **binding;
  if (b.agent != lead->id || b.desktop != task->desktop) return std::unexpected(refusal(kWorkOwnership));
  if (b.status != BindingStatus::Ready) {
    return std::unexpected(refusal_of(kWorkNotPrepared, b.error.value_or(std::string(kPreparationInterrupted))));
  }
  if (!same_workspace(*task, b)) return std::unexpected(refusal(kWorkspaceMismatch));
  return finish_by_source(store, *locked, *state, *task, *lead, b);
}

// Brings a child's finished work into its parent's copy. The caller holds the store lock, and the
// bindings are read again here rather than taken from the caller.
[[nodiscard]] std::expected<HandBackOutcome, AppError> collect_delegated_folder(ProjectStore& store, ProjectStoreGuard& locked,
                                                                  const domain::AppState& state, const Uuid& child_id) {
  auto child_binding = current_binding_of_agent(locked.db(), child_id);
  if (!child_binding) return std::unexpected(std::move(child_binding.error()));
  // A child without a binding, or whose binding has no parent, has nothing to collect, which is a
  // success and not an error. finish_by_source has to tell this case apart for forks.
  if (!*child_binding || !(*child_binding)->parent_binding) return Outcome{};
  const ProjectBinding& cb = **child_binding;
  auto parent_binding = binding_by_id(locked.db(), *cb.parent_binding);
  if (!parent_binding) return std::unexpected(std::move(parent_binding.error()));
  const ProjectBinding& pb = *parent_binding;
  // Deletion is checked before the agents are looked up, so an agent that is being deleted gives a
  // wait and not the refusal for a missing one.
  if (locked.deleting().contains(child_id) || locked.deleting().contains(pb.agent)) {
    return waiting(std::string(kWaitDeletion));
  }
  const domain::Agent* child = state.agent(child_id);
  if (child == nullptr) return std::unexpected(refusal(kChildGone));
  const domain::Agent* parent = state.agent(pb.agent);
  if (parent == nullptr) return std::unexpected(refusal(kParentGone));
  // The three desktop comparisons share the child's side, so together they prove that both agents
  // and both bindings are on one desktop.
  if (child->parent != pb.agent || child->desktop != pb.desktop || child->desktop != cb.desktop ||
      child->desktop != parent->desktop) {
    return std::unexpected(refusal(kDelegatedOwnership));
  }
  // Each binding must still be for the task its agent has now. An agent that moved on to another
  // task no longer vouches for the files of the old one.
  if (cb.task != child->task || pb.task != parent->task) return std::unexpected(refusal(kDelegatedTaskChanged));
  if (domain::is_busy(child->status) || domain::is_busy(parent->status)) return waiting(std::string(kWaitBoth));
  // The parent must be idle too, since its files are what the collection changes.
  for (const Uuid& agent : {child_id, pb.agent}) {
    if (auto idle = check_no_agent_terminals(store, agent); !idle) return waiting(idle.error().message());
  }
  if (cb.status != BindingStatus::Ready || pb.status != BindingStatus::Ready) {
    return std::unexpected(refusal(kDelegatedNotPrepared));
  }
  if (child->config.permission == Permission::FullAccess || parent->config.permission == Permission::FullAccess) {
    return std::unexpected(refusal(kConfinedAgents));
  }
  auto child_copy = checked_binding_copy(locked.db(), locked.copies(), cb);
  if (!child_copy) return std::unexpected(std::move(child_copy.error()));
  // The parent's copy is checked but not kept, because the collection below is given the child's
  // id alone.
  if (auto parent_copy = checked_binding_copy(locked.db(), locked.copies(), pb); !parent_copy) {
    return std::unexpected(std::move(parent_copy.error()));
  }
  // A binding may have no task, which would have passed the comparison above if the child has none
  // either. It is refused here, as there is then no completed task to collect for.
  const domain::Task* task = cb.task ? state.task(*cb.task) : nullptr;
  if (task == nullptr) return std::unexpected(refusal(kDelegatedTaskGone));
  if (task->status != domain::TaskStatus::Completed || child->status != AgentStatus::Completed ||
      task->assigned_agent != child_id || task->desktop != child->desktop || !same_workspace(*task, cb)) {
    return std::unexpected(refusal(kOnlyCompletedChild));
  }
  // All checks must stay ahead of this call, which is the step that merges the child's work.
  auto report = projects::collect_child(locked.copies(), child_copy->id);
  if (!report) return std::unexpected(copy_store_error(report.error()));
  return Outcome{Outcome::Collected{std::move(*report)}};
}

// Finds the binding behind a workflow job's result for the agent that started the job. The app
// state is checked first and the store lock is taken just for the binding lookup, so the caller
// gets a binding with the lock already let go.
[[nodiscard]] std::expected<ProjectBinding, AppError> job_result_binding(ProjectStore& store, host::Host& host, const Uuid& agent_id,
                                                           const Uuid& task_id) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  auto job = std::find_if(state->workflow_jobs.begin(), state->workflow_jobs.end(),
                          [&](const domain::WorkflowJob& j) { return j.parent == agent_id && j.task == task_id; });
  if (job == state->workflow_jobs.end()) return std::unexpected(refusal(kJobOfOtherAgent));
  const domain::Agent* agent = state->agent(agent_id);
  if (agent == nullptr || agent->config.permission != Permission::FullAccess) {
    return std::unexpected(refusal(kOnlyFullAccess));
  }
  // Despite its name, `workspace` holds the marker of the job's outcome. It is empty while nothing
  // has been handed back.
  const std::optional<Uuid> workspace = state->job_outcome_marker(*job);
  if (!workspace) return std::unexpected(refusal(kNotHandedBack));
  const domain::Task* task = state->task(task_id);
  if (task == nullptr || !task->work || !std::holds_alternative<WorkPhase::Delivered>(task->work->phase.v)) {
    return std::unexpected(refusal(kOnlyDelivered));
  }
  // The acknowledgement must match the present marker. One given for marker A does not count once
  // the job's outcome carries marker B.
  if (job->acknowledged != workspace) return std::unexpected(refusal(kAcknowledgeFirst));
  if (!task->assigned_agent) return std::unexpected(refusal(kJobLeadGone));
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto binding = current_binding_of_agent(locked->db(), *task->assigned_agent);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return std::unexpected(refusal(kNoFolderResult));
  return std::move(**binding);
}

[[nodiscard]] std::expected<std::pair<projects::Review, std::optional<std::string>>, AppError> review_job_result(
    ProjectStore& store, host::Host& host, const Uuid& agent, const Uuid& task, const ReviewFreezing& freezing) {
  auto binding = job_result_binding(store, host, agent, task);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto review = review_binding(store, host, binding->id, freezing);
  if (!review) return std::unexpected(std::move(review.error()));
  // Stays empty for work that began with new files, since there is no original folder to compare
  // with or apply to.
  std::optional<std::string> original;
  if (!std::holds_alternative<BindingOrigin::NewFiles>(binding->origin.v)) original = binding->source;
  return std::pair{std::move(*review), std::move(original)};
}

[[nodiscard]] std::expected<projects::Review, AppError> review_binding(ProjectStore& store, host::Host& host,
                                                         std::string_view binding_id,
                                                         const ReviewFreezing& freezing) {
  // The snapshot and diffs of a large workspace take long: they are made
  // with the store let go, so that the owner's views and other folders'
  // work go on meanwhile. The agent's launch claim, held throughout, keeps
  // the agent, its terminals and any other work on its files away.
  std::optional<host::LaunchReservation> claim;
  // The freeze and the copy's id are carried out of the locked step: the first for the unlocked
  // work, the second to recognise the copy afterwards.
  std::optional<projects::ReviewFreeze> freeze;
  std::string copy_id;
  // The null argument says that this review holds no apply of its own, so an apply in hand on the
  // copy refuses it.
  auto begun = with_claimed_binding_work(
      store, host, binding_id, claim, nullptr, any_binding,
      [&](ProjectStoreGuard& locked, const projects::WorkingCopy& copy) -> std::expected<void, AppError> {
        auto frozen = projects::begin_review(locked.copies(), copy.id);
        if (!frozen) return std::unexpected(copy_store_error(frozen.error()));
        freeze = std::move(*frozen);
        copy_id = copy.id;
        return {};
      });
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (freezing) freezing();
  if (auto made = projects::freeze_review(*freeze); !made) return std::unexpected(copy_store_error(made.error()));
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto binding = binding_by_id(locked->db(), binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // The binding was out of the lock's protection during the freeze, so it is read again. If it is
  // no longer Ready or now has another copy, the frozen result would describe the wrong files and
  // is dropped.
  if (binding->status != BindingStatus::Ready || binding->copy_id != copy_id) {
    return std::unexpected(refusal(kFolderNotPrepared));
  }
  auto review = projects::end_review(locked->copies(), std::move(*freeze));
  if (!review) return std::unexpected(copy_store_error(review.error()));
  return std::move(*review);
}

// Writes the chosen paths of a review into the original folder. With `held` the caller already has
// the mark and may call repeatedly under it; with null the function takes a mark for this one
// call.
[[nodiscard]] std::expected<projects::ApplyReport, AppError> apply_binding(ProjectStore& store, host::Host& host,
                                                             std::string_view binding_id, std::string_view review_id,
                                                             const std::vector<std::string>& paths,
                                                             const std::vector<std::string>* whole, HeldApply* held) {
  // `claim` is declared before `own` on purpose of order: locals are destroyed in reverse, so the
  // mark is cleared while the agent is still claimed.
  std::optional<host::LaunchReservation> claim;
  std::optional<HeldApply> own;
  std::string copy_id;
  // Set under the lock but used after it is let go, so the copy store must stay at the same
  // address for as long as the project store lives.
  const projects::CopyStore* copies = nullptr;
  const auto has_original = [](const ProjectBinding& binding) -> std::expected<void, AppError> {
    if (std::holds_alternative<BindingOrigin::NewFiles>(binding.origin.v)) return std::unexpected(refusal(kNoOriginalFolder));
    return {};
  };
  auto checked = with_claimed_binding_work(
      store, host, binding_id, claim, held, has_original,
      [&](ProjectStoreGuard& locked, const projects::WorkingCopy& copy) -> std::expected<void, AppError> {
        // The mark is taken under the same guard as the checks, so no other operation on the copy
        // can slip in between. A caller's hold keeps the selected count it already has.
        if (held == nullptr) {
          auto taken = HeldApply::take(store, locked, copy, paths.size());
          if (!taken) return std::unexpected(std::move(taken.error()));
          own.emplace(std::move(*taken));
        }
        copy_id = copy.id;
        copies = &locked.copies();
        return {};
      });
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The folder is written with the store let go, so that the owner's views
  // and other folders' work go on: the agent's claim keeps its own work and
  // terminals away, the mark every other operation on the copy, and the turn
  // any other apply into a folder. The selection of an apply of many
  // requests, as long as the review, is recorded the same way.
  auto report = [&]() -> std::expected<projects::ApplyReport, projects::StoreError> {
    // The turn lasts until the lambda returns, so it covers both recording the selection and
    // writing the files, and is given up before the count is updated.
    const auto turn = store.apply_turn();
    // `whole` is the full selection and `paths` this request's share of it. The selection is
    // recorded before any file of this request is written, and a failure to record it stops the
    // apply.
    if (whole != nullptr) {
      if (auto recorded = projects::record_apply_selection(*copies, copy_id, review_id, *whole); !recorded) {
        return std::unexpected(recorded.error());
      }
    }
    store.pace_folder_work("apply");
    return projects::apply_review(*copies, copy_id, review_id, paths);
  }();
  // A failed apply adds nothing to the count. After this line either `own` is set or `held` is not
  // null, because `own` is filled exactly when `held` is null.
  if (!report) return std::unexpected(copy_store_error(report.error()));
  (own ? *own : *held).count_applied(report->applied.size());
  return std::move(*report);
}

}  // namespace zintu::host_projects
