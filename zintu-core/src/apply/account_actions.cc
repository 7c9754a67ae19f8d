// The reducer's cases for accounts, connectors, skills and devices.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::UpsertAccount&) { return not_built("UpsertAccount"); }
Outcome apply_case(Case&, const Action::RemoveAccount&) { return not_built("RemoveAccount"); }
Outcome apply_case(Case&, const Action::UpsertConnector&) { return not_built("UpsertConnector"); }
Outcome apply_case(Case&, const Action::CallConnector&) { return not_built("CallConnector"); }
Outcome apply_case(Case&, const Action::RemoveConnector&) { return not_built("RemoveConnector"); }
Outcome apply_case(Case&, const Action::UpsertSkill&) { return not_built("UpsertSkill"); }
Outcome apply_case(Case&, const Action::RemoveSkill&) { return not_built("RemoveSkill"); }
Outcome apply_case(Case&, const Action::UpsertDevice&) { return not_built("UpsertDevice"); }
Outcome apply_case(Case&, const Action::SetAccountHostBinding&) { return not_built("SetAccountHostBinding"); }
Outcome apply_case(Case&, const Action::RevokeDevice&) { return not_built("RevokeDevice"); }
Outcome apply_case(Case&, const Action::RemoveDevice&) { return not_built("RemoveDevice"); }
Outcome apply_case(Case&, const Action::LinkDevice&) { return not_built("LinkDevice"); }

}  // namespace zintu::apply
