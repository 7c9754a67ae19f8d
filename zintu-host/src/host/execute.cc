#include "host/execute.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "host/state.h"
#include "projects/store.h"
#include "projects_deletion/workspaces.h"
#include "zintu/deletion/deletion.h"

namespace zintu::host {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::Receipt;
using domain::AppState;
using domain::Principal;

AppError error(std::string_view text) { return AppError::from_text(std::string(text)); }

template <typename T>
const T* action_as(const Action& action) {
  return std::get_if<T>(&action.v);
}

using Claim = std::optional<LaunchReservation>;
using ReservationSet = std::map<Uuid, LaunchReservation>;

// What the pre-apply check needs from the reservations made before the
// store lock was taken.
struct CheckContext {
  bool archive_requested = false;
  Claim archive_reservation;
  std::optional<Uuid> archive_lead;
  Claim agent_reservation;
  ReservationSet space_reservations;
};

// Whether a space's default account for a provider really changes.
bool default_account_changes(const domain::Space& space, const Action::SetSpaceDefaultAccount& change) {
  auto it = space.default_accounts.find(change.provider);
  const std::optional<Uuid> current =
      it == space.default_accounts.end() ? std::nullopt : std::optional<Uuid>(it->second);
  return current != change.account;
}

// The agents that follow the space's default account for the provider: in
// the space, configured for the provider, with no account of their own.
std::vector<Uuid> agents_following_default(const AppState& state, const Action::SetSpaceDefaultAccount& change) {
  std::vector<Uuid> agents;
  for (const domain::Agent& agent : state.agents) {
    if (state.agent_space_id(agent.id) != change.space) continue;
    if (agent.config.provider != change.provider || agent.config.account) continue;
    agents.push_back(agent.id);
  }
  return agents;
}

std::expected<ReservationSet, AppError> claim_space_account_agents(AgentRunTable& runs, const AppState& state,
                                                                   const Action::SetSpaceDefaultAccount& change) {
  ReservationSet set;
  const domain::Space* space = state.space(change.space);
  if (space == nullptr || !default_account_changes(*space, change)) return set;
  for (const Uuid& agent : agents_following_default(state, change)) {
    auto claim = runs.claim(agent);
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (*claim) set.insert_or_assign(agent, std::move(**claim));
  }
  return set;
}

bool changes_account(const AppState& state, const Action& action) {
  if (action_as<Action::SetAgentAccount>(action) != nullptr) return true;
  const auto* config = action_as<Action::SetAgentConfig>(action);
  if (config == nullptr) return false;
  const domain::Agent* agent = state.agent(config->agent);
  if (agent == nullptr) return false;  // the action's own rules refuse it
  return agent->config.provider != config->config.provider || agent->config.account != config->config.account;
}

std::expected<void, AppError> check_space_idle_for_account_change(const AppState& state, const Action& action,
                                                                  const ReservationSet& reserved) {
  const auto* change = action_as<Action::SetSpaceDefaultAccount>(action);
  if (change == nullptr) return {};
  const domain::Space* space = state.space(change->space);
  if (space == nullptr || !default_account_changes(*space, *change)) return {};
  for (const Uuid& agent : agents_following_default(state, *change)) {
    if (!reserved.contains(agent)) {
      return std::unexpected(error(
          "Close this space's provider terminals and wait for its work to stop before changing the default account"));
    }
  }
  return {};
}

// The host's own check of a new command, inside the commit on the state it
// loaded: nothing it reserved may be running, and an archived job's lead
// must still be the one reserved.
std::expected<void, AppError> check_archive_preconditions(const AppState& state, const Action& action,
                                                          const CheckContext& context) {
  if (context.archive_requested && !context.archive_reservation) {
    return std::unexpected(
        error("Close this agent's provider terminal and wait for its work to stop before removing it"));
  }
  if (changes_account(state, action) && !context.agent_reservation) {
    return std::unexpected(
        error("Close this agent's provider terminal and wait for its work to stop before changing accounts"));
  }
  if (auto idle = check_space_idle_for_account_change(state, action, context.space_reservations); !idle) return idle;
  if (const auto* archive = action_as<Action::ArchiveWorkflowJob>(action)) {
    const domain::Task* task = state.task(archive->task);
    if (task == nullptr || !task->assigned_agent || task->assigned_agent != context.archive_lead) {
      return std::unexpected(error("Workflow lead changed before archiving"));
    }
  }
  return {};
}

std::expected<Claim, AppError> claim(Host& host, const Uuid& agent) { return host.runs->claim(agent); }

// The main sequence, shared by both entries.
std::expected<Receipt, AppError> run_main_sequence(Host& host, const Principal& principal, CommandEnvelope envelope,
                                                   const CallerCheck& caller_check) {
  const Action& action = envelope.action;
  CheckContext context;

  if (const auto* archived = action_as<Action::SetAgentArchived>(action); archived && archived->archived) {
    if (principal.kind == Principal::Kind::Agent) return std::unexpected(error("requires user or authorized device"));
    auto reserved = claim(host, archived->agent);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    context.archive_requested = true;
    context.archive_reservation = std::move(*reserved);
  } else if (const auto* job = action_as<Action::ArchiveWorkflowJob>(action)) {
    if (principal.kind != Principal::Kind::Agent || principal.id != job->parent) {
      return std::unexpected(error("Only the originating agent can archive its workflow job"));
    }
    auto shared = shared_app_state(host);
    if (!shared) return std::unexpected(std::move(shared.error()));
    const AppState* state = shared->get();
    const bool owned = std::ranges::any_of(state->workflow_jobs, [&](const domain::WorkflowJob& j) {
      return j.parent == job->parent && j.task == job->task;
    });
    if (!owned) return std::unexpected(error("Workflow job belongs to another agent"));
    const domain::Task* task = state->task(job->task);
    if (task == nullptr || !task->assigned_agent) return std::unexpected(error("Workflow lead is unavailable"));
    auto reserved = claim(host, *task->assigned_agent);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    context.archive_requested = true;
    context.archive_lead = task->assigned_agent;
    context.archive_reservation = std::move(*reserved);
  }

  const Uuid* config_agent = nullptr;
  if (const auto* config = action_as<Action::SetAgentConfig>(action)) config_agent = &config->agent;
  if (const auto* account = action_as<Action::SetAgentAccount>(action)) config_agent = &account->agent;
  if (config_agent != nullptr) {
    auto reserved = claim(host, *config_agent);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    context.agent_reservation = std::move(*reserved);
  }

  if (const auto* change = action_as<Action::SetSpaceDefaultAccount>(action)) {
    auto state = shared_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    auto set = claim_space_account_agents(*host.runs, **state, *change);
    if (!set) return std::unexpected(std::move(set.error()));
    context.space_reservations = std::move(*set);
  }

  auto held = host.store.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // TODO(merge): a device principal is checked against the account service's
  // authorisation here once the account service is part of the host.
  if (auto admitted = host.pending_effects.admit(); !admitted) return std::unexpected(std::move(admitted.error()));

  const store::PreApplyCheck check = [&](const AppState& state,
                                         const CommandEnvelope& committed) -> std::expected<void, AppError> {
    if (caller_check) {
      if (auto ok = caller_check(state, committed); !ok) return ok;
    }
    return check_archive_preconditions(state, committed.action, context);
  };
  auto receipt = store::commit_command(held->store, principal, std::move(envelope), check);
  if (!receipt) return std::unexpected(std::move(receipt.error()));

  if (!receipt->replayed) host.change_counter.fetch_add(1);
  if (!receipt->effects.empty()) {
    if (auto opened = host.operation_results.open(receipt->id, receipt->effects.size()); !opened) {
      return std::unexpected(std::move(opened.error()));
    }
    if (auto queued = host.pending_effects.append(receipt->effects, receipt->id, principal); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
  }
  // Waking the agents a committed CancelWork, PostChannel or MessageAgent
  // concerns belongs to the agent runtime, which runs none yet.
  //
  // The store lock is released here, before the reservations (declared
  // earlier) are dropped: the reserved agents may start again only once the
  // command and its effects are in place.
  return std::move(*receipt);
}

}  // namespace

std::expected<Receipt, AppError> execute_command(Host& host, const Principal& principal, CommandEnvelope envelope) {
  // Deletions remove stored files through the project folders' deletion
  // routine, and archiving a workflow job holds the folder service's lock;
  // neither may go on without the folder service.
  const bool archive = action_as<Action::ArchiveWorkflowJob>(envelope.action) != nullptr;
  if (!deletion::is_deletion(envelope.action) && !archive) {
    return run_main_sequence(host, principal, std::move(envelope), {});
  }
  if (const auto* job = action_as<Action::ArchiveWorkflowJob>(envelope.action);
      job != nullptr && (principal.kind != Principal::Kind::Agent || principal.id != job->parent)) {
    return std::unexpected(error("Only the originating agent can archive its workflow job"));
  }
  if (!host.projects) return std::unexpected(error("Folder service is unavailable"));
  if (!archive) return host_projects::delete_workspaces(*host.projects, host, principal, std::move(envelope));
  // The job's lead keeps its files while they are archived: no terminal of
  // it may be changing them.
  auto locked = host_projects::lock_project_store(*host.projects);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const CallerCheck no_terminals = [&](const AppState& state,
                                       const CommandEnvelope& committed) -> std::expected<void, AppError> {
    const auto& job = std::get<Action::ArchiveWorkflowJob>(committed.action.v);
    const domain::Task* task = state.task(job.task);
    if (task == nullptr || !task->assigned_agent) return {};
    return host_projects::check_no_agent_terminals(*host.projects, *task->assigned_agent);
  };
  return run_main_sequence(host, principal, std::move(envelope), no_terminals);
}

std::expected<Receipt, AppError> execute_command_with_check(Host& host, const Principal& principal,
                                                            CommandEnvelope envelope, CallerCheck check) {
  return run_main_sequence(host, principal, std::move(envelope), check);
}

std::expected<Receipt, AppError> execute_action(Host& host, Action action) {
  return execute_command(host, current_principal(), CommandEnvelope::create(std::move(action)));
}

Principal current_principal() { return Principal::user(); }

}  // namespace zintu::host
