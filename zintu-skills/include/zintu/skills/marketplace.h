#pragma once
// Loading a marketplace from its source: the built-in catalogue, a catalogue
// file, a catalogue at an HTTPS address, or a GitHub repository that holds a
// catalogue or plain skill folders. Also the discovery of skill packages in a
// repository's files.
//
// The operations keep no state and lock nothing; they run on the calling
// thread and block on the network within one deadline per load.

#include <optional>
#include <string>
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

//! One file of the repository from GitHub's raw content host.
Result<std::string> fetch_raw_github_file(const GitHubSource& source, std::string_view path, std::uint64_t max_bytes,
                                          Deadline deadline);
//! Reads the repository a GitHub link names as a marketplace.
Result<Marketplace> read_github_marketplace(const MarketplaceSource& source, const GitHubMarketplaceLocation& location,
                                            const ResourceLimits& limits, Deadline deadline);
//! The marketplace the source names.
Result<Marketplace> load_marketplace(const MarketplaceSource& source, const ResourceLimits& limits);

}  // namespace zintu::skills
