// The reducer's cases for agent actions.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::SaveMemory&) { return not_built("SaveMemory"); }
Outcome apply_case(Case&, const Action::SaveSharedMemory&) { return not_built("SaveSharedMemory"); }
Outcome apply_case(Case&, const Action::SetAgentConfig&) { return not_built("SetAgentConfig"); }
Outcome apply_case(Case&, const Action::SetAgentAccount&) { return not_built("SetAgentAccount"); }
Outcome apply_case(Case&, const Action::RenameAgent&) { return not_built("RenameAgent"); }
Outcome apply_case(Case&, const Action::DeleteAgent&) { return not_built("DeleteAgent"); }
Outcome apply_case(Case&, const Action::SetAgentArchived&) { return not_built("SetAgentArchived"); }
Outcome apply_case(Case&, const Action::CreateIndependentAgent&) { return not_built("CreateIndependentAgent"); }
Outcome apply_case(Case&, const Action::CreateDesktopAgent&) { return not_built("CreateDesktopAgent"); }
Outcome apply_case(Case&, const Action::CreateIndependentAgentFromDefaults&) { return not_built("CreateIndependentAgentFromDefaults"); }
Outcome apply_case(Case&, const Action::CreateAgent&) { return not_built("CreateAgent"); }
Outcome apply_case(Case&, const Action::CancelAgent&) { return not_built("CancelAgent"); }
Outcome apply_case(Case&, const Action::CreateSpaceAgent&) { return not_built("CreateSpaceAgent"); }

}  // namespace zintu::apply
