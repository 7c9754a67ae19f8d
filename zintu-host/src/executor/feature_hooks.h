#pragma once
// The feature functions behind command execution's hooks: agents' wake-ups
// after a commit, a connector's connection following its committed record,
// the cancellation of a removed account's sign-in, the project folders'
// deletion routine and their lock around archiving a workflow job. Each hook
// shares the components it calls, which so live as long as the Host, but
// for the deletions' removals: the service owns those and stops them at the
// host's stop, and the hooks reach them only weakly.

#include <memory>

#include "host/command_hooks.h"

namespace zintu::connectors {
class Connectors;
}
namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::sign_ins {
class SignIns;
}
namespace zintu::projects_deletion {
class Deletions;
}

namespace zintu::executor {

//! The hooks the running host executes commands with, over its components;
//! open_host installs them. Without the project folders, deletions and
//! archives of workflow jobs are refused; without the connectors or the
//! sign-ins, what concerns them is left out. A deletion removes its files in
//! `deletions`; once they are gone, it is refused "Zintu is closing".
host::CommandHooks feature_command_hooks(std::shared_ptr<host_projects::ProjectStore> projects,
                                   std::shared_ptr<connectors::Connectors> connectors,
                                   std::shared_ptr<sign_ins::SignIns> sign_ins,
                                   std::weak_ptr<projects_deletion::Deletions> deletions);

}  // namespace zintu::executor
