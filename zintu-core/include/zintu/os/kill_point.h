#pragma once
// A named moment at which a test build can be made to die, so that a test
// plays a host killed exactly there (between two renames, say) and checks
// what the next start makes of it.

#include <string_view>

namespace zintu::os {

//! In a test build, a process whose ZINTU_KILL_AT names `step` writes "kill
//! point: {step}" to standard error and kills itself with SIGKILL; elsewhere,
//! and in every other build, nothing happens.
void kill_point(std::string_view step);

}  // namespace zintu::os
