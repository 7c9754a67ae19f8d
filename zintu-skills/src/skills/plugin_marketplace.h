#pragma once
// The reader of plugin marketplaces in an outside party's format: each plugin
// entry becomes a CatalogPlugin with its discovered skills, notices for the
// components that are not installed, and a problem when it cannot be offered.

#include <optional>
#include <string_view>

#include "zintu/skills/archive.h"
#include "zintu/skills/github_fetch.h"
#include "zintu/skills/records.h"

namespace zintu::skills {

//! A repository read at a commit, with the files discovery mode selects.
struct RepositorySnapshot {
  GitHubSource source;
  ArchiveFiles files;
};

//! Reads a plugin marketplace document; `repository` is the marketplace's
//! own repository when the document came from one. Only failures of the
//! document as a whole fail the call; a plugin's failure is its problem.
Result<Marketplace> read_plugin_marketplace(std::string_view bytes, MarketplaceSource source,
                                            std::optional<RepositorySnapshot> repository,
                                            const ResourceLimits& limits, Deadline deadline);

}  // namespace zintu::skills
