/*
 * Finds where an agent works: a registered folder it edits directly, or a workspace in a copy
 * reached through its current binding. A direct folder grant is looked up first where both could
 * apply, and otherwise the binding leads to a copy whose status is checked before its workspace is
 * opened. The core is work_folder_locked, which also prepares a missing binding; agent_work_folder
 * and resolve_direct_folder call it under a lock they already hold, and private_copy_path reaches
 * it through agent_work_workspace. State pointers such as the agent and task stay valid only while
 * the state they were read from is held, so the order of reading, releasing and committing
 * matters. Long branch work runs after the store is released, protected by a launch claim instead.
 */
#include "host_projects/lookups.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "host/handle.h"
#include "host/agent_runs.h"
#include "host/state.h"
#include "host_projects/launch.h"
#include "host_projects/work.h"
#include "zintu/domain/rules.h"
#include "zintu/filesystem/confined.h"
#include "zintu/projects/landing.h"

namespace zintu::host_projects {
namespace {

using domain::AgentStatus;
using domain::Permission;
using domain::WorkSource;

// The binding's origin decides this, not whether the agent has a parent. In work_folder_locked it
// selects both the check the copy gets and whether a task workspace is allocated.
bool independent_copy(const ProjectBinding& binding) {
  return std::holds_alternative<BindingOrigin::IndependentFolder>(binding.origin.v);
}

// The registered folder a task's work names, following forks to their parent
// task and snapshots to the task of the agent they name; at most nine tasks.
std::optional<Uuid> task_folder_of_task(const domain::AppState& state, Uuid task_id) {
  // The bound also ends a cycle of forks or snapshots. A snapshot uses up one round like a fork:
  // if task A snapshots an agent on task B, B forks C and C names folder F, rounds 0, 1 and 2
  // visit A, B and C, and F is returned.
  for (int visited = 0; visited < 9; ++visited) {
    const domain::Task* task = state.task(task_id);
    if (task == nullptr || !task->work) return std::nullopt;
    const auto& source = task->work->source.v;
    if (const auto* folder = std::get_if<WorkSource::Folder>(&source)) return folder->id;
    if (const auto* fork = std::get_if<WorkSource::Fork>(&source)) {
      task_id = fork->id;
    } else if (const auto* snapshot = std::get_if<WorkSource::Snapshot>(&source)) {
      const domain::Agent* agent = state.agent(snapshot->id);
      if (agent == nullptr || !agent->task) return std::nullopt;
      task_id = *agent->task;
    } else {
      // Work from any other source, such as Fresh, has no registered folder behind it.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The association lookup's task-work step, tried first for a delegated agent
// with a task: the folder its task work names, or "go on" (an empty outer
// optional) when the chain does not decide.
std::optional<std::optional<Uuid>> folder_of_task_work(const domain::AppState& state, Uuid task_id) {
  // An empty outer optional sends the caller on to the binding chain, while a filled outer one
  // with an empty inner one is a final "no folder". A missing task, or one without work, therefore
  // leaves the question open.
  for (std::size_t visited = 0; visited < kFolderChainLimit; ++visited) {
    const domain::Task* task = state.task(task_id);
    if (task == nullptr || !task->work) return std::nullopt;
    const auto& source = task->work->source.v;
    if (const auto* folder = std::get_if<WorkSource::Folder>(&source)) return std::optional<Uuid>(folder->id);
    // Fresh work is a decision: the outer optional is filled and the inner one empty, so
    // agent_project_binding does not go on to the bindings.
    if (std::holds_alternative<WorkSource::Fresh>(source)) return std::optional<Uuid>();
    // The rest of the walk restarts at this task with its own bound of nine. An empty result is
    // wrapped as the inner value, so a snapshot chain that leads nowhere also counts as decided
    // and the bindings are not tried.
    if (std::holds_alternative<WorkSource::Snapshot>(source)) return task_folder_of_task(state, task_id);
    // Fork is the only source left after the three tests above; std::get would throw for anything
    // else.
    task_id = std::get<WorkSource::Fork>(source).id;
  }
  // A fork chain still undecided after kFolderChainLimit tasks, which includes a cycle, is left to
  // the binding chain.
  return std::nullopt;
}

// The association lookup's binding-chain step, when the task work did not
// decide: the first folder along the current binding's parent chain.
[[nodiscard]] std::expected<std::optional<Uuid>, AppError> folder_of_binding_chain(store::Connection& db, const Uuid& agent,
                                                                     const std::optional<Uuid>& task) {
  auto current = current_binding_of_agent(db, agent);
  if (!current) return std::unexpected(std::move(current.error()));
  // A binding made for another task says nothing about the present one, so it yields no folder.
  // The comparison is exact: a binding without a task matches only an agent without a task, which
  // is stricter than the test in work_folder_locked.
  if (!*current || (*current)->task != task) return std::optional<Uuid>();
  ProjectBinding binding = std::move(**current);
  // Counting starts at 1 because the current binding is already loaded. With a limit of 16 the
  // loop examines at most 16 bindings and so loads at most 15 parents, which also ends a cycle.
  for (std::size_t walked = 1;; ++walked) {
    if (binding.folder) return binding.folder;
    if (!binding.parent_binding || walked >= kFolderChainLimit) return std::optional<Uuid>();
    auto parent = binding_by_id(db, *binding.parent_binding);
    // A parent that cannot be loaded is reported as an error rather than as the absence of a
    // folder.
    if (!parent) return std::unexpected(std::move(parent.error()));
    binding = std::move(*parent);
  }
}

AppError copy_status_refusal(projects::CopyStatus status) {
  return refusal_of(kFolderCopyIs, projects::copy_status_name(status));
}

// agent_work_folder under a lock the caller holds.
[[nodiscard]] std::expected<std::optional<WorkFolder>, AppError> work_folder_locked(ProjectStore& store, ProjectStoreGuard& locked,
                                                                      host::Host& host, const Uuid& agent_id) {
  // Tested before anything else so that no binding is reserved for an agent whose files are being
  // deleted.
  if (locked.deleting().contains(agent_id)) return std::unexpected(refusal(kFilesBeingDeleted));
  // Read in place: copying a large state costs more than the rest of the
  // lookup. A step that may commit works on a copy of its own, because a
  // commit of a large state waits for its readers to let go.
  auto shared = host::shared_app_state(host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The raw pointers state, agent and task point into the shared state and are valid only while it
  // is held. before_commits moves all three over to the private copy together.
  const domain::AppState* state = shared->get();
  const domain::Agent* agent = state->agent(agent_id);
  if (agent == nullptr) return std::unexpected(refusal(domain::kAgentGone));
  const domain::Task* task = agent->task ? state->task(*agent->task) : nullptr;
  std::optional<domain::AppState> own;
  // The order is fixed: copy while the shared state is still held, then release it, then look up
  // agent and task again, since the old pointers no longer have an owner. The agent is not tested
  // for null again because the copy holds the same agents. A second call does nothing.
  const auto before_commits = [&] {
    if (own) return;
    own.emplace(*state);
    state = &*own;
    shared->reset();
    agent = state->agent(agent_id);
    task = agent->task ? state->task(*agent->task) : nullptr;
  };
  // Work that is not open is refused before the binding is looked up, so a copy that is already
  // prepared is not handed out for it either.
  if (task != nullptr && task->work && !task->work->phase.is_open()) {
    return std::unexpected(
        refusal_of(kWorkNotOpen, task->id.to_string(), domain::work_phase_name(task->work->phase)));
  }
  auto current = current_binding_of_agent(locked.db(), agent_id);
  if (!current) return std::unexpected(std::move(current.error()));
  std::optional<ProjectBinding> binding = std::move(*current);
  // A binding without a task is kept whatever the agent's task is. One that names a different task
  // counts as absent: an agent now on task B with a binding for task A gets a new one, while a
  // binding with no task is used as it stands.
  if (!binding || (binding->task && binding->task != agent->task)) {
    if (task != nullptr && task->work) {
      // Must come before the call below, whose arguments are dereferenced from state, agent and
      // task and would otherwise refer to the shared state.
      before_commits();
      auto reserved = reserve_managed_work(store, locked, host, *state, *agent, *task, *task->work);
      if (!reserved) return std::unexpected(std::move(reserved.error()));
      binding = std::move(*reserved);
    } else {
      // Only an agent with a parent can fork its parent's folder.
      if (agent->parent) before_commits();
      auto forked = reserve_fork(locked, *state, store, host, agent_id);
      if (!forked) return std::unexpected(std::move(forked.error()));
      // No fork is a normal answer, not a refusal: the agent has no working folder, which
      // resolve_direct_folder passes on as an empty ResolvedFolder.
      if (!*forked) return std::optional<WorkFolder>();
      binding = std::move(**forked);
    }
  }
  // Applies to a binding that was found and to one just reserved, so whichever way it came, it
  // must belong to this agent and, if it names a task, to the agent's current one.
  if (binding->agent != agent_id || (binding->task && binding->task != agent->task)) {
    return std::unexpected(refusal(kBindingIdentityMismatch));
  }
  // The refusal carries the status and the error stored with the binding; when none is stored, the
  // text is "preparation did not complete".
  if (binding->status != BindingStatus::Ready) {
    return std::unexpected(refusal_of(kSelectedFolderIs, binding_status_name(binding->status),
                                      binding->error.value_or(std::string(kPreparationIncomplete))));
  }
  // This branch still needs the agent from the state, so the state is released only in the other
  // one.
  if (independent_copy(*binding)) {
    auto copy = check_launch_copy(locked, *agent, *binding);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (copy->status != projects::CopyStatus::Ready) return std::unexpected(copy_status_refusal(copy->status));
  } else {
    // A copy that is not an independent one is refused to an agent with full access, before the
    // copy is checked or a task workspace is allocated.
    if (agent->config.permission == Permission::FullAccess) return std::unexpected(refusal(kFolderWorkNeedsPrivate));
    // The state is not read again past here.
    shared->reset();
    // From here state, agent and task dangle, and only binding, which is held by value, may be
    // used. Releasing both states first also keeps this function from being a reader that the
    // commit recording the task's workspace would wait for.
    own.reset();
    auto copy = checked_binding_copy(locked.db(), locked.copies(), *binding);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (copy->status != projects::CopyStatus::Ready) return std::unexpected(copy_status_refusal(copy->status));
    if (auto allocated = allocate_task_workspace(host, *binding); !allocated) {
      return std::unexpected(std::move(allocated.error()));
    }
  }
  // A binding that gets this far must have a copy id, since it is dereferenced directly.
  auto ready = projects::open_workspace(locked.copies(), *binding->copy_id);
  if (!ready) return std::unexpected(copy_store_error(ready.error()));
  // An empty cwd means that work starts at the root of the workspace.
  return WorkFolder{ready->workspace, ready->cwd.empty() ? ready->workspace : ready->cwd, independent_copy(*binding),
                    left_out_notice(ready->left_out, locked.copies().limits().max_file_bytes)};
}

}  // namespace

std::string left_out_notice(const std::vector<std::string>& left_out, std::uint64_t file_limit) {
  if (left_out.empty()) return {};
  // A few names are enough to recognise them; the rest are counted.
  constexpr std::size_t kNamedBytes = 2048;
  std::string names;
  std::size_t named = 0;
  for (const std::string& path : left_out) {
    // The 2 stands for the ", " separator. The first name is taken whatever its length, so the
    // notice names at least one file: with two paths of 3000 bytes the first is listed and the
    // second becomes "and 1 more". The loop stops at the first name that does not fit and does not
    // try shorter ones after it, so the names given are always the leading ones.
    if (named > 0 && names.size() + path.size() + 2 > kNamedBytes) break;
    names += (named > 0 ? ", " : "") + path;
    ++named;
  }
  // The count covers what the loop left: with five paths and three named, " and 2 more" is added.
  if (named < left_out.size()) names += fmt::format(" and {} more", left_out.size() - named);
  return fmt::format(
      "Left out of this private copy, each being larger than the copy's limit of {} for one file: {}. They are not "
      "deleted: git in this copy skips them, the user's folder keeps them, and reviews, branches and applies leave "
      "them as they are. Do not recreate them here.",
      projects::size_text(file_limit), names);
}

// Lists the folders of the agent's desktop for any agent, but reports an associated folder only
// for a delegated one. The task's work is asked first and the binding chain only when that leaves
// the question open.
[[nodiscard]] std::expected<AgentFolders, AppError> agent_project_binding(ProjectStore& store, host::Host& host,
                                                            const Uuid& agent_id) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Read in place and let go before the folder queries: a copy of a large
  // state costs more than the lookup, and a commit of one waits for its
  // readers.
  Uuid desktop;
  bool delegated = false;
  std::optional<Uuid> task;
  // Stays empty for an agent that is not delegated, for one without a task, and when the task's
  // work does not decide.
  std::optional<std::optional<Uuid>> decided;
  {
    auto shared = host::shared_app_state(host);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const domain::Agent* agent = (*shared)->agent(agent_id);
    if (agent == nullptr) return std::unexpected(refusal(domain::kAgentGone));
    // What is needed later is copied out here, because the agent pointer is no longer valid once
    // the block releases the state.
    desktop = agent->desktop;
    delegated = agent->parent.has_value();
    task = agent->task;
    if (delegated && task) decided = folder_of_task_work(**shared, *task);
  }
  auto folders = available_folders_of_desktop(locked->db(), desktop);
  if (!folders) return std::unexpected(std::move(folders.error()));
  AgentFolders answer{std::move(*folders), std::nullopt};
  if (!delegated) return answer;
  // The decided value may itself be empty; that is then the final answer and the bindings are not
  // consulted.
  if (decided) {
    answer.folder = *decided;
    return answer;
  }
  auto chained = folder_of_binding_chain(locked->db(), agent_id, task);
  if (!chained) return std::unexpected(std::move(chained.error()));
  answer.folder = *chained;
  return answer;
}

// Unlike agent_work_folder this prepares nothing: an agent with neither a direct folder nor a
// binding gets none. It does not read the application state, so no desktop is available to check
// the folder against.
[[nodiscard]] std::expected<std::optional<WorkFolder>, AppError> terminal_launch_folder(ProjectStore& store, const Uuid& agent) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto direct = direct_folder_of_agent(locked->db(), agent);
  if (!direct) return std::unexpected(std::move(direct.error()));
  // A direct folder wins over any binding, and an unusable one is an error rather than a reason to
  // fall back to the copy.
  if (*direct) {
    auto record = usable_folder_record(locked->db(), **direct, std::nullopt,
                                       {.not_registered = kChosenNotRegistered, .removed = kChosenFolderRemoved},
                                       locked->paths().data_dir);
    if (!record) return std::unexpected(std::move(record.error()));
    return WorkFolder{record->path, record->path, false};
  }
  auto binding = current_binding_of_agent(locked->db(), agent);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return std::optional<WorkFolder>();
  auto copy = checked_binding_copy(locked->db(), locked->copies(), **binding);
  if (!copy) return std::unexpected(std::move(copy.error()));
  const projects::CopyStatus s = copy->status;
  // Applied and Collected are accepted besides Ready, so a terminal can still open in a copy whose
  // work is finished, where work_folder_locked would refuse it. A Legacy backing is refused
  // whatever its status.
  if (std::holds_alternative<projects::Backing::Legacy>(copy->backing.v) ||
      !(s == projects::CopyStatus::Ready || s == projects::CopyStatus::Applied || s == projects::CopyStatus::Collected)) {
    return std::unexpected(refusal(kReviewHistoryOnly));
  }
  // The history form of opening goes with the wider range of statuses let through above.
  auto opened = projects::open_history_workspace(locked->copies(), copy->id);
  if (!opened) return std::unexpected(copy_store_error(opened.error()));
  return WorkFolder{opened->workspace, opened->cwd.empty() ? opened->workspace : opened->cwd,
                    independent_copy(**binding)};
}

// Only takes the lock; the work is in work_folder_locked so that resolve_direct_folder can share
// it without locking a second time.
[[nodiscard]] std::expected<std::optional<WorkFolder>, AppError> agent_work_folder(ProjectStore& store, host::Host& host,
                                                                     const Uuid& agent) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  return work_folder_locked(store, *locked, host, agent);
}

[[nodiscard]] std::expected<std::optional<WorkFolder>, AppError> agent_work_workspace(ProjectStore& store, host::Host& host,
                                                                        const Uuid& agent) {
  auto folder = agent_work_folder(store, host, agent);
  // An error and an empty answer are both passed through untouched; the notice about left-out
  // files is kept.
  if (folder && *folder) (*folder)->cwd.clear();
  return folder;
}

// Chooses between the two ways of working: without a direct folder grant the answer comes from
// work_folder_locked, and with one the agent must have no managed work at all.
[[nodiscard]] std::expected<ResolvedFolder, AppError> resolve_direct_folder(ProjectStore& store, host::Host& host,
                                                              const Uuid& agent_id) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto direct = direct_folder_of_agent(locked->db(), agent_id);
  if (!direct) return std::unexpected(std::move(direct.error()));
  if (!*direct) {
    auto folder = work_folder_locked(store, *locked, host, agent_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) return ResolvedFolder{};
    return ResolvedFolder{std::move(**folder)};
  }
  // Read in place: nothing below commits.
  auto shared = host::shared_app_state(host);
  if (!shared) return std::unexpected(std::move(shared.error()));
  const domain::AppState* state = shared->get();
  const domain::Agent* agent = state->agent(agent_id);
  if (agent == nullptr) return std::unexpected(refusal(domain::kAgentGone));
  // The grant alone is not enough: it is refused when the agent has a parent or holds the Main
  // role, even though the store has a folder recorded for it.
  if (agent->parent || agent->role == domain::AgentRole::Main) return std::unexpected(refusal(kDelegatedNoDirect));
  auto binding = current_binding_of_agent(locked->db(), agent_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  const domain::Task* task = agent->task ? state->task(*agent->task) : nullptr;
  // Any current binding conflicts, whatever its status or task. A task conflicts only if it has
  // work, so an agent with a plain task keeps its direct folder.
  if (*binding || (task != nullptr && task->work)) return std::unexpected(refusal(kDirectConflicts));
  // The agent's desktop is checked here, and a folder of another desktop gets the same refusal
  // text as a removed one.
  auto record = usable_folder_record(locked->db(), **direct, agent->desktop,
                                     {.not_registered = kChosenNotRegistered,
                                      .removed = kChosenNotAvailable,
                                      .other_desktop = kChosenNotAvailable},
                                     locked->paths().data_dir);
  if (!record) return std::unexpected(std::move(record.error()));
  return ResolvedFolder{std::move(*record)};
}

// The answer describes only the moment of the call, because nothing is claimed. A change that must
// keep runs away for longer needs a claim, as choose_direct_folder takes.
bool workspace_change_allowed(ProjectStore& store, host::Host& host, const Uuid& agent) {
  return !host::run_table_of(host).has_entry(agent) && agent_has_no_terminals(store, agent);
}

// Inherits the refusals of work_folder_locked, so a task whose work is not open gives an error
// here and not an empty path.
[[nodiscard]] std::expected<std::optional<std::string>, AppError> private_copy_path(ProjectStore& store, host::Host& host,
                                                                      const Uuid& agent) {
  auto folder = agent_work_workspace(store, host, agent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*folder)->workspace));
}

