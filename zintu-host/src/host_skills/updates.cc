/*
 * Compares what is installed with the marketplace listings it is handed, along two paths. A
 * standalone GitHub skill is looked for in every listing, a plugin only in the first listing whose
 * source equals its own. Where the answer is unclear, as with offers that disagree or two plugins
 * of one name, no update is reported. The results share ownership of the listing they came from.
 */
#include "host_skills/updates.h"

#include <algorithm>
#include <variant>

#include "host_skills/workflow_records.h"

namespace zintu::host_skills {

using skills::CatalogEntry;
using skills::CatalogPlugin;
using skills::GitHubSource;
using skills::Marketplace;
using skills::marketplace_source_eq;
using skills::MarketplaceSource;
using skills::SkillManifest;
using skills::SkillOrigin;

namespace {

// The result points into the manifest and is valid only as long as that is; null stands for any
// other origin.
const GitHubSource* github_origin(const SkillManifest& manifest) {
  const auto* g = std::get_if<SkillOrigin::GitHub>(&manifest.origin.v);
  return g ? &g->source : nullptr;
}

// An installed skill of its own (not a plugin's) from GitHub, with no problem.
const GitHubSource* standalone_github(const InstalledListing& entry) {
  if (!entry.manifest || entry.manifest->plugin || entry.problem) return nullptr;
  return github_origin(*entry.manifest);
}

// Ids are compared within one listing only, so the same id in another marketplace's plugin does
// not count.
bool in_some_plugin(const Marketplace& listing, const CatalogEntry& item) {
  return std::ranges::any_of(listing.plugins,
                             [&](const CatalogPlugin& p) { return std::ranges::find(p.entry_ids, item.id) != p.entry_ids.end(); });
}

// Whether an offer differs from the installed copy: no recorded reference,
// another named reference, or another named digest.
bool offer_differs(const CatalogEntry& offer, const SkillManifest& installed) {
  // With "v1" installed, an offer of "v2" differs. An offer with no reference and the installed
  // digest does not, and neither does one with no reference and no digest, as it gives nothing to
  // compare.
  if (!installed.revision) return true;
  if (!offer.source.git_ref.empty() && offer.source.git_ref != *installed.revision) return true;
  return offer.content_sha256 && *offer.content_sha256 != installed.content_sha256;
}

// `item` points into the listing's entries, and the shared pointer beside it keeps them alive.
struct Offer {
  const CatalogEntry* item;
  std::shared_ptr<const Marketplace> listing;
};

void add_skill_update(const InstalledListing& entry, const GitHubSource& installed,
                      const std::vector<std::shared_ptr<const Marketplace>>& listings, AvailableUpdates& out) {
  std::vector<Offer> offers;
  for (const auto& listing : listings) {
    if (!listing) continue;
    for (const CatalogEntry& item : listing->manifest.entries) {
      if (item.name != entry.name || !same_github_skill(item.source, installed)) continue;
      if (in_some_plugin(*listing, item)) continue;
      offers.push_back(Offer{&item, listing});
    }
  }
  if (offers.empty()) return;
  const CatalogEntry& first = *offers.front().item;
  // If one marketplace offers "v2" and another "v3", there is no telling which is newer, so
  // neither is reported. An offer without a reference disagrees with "v2" as well. When all agree,
  // the first listing in order supplies the update.
  const bool agree = std::ranges::all_of(offers, [&](const Offer& o) {
    return o.item->source.git_ref == first.source.git_ref && o.item->content_sha256 == first.content_sha256;
  });
  // The manifest can be read here because standalone_github returned a source for this entry.
  if (!agree || !offer_differs(first, *entry.manifest)) return;
  out.skills.push_back(SkillUpdate{entry.name, first.id, offers.front().listing});
}

// Whether the listing's plugin offers exactly what the installed members are.
bool plugin_current(const PluginListing& plugin, const std::vector<const CatalogEntry*>& offered) {
  // The search below only proves that each offered skill is installed. Without the size test, a
  // plugin with three members of which two are still offered would pass as current.
  if (offered.size() != plugin.members.size()) return false;
  return std::ranges::all_of(offered, [&](const CatalogEntry* item) {
    return std::ranges::any_of(plugin.members, [&](const InstalledListing& m) {
      if (m.name != item->name || !m.manifest) return false;
      const GitHubSource* origin = github_origin(*m.manifest);
      if (origin == nullptr || !same_github_skill(*origin, item->source)) return false;
      if (item->content_sha256 && *item->content_sha256 != m.manifest->content_sha256) return false;
      // An offer without a reference accepts any installed revision. One with a reference needs
      // that very revision, so a member with none recorded is not current.
      return item->source.git_ref.empty() || m.manifest->revision == item->source.git_ref;
    });
  });
}

void add_plugin_update(const PluginListing& plugin, const std::vector<std::shared_ptr<const Marketplace>>& listings,
                       AvailableUpdates& out) {
  const auto listing = std::ranges::find_if(listings, [&](const std::shared_ptr<const Marketplace>& l) {
    return l && marketplace_source_eq(l->source, plugin.identity.source);
  });
  if (listing == listings.end()) return;
  const Marketplace& m = **listing;
  const CatalogPlugin* match = nullptr;
  std::size_t matches = 0;
  for (const CatalogPlugin& p : m.plugins) {
    if (p.name != plugin.identity.name || p.marketplace != plugin.identity.marketplace) continue;
    match = &p;
    ++matches;
  }
  // Zero means the marketplace no longer lists the plugin, two or more that the name is ambiguous;
  // both end without an update.
  if (matches != 1) return;
  std::vector<const CatalogEntry*> offered;
  for (const std::string& id : match->entry_ids) {
    const auto item = std::ranges::find(m.manifest.entries, id, &CatalogEntry::id);
    // Leaving the entry out instead would make the counts differ in plugin_current and report an
    // update for a plugin the catalogue does not fully describe.
    if (item == m.manifest.entries.end()) return;
    offered.push_back(&*item);
  }
  if (!plugin_current(plugin, offered)) out.plugins.push_back(PluginUpdate{plugin.identity, *listing});
}

}  // namespace

bool marketplace_source_in_use(const MarketplaceSource& source, const SkillsSnapshot& snapshot) {
  if (std::ranges::any_of(snapshot.plugins,
                          [&](const PluginListing& p) { return marketplace_source_eq(p.identity.source, source); })) {
    return true;
  }
  return std::ranges::any_of(snapshot.installed, [](const InstalledListing& e) {
    return e.manifest && !e.manifest->plugin && github_origin(*e.manifest) != nullptr;
  });
}

AvailableUpdates pending_skill_updates(const SkillsSnapshot& snapshot,
                                       const std::vector<std::shared_ptr<const Marketplace>>& listings) {
  AvailableUpdates out;
  for (const InstalledListing& entry : snapshot.installed) {
    if (const GitHubSource* installed = standalone_github(entry)) add_skill_update(entry, *installed, listings, out);
  }
  for (const PluginListing& plugin : snapshot.plugins) {
    // The partly enabled hint is a problem too, so such a plugin is offered no update until its
    // members are all on or all off.
    if (!plugin.problem) add_plugin_update(plugin, listings, out);
  }
  return out;
}

}  // namespace zintu::host_skills
