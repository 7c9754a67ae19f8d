#pragma once
// The check of a selected built-in workflow against the host's own copy of it.
//
// This host version carries no built-in workflow content yet, so every
// built-in workflow is refused as not included; packages of other origins pass.
// Pure; any thread may call it.

#include <expected>
#include <string_view>

#include "skills/selected_skill.h"
#include "zintu/error/app_error.h"

namespace zintu::workflows {

inline constexpr std::string_view kBuiltinNotIncluded = "This built-in workflow is not included in this Zintu version";

//! Passes a package whose origin is not built-in; a built-in one must match
//! the host's own copy, and one the host does not contain fails with
//! "This built-in workflow is not included in this Zintu version".
[[nodiscard]] std::expected<void, AppError> load_builtin_workflow(const skills::SelectedSkill& selected);

}  // namespace zintu::workflows
