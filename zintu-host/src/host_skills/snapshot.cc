/*
 * Builds the snapshot in three passes over one SkillsSnapshot. The first holds the library lock
 * while it reads packages, selection records and receipts, and hands the marketplace settings on
 * as results that may be errors. The second loads the marketplace listings after that lock is
 * given up, and the third takes the lock again, rereads the settings and settles the source,
 * listing and updates by what they say now. Only a failure of the first pass fails the whole
 * build; a failure of the third becomes the catalogue error.
 */
#include "host_skills/snapshot.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "host/handle.h"
#include "host/state.h"
#include "host_skills/marketplaces.h"
#include "host_skills/receipts.h"
#include "host_skills/selections.h"
#include "host_skills/workflow_records.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/library.h"
#include "zintu/skills/marketplace.h"

namespace zintu::host_skills {

using skills::keep_notice_for_source;
using skills::LibraryIssue;
using skills::list_installed_skills;
using skills::load_marketplace;
using skills::ManagedSkill;
using skills::Marketplace;
using skills::marketplace_auto_update;
using skills::marketplace_source_eq;
using skills::MarketplaceSource;
using skills::PluginIdentity;
using skills::read_marketplace_settings;
using skills::read_skill_manifest;
using skills::Result;
using skills::selected_marketplace;
using skills::SkillLibrary;

namespace snapshot {
namespace {

constexpr std::string_view kDuplicateRecords = "Duplicate selection records; remove this skill before reinstalling it";
constexpr std::string_view kPartlyEnabled =
    "Only some plugin skills are enabled; turn the plugin off before enabling it again";
// For members named by a receipt; a selection record without a package gets kMissingPackage from
// the header instead.
constexpr std::string_view kMemberMissing = "This plugin's installed package is missing";
constexpr std::string_view kMemberChanged = "This package no longer matches the plugin installation receipt";
constexpr std::string_view kInterrupted = "Plugin installation was interrupted; remove it before reinstalling";
constexpr std::string_view kOutsideReceipt =
    "This plugin has packages outside its installation receipt; remove and reinstall it before enabling";
constexpr std::string_view kUpdateInterrupted = "Skill update was interrupted; remove and reinstall it before use";

bool is_builtin(const MarketplaceSource& source) {
  return std::holds_alternative<MarketplaceSource::BuiltIn>(source.v);
}

// The problem of an installed package with exactly its matching records.
std::optional<std::string> package_problem(const SkillsService& service, const SkillLibrary& library,
                                           const ManagedSkill& skill, const std::vector<const domain::Skill*>& matches) {
  // With two or more records under one name there is no single record to compare, so this comes
  // before the metadata check.
  if (matches.size() >= 2) return std::string(kDuplicateRecords);
  if (matches.size() == 1) {
    const domain::Skill& record = *matches.front();
    // The expected record is rebuilt from the manifest but takes over this record's own id and
    // enabled flag, so those two can never cause a mismatch; only what is derived from the package
    // can.
    if (!(record == new_skill_record(skill.manifest, skill.path, record.id, record.enabled))) {
      return fmt::format(
          "Selection metadata for '{}' does not match the installed package; disable and re-enable it after review",
          record.name);
    }
  }
  // Also reached when no record matches, so a skill that was never selected is still read and can
  // show a problem.
  auto package = read_skill_manifest(library, skill.manifest.install_name);
  if (!package) return package.error().display();
  if (auto ok = service.workflows().load_builtin_workflow(SelectedSkill{skill.manifest.install_name, *package}); !ok) {
    return ok.error().message();
  }
  return std::nullopt;
}

// The manifest is left empty, and that is how names_plugin and the first loop of group_plugins
// know to pass such a listing over.
InstalledListing missing_listing(const SkillLibrary& library, std::string name, std::string_view problem,
                                 bool enabled) {
  InstalledListing listing;
  // The folder must be worked out before the next line moves `name` away.
  listing.path = std::filesystem::path(installed_skill_folder(library, name));
  listing.name = std::move(name);
  listing.problem = std::string(problem);
  listing.enabled = enabled;
  return listing;
}

// "{}: {}" of the first member with a problem; else the partly enabled hint.
std::optional<std::string> members_problem(const std::vector<InstalledListing>& members) {
  for (const InstalledListing& m : members) {
    if (m.problem) return fmt::format("{}: {}", m.name, *m.problem);
  }
  const bool any = std::ranges::any_of(members, &InstalledListing::enabled);
  const bool all = std::ranges::all_of(members, &InstalledListing::enabled);
  // Members enabled as true, false, true give any but not all, so the hint is returned. An empty
  // list gives neither a member problem nor any, so the result is none.
  if (any && !all) return std::string(kPartlyEnabled);
  return std::nullopt;
}

// A listing without a manifest, or whose manifest names no plugin, matches no identity. Callers
// rely on a true result to mean that the manifest can be read.
bool names_plugin(const InstalledListing& entry, const PluginIdentity& identity) {
  return entry.manifest && entry.manifest->plugin && plugin_identity_eq(*entry.manifest->plugin, identity);
}

// Works in two stages: packages are first grouped by the plugin their own manifest names, then
// each receipt replaces the group of its identity with a listing built from the receipt. A plugin
// without a receipt therefore keeps its manifest-based group.
std::vector<PluginListing> group_plugins(const std::vector<InstalledListing>& installed,
                                         const std::vector<PluginReceipt>& receipts, const SkillLibrary& library) {
  std::vector<PluginListing> plugins;
  for (const InstalledListing& entry : installed) {
    if (!entry.manifest || !entry.manifest->plugin) continue;
    auto group = std::ranges::find_if(
        plugins, [&](const PluginListing& p) { return plugin_identity_eq(p.identity, *entry.manifest->plugin); });
    if (group == plugins.end()) {
      plugins.push_back(PluginListing{*entry.manifest->plugin, {}, std::nullopt, false});
      // push_back may reallocate the vector and invalidate `group`, so it is taken again from the
      // new end.
      group = std::prev(plugins.end());
    }
    group->members.push_back(entry);
  }
  for (PluginListing& p : plugins) {
    p.enabled = std::ranges::any_of(p.members, &InstalledListing::enabled);
    p.problem = members_problem(p.members);
  }
  for (const PluginReceipt& receipt : receipts) {
    // The receipt decides what the plugin consists of, so the group made from manifests goes. This
    // also means that a later receipt of the same identity replaces the listing of an earlier one.
    std::erase_if(plugins, [&](const PluginListing& p) { return plugin_identity_eq(p.identity, receipt.identity); });
    PluginListing listing{receipt.identity, {}, std::nullopt, false};
    // The views point into the receipt's own strings, which outlive this set. Missing members are
    // entered as well, though only installed entries are looked up later.
    std::set<std::string_view> listed;
    for (const ReceiptSkill& member : receipt.skills) {
      listed.insert(member.name);
      std::optional<InstalledListing> copy =
          next_matching_listing(installed, [&](const InstalledListing& e) { return e.name == member.name; });
      // `installed` also holds records that have no package, so no match here means that neither a
      // package nor a record has this name, and the member cannot be enabled.
      if (!copy) {
        listing.members.push_back(missing_listing(library, member.name, kMemberMissing, false));
        continue;
      }
      // names_plugin has to be tested first: it is false for a copy without a manifest, which
      // keeps the digest comparison from reading an empty optional. The new problem replaces any
      // the copy brought along, while the entry in `installed` keeps its own.
      if (!names_plugin(*copy, receipt.identity) || copy->manifest->content_sha256 != member.content_sha256) {
        copy->problem = std::string(kMemberChanged);
      }
      listing.members.push_back(std::move(*copy));
    }
    // A package may claim this plugin in its manifest without being in the receipt. It is added as
    // a member, so it counts towards the plugin's enabled state too.
    bool extras = false;
    for (const InstalledListing& entry : installed) {
      if (names_plugin(entry, receipt.identity) && !listed.contains(entry.name)) {
        listing.members.push_back(entry);
        extras = true;
      }
    }
    // Only one problem is shown, the broadest first: an incomplete receipt with a missing member
    // reports the interruption, not the member. Member problems are looked at only when the
    // receipt is complete and covers every package.
    if (!receipt.complete) {
      listing.problem = std::string(kInterrupted);
    } else if (extras) {
      listing.problem = std::string(kOutsideReceipt);
    } else {
      listing.problem = members_problem(listing.members);
    }
    listing.enabled = std::ranges::any_of(listing.members, &InstalledListing::enabled);
    plugins.push_back(std::move(listing));
  }
  // Being stable, the sort leaves plugins that share both marketplace and plugin name in the order
  // they were added.
  std::ranges::stable_sort(plugins, [](const PluginListing& a, const PluginListing& b) {
    return std::tie(a.identity.marketplace, a.identity.name) < std::tie(b.identity.marketplace, b.identity.name);
  });
  return plugins;
}

// What the locked read took of the marketplace settings, for the listings.
struct MarketplaceReads {
  Result<MarketplaceSource> selected;
  Result<std::vector<MarketplaceSource>> saved;
  Result<bool> auto_update;
};

// The locked read: the installed skills, the plugins and the settings, under the lock.
[[nodiscard]] std::expected<MarketplaceReads, AppError> read_installed(SkillsService& service, host::Host& host,
                                                         SkillsSnapshot& out) {
  // `locked` holds the lock until the function returns, so packages, records, receipts and
  // settings are all read under one hold. `library` refers into it.
  auto locked = lock_private_library(service);
  if (!locked) return std::unexpected(std::move(locked.error()));
  const SkillLibrary& library = locked->library;
  auto listed = list_installed_skills(library);
  if (!listed) return std::unexpected(skill_app_error(listed.error()));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const std::vector<domain::Skill>& records = state->skills;
  auto any_enabled = [&](std::string_view name) {
    return std::ranges::any_of(records, [&](const domain::Skill& r) { return r.name == name && r.enabled; });
  };

  std::set<std::string> names;
  for (const ManagedSkill& skill : listed->installed) {
    // The pointers lead into `state`, which is not changed while they are in use.
    std::vector<const domain::Skill*> matches;
    for (const domain::Skill& r : records) {
      if (r.name == skill.manifest.install_name) matches.push_back(&r);
    }
    InstalledListing entry;
    entry.name = skill.manifest.install_name;
    entry.description = skill.manifest.metadata.description;
    entry.path = std::filesystem::path(skill.path);
    entry.enabled = std::ranges::any_of(matches, [](const domain::Skill* r) { return r->enabled; });
    entry.problem = package_problem(service, library, skill, matches);
    entry.manifest = skill.manifest;
    names.insert(entry.name);
    out.installed.push_back(std::move(entry));
  }
  for (const domain::Skill& record : records) {
    // The insert fails for a name that has a package or was already seen. Three records of one
    // missing name thus give a single listing, and any_enabled still looks at all three of them.
    if (!names.insert(record.name).second) continue;
    out.installed.push_back(missing_listing(library, record.name, kMissingPackage, any_enabled(record.name)));
  }
  // Sorting comes before the grouping so that members gathered from manifests are in name order.
  std::ranges::stable_sort(out.installed, {}, &InstalledListing::name);
  std::vector<std::pair<std::string, std::string>> unreadable;
  for (const LibraryIssue& issue : listed->issues) unreadable.emplace_back(os::utf8_lossy(issue.path), issue.message);
  out.issues = format_issue_pairs(unreadable);

  auto receipts = read_plugin_receipts(service);
  if (!receipts) return std::unexpected(std::move(receipts.error()));
  // The members are copies of the listings, so names and problems must be set before this call; a
  // later change to out.installed does not reach them.
  out.plugins = group_plugins(out.installed, *receipts, library);
  return MarketplaceReads{selected_marketplace(library), read_marketplace_settings(library),
                          marketplace_auto_update(library)};
}

// The listings: update receipts and listings, without the lock.
void load_listings(SkillsService& service, const MarketplaceReads& reads, SkillsSnapshot& out) {
  if (auto pending = read_update_receipts(service); !pending) {
    out.issues.push_back("Could not verify pending skill updates: " + pending.error().message());
  } else {
    for (InstalledListing& entry : out.installed) {
      // Replaces whatever problem was found before. Since pending_skill_updates passes over a
      // standalone skill with a problem, none is offered for it while the receipt is there.
      if (pending->contains(entry.name)) entry.problem = std::string(kUpdateInterrupted);
    }
  }
  // Settled before any listing is loaded, because the loads below are given this flag. An
  // unreadable preference counts as off.
  if (!reads.auto_update) {
    out.issues.push_back("Marketplace update preference could not be read: " + reads.auto_update.error().display());
    out.auto_update = false;
  } else {
    out.auto_update = *reads.auto_update;
  }
  if (!reads.selected) {
    // out.source keeps its default value here, and the loop over the saved marketplaces then skips
    // that source as if it were the selected one.
    out.catalog_error = "Catalog settings could not be read: " + reads.selected.error().display();
  } else {
    out.source = *reads.selected;
    auto entry = load_marketplace_listing(service, out.source, out.auto_update);
    if (!entry) {
      out.catalog_error = entry.error().message();
    } else {
      // A load that succeeds can still carry a notice, which is shown beside the listing. Without
      // one, this leaves no catalogue error.
      out.catalog_error = entry->notice;
      out.listing = entry->listing;
    }
  }
  if (!reads.saved) {
    out.issues.push_back("Saved marketplaces could not be read: " + reads.saved.error().display());
    return;
  }
  std::vector<std::pair<std::string, std::string>> problems;
  for (const MarketplaceSource& source : *reads.saved) {
    // The selected marketplace was loaded above, and doing it again would report its trouble
    // twice. For the others only failures and notices are kept here; reconcile takes their
    // listings from the cache.
    if (marketplace_source_eq(source, out.source)) continue;
    auto entry = load_marketplace_listing(service, source, out.auto_update);
    if (!entry) {
      problems.emplace_back(marketplace_label(source), entry.error().message());
    } else if (entry->notice) {
      problems.emplace_back(marketplace_label(source), *entry->notice);
    }
  }
  std::ranges::move(format_issue_pairs(problems), std::back_inserter(out.issues));
}

// The reconciliation: the settings again under the lock, and the listing reconciled
// with the selection as it is now.
[[nodiscard]] std::expected<void, AppError> reconcile(SkillsService& service, SkillsSnapshot& out) {
  // The settings may have changed while the lock was free, so nothing from the first read is
  // reused. Unlike there, a setting that cannot be read is an error at this point.
  auto locked = lock_private_library(service);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto saved = saved_marketplaces(locked->library);
  if (!saved) return std::unexpected(std::move(saved.error()));
  auto selected = selected_marketplace(locked->library);
  if (!selected) return std::unexpected(skill_app_error(selected.error()));
  auto auto_update = marketplace_auto_update(locked->library);
  if (!auto_update) return std::unexpected(skill_app_error(auto_update.error()));
  out.auto_update = *auto_update;

  CatalogCache& cache = service.catalog_cache();
  // Taken while the library lock is held and kept to the end, because `cached` returns pointers
  // into cache.entries. The search for updates below therefore runs with both locks held.
  auto cache_guard = cache.mu.lock();
  if (!cache_guard) return fail(kCatalogCacheUnavailable);
  // Has to come before the first use of `cached`, since erasing moves entries and would leave its
  // pointers dangling. It also keeps marketplaces that are no longer saved from offering updates.
  std::erase_if(cache.entries, [&](const CatalogCacheEntry& e) { return !holds_source(*saved, e.source); });
  auto cached = [&](const MarketplaceSource& s) -> const CatalogCacheEntry* {
    auto it = std::ranges::find_if(cache.entries,
                                   [&](const CatalogCacheEntry& e) { return marketplace_source_eq(e.source, s); });
    return it == cache.entries.end() ? nullptr : &*it;
  };

  // This needs out.source to be still the source the notice was loaded for, which is why
  // out.source is assigned only after the listing is settled.
  out.catalog_error = keep_notice_for_source(std::move(out.catalog_error), out.source, *selected);
  if (const CatalogCacheEntry* entry = cached(*selected)) {
    out.listing = entry->listing;
    out.catalog_error = entry->notice;
  } else {
    // The listing from the second pass may belong to a source that is no longer selected, so it is
    // not kept without a cache entry to back it.
    out.listing = nullptr;
  }
  // The built-in marketplace can be loaded on the spot, so lacking a cached listing is no error
  // for it. Any other source gets the general text, unless a more exact error is already set.
  if (!out.listing && is_builtin(*selected)) {
    auto builtin = load_marketplace(*selected, host_skill_limits());
    if (!builtin) return std::unexpected(skill_app_error(builtin.error()));
    out.listing = std::make_shared<const Marketplace>(std::move(*builtin));
    out.catalog_error.reset();
  } else if (!out.listing && !out.catalog_error) {
    out.catalog_error = std::string(kNoSavedListings);
  }
  out.source = *selected;

  out.marketplaces.clear();
  for (const MarketplaceSource& source : *saved) {
    // The built-in marketplace goes by its label. Others show the name in their cached listing,
    // and fall back to the label when there is none.
    const CatalogCacheEntry* entry = is_builtin(source) ? nullptr : cached(source);
    out.marketplaces.push_back(MarketplaceSummary{
        source, entry && entry->listing ? entry->listing->manifest.name : marketplace_label(source)});
  }
  // Sharing ownership lets an update keep its listing after the cache has dropped the entry.
  std::vector<std::shared_ptr<const Marketplace>> listings;
  for (const CatalogCacheEntry& entry : cache.entries) {
    if (entry.listing) listings.push_back(entry.listing);
  }
  // Reads the installed skills and plugins from `out`, so it runs once they are complete; the two
  // update lists are filled from its result afterwards.
  AvailableUpdates updates = service.workflows().find_available_updates(out, listings);
  out.skill_updates = std::move(updates.skills);
  out.plugin_updates = std::move(updates.plugins);
  return {};
}

}  // namespace
}  // namespace snapshot

std::vector<std::string> format_issue_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [subject, message] : pairs) out.push_back(fmt::format("{}: {}", subject, message));
  return out;
}

// Returning a copy lets group_plugins overwrite a member's problem without touching the installed
// list. An empty span gives none.
std::optional<InstalledListing> next_matching_listing(std::span<const InstalledListing> listings,
                                                      const std::function<bool(const InstalledListing&)>& test) {
  for (const InstalledListing& listing : listings) {
    if (test(listing)) return listing;
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<SkillsSnapshot, AppError> build_skills_snapshot(SkillsService& service, host::Host& host) {
  SkillsSnapshot out;
  auto reads = snapshot::read_installed(service, host, out);
  if (!reads) return std::unexpected(std::move(reads.error()));
  // The first lock ended when read_installed returned, so slow loads here do not hold up others
  // that need the library.
  snapshot::load_listings(service, *reads, out);
  if (auto ok = snapshot::reconcile(service, out); !ok) {
    // A listing whose settings could not be confirmed is not shown. Every early return in
    // reconcile comes before it fills the marketplaces and update lists, so these are empty here,
    // while installed skills, plugins and issues stay.
    out.listing = nullptr;
    out.catalog_error = "Could not verify saved marketplaces: " + ok.error().message();
  }
  return out;
}

}  // namespace zintu::host_skills
