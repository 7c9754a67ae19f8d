// The two steps at the end of every opening: the one-time spaces migration and
// the recovery of what the previous process left running. Each writes only
// when it changed something.
#include <variant>

#include "zintu/json/codec.h"
#include "zintu/store/recovery.h"
#include "zintu/store/store.h"

#include "store/state_change.h"

namespace zintu::store {

namespace {

constexpr std::string_view kUpdateInterrupted =
    "Zintu stopped before the update result was confirmed. Check the provider before retrying.";

// Marks the state's running work interrupted; returns what it marked and
// whether a provider update changed.
bool interrupt_running_work(domain::AppState& state, RecoveryEvent& marked) {
  bool updates_changed = false;
  for (domain::ProviderUpdate& update : state.provider_updates) {
    if (update.status != domain::ProviderUpdateStatus::Updating) continue;
    update.status = domain::ProviderUpdateStatus::Interrupted;
    update.message = kUpdateInterrupted;
    updates_changed = true;
  }
  for (domain::Agent& agent : state.agents) {
    if (agent.status != domain::AgentStatus::Running && agent.status != domain::AgentStatus::Cancelling) continue;
    agent.status = domain::AgentStatus::Interrupted;
    agent.run.reset();
    marked.agents.push_back(agent.id);
  }
  for (std::size_t i = 0; i < state.tasks.size(); ++i) {
    if (state.tasks[i].status != domain::TaskStatus::Running) continue;
    domain::Task& task = state.tasks.edit(i);
    task.status = domain::TaskStatus::Interrupted;
    marked.tasks.push_back(task.id);
    if (task.work && std::holds_alternative<domain::WorkPhase::Returning>(task.work->phase.v)) {
      task.work->phase.v = domain::WorkPhase::Open{};
      marked.reopened_work.push_back(task.id);
    }
  }
  return updates_changed;
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> migrate_spaces(Store& store) {
  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  domain::AppState& state = change->edit();
  auto changed = store.rules().migrate_to_spaces(state);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) {
    change->keep_unchanged();
    return {};
  }
  if (auto r = next_revision(state); !r) return r;
  if (auto r = store.rules().validate_state(state); !r) {
    return std::unexpected(AppError::wrap(std::move(r.error()), "spaces migration validation failed"));
  }
  if (auto r = change->write("spaces-migration", kSpacesMigrationBody); !r) return r;
  return change->commit();
}

[[nodiscard]] std::expected<void, AppError> recover_after_restart(Store& store) {
  Connection& conn = store.connection();
  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  domain::AppState& state = change->edit();
  RecoveryEvent marked;
  const bool updates_changed = interrupt_running_work(state, marked);
  auto interrupted = interrupt_pending_outcomes(conn);
  if (!interrupted) return std::unexpected(std::move(interrupted.error()));
  marked.effect_count = static_cast<std::uint64_t>(*interrupted);
  if (marked.agents.empty() && marked.tasks.empty() && marked.effect_count == 0 && !updates_changed) {
    change->keep_unchanged();
    return {};
  }
  if (auto r = next_revision(state); !r) return r;
  if (auto r = store.rules().validate_state(state); !r) return r;
  if (auto r = change->write("recovery", json::to_json(marked)); !r) return r;
  return change->commit();
}

}  // namespace zintu::store