[[nodiscard]] std::expected<HandBackOutcome, AppError> collect_delegated_folder_locked(ProjectStore& store, host::Host& host,
                                                                         const Uuid& agent) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  // Loaded after the lock is taken, so the state passed on is no older than the moment the store
  // became ours.
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  return collect_delegated_folder(store, *locked, *state, agent);
}

[[nodiscard]] std::expected<std::string, AppError> current_copy_snapshot(ProjectStore& store, host::Host& host,
                                                           const Uuid& agent_id) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Agent* agent = state->agent(agent_id);
  if (agent == nullptr) return std::unexpected(refusal(kSnapshotOwnerGone));
  if (agent->config.permission == Permission::FullAccess) return std::unexpected(refusal(kCurrentCopyPermission));
  auto binding = current_binding_of_agent(locked->db(), agent_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return std::unexpected(refusal(kCurrentCopyNeedsCopy));
  const ProjectBinding& b = **binding;
  // The task must match exactly, so a binding without a task is refused for an agent that has one,
  // although work_folder_locked would accept it.
  if (b.agent != agent_id || b.status != BindingStatus::Ready || b.task != agent->task) {
    return std::unexpected(refusal(kCurrentCopyChanged));
  }
  // Only tests that the copy can be looked up without an error; its status is not compared with
  // Ready here.
  if (auto copy = checked_binding_copy(locked->db(), locked->copies(), b); !copy) {
    return std::unexpected(std::move(copy.error()));
  }
  return b.id;
}

