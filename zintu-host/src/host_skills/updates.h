#pragma once
// Which marketplaces the installed skills still depend on, and which
// installed standalone GitHub skills and plugins the cached marketplace
// listings offer newer content for.
//
// Pure functions of the values they are given; any thread may call them.

#include <memory>
#include <vector>

#include "host_skills/snapshot.h"
#include "zintu/skills/records.h"
#include "zintu/skills/source.h"

namespace zintu::host_skills {

//! True while some installed plugin came from `source` (the built-in
//! marketplace matches itself, local files by path components, HTTPS URLs
//! byte for byte), or while any standalone GitHub skill is installed, since
//! its updates may come from any marketplace.
bool marketplace_source_in_use(const skills::MarketplaceSource& source, const SkillsSnapshot& snapshot);

//! The updates the listings offer, in the snapshot's order. A standalone
//! GitHub skill without a problem gets one when every catalogue item that is
//! the same skill under the same name (items of the listings' plugins left
//! out) offers the same reference and digest, and that differs from what is
//! installed. A plugin without a problem gets one when its marketplace's
//! listing has exactly one plugin of its name, every skill of it is in the
//! catalogue, and the skills offered are not the installed ones.
AvailableUpdates pending_skill_updates(const SkillsSnapshot& snapshot,
                                       const std::vector<std::shared_ptr<const skills::Marketplace>>& listings);

}  // namespace zintu::host_skills
