#include "projects_deletion/workspaces.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stop_token>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

#include "connectors/connectors.h"
#include "environment/desktop_environments.h"
#include "host/execute.h"
#include "host/handle.h"
#include "host/agent_runs.h"
#include "host/reports.h"
#include "host/state.h"
#include "host_projects/bindings.h"
#include "process/logging.h"
#include "zintu/deletion/deletion.h"
#include "zintu/domain/rules.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"
#include "zintu/projects/deletion.h"
#include "zintu/projects/store.h"

namespace zintu::projects_deletion {

using host_projects::binding_ids_of_agents;
using host_projects::BindingOrigin;
using host_projects::check_binding_paths;
using host_projects::check_no_agent_terminals;
using host_projects::copy_store_error;
using host_projects::has_dependent_child_binding;
using host_projects::kCopyProvenance;
using host_projects::kInvalidWorkspace;
using host_projects::list_bindings;
using host_projects::ProjectBinding;
using host_projects::ProjectStore;
using host_projects::ProjectStoreGuard;
using host_projects::refusal;
using host_projects::seed_used_by_other_binding;
using host_projects::StorePaths;

namespace {

using commands::Action;
using Guard = std::optional<ProjectStoreGuard>;

// The agents whose files this deletion removes, kept in the store's set for
// as long as it lives.
class DeletingMark {
 public:
  DeletingMark(ProjectStore& store, std::set<Uuid> agents) : store_(&store), agents_(std::move(agents)) {}
  DeletingMark(const DeletingMark&) = delete;
  DeletingMark& operator=(const DeletingMark&) = delete;
  ~DeletingMark() {
    auto locked = store_->lock();
    // A store that can no longer be locked refuses all folder work anyway.
    if (!locked) return;
    for (const Uuid& agent : agents_) locked->deleting().erase(agent);
  }

