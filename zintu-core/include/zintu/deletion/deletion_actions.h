#pragma once
// The actions that remove a whole part of the state, as a compile-time test
// for per-action tables (is_deletion() in deletion.h asks the same of an
// action in hand).

#include "zintu/commands/action_table.h"

namespace zintu::deletion {

template <class A>
inline constexpr bool kDeletionAction =
    commands::kActionIn<A, commands::Action::DeleteDesktop, commands::Action::DeleteAgent,
                        commands::Action::RemoveSpace>;

}  // namespace zintu::deletion
