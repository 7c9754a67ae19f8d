// The reducer's cases for messages, channels and teams.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::SendMessage&) { return not_built("SendMessage"); }
Outcome apply_case(Case&, const Action::MessageAgent&) { return not_built("MessageAgent"); }
Outcome apply_case(Case&, const Action::CreateChannel&) { return not_built("CreateChannel"); }
Outcome apply_case(Case&, const Action::SetChannelMembers&) { return not_built("SetChannelMembers"); }
Outcome apply_case(Case&, const Action::PostChannel&) { return not_built("PostChannel"); }
Outcome apply_case(Case&, const Action::CreateTeam&) { return not_built("CreateTeam"); }
Outcome apply_case(Case&, const Action::SetTeamMembers&) { return not_built("SetTeamMembers"); }

}  // namespace zintu::apply
