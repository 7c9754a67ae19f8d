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
class FixtureRules final : public store::Rules {
 public:
  explicit FixtureRules(domain::AppState initial) : initial_(std::move(initial)) {}

  domain::AppState initial_state() const override { return initial_; }
  std::expected<void, AppError> validate_state(const domain::AppState& s) const override {
    return real().validate_state(s);
  }
  std::expected<void, AppError> check_fields(const commands::Action& a) const override { return real().check_fields(a); }
  std::expected<void, AppError> authorize(const domain::AppState& s, const domain::Principal& p,
                                          const commands::CommandEnvelope& e) const override {
    return real().authorize(s, p, e);
  }
  std::expected<void, AppError> authorize_device_replay(const domain::AppState& s, Uuid device,
                                                        const commands::Action& a,
                                                        std::optional<Uuid> desktop) const override {
    return real().authorize_device_replay(s, device, a, desktop);
  }
  std::expected<commands::Receipt, AppError> apply_action(domain::AppState& s, const domain::Principal& p,
                                                          const commands::CommandEnvelope& e) const override {
    return real().apply_action(s, p, e);
  }
  std::expected<void, AppError> resolve_agent_accounts(domain::AppState& s, const domain::Principal& p,
                                                       const commands::CommandEnvelope& e,
                                                       const commands::Receipt& r) const override {
    return real().resolve_agent_accounts(s, p, e, r);
  }
  void record_account_usage(domain::AppState& s, const domain::Principal& p,
                            const commands::Receipt& r) const override {
    real().record_account_usage(s, p, r);
  }
  std::expected<void, AppError> scrub_deleted_journal(store::Connection& c, const domain::AppState& before,
                                                      const domain::AppState& after) const override {
    return real().scrub_deleted_journal(c, before, after);
  }
  void sync_agent_memories(domain::AppState& s) const override { real().sync_agent_memories(s); }
  std::expected<void, AppError> apply_runtime_event(domain::AppState& s,
                                                    const commands::RuntimeEvent& e) const override {
    return real().apply_runtime_event(s, e);
  }
  std::expected<bool, AppError> migrate_to_spaces(domain::AppState& s) const override {
    return real().migrate_to_spaces(s);
  }
  std::expected<void, AppError> validate_text(std::string_view t, std::size_t n, bool required) const override {
    return real().validate_text(t, n, required);
  }
  store::DirectoryGrants directory_grants_view(const domain::AppState& s) const override {
    return real().directory_grants_view(s);
  }
  std::expected<void, AppError> reconcile_account_people(domain::AppState& s,
                                                         std::span<const store::AccountDevice> d,
                                                         const store::DirectoryGrants& v) const override {
    return real().reconcile_account_people(s, d, v);
  }
  std::expected<void, AppError> apply_account_space_shares(domain::AppState& s,
                                                           std::span<const store::AccountSpaceShare> sh) const override {
    return real().apply_account_space_shares(s, sh);
  }
  std::expected<domain::ProviderAccountOwner, AppError> account_identity_for_device(const domain::AppState& s,
                                                                                    Uuid device,
                                                                                    Uuid desktop) const override {
    return real().account_identity_for_device(s, device, desktop);
  }
  bool account_in_use(const domain::AppState& s, Uuid account) const override {
    return real().account_in_use(s, account);
  }
  std::expected<void, AppError> share_guest_account(domain::AppState& s, Uuid account,
                                                    std::string_view user) const override {
    return real().share_guest_account(s, account, user);
  }

 private:
  static const store::Rules& real() { return store::command_rules(); }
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
