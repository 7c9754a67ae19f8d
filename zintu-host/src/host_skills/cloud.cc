/*
 * Turns the host's skills snapshot into a bounded, searchable record for a cloud desktop, and
 * gives the cloud records their JSON form. build_cloud_snapshot fetches the snapshot and passes it
 * to cloud_snapshot_view, which lists plugins ahead of lone skills, filters both lists by the
 * query, counts the matches, cuts the lists and then shrinks them until the JSON fits. That order
 * matters: totals counted after the cuts would no longer tell how much was left out.
 * skill_reply_to_value wraps a finished record together with its kind. Nothing is remembered
 * between calls.
 */
#include "host_skills/cloud.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "host_skills/snapshot.h"
#include "text/cuts.h"
#include "zintu/domain/names.h"
#include "zintu/os/text.h"

namespace zintu::host_skills {

using skills::CatalogEntry;
using skills::CatalogPlugin;
using skills::Marketplace;
using skills::MarketplaceSource;
using skills::SkillPackage;

// ----- records -----

const json::Record& json_description(json::Tag<CloudMarketplace>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudMarketplace::name>("name"),
      json::field<&CloudMarketplace::source>("source"),
  };
  // Static because the function returns a reference to it; an ordinary local would be gone when
  // the call ends. The other descriptions below follow the same pattern.
  static constexpr json::Record kRecord = json::record("CloudMarketplace", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CloudInstalled>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudInstalled::selection>("selection"),  json::field<&CloudInstalled::name>("name"),
      json::field<&CloudInstalled::description>("description"), json::field<&CloudInstalled::skills>("skills"),
      json::field<&CloudInstalled::enabled>("enabled"),      json::field<&CloudInstalled::problem>("problem"),
  };
  static constexpr json::Record kRecord = json::record("CloudInstalled", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CloudCatalogItem>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudCatalogItem::selection>("selection"),
      json::field<&CloudCatalogItem::name>("name"),
      json::field<&CloudCatalogItem::description>("description"),
      json::field<&CloudCatalogItem::skill_count>("skill_count"),
      json::field<&CloudCatalogItem::problem>("problem"),
  };
  static constexpr json::Record kRecord = json::record("CloudCatalogItem", kFields);
  return kRecord;
}

// The totals travel beside the lists so that a reader can tell when entries were left out: 100
// installed entries with an installed_total of 130 means 30 matches were not sent.
const json::Record& json_description(json::Tag<CloudSkillsSnapshot>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudSkillsSnapshot::desktop>("desktop"),
      json::field<&CloudSkillsSnapshot::marketplaces>("marketplaces"),
      json::field<&CloudSkillsSnapshot::installed>("installed"),
      json::field<&CloudSkillsSnapshot::installed_total>("installed_total"),
      json::field<&CloudSkillsSnapshot::catalog_source>("catalog_source"),
      json::field<&CloudSkillsSnapshot::catalog_name>("catalog_name"),
      json::field<&CloudSkillsSnapshot::catalog>("catalog"),
      json::field<&CloudSkillsSnapshot::catalog_total>("catalog_total"),
      json::field<&CloudSkillsSnapshot::catalog_error>("catalog_error"),
      json::field<&CloudSkillsSnapshot::issues>("issues"),
  };
  static constexpr json::Record kRecord = json::record("CloudSkillsSnapshot", kFields);
  return kRecord;
}

// The files field is a count of its own and need not equal the length of file_names: a single
// skill's member counts its whole package but names one file.
const json::Record& json_description(json::Tag<CloudReviewMember>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudReviewMember::name>("name"),
      json::field<&CloudReviewMember::description>("description"),
      json::field<&CloudReviewMember::revision>("revision"),
      json::field<&CloudReviewMember::content_sha256>("content_sha256"),
      json::field<&CloudReviewMember::files>("files"),
      json::field<&CloudReviewMember::file_names>("file_names"),
      json::field<&CloudReviewMember::bytes>("bytes"),
      json::field<&CloudReviewMember::body>("body"),
      json::field<&CloudReviewMember::body_truncated>("body_truncated"),
  };
  static constexpr json::Record kRecord = json::record("CloudReviewMember", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CloudSkillReview>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudSkillReview::selection>("selection"),
      json::field<&CloudSkillReview::digest>("digest"),
      json::field<&CloudSkillReview::name>("name"),
      json::field<&CloudSkillReview::description>("description"),
      json::field<&CloudSkillReview::members>("members"),
      json::field<&CloudSkillReview::notices>("notices"),
  };
  static constexpr json::Record kRecord = json::record("CloudSkillReview", kFields);
  return kRecord;
}