 private:
  ProjectStore* store_;
  std::set<Uuid> agents_;
};

[[nodiscard]] std::expected<void, AppError> lock_into(ProjectStore& store, Guard& guard) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  guard.emplace(std::move(*locked));
  return {};
}

// Removes a pending removal's tree without the store lock, then takes the lock again.
[[nodiscard]] std::expected<void, AppError> finish_unlocked(ProjectStore& store, Guard& guard, projects::PendingDeletion pending) {
  guard.reset();
  if (auto done = projects::finish_private_deletion(std::move(pending)); !done) {
    return std::unexpected(copy_store_error(done.error()));
  }
  return lock_into(store, guard);
}

// The private directory `name` below `parent`, in two halves around the lock.
[[nodiscard]] std::expected<void, AppError> remove_locked_entry(ProjectStore& store, Guard& guard,
                                                  const std::filesystem::path& parent, const std::string& name) {
  auto pending = projects::begin_private_deletion(parent.native(), name);
  if (!pending) return std::unexpected(copy_store_error(pending.error()));
  return finish_unlocked(store, guard, std::move(*pending));
}

// The private directory `name` below `parent`, when `parent` exists.
[[nodiscard]] std::expected<void, AppError> remove_entry_if_parent(const std::filesystem::path& parent, const std::string& name) {
  struct stat st{};
  if (::lstat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(sys_error("lstat", parent.native(), errno));
  }
  auto pending = projects::begin_private_deletion(parent.native(), name);
  if (!pending) return std::unexpected(copy_store_error(pending.error()));
  if (auto done = projects::finish_private_deletion(std::move(*pending)); !done) {
    return std::unexpected(copy_store_error(done.error()));
  }
  return {};
}

[[nodiscard]] std::expected<bool, AppError> present(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(sys_error("lstat", path, errno));
}

[[nodiscard]] std::expected<std::vector<ProjectBinding>, AppError> all_bindings(store::Connection& db) {
  auto rows = list_bindings(db);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ProjectBinding> bindings;
  bindings.reserve(rows->size());
  for (auto& [binding, current] : *rows) bindings.push_back(std::move(binding));
  return bindings;
}

// The removal of one binding: its files, its seed and its row.
[[nodiscard]] std::expected<void, AppError> remove_binding(ProjectStore& store, const ProjectBinding& binding) {
  Guard guard;
  if (auto locked = lock_into(store, guard); !locked) return locked;
  const StorePaths& paths = guard->paths();
  if (auto checked = check_binding_paths(binding, paths); !checked) return checked;
  auto listed = all_bindings(guard->db());
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (has_dependent_child_binding(*listed, {binding.id})) return std::unexpected(refusal(kDeleteChildrenFirst));

  if (!binding.copy_id) {
    const std::optional<std::string> parent = os::parent_path(binding.workspace);
    const std::string_view name = os::last_component(binding.workspace);
    if (!parent || !os::is_valid_utf8(name)) return std::unexpected(refusal(kInvalidWorkspace));
    if (!os::same_path(*parent, paths.project_work.native())) return std::unexpected(refusal(kWorkspaceOutside));
    if (auto removed = remove_locked_entry(store, guard, paths.project_work, std::string(name)); !removed) {
      return removed;
    }
  } else {
    auto copy = projects::read_working_copy(guard->copies(), *binding.copy_id);
    if (copy) {
      if (copy->workspace != binding.workspace || copy->source != binding.source) {
        return std::unexpected(refusal(kCopyProvenance));
      }
    } else if (copy.error().kind() == projects::StoreErrorKind::Io && copy.error().os_error() == ENOENT) {
      auto exists = present(binding.workspace);
      if (!exists) return std::unexpected(std::move(exists.error()));
      if (*exists) return std::unexpected(refusal(kMetadataMissing));
    } else {
      return std::unexpected(copy_store_error(copy.error()));
    }
    auto pending = projects::begin_delete_copy(guard->copies(), *binding.copy_id, paths.project_work.native());
    if (!pending) return std::unexpected(copy_store_error(pending.error()));
    if (auto finished = finish_unlocked(store, guard, std::move(*pending)); !finished) return finished;
  }

  if (const auto* files = std::get_if<BindingOrigin::NewFiles>(&binding.origin.v)) {
    auto again = all_bindings(guard->db());
    if (!again) return std::unexpected(std::move(again.error()));
    if (!seed_used_by_other_binding(*again, binding.id, files->seed)) {
      if (auto removed = remove_locked_entry(store, guard, guard->paths().seeds, files->seed.to_string()); !removed) {
        return removed;
      }
    }
  }
  auto deleted = store::execute(guard->db(), "DELETE FROM bindings WHERE id=?1", {store::Text{binding.id}});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  guard->disk_usage().erase(binding.id);
  return {};
}

// The removal of the dependent bindings, each after every binding forked
// from it; a stop asked for ends it between two bindings.
[[nodiscard]] std::expected<void, AppError> remove_bindings(ProjectStore& store, std::vector<ProjectBinding> remaining,
                                                            const std::stop_token& stop,
                                                            const std::function<void(std::size_t)>& removed_so_far) {
  std::size_t removed = 0;
  while (!remaining.empty()) {
    if (stop.stop_requested()) return std::unexpected(refusal(kDeletionCut));
    auto leaf = std::ranges::find_if(remaining, [&](const ProjectBinding& candidate) {
      return std::ranges::none_of(remaining, [&](const ProjectBinding& other) {
        return other.id != candidate.id && other.parent_binding == candidate.id;
      });
    });
    if (leaf == remaining.end()) return std::unexpected(refusal(kCyclicAncestry));
    if (auto done = remove_binding(store, *leaf); !done) return done;
    remaining.erase(leaf);
    removed_so_far(++removed);
  }
  return {};
}

// The deletion's targets: what it deletes, the agents whose files go, and
// for a space its cleanup key; no target set means there is nothing of the
// host's to remove.
struct Targets {
  DeletionTarget target;
  std::set<Uuid> agents;
  std::optional<Uuid> cleanup_key;
};

[[nodiscard]] std::expected<std::optional<Targets>, AppError> target_set(const domain::AppState& state, const Action& action) {
  DeletionTarget target;
  std::optional<Uuid> cleanup_key;
  if (const auto* a = std::get_if<Action::DeleteAgent>(&action.v)) {
    target.v = DeletionTarget::Agent{a->agent};
    cleanup_key = a->agent;
  } else if (const auto* d = std::get_if<Action::DeleteDesktop>(&action.v)) {
    target.v = DeletionTarget::Desktop{d->desktop};
  } else {
    const auto& r = std::get<Action::RemoveSpace>(action.v);
    const domain::Space* space = state.space(r.space);
    if (space == nullptr) return std::optional<Targets>();
    target.v = DeletionTarget::Space{r.space, space->main_agent};
    cleanup_key = space->main_agent;
  }
  auto agents = deletion_agents(state, target);
  if (!agents) return std::unexpected(std::move(agents.error()));
  if (!*agents) return std::optional<Targets>();
  return Targets{std::move(target), std::move(**agents), cleanup_key};
}

// What a committed deletion leaves the host to remove, held by its removal
// until it ends: the launch claims and the deletion marks of its agents go
// with it.
struct Removal {
  std::set<Uuid> agents;
  // A desktop's deletion removes the desktop's own directories too.
  std::optional<Uuid> desktop;
  // The agents' pending record, for the files-deleted event.
  std::optional<Uuid> cleanup_key;
  std::vector<ProjectBinding> doomed;
  std::filesystem::path data_dir;
  std::map<Uuid, host::LaunchReservation> claims;
  std::optional<DeletingMark> mark;
};

// Where a deletion's removal is kept in the Deletions: under what its
// pending record is kept under, so that a call and a resumed removal of the
// same record meet.
std::string removal_key(const std::optional<Uuid>& desktop, const std::optional<Uuid>& cleanup_key) {
  if (desktop) return "desktop/" + desktop->to_string();
  if (cleanup_key) return "agent/" + cleanup_key->to_string();
  return "space";
}

// The claims of `agents` against launches, in ascending order.
[[nodiscard]] std::expected<std::map<Uuid, host::LaunchReservation>, AppError> claim_agents(host::Host& host,
                                                                                            const std::set<Uuid>& agents) {
  std::map<Uuid, host::LaunchReservation> claims;
  for (const Uuid& agent : agents) {
    auto claimed = host::run_table_of(host).claim_or_refuse(agent, kCloseBeforeDeleting);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    claims.insert_or_assign(agent, std::move(*claimed));
  }
  return claims;
}

// Marks the removal's agents as being deleted (the store lock held by
// `guard`) and takes the dependent bindings out of `listed`.
[[nodiscard]] std::expected<void, AppError> mark_removal(ProjectStore& store, Guard& guard, Removal& removal,
                                                         std::vector<ProjectBinding> listed,
                                                         const std::set<std::string>& dependent) {
  for (const Uuid& agent : removal.agents) {
    if (guard->deleting().contains(agent)) return std::unexpected(refusal(kAlreadyDeleting));
  }
  guard->deleting().insert(removal.agents.begin(), removal.agents.end());
  removal.mark.emplace(store, removal.agents);
  removal.data_dir = guard->paths().data_dir;
  for (ProjectBinding& b : listed) {
    if (dependent.contains(b.id)) removal.doomed.push_back(std::move(b));
  }
  return {};
}

// Removes the files of a committed deletion: the bindings children first,
// each agent's grant and directories, a desktop's own; then records that
// the files are gone. Tells how many copies went after each.
[[nodiscard]] std::expected<void, AppError> remove_files(ProjectStore& store, connectors::Connectors* manager,
                                                         host::Host& host, Removal& removal,
                                                         const std::stop_token& stop,
                                                         const std::function<void(host::DeletionProgress)>& tell) {
  const std::size_t copies = removal.doomed.size();
  tell({0, copies});
  if (auto removed = remove_bindings(store, std::move(removal.doomed), stop,
                                     [&](std::size_t done) { tell({done, copies}); });
      !removed) {
    return removed;
  }

  for (const Uuid& agent : removal.agents) {
    {
      auto locked = store.lock();
      if (!locked) return std::unexpected(std::move(locked.error()));
      auto deleted = store::execute(locked->db(), "DELETE FROM direct_folders WHERE agent=?1",
                                    {store::Text{agent.to_string()}});
      if (!deleted) return std::unexpected(std::move(deleted.error()));
    }
    for (const char* dir : {"agents", "tui"}) {
      if (auto removed = remove_entry_if_parent(removal.data_dir / dir, agent.to_string()); !removed) return removed;
    }
  }

  if (removal.desktop) {
    const std::string name = removal.desktop->to_string();
    for (const char* dir : {"desktop-profiles", "attachments"}) {
      if (auto removed = remove_entry_if_parent(removal.data_dir / dir, name); !removed) return removed;
    }
    if (auto cleaned = clean_up_desktop(manager, host, *removal.desktop); !cleaned) return cleaned;
    return host::record_runtime_event(
        host, commands::RuntimeEvent{commands::RuntimeEvent::DesktopFilesDeleted{*removal.desktop}});
  }
  if (!removal.cleanup_key) return std::unexpected(refusal(kNoSpaceCleanupRecord));
  return host::record_runtime_event(
      host, commands::RuntimeEvent{commands::RuntimeEvent::AgentFilesDeleted{*removal.cleanup_key}});
}

// The removal as a long run of the Deletions.
Deletions::Work removal_work(ProjectStore& store, connectors::Connectors* manager, host::Host& host,
                             std::shared_ptr<Removal> removal) {
  return [&store, manager, &host, removal = std::move(removal)](std::stop_token stop, const Deletions::Report& tell) {
    auto done = remove_files(store, manager, host, *removal, stop, tell);
    // The claims and the marks go as the removal ends, not with the last
    // copy of the work.
    removal->mark.reset();
    removal->claims.clear();
    // Its caller may have had its answer long ago; the record stays, and the
    // next start (or the same deletion sent again) carries on.
    if (!done) {
      process::log_target("zintu_host::projects")
          ->warn("A deletion's files were not all removed; its record stays for a later attempt: {}",
                 done.error().report());
    }
    return done;
  };
}

}  // namespace

