// The reducer's cases for window, document, profile and browser actions.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::OpenDocument&) { return not_built("OpenDocument"); }
Outcome apply_case(Case&, const Action::OpenWindow&) { return not_built("OpenWindow"); }
Outcome apply_case(Case&, const Action::CloseWindow&) { return not_built("CloseWindow"); }
Outcome apply_case(Case&, const Action::RenameWindow&) { return not_built("RenameWindow"); }
Outcome apply_case(Case&, const Action::UpdateNote&) { return not_built("UpdateNote"); }
Outcome apply_case(Case&, const Action::ArrangeWindow&) { return not_built("ArrangeWindow"); }
Outcome apply_case(Case&, const Action::SwapWindows&) { return not_built("SwapWindows"); }
Outcome apply_case(Case&, const Action::SetBrowserProfile&) { return not_built("SetBrowserProfile"); }
Outcome apply_case(Case&, const Action::BrowserOperation&) { return not_built("BrowserOperation"); }
Outcome apply_case(Case&, const Action::CreateProfile&) { return not_built("CreateProfile"); }
Outcome apply_case(Case&, const Action::RenameProfile&) { return not_built("RenameProfile"); }
Outcome apply_case(Case&, const Action::DeleteProfile&) { return not_built("DeleteProfile"); }

}  // namespace zintu::apply
