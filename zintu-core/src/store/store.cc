#include "zintu/store/store.h"

#include <algorithm>

#include "store/snapshot_text.h"
#include "zintu/json/codec.h"
#include "zintu/store/database.h"

namespace zintu::store {

std::expected<domain::AppState, AppError> load_state(Store& store) {
  std::size_t snapshot_bytes = 0;
  return load_state(store, snapshot_bytes);
}

std::expected<domain::AppState, AppError> load_state(Store& store, std::size_t& snapshot_bytes) {
  Connection& conn = store.connection();
  auto body = read_snapshot_body(conn);
  if (!body) return std::unexpected(std::move(body.error()));
  snapshot_bytes = body->size();
  auto state = json::from_text<domain::AppState>(*body);
  if (!state) return std::unexpected(AppError::wrap(std::move(state.error()), "corrupt Zintu snapshot JSON"));
  if (auto valid = store.rules().validate_state(*state); !valid) {
    return std::unexpected(AppError::wrap(std::move(valid.error()), "corrupt Zintu snapshot state"));
  }
  if (auto r = check_journal_revisions(conn, state->revision); !r) return std::unexpected(std::move(r.error()));
  return std::move(*state);
}

std::expected<void, AppError> next_revision(domain::AppState& state) { return advance_revision(state.revision); }

std::expected<void, AppError> write_state(Connection& conn, const domain::AppState& state, std::string_view kind,
                                          std::string_view body) {
  return write_state(conn, state, kind, body, 0);
}

std::expected<void, AppError> write_state(Connection& conn, const domain::AppState& state, std::string_view kind,
                                          std::string_view body, std::size_t expected_bytes) {
  std::string snapshot;
  // Room for the change to grow the text a little without a reallocation.
  snapshot.reserve(std::max<std::size_t>(128, expected_bytes + expected_bytes / 16));
  json::write(snapshot, state);
  return write_snapshot_and_event(conn, snapshot, state.revision, kind, body);
}

std::expected<Store, AppError> open(const std::string& path, std::shared_ptr<const Rules> rules) {
  auto conn = open_database(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto found = check_database(*conn);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == DatabaseState::New) {
    const Rules& r = *rules;
    auto set_up = set_up_database(*conn, [&r]() -> std::expected<std::string, AppError> {
      domain::AppState initial = r.initial_state();
      if (auto valid = r.validate_state(initial); !valid) return std::unexpected(std::move(valid.error()));
      return json::to_json(initial);
    });
    if (!set_up) return std::unexpected(std::move(set_up.error()));
  }
  Store store(std::move(*conn), std::move(rules));
  if (auto r = verify_journal(store); !r) return std::unexpected(std::move(r.error()));
  if (auto r = enable_durable_journal(store.connection()); !r) return std::unexpected(std::move(r.error()));
  if (auto r = migrate_spaces(store); !r) return std::unexpected(std::move(r.error()));
  if (auto r = recover_after_restart(store); !r) return std::unexpected(std::move(r.error()));
  return store;
}

}  // namespace zintu::store
