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
// test thread. The fixture is compiled once, in pipeline.cc.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/codec.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/database.h"
#include "zintu/store/store.h"
#include "zintu/test_support/forwarding_rules.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::apply::testing {

//! The system's command rules with the test's state as the initial one.
class FixtureRules final : public test_support::ForwardingRules {
 public:
  explicit FixtureRules(domain::AppState initial);

  domain::AppState initial_state() const override;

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
  [[nodiscard]] static std::expected<std::unique_ptr<FixtureStore>, AppError> create(const domain::AppState& state);

  store::Store& store();
  //! The state the store holds, as the last commit left it.
  const domain::AppState& state() const;
  [[nodiscard]] std::expected<void, AppError> reload();

 private:
  FixtureStore() = default;
  zintu::test_support::TempDir dir_;
  std::optional<store::Store> store_;
  domain::AppState state_;
};

//! Commits through the store of this thread, set up anew when the state is not
//! the one the last commit left.
[[nodiscard]] std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                  const commands::CommandEnvelope& envelope);

[[nodiscard]] std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                  commands::Action action);

}  // namespace zintu::apply::testing
