#pragma once
// Skill projection into agent runs and provider terminals: the enabled
// selections, verified against their installed packages, are copied into a
// new private directory of the caller (itself a skills library), and a
// compact JSON instruction text names them with their `skill_root`.
//
// Any thread may call these, holding no host lock.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skills/selected_skill.h"
#include "skills/service.h"
#include "zintu/error/app_error.h"

namespace zintu::host {
class Host;
}

namespace zintu::skills {

inline constexpr std::size_t kMostProjectedInstructionBytes = 32000;

//! A projection: the instruction text and the absolute projection directory.
struct SkillProjection {
  std::string text;
  std::string skill_root;
  //! For a shared projection: keeps its directory while held.
  std::shared_ptr<const void> hold;
};

//! The enabled selections in state order, each with its verified installed
//! package, within the prompt limits and with no interrupted update. The
//! caller holds the skills lock.
std::expected<std::vector<SelectedSkill>, AppError> collect_selected_skills(const SkillsService& service,
                                                                            host::Host& host);

//! Takes the skills lock and projects the enabled skills into `directory`,
//! which must not exist yet (its parent must). None when no skill is enabled:
//! nothing is then created. The directory is the caller's afterwards, also
//! when a later step fails. `context` goes to the renderer unchanged.
std::expected<std::optional<SkillProjection>, AppError> project_skills_into_run_dir(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& directory);

//! The same projection for agent runs, whose copies are shared: the selected
//! packages are copied into a new directory below `shared_root` (its earlier
//! contents removed on the first call of the process), which every run reads
//! through its confinement's read-only view and which is reused for as long
//! as the selected packages and every file and folder of the copies (inode,
//! type, size, change times) stay as made. A projection made anew replaces the
//! old one, whose directory goes once no run holds it any more. The text is
//! rendered anew for each call; `context` goes to the renderer unchanged.
std::expected<std::optional<SkillProjection>, AppError> project_skills_for_runs(
    SkillsService& service, host::Host& host, std::string_view context, const std::filesystem::path& shared_root);

}  // namespace zintu::skills