[[nodiscard]] std::expected<std::optional<std::pair<projects::ApplyOutcome, std::string>>, AppError> workflow_child_merge_outcome(
    ProjectStore& store, host::Host& host, const Uuid& parent, const Uuid& task_id) {
  using Answer = std::optional<std::pair<projects::ApplyOutcome, std::string>>;
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // The job must link this parent to this task before anything about the child is read, so one
  // agent cannot ask about the merge of another agent's job.
  const bool owned = std::ranges::any_of(
      state->workflow_jobs, [&](const domain::WorkflowJob& j) { return j.parent == parent && j.task == task_id; });
  if (!owned) return std::unexpected(refusal(kJobOfOtherAgent));
  const domain::Task* task = state->task(task_id);
  if (task == nullptr || !task->assigned_agent) return std::unexpected(refusal(kWorkflowChildGone));
  // The copy examined is that of the agent assigned to the task, not that of the parent asking.
  auto binding = current_binding_of_agent(locked->db(), *task->assigned_agent);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return Answer();
  auto copy = checked_binding_copy(locked->db(), locked->copies(), **binding);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto report = projects::merge_status(locked->copies(), copy->id);
  if (!report) return std::unexpected(copy_store_error(report.error()));
  // No recorded merge gives the same empty answer as a child without a binding; failing to read
  // either one is an error.
  if (!*report) return Answer();
  return Answer(merge_outcome_summary(**report));
}

