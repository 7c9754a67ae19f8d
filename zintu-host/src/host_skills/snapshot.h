#pragma once
// One view of everything a skills screen shows: the installed skills with
// their selection state and problems, the installed plugins checked against
// their receipts, the saved marketplaces, the selected marketplace's listing
// (fetched when due), the updates the cached listings offer, and an issue
// text for everything that could not be checked.
//
// Building it changes nothing a user owns; only the catalogue cache and the
// offline listing copies are refreshed. It holds the skills lock while it
// reads the library and releases it while it waits on the network.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"
#include "zintu/skills/records.h"
#include "zintu/skills/source.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_skills {

inline constexpr std::string_view kMissingPackage = "The installed package is missing or failed verification";

//! An installed skill, or a selection record whose package is missing.
struct InstalledListing {
  std::optional<skills::SkillManifest> manifest;
  //! The install name, or the selection record's name.
  std::string name;
  std::string description;
  //! The package folder (the library root joined with `name` without a package).
  std::filesystem::path path;
  std::optional<std::string> problem;
  //! Whether any selection record of this name is enabled.
  bool enabled = false;
  friend bool operator==(const InstalledListing&, const InstalledListing&) = default;
};

struct PluginListing {
  skills::PluginIdentity identity;
  std::vector<InstalledListing> members;
  std::optional<std::string> problem;
  //! Whether any member is enabled.
  bool enabled = false;
};

struct MarketplaceSummary {
  skills::MarketplaceSource source;
  std::string name;
};

//! A newer catalogue entry for an installed standalone skill.
struct SkillUpdate {
  std::string name;
  std::string entry_id;
  std::shared_ptr<const skills::Marketplace> listing;
};

//! A newer version of an installed plugin.
struct PluginUpdate {
  skills::PluginIdentity identity;
  std::shared_ptr<const skills::Marketplace> listing;
};

struct AvailableUpdates {
  std::vector<SkillUpdate> skills;
  std::vector<PluginUpdate> plugins;
};

struct SkillsSnapshot {
  //! The selected marketplace; the built-in one when it could not be read.
  skills::MarketplaceSource source;
  //! Sorted by name.
  std::vector<InstalledListing> installed;
  //! Sorted by marketplace name, then plugin name.
  std::vector<PluginListing> plugins;
  //! In saved order.
  std::vector<MarketplaceSummary> marketplaces;
  std::vector<SkillUpdate> skill_updates;
  std::vector<PluginUpdate> plugin_updates;
  std::vector<std::string> issues;
  //! Shown with the selected marketplace.
  std::optional<std::string> catalog_error;
  std::shared_ptr<const skills::Marketplace> listing;
  bool auto_update = false;
};

//! A whole copy (manifest and its file list included) of the first listing
//! in list order that `test` accepts; none when no listing does.
std::optional<InstalledListing> next_matching_listing(std::span<const InstalledListing> listings,
                                                      const std::function<bool(const InstalledListing&)>& test);

//! "{subject}: {message}" for each pair, in order: the issue texts of
//! unreadable folders and of saved marketplaces that did not load.
std::vector<std::string> format_issue_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

//! Takes the skills lock itself (the caller must not hold it). Fails only
//! when the lock is poisoned or the library, the installed packages, the
//! application state or the plugin receipts cannot be read; every other
//! failure is a problem, an issue or the catalogue error inside.
[[nodiscard]] std::expected<SkillsSnapshot, AppError> build_skills_snapshot(SkillsService& service, host::Host& host);

}  // namespace zintu::host_skills
