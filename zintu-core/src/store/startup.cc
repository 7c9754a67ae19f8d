// The two steps at the end of every opening: the one-time spaces migration and
// the recovery of what the previous process left running. Each writes only
// when it changed something.
#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "zintu/json/codec.h"
#include "zintu/store/recovery.h"
#include "zintu/store/store.h"

#include "store/state_change.h"

namespace zintu::store {

namespace {

// Brings the stored state into order when a store opens, then lets a caller refine what it says
// about provider updates that were cut short. Migration and recovery each run in a StateChange of
// their own: edit the state, advance the revision, validate, write the snapshot with one journal
// row, commit. Recovery leaves the requests of the updates it interrupted in the store's memory,
// and note_running_releases() later uses that list to pick the messages it may replace. An error
// before the commit returns early with the change uncommitted.
constexpr std::string_view kUpdateInterrupted =
    "Zintu stopped before the update result was confirmed. Check the provider before retrying.";

// Marks the state's running work interrupted; returns what it marked, with
// the requests of the provider updates in `updates`.
void interrupt_running_work(domain::AppState& state, RecoveryEvent& marked, std::vector<Uuid>& updates) {
  for (domain::ProviderUpdate& update : state.provider_updates) {
    if (update.status != domain::ProviderUpdateStatus::Updating) continue;
    update.status = domain::ProviderUpdateStatus::Interrupted;
    update.message = kUpdateInterrupted;
    updates.push_back(update.request);
  }
  for (std::size_t i = 0; i < state.agents.size(); ++i) {
    // The status is read through the const access first, so edit(i) is called only for an agent
    // that really changes.
    const domain::AgentStatus status = state.agents[i].status;
    if (status != domain::AgentStatus::Running && status != domain::AgentStatus::Cancelling) continue;
    domain::Agent& agent = state.agents.edit(i);
    agent.status = domain::AgentStatus::Interrupted;
    agent.run.reset();
    marked.agents.push_back(agent.id);
  }
  for (std::size_t i = 0; i < state.tasks.size(); ++i) {
    if (state.tasks[i].status != domain::TaskStatus::Running) continue;
    domain::Task& task = state.tasks.edit(i);
    task.status = domain::TaskStatus::Interrupted;
    marked.tasks.push_back(task.id);
    // Looked at only for tasks that were Running, so each id in reopened_work is in tasks as well.
    if (task.work && std::holds_alternative<domain::WorkPhase::Returning>(task.work->phase.v)) {
      task.work->phase.v = domain::WorkPhase::Open{};
      marked.reopened_work.push_back(task.id);
    }
  }
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> migrate_spaces(Store& store) {
  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  domain::AppState& state = change->edit();
  auto changed = store.rules().migrate_to_spaces(state);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) {
    // edit() may have taken the kept state over rather than copied it; this hands it back, so the
    // next change need not read the snapshot afresh.
    change->keep_unchanged();
    return {};
  }
  // Must come before the write, as the journal row is stored at the state's revision.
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
  std::vector<Uuid> updates;
  interrupt_running_work(state, marked, updates);
  // Changes rows through the same connection inside the open transaction, so these outcomes and
  // the state are committed together or not at all.
  auto interrupted = interrupt_pending_outcomes(conn);
  if (!interrupted) return std::unexpected(std::move(interrupted.error()));
  marked.effect_count = static_cast<std::uint64_t>(*interrupted);
  // Updates are tested apart because the event does not carry them: with one interrupted update
  // and nothing else, a revision is still written, its event listing no agents or tasks.
  if (marked.agents.empty() && marked.tasks.empty() && marked.effect_count == 0 && updates.empty()) {
    change->keep_unchanged();
    return {};
  }
  if (auto r = next_revision(state); !r) return r;
  if (auto r = store.rules().validate_state(state); !r) return r;
  if (auto r = change->write("recovery", json::to_json(marked)); !r) return r;
  if (auto r = change->commit(); !r) return r;
  // Set only after the commit, so the list never names an update whose interruption was not
  // stored.
  store.interrupted_updates() = std::move(updates);
  return {};
}

std::string interrupted_update_message(std::string_view version) {
  return fmt::format(
      "Zintu stopped before the update result was confirmed. The installed provider reports {}; use Check & update "
      "to confirm it is the latest release.",
      version);
}

// Matches `found` to updates by request. A replaced message no longer equals kUpdateInterrupted,
// so a second call with the same releases writes nothing.
[[nodiscard]] std::expected<void, AppError> note_running_releases(Store& store, std::span<const RunningRelease> found) {
  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  // Read first: a change that writes nothing keeps the shared state.
  const domain::AppState& before = change->original();
  // Holds positions, not references into `before`, which edit() may move from; the release
  // pointers point into the caller's span and stay valid.
  std::vector<std::pair<std::size_t, const RunningRelease*>> named;
  for (std::size_t i = 0; i < before.provider_updates.size(); ++i) {
    const domain::ProviderUpdate& update = before.provider_updates[i];
    // An update interrupted at an earlier opening is not in this store's list and keeps its
    // message.
    if (update.status != domain::ProviderUpdateStatus::Interrupted || update.message != kUpdateInterrupted ||
        std::ranges::find(store.interrupted_updates(), update.request) == store.interrupted_updates().end()) {
      continue;
    }
    const auto release = std::ranges::find(found, update.request, &RunningRelease::request);
    if (release != found.end()) named.emplace_back(i, &*release);
  }
  if (named.empty()) {
    change->keep_unchanged();
    return {};
  }
  domain::AppState& state = change->edit();
  for (const auto& [i, release] : named) state.provider_updates[i].message = interrupted_update_message(release->version);
  if (auto r = next_revision(state); !r) return r;
  if (auto r = store.rules().validate_state(state); !r) return r;
  if (auto r = change->write("recovery", json::to_json(RecoveryEvent{})); !r) return r;
  return change->commit();
}

}  // namespace zintu::store
