// The reducer's cases for tasks, delegation, work and workflow jobs.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::CreateTask&) { return not_built("CreateTask"); }
Outcome apply_case(Case&, const Action::Delegate&) { return not_built("Delegate"); }
Outcome apply_case(Case&, const Action::DelegateWorkflow&) { return not_built("DelegateWorkflow"); }
Outcome apply_case(Case&, const Action::ReportActivity&) { return not_built("ReportActivity"); }
Outcome apply_case(Case&, const Action::StartWork&) { return not_built("StartWork"); }
Outcome apply_case(Case&, const Action::StartWorkflowWork&) { return not_built("StartWorkflowWork"); }
Outcome apply_case(Case&, const Action::StartWorkflowJob&) { return not_built("StartWorkflowJob"); }
Outcome apply_case(Case&, const Action::AcknowledgeWorkflowJob&) { return not_built("AcknowledgeWorkflowJob"); }
Outcome apply_case(Case&, const Action::ArchiveWorkflowJob&) { return not_built("ArchiveWorkflowJob"); }
Outcome apply_case(Case&, const Action::ActivateWorkflowJob&) { return not_built("ActivateWorkflowJob"); }
Outcome apply_case(Case&, const Action::ReturnWork&) { return not_built("ReturnWork"); }
Outcome apply_case(Case&, const Action::CancelWork&) { return not_built("CancelWork"); }

}  // namespace zintu::apply
