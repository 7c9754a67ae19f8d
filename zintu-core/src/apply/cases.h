#pragma once
// What every case of the reducer shares: the state it changes, who asks, the
// command, and the receipt it fills. One `apply_case` overload per action; the
// overloads are defined in one file per group of actions (desktops, windows,
// agents, work, messages, forms, accounts and devices, spaces and people).

#include <algorithm>
#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "zintu/commands/action.h"
#include "zintu/commands/effect.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/entity_id.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::apply {

struct Case {
  domain::AppState& state;
  const domain::Principal& principal;
  const commands::CommandEnvelope& envelope;
  commands::Receipt& receipt;

  //! Records an entity the case created, in creation order.
  void created(domain::EntityId::Kind kind, Uuid id) { receipt.created.push_back(domain::EntityId::of(kind, id)); }
  //! Appends an effect for the host, in the order it must run.
  template <typename E>
  void yield(E effect) {
    receipt.effects.push_back(commands::Effect{std::move(effect)});
  }
};

using Outcome = std::expected<void, AppError>;

//! An agent hands over at most 16 KiB (a delegated goal, a message that
//! starts a run, the summary of returned work): larger context travels as a
//! brief with source references.
inline constexpr std::size_t kHandoffBound = 16384;

//! The record with identifier `id` among `records`, or null.
template <typename T>
T* find_by_id(std::vector<T>& records, Uuid id) {
  auto it = std::ranges::find(records, id, &T::id);
  return it == records.end() ? nullptr : &*it;
}

#define ZINTU_APPLY_CASE_DECLARATION(name) Outcome apply_case(Case& c, const commands::Action::name& action);
ZINTU_ACTION_LIST(ZINTU_APPLY_CASE_DECLARATION, ZINTU_APPLY_CASE_DECLARATION)
#undef ZINTU_APPLY_CASE_DECLARATION

//! The steps that follow every case that succeeded, in this order: a command
//! whose effects would start or prompt an agent, or open its provider terminal,
//! while that agent's provider is updating is refused as a whole; then archived
//! agents that are busy again lose their archived mark.
[[nodiscard]] Outcome check_provider_updates(const domain::AppState& state, const commands::Receipt& receipt);
void release_busy_archived_agents(domain::AppState& state);

//! Who wrote what the principal sends: the user, the agent itself, or the
//! person behind a paired device.
domain::MessageAuthor author_of(const domain::Principal& principal);

//! Whether a new start under the agent's own managed work may proceed; a
//! refusal carries `context` above the work rule's message unless it is empty.
[[nodiscard]] Outcome check_starts(const domain::AppState& state, Uuid agent, bool allow_delivered, std::string_view context);

//! The answer of a case whose rules are not in this build yet: the command is
//! refused, so nothing is reported as done that was not done.
[[nodiscard]] Outcome not_built(std::string_view action);

}  // namespace zintu::apply
