#pragma once
// A commit in memory, for the reducer's tests until they run on the store:
// the same steps in the same order as the store's commit, on a copy of the
// state that replaces the original only when every step passed.

#include <expected>

#include "zintu/apply/apply.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/memory/upkeep.h"

namespace zintu::apply::testing {

inline std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                         const commands::CommandEnvelope& envelope) {
  domain::AppState next = state;
  // Steps run in commit order; each is added here as its rules exist: field
  // pre-check, authentication and command-wide access checks, revision,
  // apply, account resolution, usage, journal scrub, memory upkeep, invariants.
  if (next.revision > 0x7FFFFFFFFFFFFFFEull) return std::unexpected(AppError::from_text("revision exhausted"));
  next.revision += 1;
  auto receipt = apply_action(next, principal, envelope);
  if (!receipt) return receipt;
  memory::sync_agent_memories(next);
  state = std::move(next);
  return receipt;
}

inline std::expected<commands::Receipt, AppError> commit(domain::AppState& state, const domain::Principal& principal,
                                                         commands::Action action) {
  return commit(state, principal, commands::CommandEnvelope::create(std::move(action)));
}

}  // namespace zintu::apply::testing
