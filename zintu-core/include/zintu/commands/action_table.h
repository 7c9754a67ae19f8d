#pragma once
// Per-action classifications as tables. A classifier says, for every kind of
// action, what one layer does with it: `Classify::of<Action::X>()` for each X,
// written as one chain of `if constexpr` branches whose last branch is
// `static_assert(kUnclassified<A>)`. action_table() asks it about all the
// actions in the variant's order, so a classifier without an answer for a new
// action stops the build, and a look-up costs an index, not a visit.
//
// Constant tables; any thread may read them.

#include <array>
#include <type_traits>

#include "zintu/commands/action.h"

namespace zintu::commands {

//! Whether A is one of Ts.
template <class A, class... Ts>
inline constexpr bool kActionIn = (std::is_same_v<A, Ts> || ...);

//! Never true: the last branch of a classifier, naming the action it lacks.
template <class A>
inline constexpr bool kUnclassified = false;

//! Classify::of<A>() for every action A, indexed as Action::v.
template <class Classify>
constexpr auto action_table() {
#define ZINTU_ACTION_ROW(name) Classify::template of<Action::name>(),
  return std::array{ZINTU_ACTION_LIST(ZINTU_ACTION_ROW, ZINTU_ACTION_ROW)};
#undef ZINTU_ACTION_ROW
}

}  // namespace zintu::commands