std::string cloud_skill_review_to_json(const CloudSkillReview& review) { return json::to_json(review); }

const json::Record& json_description(json::Tag<CloudReviewFiles>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudReviewFiles::digest>("digest"), json::field<&CloudReviewFiles::member>("member"),
      json::field<&CloudReviewFiles::names>("names"),   json::field<&CloudReviewFiles::offset>("offset"),
      json::field<&CloudReviewFiles::total>("total"),
  };
  static constexpr json::Record kRecord = json::record("CloudReviewFiles", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CloudReviewFile>) {
  static constexpr json::Field kFields[] = {
      json::field<&CloudReviewFile::digest>("digest"), json::field<&CloudReviewFile::member>("member"),
      json::field<&CloudReviewFile::path>("path"),     json::field<&CloudReviewFile::text>("text"),
      json::field<&CloudReviewFile::bytes>("bytes"),   json::field<&CloudReviewFile::truncated>("truncated"),
  };
  static constexpr json::Record kRecord = json::record("CloudReviewFile", kFields);
  return kRecord;
}

// Renaming or reordering these fields changes the JSON text, and with it any digest taken over
// that text.
const json::Record& json_description(json::Tag<ReviewDigestMember>) {
  static constexpr json::Field kFields[] = {
      json::field<&ReviewDigestMember::metadata>("metadata"),
      json::field<&ReviewDigestMember::body>("body"),
      json::field<&ReviewDigestMember::origin>("origin"),
      json::field<&ReviewDigestMember::plugin>("plugin", json::kOmitEmpty),
      json::field<&ReviewDigestMember::revision>("revision"),
      json::field<&ReviewDigestMember::content_sha256>("content_sha256"),
      json::field<&ReviewDigestMember::files>("files"),
      json::field<&ReviewDigestMember::total_bytes>("total_bytes"),
  };
  static constexpr json::Record kRecord = json::record("ReviewDigestMember", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<json::Value, AppError> skill_reply_to_value(const SkillReply& reply) {
  // Indexed by the variant's active alternative, so the order must match the alternatives of
  // SkillReply: index 2 is CloudReviewFile, hence "file", and index 3 is CloudReviewFiles, hence
  // "files". A new alternative needs its kind at the same position.
  static constexpr std::string_view kKinds[] = {"snapshot", "review", "file", "files"};
  auto data = std::visit([](const auto& d) { return json::to_value(d); }, reply.v);
  if (!data) return std::unexpected(std::move(data.error()));
  json::Object out;
  out.push_back("kind", std::string(kKinds[reply.v.index()]));
  out.push_back("data", std::move(*data));
  return json::Value(std::move(out));
}

// ----- texts -----

std::vector<std::string> cut_issue_texts(const std::vector<std::string>& texts, std::size_t count) {
  std::vector<std::string> out;
  // Stops at whichever ends first, the texts or the count. With 130 texts and a count of 128 the
  // last two are dropped without a marker; with 3 texts all three are kept.
  for (std::size_t i = 0; i < texts.size() && i < count; ++i) {
    out.emplace_back(text::cut_at_char_boundary(texts[i], kCloudTextBytes));
  }
  return out;
}

// The values are matched to the members by position, so this list has to follow the declaration
// order of CloudReviewMember. The truncation flag compares the uncut body with the limit: 512
// bytes gives false, 513 gives true, even if the character boundary makes the cut text shorter
// than 512.
CloudReviewMember review_member_for_skill(const SkillPackage& package) {
  return CloudReviewMember{
      package.metadata.name,
      std::string(text::cut_at_char_boundary(package.metadata.description, kCloudTextBytes)),
      package.revision,
      package.content_sha256,
      package.files.size(),
      {"SKILL.md"},
      package.total_bytes,
      std::string(text::cut_at_char_boundary(package.body, kCloudTextBytes)),
      package.body.size() > kCloudTextBytes,
  };
}

// ----- the snapshot view -----

namespace cloud {
namespace {

// An absent text stays absent instead of becoming an empty string, so "no problem" and "a problem
// with no text" remain distinct.
std::optional<std::string> cut_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(text::cut_at_char_boundary(*text, kCloudTextBytes));
}

// Lists each plugin as one entry, then the installed skills that belong to none of them, so that a
// plugin's skills do not show up twice. Both groups keep the snapshot's order, which also decides
// what is cut first later on.
std::vector<CloudInstalled> installed_entries(const SkillsSnapshot& snapshot) {
  std::vector<CloudInstalled> out;
  // Holds views into the names of the snapshot, not copies; they are valid because the snapshot
  // outlives this call and is not changed by it.
  std::set<std::string_view> members;
  for (const PluginListing& plugin : snapshot.plugins) {
    CloudInstalled entry;
    entry.selection = InstalledSelection{InstalledSelection::Plugin{plugin.identity}};
    entry.name = fmt::format("{}@{}", plugin.identity.name, plugin.identity.marketplace);
    entry.description = fmt::format("{} \u00b7 {} skills", plugin.identity.marketplace, plugin.members.size());
    for (const InstalledListing& m : plugin.members) {
      // The manifest's name is preferred for display, with the listing's name as the fallback when
      // there is no manifest.
      entry.skills.push_back(m.manifest ? m.manifest->metadata.name : m.name);
      // Records the listing's name even when another one is displayed, because the loop over
      // installed skills below compares listing names. Storing the manifest's name would let a
      // member whose two names differ appear again as a lone skill.
      members.insert(m.name);
    }
    entry.enabled = plugin.enabled;
    entry.problem = cut_optional(plugin.problem);
    out.push_back(std::move(entry));
  }
  for (const InstalledListing& listing : snapshot.installed) {
    if (members.contains(listing.name)) continue;
    out.push_back(CloudInstalled{InstalledSelection{InstalledSelection::Skill{listing.name}},
                                 listing.name,
                                 std::string(text::cut_at_char_boundary(listing.description, kCloudTextBytes)),
                                 {listing.name},
                                 listing.enabled,
                                 cut_optional(listing.problem)});
  }
  return out;
}

// Works like installed_entries, but matches plugin members by entry id. With entries a, b and c
// and one plugin holding a and b, the result is the plugin with a skill count of 2, then c with a
// count of 1.
std::vector<CloudCatalogItem> catalog_items(const Marketplace& listing) {
  std::vector<CloudCatalogItem> out;
  std::set<std::string_view> in_plugins;
  for (const CatalogPlugin& plugin : listing.plugins) {
    out.push_back(CloudCatalogItem{CatalogSelection{CatalogSelection::Plugin{listing.source, plugin.name}},
                                   fmt::format("{}@{}", plugin.name, plugin.marketplace),
                                   std::string(text::cut_at_char_boundary(plugin.description, kCloudTextBytes)),
                                   plugin.entry_ids.size(), cut_optional(plugin.problem)});
    // Also done for a plugin that reports a problem, so its entries are not offered one by one
    // either.
    in_plugins.insert(plugin.entry_ids.begin(), plugin.entry_ids.end());
  }
  for (const CatalogEntry& entry : listing.manifest.entries) {
    if (in_plugins.contains(entry.id)) continue;
    out.push_back(CloudCatalogItem{CatalogSelection{CatalogSelection::Skill{listing.source, entry.id}}, entry.name,
                                   std::string(text::cut_at_char_boundary(entry.description, kCloudTextBytes)), 1,
                                   std::nullopt});
  }
  return out;
}

// Expects a query that is already lower-cased, since just the item's text is lowered here; a query
// with a capital letter could miss its matches. It is a plain substring search, so "pdf" keeps "My
// PDF tools", and a query of two words must occur as written. Survivors keep their order.
template <class T>
void keep_matching(std::vector<T>& list, const std::string& query, std::string (*haystack)(const T&)) {
  if (query.empty()) return;
  std::erase_if(list, [&](const T& item) { return domain::unicode_lower(haystack(item)).find(query) == std::string::npos; });
}

// Joins name, description and skill names with spaces, so that a search for a skill also finds the
// plugin containing it. Name "a", description "b" and skills "c" and "d" give "a b c d".
std::string installed_text(const CloudInstalled& e) {
  std::string text = e.name + " " + e.description + " ";
  for (std::size_t i = 0; i < e.skills.size(); ++i) text += (i ? " " : "") + e.skills[i];
  return text;
}

std::string catalog_text(const CloudCatalogItem& item) { return item.name + " " + item.description; }

}  // namespace
}  // namespace cloud

[[nodiscard]] std::expected<CloudSkillsSnapshot, AppError> cloud_snapshot_view(const SkillsSnapshot& snapshot, const Uuid& desktop,
                                                                 std::string_view query) {
  CloudSkillsSnapshot view;
  view.desktop = desktop;
  for (const MarketplaceSummary& m : snapshot.marketplaces) {
    // Marketplaces read from a local file are left out of this list.
    if (!std::holds_alternative<MarketplaceSource::LocalFile>(m.source.v)) {
      view.marketplaces.push_back(CloudMarketplace{m.name, m.source});
    }
  }
  view.installed = cloud::installed_entries(snapshot);
  // Without a listing the catalogue stays empty and its name absent, while the source and the
  // catalogue error below are still filled in.
  if (snapshot.listing) {
    view.catalog = cloud::catalog_items(*snapshot.listing);
    view.catalog_name = snapshot.listing->manifest.name;
  }
  view.catalog_source = snapshot.source;
  view.catalog_error = cloud::cut_optional(snapshot.catalog_error);
  // Issues may quote what a remote catalogue sent: each is cut like the
  // catalogue error, so one long text cannot push the view over its budget.
  view.issues = cut_issue_texts(snapshot.issues, kCloudIssues);

  // Trimmed and lowered once for both lists; a query of nothing but white space becomes empty and
  // filters nothing.
  const std::string needle = domain::unicode_lower(os::trim_white_space(query));
  cloud::keep_matching(view.installed, needle, &cloud::installed_text);
  cloud::keep_matching(view.catalog, needle, &cloud::catalog_text);
  // Taken after the search and before any cut, so these numbers stay correct whatever is removed
  // below.
  view.installed_total = view.installed.size();
  view.catalog_total = view.catalog.size();
  if (view.installed.size() > kCloudListEntries) view.installed.resize(kCloudListEntries);
  if (view.catalog.size() > kCloudListEntries) view.catalog.resize(kCloudListEntries);

  // Measures the whole record again after each removal, because the size of an entry in JSON
  // depends on its content and escaping. Both lists hold at most 100 entries by now, so the loop
  // removes at most 200.
  while (json::to_json(view).size() > kCloudDisplayBudget) {
    // Takes the last entry of the longer list, and of the catalogue on a tie, so the two shrink
    // towards equal length. From 5 installed and 3 in the catalogue, the installed list drops to 3
    // first, then the catalogue goes to 2, then installed to 2.
    if (view.catalog.empty() || view.catalog.size() < view.installed.size()) {
      // Reached only when both lists are empty: what remains, such as marketplaces and issues, is
      // not shortened further, so the view cannot be made to fit.
      if (view.installed.empty()) return fail("Cloud marketplace metadata exceeds its display limit");
      view.installed.pop_back();
    } else {
      view.catalog.pop_back();
    }
  }
  return view;
}

[[nodiscard]] std::expected<CloudSkillsSnapshot, AppError> build_cloud_snapshot(SkillsService& service, host::Host& host,
                                                                  const Uuid& desktop, std::string_view query) {
  auto snapshot = build_skills_snapshot(service, host);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return cloud_snapshot_view(*snapshot, desktop, query);
}

}  // namespace zintu::host_skills
