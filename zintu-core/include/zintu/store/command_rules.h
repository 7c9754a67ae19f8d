#pragma once
// The command rules of this system, as the event store runs them: the field
// pre-check, authentication and the command-wide access checks, the reducer,
// the provider account resolution, the account usage record, the journal
// scrubbing of deletions, agent memory upkeep and the whole-state invariants,
// with the runtime-event reducer, the spaces migration and the rules of the
// store's account operations.
//
// One immutable object for the life of the program; any thread may use it,
// since every hook only works on what it is given. store::open takes shared
// ownership; pass it without owning it:
//
//   auto store = store::open(path, std::shared_ptr<const store::Rules>(
//                                      std::shared_ptr<void>(), &store::command_rules()));

#include "zintu/store/rules.h"

namespace zintu::store {

//! The production command rules.
const Rules& command_rules();

}  // namespace zintu::store
