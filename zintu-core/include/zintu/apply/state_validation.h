#pragma once
// Whole-state invariants: whether a complete application state is consistent.
//
// Every identifier unique and non-nil, every reference pointing at an entity
// that exists on the right desktop, every collection within its limit, every
// stored text within its bound, and the bookkeeping of agent memory, workflow
// jobs and pending deletions in agreement with the rest. The store runs it on
// the state every change produces, before the snapshot is written, and on every
// snapshot it loads, so each rule holds in every stored state.
//
// The stages run in a fixed order and records in collection order; the first
// failing rule ends the check and its fixed text is the error, with no record
// identifier. Lookups are indexed, so one check costs a few passes over the
// state whatever its size.
//
// Pure: reads only the state, changes nothing, callable from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "zintu/error/app_error.h"

namespace zintu::commands {
struct CommandEnvelope;
struct Receipt;
struct RuntimeEvent;
}
namespace zintu::domain {
struct AppState;
}
namespace zintu::validation {
class MessageIds;
}

namespace zintu::apply {

[[nodiscard]] std::expected<void, AppError> validate_state(const domain::AppState& state);

//! What a passed check found that a check of a state changed from the one
//! checked may take as found: the index of the messages' identifiers. Shared
//! read-only; it refers to the checked state's messages, so it is used only
//! beside that state (CheckedState), and with a state that still shares them.
struct CheckNotes {
  std::shared_ptr<const validation::MessageIds> messages;
};

//! A state that passed validate_state, with the notes its check left.
struct CheckedState {
  const domain::AppState& state;
  const CheckNotes& notes;
};

//! validate_state of `state`, with the same answer, failures included, and
//! the notes of this check. When `state` was changed from `before` and
//! still shares its messages (domain::SharedList::shares), the messages'
//! identifiers are taken as claimed. When the agents and channels with
//! their desktops and the devices a message can name are those of `before`,
//! the messages `state` still holds as the very elements `before` held,
//! from the front (domain::SharedList::shared_front: all of them, or those
//! in front of the ones appended since), are taken as checked: nothing a
//! message rule reads has changed but the revision, which only grows.
[[nodiscard]] std::expected<CheckNotes, AppError> validate_state_noting(const domain::AppState& state,
                                                                       const CheckedState* before = nullptr);

//! The notes of `checked` (the check of a state that `after` was changed
//! from), while they stay true of `after`, whose own checks passed: while
//! `after` still shares the messages they index; else none.
CheckNotes notes_kept(const domain::AppState& after, const CheckedState* checked);

//! What a runtime event's commit knew of the state before the event was
//! applied, a state that had passed validate_state.
struct StateBeforeEvent {
  std::uint64_t revision = 0;
  std::size_t messages = 0;  // how many it held
};

//! validate_state of the state `event` left, after the memory upkeep, whose
//! result (memory::sync_agent_memories) is `first_taken`; `before` describes
//! the state the event was applied to. The same answer, failures included:
//! where the event touched only what rules local to it read (a launch's
//! reports on their agent, an acknowledgement on nothing) and the upkeep took
//! in no message, only those rules are checked; otherwise, and whenever one of
//! them fails, the whole state is (validate_state_noting, with `checked`, the
//! state the event was applied to and its notes, when given). Returns the
//! notes of the check: after the local rules, those of `checked` while the
//! messages are still its own (notes_kept), else those of the whole check.
[[nodiscard]] std::expected<CheckNotes, AppError> validate_event_result(const domain::AppState& after,
                                                                        const commands::RuntimeEvent& event,
                                                                        const StateBeforeEvent& before,
                                                                        std::size_t first_taken,
                                                                        const CheckedState* checked = nullptr);

//! What a command's commit knew of the state as loaded, a state that had
//! passed validate_state: its revision and how many records the lists a new
//! desktop adds to held.
struct StateBeforeCommand {
  std::uint64_t revision = 0;
  std::size_t desktops = 0, agents = 0, spaces = 0, profiles = 0, windows = 0, people = 0, messages = 0;

  static StateBeforeCommand of(const domain::AppState& state);
};

//! validate_state of the state the command `envelope` left (with `receipt`),
//! after the memory upkeep, whose result is `first_taken`; `before`
//! describes the state as loaded. The same answer, failures included: where
//! the command added a desktop and what comes with it, and the upkeep took in
//! no message, only the new records and what refers to them are checked, so
//! that the check costs what the desktop added; otherwise, and whenever one
//! of those checks fails, the whole state is (validate_state_noting, with
//! `checked`, the state as loaded and its notes, when given). Returns the
//! notes of the check: after a new desktop's own checks, those of `checked`
//! while the messages are still its own, else none.
[[nodiscard]] std::expected<CheckNotes, AppError> validate_command_result(const domain::AppState& after,
                                                                          const commands::CommandEnvelope& envelope,
                                                                          const commands::Receipt& receipt,
                                                                          const StateBeforeCommand& before,
                                                                          std::size_t first_taken,
                                                                          const CheckedState* checked = nullptr);

}  // namespace zintu::apply
