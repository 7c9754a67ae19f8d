#pragma once
// The feature functions behind command execution's hooks: agents' wake-ups
// after a commit, the project folders' deletion routine and their lock
// around archiving a workflow job.

#include "host/command_hooks.h"

namespace zintu::executor {

//! The hooks the running host executes commands with; open_host installs them.
host::CommandHooks feature_command_hooks();

}  // namespace zintu::executor
