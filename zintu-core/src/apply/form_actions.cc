// The reducer's cases for forms and permission requests.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::RequestForm&) { return not_built("RequestForm"); }
Outcome apply_case(Case&, const Action::UpdateForm&) { return not_built("UpdateForm"); }
Outcome apply_case(Case&, const Action::AnswerForm&) { return not_built("AnswerForm"); }
Outcome apply_case(Case&, const Action::RequestPermission&) { return not_built("RequestPermission"); }
Outcome apply_case(Case&, const Action::ApprovePermission&) { return not_built("ApprovePermission"); }

}  // namespace zintu::apply