// Each failure on the way becomes false, so false means either that no reconnection is needed or
// that it could not be determined. Copies that are not independent are never reported.
bool agent_copy_needs_reconnection(ProjectStore& store, const Uuid& agent) {
  auto locked = store.lock();
  if (!locked) return false;
  auto binding = current_binding_of_agent(locked->db(), agent);
  if (!binding || !*binding || !independent_copy(**binding)) return false;
  auto copy = checked_binding_copy(locked->db(), locked->copies(), **binding);
  if (!copy) return false;
  auto replaced = projects::workspace_replaced(locked->copies(), copy->id);
  return replaced && *replaced;
}

[[nodiscard]] std::expected<void, AppError> choose_direct_folder(ProjectStore& store, host::Host& host,
                                                   const domain::Principal& principal, const Uuid& desktop,
                                                   const Uuid& agent_id, const Uuid& folder_id) {
  {
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    // An early check that turns away a choice that is not allowed before the lock or the claim is
    // taken. Its state is dropped with the block and decides nothing further.
    if (auto allowed = check_launch_folder_choice(host, principal, desktop, agent_id, &*state); !allowed) return allowed;
  }
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (auto idle = check_no_agent_terminals(store, agent_id); !idle) return idle;
  // Held until the function returns, so the agent cannot be started between the checks below and
  // the insert.
  auto claim = host::run_table_of(host).claim_or_refuse(agent_id, kAlreadyStarting);
  if (!claim) return std::unexpected(std::move(claim.error()));

  // The state may have changed while the lock and the claim were being obtained, so it is loaded
  // afresh and the permission check is repeated on it.
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto allowed = check_launch_folder_choice(host, principal, desktop, agent_id, &*state); !allowed) return allowed;
  const domain::Agent* agent = state->agent(agent_id);
  if (agent == nullptr) return std::unexpected(refusal(domain::kAgentGone));
  if (agent->parent || agent->role == domain::AgentRole::Main) return std::unexpected(refusal(kOnlyIndependentDirect));
  if (agent->desktop != desktop) return std::unexpected(refusal(kDesktopChanged));
  if (domain::is_busy(agent->status)) return std::unexpected(refusal(kStopBeforeChoosing));
  auto binding = current_binding_of_agent(locked->db(), agent_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // Any task is enough to refuse here, with or without work, which is stricter than
  // resolve_direct_folder.
  if (agent->task || *binding) return std::unexpected(refusal(kAssignedWorkspace));
  // Comes before the comparison with an earlier choice, so even repeating the same choice fails
  // once the folder is no longer usable.
  if (auto record = usable_folder_record(locked->db(), folder_id, agent->desktop, kChooseFolderRefusals,
                                         locked->paths().data_dir);
      !record) {
    return std::unexpected(std::move(record.error()));
  }
  auto existing = direct_folder_of_agent(locked->db(), agent_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) {
    // Choosing the same folder again succeeds without writing. Because this precedes the test for
    // an opened agent, the repeat also succeeds after the agent was opened, while a different
    // folder is refused.
    if (**existing == folder_id) return {};
    return std::unexpected(refusal(kLaunchFolderFixed));
  }
  if (agent_was_opened(*state, agent_id)) return std::unexpected(refusal(kChooseBeforeOpening));
  const std::string agent_text = agent_id.to_string();
  const std::string folder_text = folder_id.to_string();
  // A plain insert is enough: an existing row for the agent was ruled out above under the same
  // lock.
  auto inserted = store::execute(locked->db(), "INSERT INTO direct_folders (agent, folder) VALUES (?1, ?2)",
                                 {store::Text{agent_text}, store::Text{folder_text}});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

[[nodiscard]] std::expected<projects::LandingReport, AppError> save_binding_branch(ProjectStore& store, host::Host& host,
                                                                     std::string_view binding_id,
                                                                     std::string_view review_id) {
  // The branch of a large review takes long to commit: it is made with the
  // store let go, as a review is, under the agent's launch claim, which
  // keeps the agent, its terminals and other work on its files away.
  std::optional<host::LaunchReservation> claim;
  std::string copy_id;
  // Used after the callback's guard is gone, so it relies on the copy store belonging to the
  // project store and not to the guard. The copy's id is kept as a string of its own for the same
  // reason.
  const projects::CopyStore* copies = nullptr;
  // The claim is declared outside this call so that it lasts until the branch is saved; the
  // callback only notes what is needed once the store is released.
  auto checked = with_claimed_binding_work(
      store, host, binding_id, claim, nullptr, any_binding,
      [&](ProjectStoreGuard& locked, const projects::WorkingCopy& copy) -> std::expected<void, AppError> {
        copy_id = copy.id;
        copies = &locked.copies();
        return {};
      });
  if (!checked) return std::unexpected(std::move(checked.error()));
  store.pace_folder_work("branch");
  auto report = projects::save_review_branch(*copies, copy_id, review_id);
  if (!report) return std::unexpected(copy_store_error(report.error()));
  return std::move(*report);
}

// Turns a job's agent and task into the binding that holds its result, then leaves the claim and
// the saving to save_binding_branch. No store guard is held here between the two calls.
[[nodiscard]] std::expected<std::pair<projects::LandingReport, std::string>, AppError> save_job_branch(ProjectStore& store,
                                                                                         host::Host& host,
                                                                                         const Uuid& agent,
                                                                                         const Uuid& task,
                                                                                         std::string_view review_id) {
  auto binding = job_result_binding(store, host, agent, task);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // Refused before any claim is taken, since work that began as new files has no folder for the
  // branch to go to.
  if (std::holds_alternative<BindingOrigin::NewFiles>(binding->origin.v)) {
    return std::unexpected(refusal(kNoBranchForNewFiles));
  }
  auto report = save_binding_branch(store, host, binding->id, review_id);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::pair{std::move(*report), binding->source};
}

}  // namespace zintu::host_projects
