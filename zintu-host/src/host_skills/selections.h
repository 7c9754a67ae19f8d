#pragma once
// Selection records: how an installed skill reaches agent prompts. A skill
// is offered only while a core Skill record of its name is enabled; the
// records change only through UpsertSkill and RemoveSkill commands committed
// for the calling thread's principal. Here: enabling and disabling within
// the prompt limits, installing and recording a reviewed package, fetching a
// catalogue skill, and removing a skill.
//
// Functions that take the skills lock say so; the others expect the caller
// to hold it. No host lock may be held by the caller.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"
#include "zintu/skills/package.h"
#include "zintu/skills/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

inline constexpr std::size_t kMostCustomSkills = 8;

//! The library folder of an installed skill.
std::string installed_skill_folder(const skills::SkillLibrary& library, std::string_view name);

//! Refuses names whose update was interrupted: an update receipt of one of
//! `names`, or an incomplete plugin receipt that lists one of them or whose
//! identity is the plugin of one's manifest.
[[nodiscard]] std::expected<void, AppError> refuse_interrupted_updates(const SkillsService& service,
                                                         const std::set<std::string>& names);

//! Takes the skills lock and enables or disables the selection of `name`.
[[nodiscard]] std::expected<void, AppError> set_skill_enabled(SkillsService& service, host::Host& host, std::string_view name,
                                                bool enabled);

//! Enables the installed skill `name` within the prompt limits, keeping the
//! `id` of its one record when it has one.
[[nodiscard]] std::expected<void, AppError> enable_skill_selection(const SkillsService& service, host::Host& host,
                                                                   const skills::SkillLibrary& library,
                                                                   std::string_view name);

//! Disables every enabled record named exactly `name`; a built-in skill
//! without a record gets a disabled one.
[[nodiscard]] std::expected<void, AppError> disable_skill_selection(const SkillsService& service, host::Host& host,
                                                      std::string_view name);

//! Takes the skills lock, installs `package` (under `install_name`, else
//! its own name), records it disabled and enables it when asked.
[[nodiscard]] std::expected<void, AppError> install_and_select_skill(SkillsService& service, host::Host& host,
                                                                     const skills::SkillPackage& package,
                                                                     std::optional<std::string> install_name,
                                                                     bool enable);

//! The checked package of a catalogue entry; no lock, nothing changed.
[[nodiscard]] std::expected<skills::SkillPackage, AppError> fetch_catalog_skill(const skills::Marketplace& marketplace,
                                                                                std::string_view id);

//! Takes the skills lock and removes a skill: disables it, and unless it is
//! a built-in one, removes its package, its records and its update receipt.
[[nodiscard]] std::expected<void, AppError> uninstall_skill(SkillsService& service, host::Host& host, std::string_view name);

}  // namespace zintu::host_skills
