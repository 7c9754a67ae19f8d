// Runtime events: the host's reports of what happened while it carried out
// effects, each applied and journaled as one "runtime" row.
#include <variant>

#include "zintu/json/codec.h"
#include "zintu/store/store.h"

#include "store/state_change.h"

namespace zintu::store {
namespace {

using commands::RuntimeEvent;

// The reports whose exact repeats are dropped rather than applied again.
bool dropped_when_repeated(const RuntimeEvent& event) {
  return std::holds_alternative<RuntimeEvent::AgentContextPrepared>(event.v) ||
         std::holds_alternative<RuntimeEvent::AgentFinished>(event.v) ||
         std::holds_alternative<RuntimeEvent::WorkDelivered>(event.v) ||
         std::holds_alternative<RuntimeEvent::WorkDeliveryBlocked>(event.v);
}

// The run whose pending effect outcome a start or finish acknowledges.
std::optional<Uuid> acknowledged_run(const RuntimeEvent& event) {
  if (const auto* started = std::get_if<RuntimeEvent::AgentStarted>(&event.v)) return started->run;
  if (const auto* finished = std::get_if<RuntimeEvent::AgentFinished>(&event.v)) return finished->run;
  return std::nullopt;
}

}  // namespace

std::expected<void, AppError> commit_runtime_event(Store& store, RuntimeEvent event) {
  const Rules& rules = store.rules();
  Connection& conn = store.connection();

  std::string body;
  body.reserve(128);
  json::write(body, event);
  if (body.size() > kMaxBodyBytes) return fail("runtime event exceeds 1 MiB");
  // The database file shrinks only when the host reports deleted files, and
  // VACUUM must run outside any transaction.
  if (std::holds_alternative<RuntimeEvent::AgentFilesDeleted>(event.v) ||
      std::holds_alternative<RuntimeEvent::DesktopFilesDeleted>(event.v)) {
    if (auto r = compact(conn); !r) return r;
  }

  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));

  if (dropped_when_repeated(event)) {
    auto seen = runtime_body_exists(conn, body);
    if (!seen) return std::unexpected(std::move(seen.error()));
    if (*seen) return {};
  }
  if (const auto* ack = std::get_if<RuntimeEvent::EffectsAcknowledged>(&event.v)) {
    auto status = effect_status(conn, ack->command);
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status == EffectStatus::Acknowledged) return {};
    if (*status != EffectStatus::Pending) return fail("cannot acknowledge missing or interrupted effects");
    if (auto r = acknowledge_outcome(conn, ack->command); !r) return std::unexpected(std::move(r.error()));
  }

  domain::AppState& state = change->edit();
  if (auto r = next_revision(state); !r) return r;
  if (auto r = rules.apply_runtime_event(state, event); !r) return r;
  rules.sync_agent_memories(state);
  if (auto r = rules.validate_state(state); !r) {
    return std::unexpected(AppError::wrap(std::move(r.error()), "runtime event validation failed"));
  }
  if (auto run = acknowledged_run(event)) {
    if (auto r = acknowledge_pending_run(conn, *run); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = change->write("runtime", body); !r) return r;
  return change->commit();
}

}  // namespace zintu::store
