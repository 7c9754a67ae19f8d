#pragma once
// The rules that tie an installed skill package to its selection record in
// the application state: the source identity a package gets, the record a
// selection of a package has, and the check that a record still describes
// the package it was reviewed as.
//
// Pure functions of their values; any thread may call them.

#include <expected>
#include <string>
#include <string_view>

#include "zintu/domain/skill.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/skills/package.h"

namespace zintu::host_skills {

inline constexpr std::string_view kBuiltinSourcePrefix = "zintu-builtin:";

//! Built-in N: Local "zintu-builtin:N"; local: Local with the directory
//! (non-UTF-8 bytes replaced); GitHub: Git with the repository's web address
//! (HTTPS, the configured GitHub web host, owner and repository, nothing
//! after them) and `revision` as its reference.
domain::SkillSource skill_source_for_origin(const skills::SkillOrigin& origin,
                                            const std::optional<std::string>& revision);

//! The record a selection of `package`, installed as `install_name` in
//! `folder`, has.
domain::Skill new_skill_record(const skills::SkillPackage& package, std::string_view install_name,
                               std::string_view folder, const Uuid& id, bool enabled);
//! The same for an installed skill's manifest, under its install name.
domain::Skill new_skill_record(const skills::SkillManifest& manifest, std::string_view folder, const Uuid& id,
                               bool enabled);

//! "Selected skill '{}' no longer matches its reviewed package" unless the
//! record's install path is `folder` (a record without one matches only a
//! folder whose bytes are not UTF-8, which no record could name), its version
//! is the package's content digest and its source the package's identity.
[[nodiscard]] std::expected<void, AppError> verify_selected_skill_package(const domain::Skill& record,
                                                            const skills::SkillPackage& package,
                                                            std::string_view folder);

//! Whether two GitHub sources name the same skill: owners and repositories
//! equal ignoring ASCII letter case, subdirectories byte for byte; the
//! references are not compared.
bool same_github_skill(const skills::GitHubSource& a, const skills::GitHubSource& b);

//! Whether the record's source is the built-in source identity of `workflow`.
bool is_builtin_source(const domain::Skill& record, std::string_view workflow);

}  // namespace zintu::host_skills