[[nodiscard]] std::expected<std::optional<std::set<Uuid>>, AppError> deletion_agents(const domain::AppState& state,
                                                                       const DeletionTarget& target) {
  using Agents = std::optional<std::set<Uuid>>;
  if (const auto* a = std::get_if<DeletionTarget::Agent>(&target.v)) {
    if (auto it = state.pending_agent_deletions.find(a->id); it != state.pending_agent_deletions.end()) {
      return Agents(it->second.agents);
    }
    if (state.agent(a->id) == nullptr) return Agents();
    auto plan = domain::plan_agent_deletion(state, a->id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return Agents(std::move(*plan));
  }
  if (const auto* d = std::get_if<DeletionTarget::Desktop>(&target.v)) {
    if (auto it = state.pending_desktop_deletions.find(d->id); it != state.pending_desktop_deletions.end()) {
      return Agents(it->second.agents);
    }
    if (state.desktop(d->id) == nullptr) return Agents();
    auto plan = domain::plan_desktop_deletion(state, d->id);
    if (!plan) return std::unexpected(std::move(plan.error()));
    return Agents(std::move(*plan));
  }
  const auto& space = std::get<DeletionTarget::Space>(target.v);
  if (space.main_agent) {
    if (auto it = state.pending_agent_deletions.find(*space.main_agent); it != state.pending_agent_deletions.end()) {
      return Agents(it->second.agents);
    }
  }
  if (state.space(space.id) == nullptr) return Agents();
  const std::vector<Uuid> members = agents_in_space(state, space.id);
  return Agents(std::set<Uuid>(members.begin(), members.end()));
}

[[nodiscard]] std::expected<void, AppError> check_deletion_confirmation(const domain::AppState& state, const DeletionTarget& target,
                                                          const std::set<Uuid>& confirmed) {
  auto agents = deletion_agents(state, target);
  if (!agents) return std::unexpected(std::move(agents.error()));
  if (!*agents) return std::unexpected(refusal(kSelectedWorkGone));
  if (**agents != confirmed) return std::unexpected(refusal(kSelectedAgentsChanged));
  return {};
}

std::vector<Uuid> agents_in_space(const domain::AppState& state, const Uuid& space) {
  std::vector<Uuid> agents;
  for (const domain::Agent& agent : state.agents) {
    if (state.agent_space_id(agent.id) == space) agents.push_back(agent.id);
  }
  std::ranges::sort(agents);
  return agents;
}

[[nodiscard]] std::expected<void, AppError> clean_up_desktop(connectors::Connectors* manager, host::Host& host,
                                               const Uuid& desktop) {
  std::vector<domain::Connector> connectors;
  {
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    auto deletion = state->pending_desktop_deletions.find(desktop);
    if (deletion == state->pending_desktop_deletions.end()) return std::unexpected(refusal(kNoDesktopCleanupRecord));
    connectors = deletion->second.connectors;
  }
  // The desktop's connectors: their sessions closed, their own secrets
  // (`keychain:` references) deleted, their consent state forgotten. A failed
  // deletion of a secret leaves it; nothing else depends on it.
  if (manager != nullptr) {
    for (const domain::Connector& connector : connectors) {
      manager->forget_connector(connector.id);
      std::vector<std::string> references;
      if (const auto* stdio = std::get_if<domain::ConnectorTransport::Stdio>(&connector.transport.v)) {
        for (const auto& [name, reference] : stdio->env_refs) references.push_back(reference);
      }
      if (connector.oauth && connector.oauth->token_ref) references.push_back(*connector.oauth->token_ref);
      for (const std::string& text : references) {
        auto reference = connection::parse_secret_ref(text);
        if (!reference || connection::kind(*reference) != connection::SecretKind::Keychain) continue;
        static_cast<void>(manager->secrets()->remove(*reference));
      }
    }
  }
  return environment::delete_desktop_environment(host::data_dir_of(host), desktop);
}

void Deletions::answered_going_on(const Uuid& command, host::DeletionProgress progress) {
  std::lock_guard lock(going_mu_);
  if (going_on_.size() >= kKept) going_on_.pop_front();
  going_on_.emplace_back(command, progress);
}

std::optional<host::DeletionProgress> Deletions::take_going_on(const Uuid& command) {
  std::lock_guard lock(going_mu_);
  auto found = std::ranges::find_if(going_on_, [&](const auto& entry) { return entry.first == command; });
  if (found == going_on_.end()) return std::nullopt;
  const host::DeletionProgress progress = found->second;
  going_on_.erase(found);
  return progress;
}

json::Value deletion_going_on_answer(const host::DeletionProgress& progress) {
  json::Object out;
  out.push_back("outcome", json::Value(kDeletingOutcome));
  out.push_back("copies_removed", json::Value(static_cast<std::uint64_t>(progress.copies_removed)));
  out.push_back("copies", json::Value(static_cast<std::uint64_t>(progress.copies)));
  out.push_back("next", json::Value(fmt::format(fmt::runtime(kDeletingNext), progress.copies_removed, progress.copies)));
  return json::Value(std::move(out));
}

[[nodiscard]] std::expected<commands::Receipt, AppError> delete_workspaces(ProjectStore& store, connectors::Connectors* manager,
                                                             host::Host& host, const domain::Principal& principal,
                                                             commands::CommandEnvelope envelope, Deletions* deletions) {
  const Action& action = envelope.action;
  if (!deletion::is_deletion(action)) return std::unexpected(refusal(kExpectedDeletion));
  const auto* desktop_deletion = std::get_if<Action::DeleteDesktop>(&action.v);
  const bool removes_space = std::holds_alternative<Action::RemoveSpace>(action.v);
  if (!removes_space && principal.kind != domain::Principal::Kind::User) {
    return std::unexpected(refusal(kLocalUserInput));
  }

  Guard guard;
  if (auto locked = lock_into(store, guard); !locked) return std::unexpected(std::move(locked.error()));
  std::optional<Targets> targets;
  {
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    auto found = target_set(*state, action);
    if (!found) return std::unexpected(std::move(found.error()));
    targets = std::move(*found);
  }
  if (!targets) {
    guard.reset();
    return host::execute_command_with_check(host, principal, std::move(envelope), {});
  }

  auto removal = std::make_shared<Removal>();
  removal->agents = targets->agents;
  if (desktop_deletion != nullptr) removal->desktop = desktop_deletion->desktop;
  removal->cleanup_key = targets->cleanup_key;
  const std::string key = removal_key(removal->desktop, removal->cleanup_key);
  // The files of this record are being removed already (by an earlier call
  // that answered, or at the start): say how far that has come, rather
  // than that the agents are busy.
  if (deletions != nullptr) {
    if (auto going = deletions->running(key)) {
      return std::unexpected(
          refusal(fmt::format(fmt::runtime(kDeletionRunning), going->copies_removed, going->copies)));
    }
  }

  auto claims = claim_agents(host, targets->agents);
  if (!claims) return std::unexpected(std::move(claims.error()));
  removal->claims = std::move(*claims);
  for (const Uuid& agent : targets->agents) {
    if (auto idle = check_no_agent_terminals(store, agent); !idle) {
      if (desktop_deletion != nullptr) return std::unexpected(refusal(kCloseDesktopTerminals));
      return std::unexpected(std::move(idle.error()));
    }
  }
  auto listed = all_bindings(guard->db());
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::set<std::string> dependent = binding_ids_of_agents(*listed, targets->agents);
  if (has_dependent_child_binding(*listed, dependent)) return std::unexpected(refusal(kDeleteChildrenFirst));

  // The agents just claimed and checked are the ones the commit removes.
  const host::CallerCheck confirmed = [&targets](const domain::AppState& state, const commands::CommandEnvelope&) {
    return check_deletion_confirmation(state, targets->target, targets->agents);
  };
  auto receipt = host::execute_command_with_check(host, principal, std::move(envelope), confirmed);
  if (!receipt) return receipt;

  if (auto marked = mark_removal(store, guard, *removal, std::move(*listed), dependent); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  guard.reset();
  // The agents are gone from the state: what the host still holds in memory
  // of their runs (replies, tool results, status lines) goes with their
  // files, lest `ctl events` or a viewer show it until the host restarts.
  for (const Uuid& agent : targets->agents) host::forget_deleted_agent(host, agent);

  const host::DeletionProgress initial{0, removal->doomed.size()};
  Deletions::Work work = removal_work(store, manager, host, std::move(removal));
  if (deletions == nullptr) {
    auto done = work(std::stop_token(), [](const host::DeletionProgress&) {});
    if (!done) return std::unexpected(std::move(done.error()));
    return receipt;
  }
  // Removing hundreds of copies takes longer than a caller waits for an
  // answer: the call answers once it ends or, past the answer wait, that it
  // goes on.
  auto outcome = deletions->start(key, std::move(work), initial);
  if (!outcome.ended) {
    deletions->answered_going_on(receipt->id, outcome.progress);
    return receipt;
  }
  if (!*outcome.ended) return std::unexpected(std::move(outcome.ended->error()));
  return receipt;
}

std::vector<AppError> resume_pending_deletions(ProjectStore& store, connectors::Connectors* manager, host::Host& host,
                                               Deletions& deletions) {
  std::vector<AppError> failures;
  std::vector<std::shared_ptr<Removal>> pending;
  {
    // Read in place: a copy of the whole state at every start only to look
    // at two small maps would raise the start's peak for nothing.
    auto shared = host::shared_app_state(host);
    if (!shared) return {std::move(shared.error())};
    const domain::AppState& state = **shared;
    for (const auto& [desktop, record] : state.pending_desktop_deletions) {
      auto removal = std::make_shared<Removal>();
      removal->agents = record.agents;
      removal->desktop = desktop;
      pending.push_back(std::move(removal));
    }
    for (const auto& [key, record] : state.pending_agent_deletions) {
      auto removal = std::make_shared<Removal>();
      removal->agents = record.agents;
      removal->cleanup_key = key;
      pending.push_back(std::move(removal));
    }
  }
  for (std::shared_ptr<Removal>& removal : pending) {
    const std::string key = removal_key(removal->desktop, removal->cleanup_key);
    auto admitted = [&]() -> std::expected<void, AppError> {
      Guard guard;
      if (auto locked = lock_into(store, guard); !locked) return locked;
      // The agents are gone from the state: nothing can start them, and
      // their claims only keep a late caller's deletion off.
      auto claims = claim_agents(host, removal->agents);
      if (!claims) return std::unexpected(std::move(claims.error()));
      removal->claims = std::move(*claims);
      auto listed = all_bindings(guard->db());
      if (!listed) return std::unexpected(std::move(listed.error()));
      const std::set<std::string> dependent = binding_ids_of_agents(*listed, removal->agents);
      if (has_dependent_child_binding(*listed, dependent)) return std::unexpected(refusal(kDeleteChildrenFirst));
      return mark_removal(store, guard, *removal, std::move(*listed), dependent);
    }();
    if (!admitted) {
      failures.push_back(std::move(admitted.error()));
      continue;
    }
    const host::DeletionProgress initial{0, removal->doomed.size()};
    auto started = deletions.start(key, removal_work(store, manager, host, std::move(removal)), initial, false);
    if (started.ended && !*started.ended) failures.push_back(std::move(started.ended->error()));
  }
  return failures;
}

}  // namespace zintu::projects_deletion
