/*
 * Builds a real store around a given state and commits test commands through it. The envelope form
 * of commit compares the caller's state with the one cached in this thread's FixtureStore, builds
 * a new store when they differ, commits, reloads the cache from the store and copies it back to
 * the caller. The action form wraps its action in an envelope and takes the same path. A failed
 * step returns its error at once, so the caller's state is assigned after both the commit and the
 * reload have succeeded.
 */
#include "apply/pipeline.h"

namespace zintu::apply::testing {

FixtureRules::FixtureRules(domain::AppState initial) : initial_(std::move(initial)) {}

domain::AppState FixtureRules::initial_state() const { return initial_; }

std::expected<std::unique_ptr<FixtureStore>, AppError> FixtureStore::create(const domain::AppState& state) {
  auto fixture = std::unique_ptr<FixtureStore>(new FixtureStore());
  // The database lies in the fixture's own directory. dir_ is declared before store_, so on
  // destruction the store goes first and the directory after it.
  auto conn = store::open_database(fixture->dir_.path("zintu.sqlite3"));
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto rules = std::make_shared<FixtureRules>(state);
  auto set_up = store::set_up_database(*conn, [&]() -> std::expected<std::string, AppError> {
    if (auto valid = rules->validate_state(state); !valid) {
      return std::unexpected(std::move(valid.error()).with_context("the test's state"));
    }
    return json::to_json(state);
  });
  if (!set_up) return std::unexpected(std::move(set_up.error()));
  if (auto r = store::run_script(*conn, "PRAGMA synchronous = OFF"); !r) return std::unexpected(std::move(r.error()));
  // For revision 3 the recursion yields rows 1, 2 and 3. Its first row comes unconditionally, so
  // without this guard a state at revision 0 would get a filler row too.
  if (state.revision > 0) {
    auto filled = store::execute(*conn,
                                 "WITH RECURSIVE n(r) AS (SELECT 1 UNION ALL SELECT r + 1 FROM n WHERE r < ?1) "
                                 "INSERT INTO events(revision, kind, body) SELECT r, 'recovery', X'7B7D' FROM n",
                                 {static_cast<std::int64_t>(state.revision)});
    if (!filled) return std::unexpected(std::move(filled.error()));
  }
  // The connection is moved away here, so all direct SQL has to run before this line.
  fixture->store_.emplace(std::move(*conn), std::move(rules));
  fixture->state_ = state;
  return fixture;
}

store::Store& FixtureStore::store() { return *store_; }

const domain::AppState& FixtureStore::state() const { return state_; }

std::expected<void, AppError> FixtureStore::reload() {
  auto loaded = store::load_state(*store_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  state_ = std::move(*loaded);
  return {};
}

[[nodiscard]] std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                  const commands::CommandEnvelope& envelope) {
  static thread_local std::unique_ptr<FixtureStore> current;
  if (!current || current->state() != state) {
    // Dropping the old store first means that a failed create leaves none behind, and the next
    // call starts again.
    current.reset();
    auto created = FixtureStore::create(state);
    if (!created) return std::unexpected(std::move(created.error()));
    current = std::move(*created);
  }
  auto receipt = store::commit_command(current->store(), principal, envelope);
  if (!receipt) return receipt;
  if (auto r = current->reload(); !r) return std::unexpected(std::move(r.error()));
  state = current->state();
  return receipt;
}

[[nodiscard]] std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                  commands::Action action) {
  return commit(state, principal, commands::CommandEnvelope::create(std::move(action)));
}

}  // namespace zintu::apply::testing
