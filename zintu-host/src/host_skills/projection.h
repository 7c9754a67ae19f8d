#pragma once
// Skill projection into agent runs and provider terminals: the enabled
// selections, verified against their installed packages, are copied into a
// new private directory of the caller (itself a skills library), and a
// compact JSON instruction text names them with their `skill_root`.
//
// Any thread may call these, holding no host lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_skills/selected_skill.h"
#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

inline constexpr std::size_t kMostProjectedInstructionBytes = 32000;

//! A projection: the instruction text and the absolute projection directory.
struct SkillProjection {
  std::string text;
  std::string skill_root;
};

//! The enabled selections in state order, each with its verified installed
//! package, within the prompt limits and with no interrupted update. The
//! caller holds the skills lock.
[[nodiscard]] std::expected<std::vector<SelectedSkill>, AppError> collect_selected_skills(const SkillsService& service,
                                                                            host::Host& host);

//! Takes the skills lock and projects the enabled skills into `directory`,
//! which must not exist yet (its parent must). None when no skill is enabled:
//! nothing is then created. The directory is the caller's afterwards, also
//! when a later step fails. `context` goes to the renderer unchanged.
[[nodiscard]] std::expected<std::optional<SkillProjection>, AppError> project_skills_into_run_dir(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& directory);

}  // namespace zintu::host_skills
