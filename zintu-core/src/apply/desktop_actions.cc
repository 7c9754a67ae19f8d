// The reducer's cases for desktop, settings and provider actions.

#include "apply/cases.h"

namespace zintu::apply {

using commands::Action;

Outcome apply_case(Case&, const Action::CreateDesktop&) { return not_built("CreateDesktop"); }
Outcome apply_case(Case&, const Action::DeleteDesktop&) { return not_built("DeleteDesktop"); }
Outcome apply_case(Case&, const Action::SwitchDesktop&) { return not_built("SwitchDesktop"); }
Outcome apply_case(Case&, const Action::RenameDesktop&) { return not_built("RenameDesktop"); }
Outcome apply_case(Case&, const Action::SetDesktopColor&) { return not_built("SetDesktopColor"); }
Outcome apply_case(Case&, const Action::SetDesktopAppearance&) { return not_built("SetDesktopAppearance"); }
Outcome apply_case(Case&, const Action::SetDesktopIntelligence&) { return not_built("SetDesktopIntelligence"); }
Outcome apply_case(Case&, const Action::SetLocalComputerAccess&) { return not_built("SetLocalComputerAccess"); }
Outcome apply_case(Case&, const Action::SetDesktopLayout&) { return not_built("SetDesktopLayout"); }
Outcome apply_case(Case&, const Action::SetDesktopWallpaper&) { return not_built("SetDesktopWallpaper"); }
Outcome apply_case(Case&, const Action::UpdateProvider&) { return not_built("UpdateProvider"); }
Outcome apply_case(Case&, const Action::UpgradeProviderMajor&) { return not_built("UpgradeProviderMajor"); }
Outcome apply_case(Case&, const Action::UpdateSettings&) { return not_built("UpdateSettings"); }
Outcome apply_case(Case&, const Action::SetWorkflowPreset&) { return not_built("SetWorkflowPreset"); }

}  // namespace zintu::apply
