#pragma once
// The command rules the host's event store runs: the core's field checks,
// access checks, reducer and whole-state rules, assembled for the store.
//
// The object keeps no state; any thread may share it.

#include <memory>

#include "zintu/store/rules.h"

namespace zintu::host {

//! The rules of this build, for store::open.
std::shared_ptr<const store::Rules> command_rules();

}  // namespace zintu::host
