#include "projects_deletion/workspaces.h"

#include <sys/stat.h>

#include <algorithm>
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

// The removal of the dependent bindings, each after every binding forked from it.
[[nodiscard]] std::expected<void, AppError> remove_bindings(ProjectStore& store, std::vector<ProjectBinding> remaining) {
  while (!remaining.empty()) {
    auto leaf = std::ranges::find_if(remaining, [&](const ProjectBinding& candidate) {
      return std::ranges::none_of(remaining, [&](const ProjectBinding& other) {
        return other.id != candidate.id && other.parent_binding == candidate.id;
      });
    });
    if (leaf == remaining.end()) return std::unexpected(refusal(kCyclicAncestry));
    if (auto removed = remove_binding(store, *leaf); !removed) return removed;
    remaining.erase(leaf);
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

[[nodiscard]] std::expected<commands::Receipt, AppError> delete_workspaces(ProjectStore& store, connectors::Connectors* manager,
                                                             host::Host& host, const domain::Principal& principal,
                                                             commands::CommandEnvelope envelope) {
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

  std::map<Uuid, host::LaunchReservation> claims;
  for (const Uuid& agent : targets->agents) {
    auto claimed = host::run_table_of(host).claim_or_refuse(agent, kCloseBeforeDeleting);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    claims.insert_or_assign(agent, std::move(*claimed));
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

  for (const Uuid& agent : targets->agents) {
    if (guard->deleting().contains(agent)) return std::unexpected(refusal(kAlreadyDeleting));
  }
  guard->deleting().insert(targets->agents.begin(), targets->agents.end());
  const DeletingMark mark(store, targets->agents);
  const StorePaths paths = guard->paths();
  guard.reset();
  // The agents are gone from the state: what the host still holds in memory
  // of their runs (replies, tool results, status lines) goes with their
  // files, lest `ctl events` or a viewer show it until the host restarts.
  for (const Uuid& agent : targets->agents) host::forget_deleted_agent(host, agent);

  std::vector<ProjectBinding> doomed;
  for (ProjectBinding& b : *listed) {
    if (dependent.contains(b.id)) doomed.push_back(std::move(b));
  }
  if (auto removed = remove_bindings(store, std::move(doomed)); !removed) return std::unexpected(std::move(removed.error()));

  for (const Uuid& agent : targets->agents) {
    {
      auto locked = store.lock();
      if (!locked) return std::unexpected(std::move(locked.error()));
      auto deleted = store::execute(locked->db(), "DELETE FROM direct_folders WHERE agent=?1",
                                    {store::Text{agent.to_string()}});
      if (!deleted) return std::unexpected(std::move(deleted.error()));
    }
    for (const char* dir : {"agents", "tui"}) {
      if (auto removed = remove_entry_if_parent(paths.data_dir / dir, agent.to_string()); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
  }

  if (desktop_deletion != nullptr) {
    const std::string name = desktop_deletion->desktop.to_string();
    for (const char* dir : {"desktop-profiles", "attachments"}) {
      if (auto removed = remove_entry_if_parent(paths.data_dir / dir, name); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
    if (auto cleaned = clean_up_desktop(manager, host, desktop_deletion->desktop); !cleaned) {
      return std::unexpected(std::move(cleaned.error()));
    }
    if (auto recorded = host::record_runtime_event(
            host, commands::RuntimeEvent{commands::RuntimeEvent::DesktopFilesDeleted{desktop_deletion->desktop}});
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  } else {
    if (!targets->cleanup_key) return std::unexpected(refusal(kNoSpaceCleanupRecord));
    if (auto recorded = host::record_runtime_event(
            host, commands::RuntimeEvent{commands::RuntimeEvent::AgentFilesDeleted{*targets->cleanup_key}});
        !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
  }
  return receipt;
}

}  // namespace zintu::projects_deletion
