#pragma once
// Skill projection into agent runs and provider terminals: the enabled
// selections, verified against their installed packages, are copied into a
// new private directory of the caller (itself a skills library), and a
// compact JSON instruction text names them with their `skill_root`. A
// confined run gets the same library as a view instead: prepared once per
// selection of packages, read-only, and laid by its sandbox over its own new
// directory as a fresh writable copy whose changes end with the run.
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
//! The data directory's folder of prepared views, one folder per selection.
inline constexpr std::string_view kSkillViewsFolder = "skill-views";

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

//! A projection to be shown through a view: `projection.skill_root` is the
//! caller's new directory, left empty; `source` is the prepared library
//! that holds what a copy would (the same files and manifests), shared by
//! every run of the same selection. Nothing may write into `source`.
struct SkillView {
  SkillProjection projection;
  std::string source;
};

//! As `project_skills_into_run_dir`, with the copies made once per selection
//! into the prepared view instead of into `directory`. Its failures are those
//! of the projection, and "The selected skills could not be prepared for a
//! run" with the system error.
[[nodiscard]] std::expected<std::optional<SkillView>, AppError> project_skill_view(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& directory);

//! Removes every prepared view of the data directory: at start-up, when no
//! run can be showing one (a view made before a crash may be incomplete on
//! the disk, its copies unflushed).
[[nodiscard]] std::expected<void, AppError> remove_skill_views(const std::filesystem::path& data_dir);

}  // namespace zintu::host_skills
