// The two steps at the end of every opening: the one-time spaces migration and
// the recovery of what the previous process left running. Each writes only
// when it changed something.
#include <variant>

#include "zintu/json/codec.h"
#include "zintu/store/recovery.h"
#include "zintu/store/store.h"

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
  for (domain::Task& task : state.tasks) {
    if (task.status != domain::TaskStatus::Running) continue;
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

std::expected<void, AppError> migrate_spaces(Store& store) {
  auto tx = Transaction::begin_immediate(store.connection());
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto state = load_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  auto changed = store.rules().migrate_to_spaces(*state);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return {};
  if (auto r = next_revision(*state); !r) return r;
  if (auto r = store.rules().validate_state(*state); !r) {
    return std::unexpected(AppError::wrap(std::move(r.error()), "spaces migration validation failed"));
  }
  if (auto r = write_state(store.connection(), *state, "spaces-migration", kSpacesMigrationBody); !r) return r;
  return tx->commit();
}

std::expected<void, AppError> recover_after_restart(Store& store) {
  Connection& conn = store.connection();
  auto tx = Transaction::begin_immediate(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto state = load_state(store);
  if (!state) return std::unexpected(std::move(state.error()));
  RecoveryEvent marked;
  const bool updates_changed = interrupt_running_work(*state, marked);
  auto interrupted = interrupt_pending_outcomes(conn);
  if (!interrupted) return std::unexpected(std::move(interrupted.error()));
  marked.effect_count = static_cast<std::uint64_t>(*interrupted);
  if (marked.agents.empty() && marked.tasks.empty() && marked.effect_count == 0 && !updates_changed) return {};
  if (auto r = next_revision(*state); !r) return r;
  if (auto r = store.rules().validate_state(*state); !r) return r;
  if (auto r = write_state(conn, *state, "recovery", json::to_json(marked)); !r) return r;
  return tx->commit();
}

}  // namespace zintu::store
