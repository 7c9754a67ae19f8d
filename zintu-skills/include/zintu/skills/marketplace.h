#pragma once
// Loading a marketplace from its source: the built-in catalogue, a catalogue
// file, a catalogue at an HTTPS address, or a GitHub repository that holds a
// catalogue or plain skill folders. The discovery of skill packages in a
// repository's files is in discovery.h.
//
// The operations keep no state and lock nothing; they run on the calling
// thread and block on the network within one deadline per load.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/skills/archive.h"
#include "zintu/skills/discovery.h"
#include "zintu/skills/error.h"
#include "zintu/skills/github_fetch.h"
#include "zintu/skills/records.h"

namespace zintu::skills {

//! One file of the repository from GitHub's raw content host.
Result<std::string> fetch_raw_github_file(const GitHubSource& source, std::string_view path, std::uint64_t max_bytes,
                                          Deadline deadline);
//! Reads the repository a GitHub link names as a marketplace.
Result<Marketplace> read_github_marketplace(const MarketplaceSource& source, const GitHubMarketplaceLocation& location,
                                            const ResourceLimits& limits, Deadline deadline);
//! The marketplace the source names.
Result<Marketplace> load_marketplace(const MarketplaceSource& source, const ResourceLimits& limits);

}  // namespace zintu::skills
