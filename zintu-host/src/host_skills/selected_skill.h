#pragma once
// An agent's skill selections as the prompt builder reads them.
//
// Plain values; any thread may use its own.

#include <string>

#include "zintu/skills/package.h"

namespace zintu::host_skills {

//! One skill selection of an agent.
struct SkillSelection {
  //! The command name under which the skill is selected.
  std::string name;
  bool enabled = false;
};

//! An enabled selection resolved to its installed package, in the agent's selection order.
struct SelectedSkill {
  //! The command name (the folder name in a run's skill projection).
  std::string install_name;
  skills::SkillPackage package;
};

}  // namespace zintu::host_skills
