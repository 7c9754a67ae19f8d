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

#include <expected>

#include "zintu/error/app_error.h"

namespace zintu::domain {
struct AppState;
}

namespace zintu::validation {

[[nodiscard]] std::expected<void, AppError> validate_state(const domain::AppState& state);

}  // namespace zintu::validation
