#include "workflows/builtin.h"

#include <variant>

namespace zintu::workflows {

std::expected<void, AppError> load_builtin_workflow(const skills::SelectedSkill& selected) {
  if (!std::holds_alternative<skills::SkillOrigin::BuiltIn>(selected.package.origin.v)) return {};
  return fail(kBuiltinNotIncluded);
}

}  // namespace zintu::workflows
