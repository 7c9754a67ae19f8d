/*
 * Turns the work source of a task into a project binding with a private copy of its files.
 * `reserve_managed_work` checks the task and worker, lets one of four source functions build a
 * `SourcePlan`, inserts a binding as Preparing and passes it to `prepare_binding_copy`, which
 * makes the copy and marks the binding Ready. A failure there is saved on the same binding as
 * Failed. `prepare_delegated_fork` joins at the copy step with a binding its caller supplies. The
 * store guard is passed in by the caller and stays held throughout.
 */
#include "host_projects/work.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "host_projects/folders.h"
#include "zintu/os/io.h"

namespace zintu::host_projects {
namespace {

using domain::AgentStatus;
using domain::Permission;
using domain::TaskStatus;
using domain::WorkSource;

// What the work source gives the new binding.
struct SourcePlan {
  std::string source;
  BindingOrigin origin;
  std::optional<Uuid> folder;
  // Set for a fork or a snapshot. Its presence decides later that the copy is forked from this
  // binding's copy instead of being prepared from `source`.
  std::optional<ProjectBinding> parent;
};

[[nodiscard]] std::expected<SourcePlan, AppError> folder_source(ProjectStoreGuard& locked, const domain::Task& task,
                                                  const Uuid& folder_id) {
  auto record = usable_folder_record(locked.db(), folder_id, task.desktop,
                                     {.not_registered = kFolderNotRegistered,
                                      .removed = kFolderRemoved,
                                      .other_desktop = kFolderOtherDesktop},
                                     locked.paths().data_dir);
  if (!record) return std::unexpected(std::move(record.error()));
  return SourcePlan{record->path, BindingOrigin{}, folder_id, std::nullopt};
}

// Plans a copy of the parent's current files. The parent agent is reached through the named parent
// task, then has to match the worker's own parent, so a worker can fork only from its direct
// parent and only within one desktop.
[[nodiscard]] std::expected<SourcePlan, AppError> fork_source(ProjectStoreGuard& locked, const domain::AppState& state,
                                                const domain::Agent& worker, const domain::Task& task,
                                                const Uuid& parent_task_id) {
  const domain::Task* parent_task = state.task(parent_task_id);
  if (parent_task == nullptr) return std::unexpected(refusal(kForkParentGone));
  const domain::Agent* parent =
      parent_task->assigned_agent ? state.agent(*parent_task->assigned_agent) : nullptr;
  if (parent == nullptr) return std::unexpected(refusal(kForkParentNoAgent));
  if (worker.parent != parent->id || parent->desktop != task.desktop || parent_task->desktop != task.desktop) {
    return std::unexpected(refusal(kForkNotParents));
  }
  if (parent->config.permission == Permission::FullAccess) return std::unexpected(refusal(kDelegatedNeedsPrivate));
  auto binding = current_binding_of_agent(locked.db(), parent->id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // A parent that has moved on to another task has a current binding for that task. Comparing the
  // task id keeps the fork from taking those other files.
  if (!*binding || (*binding)->task != parent_task_id) return std::unexpected(refusal(kNoParentFolder));
  // Refused here, whereas `snapshot_source` accepts such a parent and changes the origin.
  if (std::holds_alternative<BindingOrigin::IndependentFolder>((*binding)->origin.v)) {
    return std::unexpected(refusal(kLaunchCopyNotInherited));
  }
  if ((*binding)->desktop != task.desktop || (*binding)->agent != parent->id) {
    return std::unexpected(refusal(kDelegatedDesktop));
  }
  // Braced initializers run left to right, so the source, origin and folder are copied before the
  // last one moves the binding out. `parent` has to stay after them in `SourcePlan`.
  return SourcePlan{(*binding)->source, (*binding)->origin, (*binding)->folder, std::move(**binding)};
}

[[nodiscard]] std::expected<SourcePlan, AppError> snapshot_source(ProjectStoreGuard& locked, const domain::AppState& state,
                                                    const domain::Agent& worker, const domain::Task& task,
                                                    const Uuid& parent_id) {
  const domain::Agent* parent = state.agent(parent_id);
  if (parent == nullptr) return std::unexpected(refusal(kSnapshotParentGone));
  if (worker.parent != parent_id || parent->desktop != task.desktop ||
      parent->config.permission == Permission::FullAccess) {
    return std::unexpected(refusal(kSnapshotSameParent));
  }
  // A busy parent may still be changing its files, so the snapshot is refused until it is idle.
  if (domain::is_busy(parent->status)) return std::unexpected(refusal(kSnapshotWaits));
  // The job ties this task to this parent and names the binding the snapshot is meant for. Without
  // one there is nothing to compare the parent's current binding with.
  auto job = std::find_if(state.workflow_jobs.begin(), state.workflow_jobs.end(),
                          [&](const domain::WorkflowJob& j) { return j.task == task.id && j.parent == parent_id; });
  if (job == state.workflow_jobs.end()) return std::unexpected(refusal(kSnapshotNoJob));
  auto binding = current_binding_of_agent(locked.db(), parent_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (!*binding) return std::unexpected(refusal(kSnapshotNoCopy));
  // The parent's current binding must still be the one the job recorded, and must belong to the
  // task the parent has now. If the parent got a new binding in between, the snapshot is refused
  // rather than taken from different files.
  if (job->snapshot_binding != (*binding)->id || (*binding)->task != parent->task) {
    return std::unexpected(refusal(kSnapshotChanged));
  }
  BindingOrigin origin = (*binding)->origin;
  // The new binding does not inherit the independent origin: it is recorded as a local folder,
  // while other origins pass through unchanged.
  if (std::holds_alternative<BindingOrigin::IndependentFolder>(origin.v)) origin.v = BindingOrigin::LocalFolder{};
  return SourcePlan{(*binding)->source, origin, (*binding)->folder, std::move(**binding)};
}

// Uses an empty private directory named after the task as the source. A directory left by an
// earlier attempt is accepted if it passes the same checks as a new one, so a retry for the same
// task works.
[[nodiscard]] std::expected<SourcePlan, AppError> fresh_source(ProjectStoreGuard& locked, const domain::Task& task) {
  const StorePaths& paths = locked.paths();
  const std::filesystem::path seed = paths.seeds / task.id.to_string();
  struct stat st{};
  // `lstat` does not follow a symbolic link, so a link placed at this path fails the directory
  // test below instead of leading elsewhere.
  if (::lstat(seed.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(sys_error("lstat", seed.native(), errno));
    if (::mkdir(seed.c_str(), 0700) != 0) return std::unexpected(sys_error("mkdir", seed.native(), errno));
    // Syncs the parent directory, since the new entry is recorded there and not in the seed
    // itself.
    if (auto synced = os::sync_directory(paths.seeds.native()); !synced) {
      return std::unexpected(os::as_app_error(synced.error()));
    }
  }
  struct stat data{};
  if (::lstat(paths.data_dir.c_str(), &data) != 0) return std::unexpected(sys_error("lstat", paths.data_dir.native(), errno));
  // Read again because `st` holds nothing useful when the first call found no entry.
  if (::lstat(seed.c_str(), &st) != 0) return std::unexpected(sys_error("lstat", seed.native(), errno));
  // No group or other bits may be set: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and is
  // refused. The owner is compared with that of the data directory.
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != data.st_uid) {
    return std::unexpected(refusal_of(kPrivateDirectory, seed.native()));
  }
  std::error_code ec;
  const bool empty = std::filesystem::is_empty(seed, ec);
  if (ec) return std::unexpected(sys_error("read directory", seed.native(), ec.value()));
  if (!empty) return std::unexpected(refusal_of(kSeedNotEmpty, task.id.to_string()));
  return SourcePlan{seed.native(), BindingOrigin{BindingOrigin::NewFiles{task.id}}, std::nullopt, std::nullopt};
}

}  // namespace

// Joins the message and its causes in order: "copy failed" with causes "open" and "denied" gives
// "copy failed: open: denied".
std::string error_chain(const AppError& error) {
  std::string text = error.message();
  for (const std::string& cause : error.causes()) text += ": " + cause;
  return text;
}

// Makes the copy for `binding` and saves it as Ready. The binding's row must already exist, since
// it is only updated here. On failure the error is returned without setting Failed, which is left
// to the caller.
[[nodiscard]] std::expected<void, AppError> prepare_binding_copy(ProjectStore& store, ProjectStoreGuard& locked, host::Host& host,
                                                   ProjectBinding& binding, const ProjectBinding* parent,
                                                   std::string_view label, const CopyRecheck& recheck) {
  std::optional<projects::WorkingCopy> parent_copy;
  if (parent != nullptr) {
    if (parent->status != BindingStatus::Ready) return std::unexpected(refusal(kParentNotPrepared));
    // A terminal of the parent could write to its files while they are being forked.
    if (auto idle = check_no_agent_terminals(store, parent->agent); !idle) return idle;
    auto checked = checked_binding_copy(locked.db(), locked.copies(), *parent);
    if (!checked) return std::unexpected(std::move(checked.error()));
    parent_copy = std::move(*checked);
  }
  const std::string name = folder_display_name(label, binding.goal, binding.source);
  auto made = parent_copy ? projects::fork_copy(locked.copies(), parent_copy->id, binding.workspace, name)
                          : projects::prepare_copy(locked.copies(), binding.source, binding.workspace, name);
  // Called before the error test because it needs both the binding and a failed result. `binding`
  // is a reference, so what is noted on it is there when the caller saves the failure.
  auto copy = keep_failed_copy_id(binding, std::move(made));
  if (!copy) return std::unexpected(std::move(copy.error()));
  refresh_binding_from_copy(binding, *copy);
  // A given `recheck` takes the place of both the early save and the workspace allocation. The
  // record is then written once, at the end, and a refusal from `recheck` leaves it unwritten
  // here.
  if (recheck) {
    if (auto checked = recheck(*copy); !checked) return checked;
  } else {
    // Saved before the allocation, so the copy's details are on the row even if allocating fails.
    if (auto updated = update_binding_record(locked.db(), binding); !updated) return updated;
    if (auto allocated = allocate_task_workspace(host, binding); !allocated) return allocated;
  }
  // Set last, after every step that can refuse. If the save then fails, `binding` already says
  // Ready in memory, so callers must go by the returned result.
  binding.status = BindingStatus::Ready;
  return update_binding_record(locked.db(), binding);
}

[[nodiscard]] std::expected<ProjectBinding, AppError> reserve_managed_work(ProjectStore& store, ProjectStoreGuard& locked,
                                                             host::Host& host, const domain::AppState& state,
                                                             const domain::Agent& worker, const domain::Task& task,
                                                             const domain::TaskWork& work) {
  // A task that already has a workspace is refused, as is one past Pending or Running.
  if (task.assigned_agent != worker.id || task.desktop != worker.desktop || task.workspace ||
      (task.status != TaskStatus::Pending && task.status != TaskStatus::Running)) {
    return std::unexpected(refusal_of(kTaskNotEligible, task.id.to_string()));
  }
  if (worker.config.permission == Permission::FullAccess) return std::unexpected(refusal(kManagedNeedsPrivate));

  // Each kind of source needs a branch that returns, because nothing follows the last one.
  auto plan = std::visit(
      [&](const auto& source) -> std::expected<SourcePlan, AppError> {
        using S = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<S, WorkSource::Folder>) return folder_source(locked, task, source.id);
        if constexpr (std::is_same_v<S, WorkSource::Fork>) return fork_source(locked, state, worker, task, source.id);
        if constexpr (std::is_same_v<S, WorkSource::Snapshot>) {
          return snapshot_source(locked, state, worker, task, source.id);
        }
        if constexpr (std::is_same_v<S, WorkSource::Fresh>) return fresh_source(locked, task);
      },
      work.source.v);
  if (!plan) return std::unexpected(std::move(plan.error()));

  auto room = make_binding_room(store, locked, host, worker.id);
  if (!room) return std::unexpected(std::move(room.error()));
  // An error and a plain "no" are separate answers: the first is passed on above, the second
  // becomes the history limit refusal.
  if (!*room) return std::unexpected(refusal(kHistoryLimit));
  // The parent's agent counts too, since its files are about to be read for the fork.
  if (locked.deleting().contains(worker.id) || (plan->parent && locked.deleting().contains(plan->parent->agent))) {
    return std::unexpected(refusal(kWorkspaceBeingDeleted));
  }

  ProjectBinding binding;
  binding.id = new_id().to_string();
  binding.agent = worker.id;
  binding.desktop = worker.desktop;
  binding.task = task.id;
  binding.source = plan->source;
  // Named by the new binding id, so a second attempt at the same task gets a different directory.
  binding.workspace = (locked.paths().project_work / binding.id).native();
  binding.goal = task.goal;
  binding.status = BindingStatus::Preparing;
  if (plan->parent) binding.parent_binding = plan->parent->id;
  binding.origin = plan->origin;
  binding.folder = plan->folder;
  // Inserted before the copy is made, so a failed attempt has a row that can hold its error.
  if (auto inserted = insert_current_binding(locked.db(), binding); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }

  auto prepared = prepare_binding_copy(store, locked, host, binding, plan->parent ? &*plan->parent : nullptr,
                                       worker.name);
  if (prepared) return binding;
  const std::string failure = error_chain(prepared.error());
  // The row is kept, not removed. The refusal returned below carries its id and the same text.
  binding.status = BindingStatus::Failed;
  binding.error = failure;
  if (auto saved = update_binding_record(locked.db(), binding); !saved) {
    return std::unexpected(AppError::wrap(std::move(saved.error()), std::string(kCouldNotSaveFailure)));
  }
  return std::unexpected(refusal_of(kPreparationFailed, binding.id, failure));
}

// Checks parent, child and task before any file work, then forks the parent's copy. Unlike
// `reserve_managed_work`, it neither inserts the binding nor marks it Failed, so both stay with
// the caller.
[[nodiscard]] std::expected<void, AppError> prepare_delegated_fork(ProjectStore& store, ProjectStoreGuard& locked,
                                                     host::Host& host, const ProjectBinding& parent,
                                                     const domain::Agent& child, const domain::Agent& parent_agent,
                                                     const domain::Task* child_task, ProjectBinding& binding) {
  if (parent.desktop != child.desktop || parent.desktop != parent_agent.desktop) {
    return std::unexpected(refusal(kDelegatedDesktop));
  }
  if (child.config.permission == Permission::FullAccess || parent_agent.config.permission == Permission::FullAccess) {
    return std::unexpected(refusal(kDelegatedNeedsPrivate));
  }
  if (child_task == nullptr) return std::unexpected(refusal(kDelegatedNeedsTask));
  if (child_task->assigned_agent != child.id || child_task->desktop != parent.desktop || child_task->workspace ||
      (child_task->status != TaskStatus::Pending && child_task->status != TaskStatus::Running)) {
    return std::unexpected(refusal(kDelegatedNotEligible));
  }
  return prepare_binding_copy(store, locked, host, binding, &parent, child.name);
}

}  // namespace zintu::host_projects
