#pragma once
// Catalogue installs: a catalogue entry chosen by its exact ID, or every skill
// of one plugin, fetched from GitHub and checked against what the catalogue
// promised. Writing the packages into a library is the caller's next step.
//
// Each call keeps its working state to itself and runs on the calling thread.

#include <string>
#include <string_view>
#include <vector>

#include "zintu/skills/error.h"
#include "zintu/skills/package.h"
#include "zintu/skills/records.h"

namespace zintu::skills {

struct ResolvedPlugin {
  PluginIdentity identity;
  std::string description;
  std::vector<std::string> notices;
  //! One per entry ID of the plugin, in the plugin's order.
  std::vector<SkillPackage> packages;
};

//! The checked package of the entry whose id is exactly `id`.
Result<SkillPackage> resolve_catalog_entry(const Marketplace& marketplace, std::string_view id,
                                           const ResourceLimits& limits);
//! The checked packages of the plugin named `name`; entries sharing a
//! repository and ref are downloaded once.
Result<ResolvedPlugin> resolve_plugin(const Marketplace& marketplace, std::string_view name,
                                      const ResourceLimits& limits);

}  // namespace zintu::skills
