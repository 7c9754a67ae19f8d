/*
 * Gives agents their private copies of folders and applies finished job results to the original
 * folder. An independent agent gets a launch copy of a chosen folder, a child agent a fork of its
 * parent's binding. Both paths work under the project store lock: they write a binding row as
 * Preparing, fill the copy, and turn the row to Failed with the error text if that does not
 * succeed. Applying instead takes the lock briefly to mark the copy as applying, then sends the
 * paths to apply_binding in pages. Permission checks on the choice of folder are shared by the
 * early, the locked and the final check of a launch.
 */
#include "host_projects/launch.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "host/handle.h"
#include "host/agent_runs.h"
#include "host/command_hooks.h"
#include "host/state.h"
#include "host_projects/folders.h"
#include "host_projects/handback.h"
#include "host_projects/work.h"
#include "zintu/access/provider_access.h"
#include "zintu/access/space_access.h"
#include "zintu/os/paths.h"
#include "zintu/projects/landing.h"

namespace zintu::host_projects {
namespace {

using domain::AgentStatus;

// These are the same three conditions that check_launch_request tests with its own refusal; a
// change to one belongs in both.
bool independent(const domain::Agent& agent) {
  return !agent.parent && agent.role != domain::AgentRole::Main && !agent.task;
}

}  // namespace

// One message addressed to the agent or one window it owns is enough. Messages with another kind
// of target do not count, even if they mention the agent.
bool agent_was_opened(const domain::AppState& state, const Uuid& agent) {
  const bool addressed = std::any_of(state.messages.begin(), state.messages.end(), [&](const domain::Message& m) {
    const auto* to = std::get_if<domain::MessageTarget::Agent>(&m.target.v);
    return to != nullptr && to->id == agent;
  });
  return addressed || std::any_of(state.windows.begin(), state.windows.end(),
                                  [&](const domain::Window& w) { return w.owner == agent; });
}

namespace {

// Whether the agent's current binding is a launch copy whose work is over
// (applied, discarded or collected): the agent, conversation and all, may
// then be given a new copy of a folder, as its next message asks.
[[nodiscard]] std::expected<bool, AppError> launch_copy_finished(ProjectStoreGuard& locked,
                                                   const std::optional<ProjectBinding>& current) {
  // A binding that is Preparing or Failed is not finished, so prepare_launch_copy goes on to
  // refuse it rather than put a second copy beside it.
  if (!current || !std::holds_alternative<BindingOrigin::IndependentFolder>(current->origin.v) ||
      current->status != BindingStatus::Ready || !current->copy_id) {
    return false;
  }
  auto copy = projects::read_working_copy(locked.copies(), *current->copy_id);
  if (!copy) return std::unexpected(copy_store_error(copy.error()));
  const projects::CopyStatus s = copy->status;
  // Interrupted is left out on purpose of the result: such a copy is applied in part, and
  // prepare_launch_copy refuses it with its own text.
  return s == projects::CopyStatus::Applied || s == projects::CopyStatus::Discarded ||
         s == projects::CopyStatus::Collected;
}

// The checks of a launch copy request that need the state, in their order.
[[nodiscard]] std::expected<void, AppError> check_launch_request(ProjectStoreGuard& locked, host::Host& host,
                                                   const domain::AppState& state, const domain::Principal& principal,
                                                   const Uuid& desktop, const Uuid& agent_id, const Uuid& folder_id,
                                                   bool renewing) {
  // Repeats the access check on the state loaded under the lock, since the grants may have changed
  // after the first one. Passing the state keeps both this check and those below on the same
  // snapshot.
  if (auto allowed = check_launch_folder_choice(host, principal, desktop, agent_id, &state); !allowed) return allowed;
  const domain::Agent* agent = state.agent(agent_id);
  if (agent == nullptr) return std::unexpected(refusal(domain::kAgentGone));
  if (agent->parent || agent->role == domain::AgentRole::Main || agent->task) {
    return std::unexpected(refusal(kOnlyIndependent));
  }
  if (agent->desktop != desktop) return std::unexpected(refusal(kDesktopChanged));
  if (agent->status == AgentStatus::Running || agent->status == AgentStatus::Cancelling) {
    return std::unexpected(refusal(kStopBeforeChoosing));
  }
  // An agent tied directly to an original folder cannot also have a launch copy; check_launch_copy
  // holds to the same rule.
  auto direct = direct_folder_of_agent(locked.db(), agent_id);
  if (!direct) return std::unexpected(std::move(direct.error()));
  if (*direct) return std::unexpected(refusal(kEditsOriginal));
  // A renewal skips this test because its agent normally has messages already; without the
  // exception a finished copy could not be replaced in the same conversation.
  if (!renewing && agent_was_opened(state, agent_id)) return std::unexpected(refusal(kChooseBeforeOpening));
  auto folder =
      usable_folder_record(locked.db(), folder_id, agent->desktop, kChooseFolderRefusals, locked.paths().data_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return {};
}

}  // namespace

// The deletion test and the admission happen under one hold of the store lock. prepare_launch_copy
// looks for open terminals under that lock too, so its check cannot fall between these two steps.
[[nodiscard]] std::expected<TerminalLaunchReservation, AppError> reserve_terminal_launch(ProjectStore& store, const Uuid& agent) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (locked->deleting().contains(agent)) return std::unexpected(refusal(kFilesBeingDeleted));
  return store.terminals().admit(agent);
}

// The local user passes at once and any other kind but a device is refused. A device must pass the
// account guard if one is set, match the account host, and hold ConfigureAgents in the desktop's
// default space. With an agent given, the device must also be its recorded creator.
[[nodiscard]] std::expected<void, AppError> check_launch_folder_choice(host::Host& host, const domain::Principal& principal,
                                                         const Uuid& desktop, const std::optional<Uuid>& agent,
                                                         const domain::AppState* loaded) {
  if (principal.kind == domain::Principal::Kind::User) return {};
  if (principal.kind != domain::Principal::Kind::Device) return std::unexpected(refusal(kOnlyCloudOwner));
  // Keeps a shared state alive for as long as the reference below points into it; with a state
  // passed in, it stays empty.
  std::shared_ptr<const domain::AppState> held;
  if (loaded == nullptr) {
    auto shared = host::shared_app_state(host);
    if (!shared) return std::unexpected(std::move(shared.error()));
    held = std::move(*shared);
    loaded = held.get();
  }
  const domain::AppState& state = *loaded;
  // The host's states come with the account's grants applied; a device of
  // the account must still hold a current one.
  if (host::account_guards_of(host).check_device) {
    if (auto authorized = host::account_guards_of(host).check_device(principal, state); !authorized) return authorized;
  }
  auto identity = access::account_identity_for_device(state, principal.id, desktop);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Both the binding and the user must match the account host. A device of the right user under
  // another binding is refused, as is every device when no account host is set.
  if (!state.account_host || identity->binding != state.account_host->id ||
      identity->user_id != state.account_host->user_id) {
    return std::unexpected(refusal(kOnlyCloudOwner));
  }
  const domain::Space* space = state.default_space(desktop);
  if (space == nullptr) return std::unexpected(refusal(kDesktopNoLongerExists));
  if (!access::principal_space_access(state, principal, space->id).has(domain::SpaceCapability::ConfigureAgents)) {
    return std::unexpected(refusal(kConfigurationNotInSpace));
  }
  // Without an agent the answer covers just the right to choose folders on this desktop.
  if (!agent) return {};
  const domain::Agent* chosen = state.agent(*agent);
  // The creator is compared by principal id, so a different device id is refused even if it
  // belongs to the same user. An agent with no recorded creator is refused as well.
  const auto creator = state.provider_accounts.agents.find(*agent);
  if (chosen == nullptr || chosen->desktop != desktop || creator == state.provider_accounts.agents.end() ||
      creator->second != principal.id) {
    return std::unexpected(refusal(kAgentOfThisConnection));
  }
  return {};
}

// Follows the chain from agent to binding to registered folder to copy and refuses at the first
// link that does not fit. The caller holds the store lock and gets the checked copy back.
[[nodiscard]] std::expected<projects::WorkingCopy, AppError> check_launch_copy(ProjectStoreGuard& locked, const domain::Agent& agent,
                                                                 const ProjectBinding& binding) {
  if (!std::holds_alternative<BindingOrigin::IndependentFolder>(binding.origin.v) || binding.agent != agent.id ||
      binding.desktop != agent.desktop || binding.task || binding.parent_binding || !independent(agent)) {
    return std::unexpected(refusal(kNotIndependentCopy));
  }
  auto direct = direct_folder_of_agent(locked.db(), agent.id);
  if (!direct) return std::unexpected(std::move(direct.error()));
  if (*direct) return std::unexpected(refusal(kNotIndependentCopy));
  if (!binding.folder) return std::unexpected(refusal(kNoSelectedFolder));
  auto folder = folder_record_by_id(locked.db(), *binding.folder);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!*folder) return std::unexpected(refusal(kChosenNotRegistered));
  // A folder record can outlive its use: one marked removed, or now on another desktop than the
  // binding, no longer counts.
  if ((*folder)->removed || (*folder)->desktop != binding.desktop) return std::unexpected(refusal(kChosenNotAvailable));
  if (auto paths = check_binding_paths(binding, locked.paths()); !paths) return std::unexpected(std::move(paths.error()));
  auto copy = checked_binding_copy(locked.db(), locked.copies(), binding);
  if (!copy) return copy;
  const auto cwd = os::path_components(copy->cwd);
  const auto workspace = os::path_components(copy->workspace);
  // The leading components may match the workspace while a later ".." leads out of it, as in
  // /w/b1/../b2 for workspace /w/b1, so the rest of the path is searched for that part. The
  // std::min keeps the starting iterator within cwd.
  if (!os::path_within(copy->cwd, copy->workspace) ||
      std::any_of(cwd.begin() + static_cast<std::ptrdiff_t>(std::min(workspace.size(), cwd.size())), cwd.end(),
                  [](std::string_view part) { return part == ".."; })) {
    return std::unexpected(refusal(kCwdEscaped));
  }
  // Maps the working directory back to the original side. With source /src, workspace /w/b1 and
  // cwd /w/b1/app, the one component past the workspace gives /src/app, which must be the
  // registered folder. The folder may thus lie below the root that was copied.
  std::string inside = copy->source;
  for (std::size_t i = workspace.size(); i < cwd.size(); ++i) inside += "/" + std::string(cwd[i]);
  if (!os::same_path(inside, (*folder)->path)) return std::unexpected(refusal(kCopyNotOfFolder));
  return copy;
}

