#pragma once
// The built-in workflows at every start: each is installed in the private
// library and selected, copies whose content differs from the host's are
// upgraded while their records still describe them, and what the user chose
// stays (a disabled record, a copy under another name, a name that belongs
// to something else).
//
// Called once by start-up on the main thread, before clients are served.

#include <expected>

#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

inline constexpr std::string_view kBuiltinWorkflowsFailed =
    "Built-in workflows could not be installed; inspect Skills settings";

//! Takes the skills lock for the whole run; the first failure ends it, and
//! what was done before it stays.
[[nodiscard]] std::expected<void, AppError> reconcile_builtin_workflows(SkillsService& service, host::Host& host);

}  // namespace zintu::host_skills
