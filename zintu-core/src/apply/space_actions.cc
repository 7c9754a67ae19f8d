// The reducer's cases for spaces and people actions.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::CreateSpace&) { return not_built("CreateSpace"); }
Outcome apply_case(Case&, const Action::UpdateSpace&) { return not_built("UpdateSpace"); }
Outcome apply_case(Case&, const Action::SetSpaceLayout&) { return not_built("SetSpaceLayout"); }
Outcome apply_case(Case&, const Action::RemoveSpace&) { return not_built("RemoveSpace"); }
Outcome apply_case(Case&, const Action::ShareSpace&) { return not_built("ShareSpace"); }
Outcome apply_case(Case&, const Action::UnshareSpace&) { return not_built("UnshareSpace"); }
Outcome apply_case(Case&, const Action::SetSpaceDefaultAccount&) { return not_built("SetSpaceDefaultAccount"); }
Outcome apply_case(Case&, const Action::SetAccountSharing&) { return not_built("SetAccountSharing"); }
Outcome apply_case(Case&, const Action::AddPerson&) { return not_built("AddPerson"); }
Outcome apply_case(Case&, const Action::RenamePerson&) { return not_built("RenamePerson"); }
Outcome apply_case(Case&, const Action::SetDesktopRole&) { return not_built("SetDesktopRole"); }

}  // namespace zintu::apply
