#pragma once
// The discovery of skill packages in a repository's files, for a repository
// read as a marketplace and for the plugins of a plugin marketplace. Pure;
// any thread.

#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/skills/archive.h"
#include "zintu/skills/error.h"
#include "zintu/skills/github_fetch.h"
#include "zintu/skills/records.h"

namespace zintu::skills {

//! One catalogue entry per selected SKILL.md of the repository files: under
//! the plugin folder (or its "skills" folder), under the listed skill paths
//! when `skills` gives them, or everywhere with `whole_repository`. Entry ids
//! depend only on the label, the repository and the file's path.
Result<std::vector<CatalogEntry>> discover_skill_packages(const GitHubSource& repository, const ArchiveFiles& files,
                                                          std::string_view plugin_folder, const json::Value* skills,
                                                          std::string_view label, bool whole_repository,
                                                          const ResourceLimits& limits);

}  // namespace zintu::skills
