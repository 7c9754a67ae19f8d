// Runtime events: the host's reports of what happened while it carried out
// effects, each applied and journaled as one "runtime" row.
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zintu/json/codec.h"
#include "zintu/store/store.h"

#include "store/repeat_filter.h"
#include "store/state_change.h"

namespace zintu::store {

// Kept beside dropped_when_repeated(), whose variants they name.
const std::string_view kRepeatedReportPrefixes[4] = {
    R"({"AgentContextPrepared":)",
    R"({"AgentFinished":)",
    R"({"WorkDelivered":)",
    R"({"WorkDeliveryBlocked":)",
};

namespace {

using commands::RuntimeEvent;

// The reports whose exact repeats are dropped rather than applied again.
bool dropped_when_repeated(const RuntimeEvent& event) {
  return std::holds_alternative<RuntimeEvent::AgentContextPrepared>(event.v) ||
         std::holds_alternative<RuntimeEvent::AgentFinished>(event.v) ||
         std::holds_alternative<RuntimeEvent::WorkDelivered>(event.v) ||
         std::holds_alternative<RuntimeEvent::WorkDeliveryBlocked>(event.v);
}

// The reports after which the database file is compacted.
bool compacts(const RuntimeEvent& event) {
  return std::holds_alternative<RuntimeEvent::AgentFilesDeleted>(event.v) ||
         std::holds_alternative<RuntimeEvent::DesktopFilesDeleted>(event.v);
}

// The run whose pending effect outcome a start or finish acknowledges.
std::optional<Uuid> acknowledged_run(const RuntimeEvent& event) {
  if (const auto* started = std::get_if<RuntimeEvent::AgentStarted>(&event.v)) return started->run;
  if (const auto* finished = std::get_if<RuntimeEvent::AgentFinished>(&event.v)) return finished->run;
  return std::nullopt;
}

// The journal body of a report.
[[nodiscard]] std::expected<std::string, AppError> report_body(const RuntimeEvent& event) {
  std::string body;
  body.reserve(128);
  json::write(body, event);
  if (body.size() > kMaxBodyBytes) return fail("runtime event exceeds 1 MiB");
  return body;
}

// What a report does inside `change`, up to its journal row: false when it
// writes nothing (an exact repeat dropped, an outcome already acknowledged).
[[nodiscard]] std::expected<bool, AppError> apply_report(Store& store, StateChange& change, const RuntimeEvent& event,
                                           std::string_view body) {
  const Rules& rules = store.rules();
  Connection& conn = store.connection();
  if (dropped_when_repeated(event)) {
    auto seen = store.repeats().holds(conn, body);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (*seen) return false;
  }
  if (const auto* ack = std::get_if<RuntimeEvent::EffectsAcknowledged>(&event.v)) {
    auto status = effect_status(conn, ack->command);
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status == EffectStatus::Acknowledged) return false;
    if (*status != EffectStatus::Pending) return fail("cannot acknowledge missing or interrupted effects");
    if (auto r = acknowledge_outcome(conn, ack->command); !r) return std::unexpected(std::move(r.error()));
  }

  domain::AppState& state = change.edit();
  const apply::StateBeforeEvent before{.revision = state.revision, .messages = state.messages.size()};
  if (auto r = next_revision(state); !r) return std::unexpected(std::move(r.error()));
  if (auto r = rules.apply_runtime_event(state, event); !r) return std::unexpected(std::move(r.error()));
  const auto settle = [&](const apply::CheckedState* checked) {
    return rules.settle_runtime_event(state, event, before, checked);
  };
  if (auto r = change.validate(settle); !r) {
    return std::unexpected(AppError::wrap(std::move(r.error()), "runtime event validation failed"));
  }
  if (auto run = acknowledged_run(event)) {
    if (auto r = acknowledge_pending_run(conn, *run); !r) return std::unexpected(std::move(r.error()));
  }
  return true;
}

// The members that `events` and their upkeep can change, when the rules
// know them for every one.
std::optional<StateMembers> reach_of(const Rules& rules, std::span<const RuntimeEvent> events) {
  StateMembers all;
  for (const RuntimeEvent& event : events) {
    auto reach = rules.runtime_event_reach(event);
    if (!reach) return std::nullopt;
    all.add(*reach);
  }
  return all;
}

// All of `events` in one transaction with one snapshot; false, with nothing
// stored, when any of them is refused or the transaction fails.
bool commit_reports_together(Store& store, std::span<const RuntimeEvent> events) {
  std::vector<std::string> bodies;
  bodies.reserve(events.size());
  for (const RuntimeEvent& event : events) {
    if (compacts(event)) return false;
    auto body = report_body(event);
    if (!body) return false;
    bodies.push_back(std::move(*body));
  }
  auto change = StateChange::begin(store);
  if (!change) return false;
  if (auto reach = reach_of(store.rules(), events)) change->limit_reach(std::move(*reach));
  bool changed = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto applied = apply_report(store, *change, events[i], bodies[i]);
    if (!applied) return false;
    // Journaled at once: a repeat later in the list finds it.
    if (*applied && !change->journal("runtime", bodies[i])) return false;
    changed = changed || *applied;
  }
  if (!changed) return true;
  return change->write_snapshot() && change->commit();
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> commit_runtime_event(Store& store, RuntimeEvent event) {
  auto body = report_body(event);
  if (!body) return std::unexpected(std::move(body.error()));
  // The database file shrinks only when the host reports deleted files, and
  // VACUUM must run outside any transaction.
  if (compacts(event)) {
    if (auto r = compact(store.connection()); !r) return r;
  }

  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  if (auto reach = reach_of(store.rules(), std::span(&event, 1))) change->limit_reach(std::move(*reach));
  auto applied = apply_report(store, *change, event, *body);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return {};
  if (auto r = change->write("runtime", *body); !r) return r;
  return change->commit();
}

[[nodiscard]] std::expected<void, AppError> commit_runtime_events(Store& store, std::span<const RuntimeEvent> events,
                                                    std::size_t& stored) {
  stored = 0;
  if (events.size() > 1 && commit_reports_together(store, events)) {
    stored = events.size();
    return {};
  }
  for (const RuntimeEvent& event : events) {
    if (auto r = commit_runtime_event(store, event); !r) return r;
    ++stored;
  }
  return {};
}

}  // namespace zintu::store