[[nodiscard]] std::expected<void, AppError> finish_launch_copy(ProjectStore& store, ProjectStoreGuard& locked, host::Host& host,
                                                 ProjectBinding& binding, const Uuid& agent, std::string_view label,
                                                 const domain::Principal& principal, const Uuid& desktop) {
  // Loads the state afresh instead of using the caller's, so an agent removed or a right withdrawn
  // since then is noticed. The binding is captured by reference and is judged as it stands when
  // the check runs.
  auto recheck = [&](const projects::WorkingCopy&) -> std::expected<void, AppError> {
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    const domain::Agent* current = state->agent(agent);
    if (current == nullptr) return std::unexpected(refusal(domain::kAgentGone));
    if (auto checked = check_launch_copy(locked, *current, binding); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    return check_launch_folder_choice(host, principal, desktop, agent, &*state);
  };
  return prepare_binding_copy(store, locked, host, binding, nullptr, label, recheck);
}

// Asking again for the same folder before the agent is opened returns the existing copy, provided
// it is Ready and can be opened. A finished copy is followed by a new one, and a current binding
// of any other kind or folder is refused.
[[nodiscard]] std::expected<ProjectBinding, AppError> prepare_launch_copy(ProjectStore& store, host::Host& host,
                                                            const domain::Principal& principal, const Uuid& desktop,
                                                            const Uuid& agent_id, const Uuid& folder_id) {
  {
    // A principal without access is turned away before the store lock or the agent's claim is
    // taken. This state is dropped with the block; the later checks load their own.
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto allowed = check_launch_folder_choice(host, principal, desktop, agent_id, &*state); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (auto idle = check_no_agent_terminals(store, agent_id); !idle) return std::unexpected(std::move(idle.error()));
  if (locked->deleting().contains(agent_id)) return std::unexpected(refusal(kFilesBeingDeleted));
  // The claim stays in scope until the function returns, so the agent cannot be launched while its
  // folder is being checked and filled.
  auto claim = host::run_table_of(host).claim_or_refuse(agent_id, kAlreadyStarting);
  if (!claim) return std::unexpected(std::move(claim.error()));

  auto existing = current_binding_of_agent(locked->db(), agent_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Must be known before check_launch_request, which waives the unopened rule for a renewal.
  auto renewing = launch_copy_finished(*locked, *existing);
  if (!renewing) return std::unexpected(std::move(renewing.error()));
  // Loaded after the claim, so the agent's status and task are read when a new launch is already
  // held off.
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto checked = check_launch_request(*locked, host, *state, principal, desktop, agent_id, folder_id, *renewing);
      !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // check_launch_request has refused an agent missing from this same state, so the pointer is not
  // null here.
  const domain::Agent& agent = *state->agent(agent_id);
  if (*existing && !*renewing) {
    const ProjectBinding& b = **existing;
    // The folder is optional in the binding; an empty one differs from every folder id and is
    // refused here too.
    if (!std::holds_alternative<BindingOrigin::IndependentFolder>(b.origin.v) || b.folder != folder_id) {
      return std::unexpected(refusal(kDifferentWorkspace));
    }
    if (b.status != BindingStatus::Ready) return std::unexpected(refusal_of(kLaunchCopyIs, binding_status_name(b.status)));
    auto copy = check_launch_copy(*locked, agent, b);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (copy->status == projects::CopyStatus::Interrupted) return std::unexpected(refusal(kLaunchCopyAppliedInPart));
    // Opened just to learn whether it can be; the result itself is dropped and the binding record
    // is the answer.
    if (auto ready = projects::open_workspace(locked->copies(), copy->id); !ready) {
      return std::unexpected(copy_store_error(ready.error()));
    }
    return b;
  }
  // An error means the room could not be made ready; false means the agent's history is at
  // kBindingRowLimit and nothing more can be added.
  auto room = make_binding_room(store, *locked, host, agent_id);
  if (!room) return std::unexpected(std::move(room.error()));
  if (!*room) return std::unexpected(refusal_of(kLocalHistoryLimit, kBindingRowLimit));
  auto folder = folder_record_by_id(locked->db(), folder_id);
  if (!folder || !*folder) return std::unexpected(refusal(kNoLongerRegistered));

  ProjectBinding binding;
  // The fresh id also names the workspace folder under project_work, so a renewed copy gets a
  // folder apart from the finished one. Task and parent binding stay empty, as check_launch_copy
  // demands.
  binding.id = new_id().to_string();
  binding.agent = agent_id;
  binding.desktop = agent.desktop;
  binding.source = (*folder)->path;
  binding.workspace = (locked->paths().project_work / binding.id).native();
  binding.goal = agent.name;
  binding.status = BindingStatus::Preparing;
  binding.origin.v = BindingOrigin::IndependentFolder{};
  binding.folder = folder_id;
  // The row goes in before the files are made, so a failed copy still has a record that names its
  // workspace and can carry the error.
  if (auto inserted = insert_current_binding(locked->db(), binding); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  auto finished = finish_launch_copy(store, *locked, host, binding, agent_id, agent.name, principal, desktop);
  if (finished) return binding;
  // The same text goes into the row and, with the binding's id, into the refusal. If the row
  // cannot be saved, the caller gets the save's error instead.
  const std::string failure = error_chain(finished.error());
  binding.status = BindingStatus::Failed;
  binding.error = failure;
  if (auto saved = update_binding_record(locked->db(), binding); !saved) {
    return std::unexpected(AppError::wrap(std::move(saved.error()), std::string(kCouldNotSaveLaunch)));
  }
  return std::unexpected(refusal_of(kFolderPreparationFailed, binding.id, failure));
}

// Runs under the lock its caller holds. An empty optional means there is nothing to fork and is
// not an error: the agent has no parent in the state, the parent has no binding, or that binding
// belongs to a task the parent has left.
[[nodiscard]] std::expected<std::optional<ProjectBinding>, AppError> reserve_fork(ProjectStoreGuard& locked,
                                                                    const domain::AppState& state, ProjectStore& store,
                                                                    host::Host& host, const Uuid& agent_id) {
  const domain::Agent* agent = state.agent(agent_id);
  if (agent == nullptr) return std::unexpected(refusal(domain::kAgentGone));
  const domain::Agent* parent = agent->parent ? state.agent(*agent->parent) : nullptr;
  if (parent == nullptr) return std::optional<ProjectBinding>();
  auto found = current_binding_of_agent(locked.db(), parent->id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<ProjectBinding>();
  const ProjectBinding& from = **found;
  // Both ends matter: the child's folder would be filled from the parent's, so a deletion under
  // way on either side stops the fork.
  if (locked.deleting().contains(agent_id) || locked.deleting().contains(from.agent)) {
    return std::unexpected(refusal(kWorkspaceBeingDeleted));
  }
  // A launch copy is refused with an error, not passed over with an empty result, so the caller
  // can tell it from a parent that has no folder.
  if (std::holds_alternative<BindingOrigin::IndependentFolder>(from.origin.v)) {
    return std::unexpected(refusal(kLaunchCopyNotInheritable));
  }
  // If the parent's binding is for task A and the parent now works on task B, that copy is not the
  // child's to inherit. A binding without a task passes this test.
  if (from.task && parent->task != from.task) return std::optional<ProjectBinding>();
  auto room = make_binding_room(store, locked, host, agent_id);
  if (!room) return std::unexpected(std::move(room.error()));
  if (!*room) return std::unexpected(refusal(kHistoryLimit));

  // Null when the agent has no task or its task is gone from the state; the goal is then empty,
  // while binding.task still keeps the id.
  const domain::Task* task = agent->task ? state.task(*agent->task) : nullptr;
  ProjectBinding binding;
  binding.id = new_id().to_string();
  binding.agent = agent_id;
  binding.desktop = agent->desktop;
  binding.task = agent->task;
  // The source is the parent's own source, not the parent's workspace. The tie to the parent's
  // copy is parent_binding, which collection later follows; origin and folder are inherited
  // unchanged.
  binding.source = from.source;
  binding.workspace = (locked.paths().project_work / binding.id).native();
  binding.goal = task != nullptr ? task->goal : std::string();
  binding.status = BindingStatus::Preparing;
  binding.parent_binding = from.id;
  binding.origin = from.origin;
  binding.folder = from.folder;
  // As with a launch copy, the row precedes the files, so a fork that fails below leaves a Failed
  // record with its reason.
  if (auto inserted = insert_current_binding(locked.db(), binding); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  auto prepared = prepare_delegated_fork(store, locked, host, from, *agent, *parent, task, binding);
  if (prepared) return std::optional<ProjectBinding>(std::move(binding));
  const std::string failure = error_chain(prepared.error());
  binding.status = BindingStatus::Failed;
  binding.error = failure;
  if (auto saved = update_binding_record(locked.db(), binding); !saved) {
    return std::unexpected(AppError::wrap(std::move(saved.error()), std::string(kCouldNotSaveFork)));
  }
  return std::unexpected(refusal_of(kDelegatedPreparationFailed, binding.id, failure));
}

// Holds the copy for the whole call and sends at most kApplyPathsPage paths per request. With 2500
// paths the requests carry 1024, 1024 and 452. An empty `paths` means whatever the review still
// has unapplied.
[[nodiscard]] std::expected<projects::ApplyReport, AppError> apply_work_to_folder(ProjectStore& store, host::Host& host,
                                                                    const Uuid& caller, const Uuid& job_task,
                                                                    std::string_view review_id,
                                                                    std::vector<std::string> paths,
                                                                    const ApplyPages& pages) {
  auto binding = job_result_binding(store, host, caller, job_task);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (std::holds_alternative<BindingOrigin::NewFiles>(binding->origin.v)) {
    return std::unexpected(refusal(kNewFilesNotApplied));
  }
  std::size_t reviewed = 0;
  std::size_t done_before = 0;
  // With `paths` omitted the answer lists every applied path of the review,
  // those of earlier applies first.
  std::vector<std::string> applied;
  // The copy is held applying from here to the end, between its requests
  // too, so that nothing else begins on it meanwhile and the views show it
  // applying rather than applied in part.
  std::optional<HeldApply> held;
  const projects::CopyStore* copies = nullptr;
  std::string copy_id;
  {
    auto locked = store.lock();
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto copy = checked_binding_copy(locked->db(), locked->copies(), *binding);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // With `paths` omitted this passes 0, as the number is not known until the review has been
    // read; count_selected gives it further down.
    auto taken = HeldApply::take(store, *locked, *copy, paths.size());
    if (!taken) return std::unexpected(std::move(taken.error()));
    // Moved to a variable outside this block because dropping a HeldApply takes the store lock,
    // which the guard still has here. The moved-from `taken` keeps a null store.
    held.emplace(std::move(*taken));
    copies = &locked->copies();
    copy_id = copy->id;
  }
  // The records of a large review take long to read: they are read with
  // the store let go, the copy held applying, which keeps every other
  // operation on it away. A few chosen paths go to the store as they are;
  // the store checks them.
  if (paths.empty() || paths.size() > kApplyPathsPage) {
    auto last = projects::last_apply_report(*copies, copy_id);
    if (!last) return std::unexpected(copy_store_error(last.error()));
    // The last report may be of an earlier review; its paths then say nothing about this one and
    // are ignored.
    const bool same_review = *last && (*last)->review_id == review_id;
    // A retry of an apply that ended meanwhile reads how it ended, from its
    // report alone: the report of a whole review applied is the answer.
    if (paths.empty() && same_review && (*last)->outcome == projects::ApplyOutcome::Applied &&
        !(*last)->applied.empty() && projects::leaves_nothing_unapplied(**last)) {
      return std::move(**last);
    }
    auto review = projects::read_review(*copies, copy_id, review_id);
    if (!review) return std::unexpected(copy_store_error(review.error()));
    // Counts changes, while the other two progress numbers count paths. It stays 0 for a short
    // list of chosen paths, since the review is not read then.
    reviewed = review->changes.size();
    std::set<std::string> done;
    // If the last report lists 1000 of a review's 2500 paths, the 1500 others are selected, in
    // requests of 1024 and 476, and progress starts at 1000 of 2500.
    if (same_review) done.insert((*last)->applied.begin(), (*last)->applied.end());
    done_before = done.size();
    if (paths.empty()) {
      if (same_review) applied = (*last)->applied;
      // Every file not applied yet; with none left, the whole review, for
      // the store to answer (a review that changed nothing, or a copy that
      // takes no more).
      for (std::string& path : projects::review_paths(*review)) {
        if (!done.contains(path)) paths.push_back(std::move(path));
      }
      if (paths.empty()) paths = projects::review_paths(*review);
    }
    held->count_selected(paths.size());
  }
  // A review that changed nothing: the store answers an empty selection.
  if (paths.empty()) return apply_binding(store, host, binding->id, review_id, {}, nullptr, &*held);
  std::size_t made = 0;
  const auto progress = [&] {
    if (pages.progress) pages.progress(done_before + made, done_before + paths.size(), reviewed);
  };
  progress();
  // As many requests as an owner would send, each with its own journal; the
  // first that does not apply all it selected ends the apply.
  std::optional<projects::ApplyReport> last;
  const bool several = paths.size() > kApplyPathsPage;
  for (std::size_t begin = 0; begin < paths.size(); begin += kApplyPathsPage) {
    // A stop is looked at between requests and not before the first, so there is a report to
    // return. A request already begun runs to its end.
    if (last && pages.stop.stop_requested()) {
      last->outcome = projects::ApplyOutcome::Partial;
      last->error = std::string(kApplyStopped);
      break;
    }
    const auto first = paths.begin() + static_cast<std::ptrdiff_t>(begin);
    const std::vector<std::string> group(first, first + static_cast<std::ptrdiff_t>(std::min(kApplyPathsPage, paths.size() - begin)));
    // The full list goes with the first request alone, which records it as selected; later
    // requests pass null. Sending one group without it would let the copy count as Applied too
    // early.
    auto report =
        apply_binding(store, host, binding->id, review_id, group, several && !last ? &paths : nullptr, &*held);
    if (!report) {
      // A failure of the first request is the caller's error. Once a report exists, a failure
      // turns it into a Partial one, so the caller still learns which paths were applied.
      if (!last) return std::unexpected(std::move(report.error()));
      // What the earlier requests applied stays in the folder.
      last->outcome = projects::ApplyOutcome::Partial;
      last->error = report.error().message();
      break;
    }
    // Gathered before the report is moved into `last`, and also for a request that ended in part,
    // whose applied paths belong in the answer.
    applied.insert(applied.end(), report->applied.begin(), report->applied.end());
    made += report->applied.size();
    last = std::move(*report);
    progress();
    if (last->outcome != projects::ApplyOutcome::Applied) break;
  }
  // `paths` is not empty here, so the loop ran and `last` is set. Its list covers one request and
  // is replaced by the one gathered over all of them.
  last->applied = std::move(applied);
  // The report of a long apply takes long to read: the view's first look at
  // the copy after it is read here, with the store let go, not by the view
  // under it. Unread, the view reads it as ever.
  if (pages.shown) {
    auto shown = pages.shown(*copies, copy_id);
    // A failed read passes nullopt and does not fail the apply. Without a `shown` callback the
    // copy is let go when `held` is destroyed, as on the early returns above.
    held->let_go(shown ? std::optional<ShownApply>(std::move(*shown)) : std::nullopt);
  }
  return std::move(*last);
}

}  // namespace zintu::host_projects
