#pragma once
// The OpenCode 1 to OpenCode 2 migration: finds how the installed OpenCode 1
// was installed (its npm, Homebrew, or OpenCode's own installer), proves that
// the launcher is the one that method owns, prepares that method's
// environment, has OpenCode's own `upgrade --major --method …` do the work,
// and proves that the same launcher now reports OpenCode 2 from the same
// installation. The private update folder is removed however it ends.
//
// Blocks until done or stopped through `stop`; any thread.

#include <chrono>
#include <string_view>

#include "zintu/update/update.h"

namespace zintu::providers {

LaunchResult<UpdateOutcome> upgrade_opencode_major(std::string_view launcher, std::chrono::milliseconds budget,
                                                   const UpdateSettings& settings, const Env& host = update_host_environment(),
                                                   std::stop_token stop = {});

//! The Homebrew environment of a migration: the formula "opencode" linked as
//! prefix/bin/opencode, and not pinned.
LaunchResult<Env> brew_migration_environment(std::string_view launcher, std::string_view canonical, const Env& env,
                                             std::string_view cwd, UpdateDeadline deadline);
//! After the migration the launcher must be prefix/bin/opencode of the
//! formula "opencode-v2", which Homebrew lists as installed.
LaunchResult<void> verify_brew_migration(std::string_view launcher, std::string_view canonical, const Env& env,
                                         std::string_view cwd, UpdateDeadline deadline);

}  // namespace zintu::providers
