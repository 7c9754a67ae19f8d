#pragma once
// The reducer's tests commit through the real event store: a store file in a
// private temporary directory whose rules are the system's own command rules,
// except that a new store starts from the test's state. A commit therefore
// runs every step of a real one (field pre-check, authentication and access
// checks, revision, apply, account resolution, usage, journal scrubbing,
// memory upkeep, the whole-state check) and, when it succeeds, the test's
// state becomes the state the store holds afterwards; a refused command
// leaves it as it was.
//
// Consecutive commits on the state a commit produced continue in the same
// store, so the journal holds their history (as the scrubbing of deletions
// needs); a state the test changed by hand starts a new store. One store per
// test thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "store/forwarding_rules.h"
#include "store/temp_dir.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/database.h"
#include "zintu/store/store.h"

namespace zintu::apply::testing {

//! The system's command rules with the test's state as the initial one.
class FixtureRules final : public store::testing::ForwardingRules {
 public:
  explicit FixtureRules(domain::AppState initial) : initial_(std::move(initial)) {}

  domain::AppState initial_state() const override { return initial_; }

 private:
  domain::AppState initial_;
};

//! A store set up with the state as its current snapshot. Its journal holds
//! the bootstrap row and one filler row per revision up to the state's, so the
//! store accepts the revision; it is not opened through store::open, so the
//! start-up recovery does not touch the state's running work. The connection
//! skips fsync: these stores do not outlive the test.
class FixtureStore {
 public:
  static std::expected<std::unique_ptr<FixtureStore>, AppError> create(const domain::AppState& state) {
    auto fixture = std::unique_ptr<FixtureStore>(new FixtureStore());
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
    if (state.revision > 0) {
      auto filled = store::execute(*conn,
                                   "WITH RECURSIVE n(r) AS (SELECT 1 UNION ALL SELECT r + 1 FROM n WHERE r < ?1) "
                                   "INSERT INTO events(revision, kind, body) SELECT r, 'recovery', X'7B7D' FROM n",
                                   {static_cast<std::int64_t>(state.revision)});
      if (!filled) return std::unexpected(std::move(filled.error()));
    }
    fixture->store_.emplace(std::move(*conn), std::move(rules));
    fixture->state_ = state;
    return fixture;
  }

  store::Store& store() { return *store_; }
  //! The state the store holds, as the last commit left it.
  const domain::AppState& state() const { return state_; }
  std::expected<void, AppError> reload() {
    auto loaded = store::load_state(*store_);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    state_ = std::move(*loaded);
    return {};
  }

 private:
  FixtureStore() = default;
  zintu::store::testing::TempDir dir_;
  std::optional<store::Store> store_;
  domain::AppState state_;
};

inline std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                         const commands::CommandEnvelope& envelope) {
  static thread_local std::unique_ptr<FixtureStore> current;
  if (!current || current->state() != state) {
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

inline std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                         commands::Action action) {
  return commit(state, principal, commands::CommandEnvelope::create(std::move(action)));
}

}  // namespace zintu::apply::testing
