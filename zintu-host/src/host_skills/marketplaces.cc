/*
 * Answers listing requests from the in-memory catalogue cache first, then the library's offline
 * copy, then the marketplace itself. A load works on its own copy of a cache entry and hands the
 * result back through a store that first checks that the marketplace is still saved. Adding,
 * removing and selecting hold the skills lock while they change the settings, and adding and
 * removing keep it until the cache has followed. Listings are shared as pointers to const, so
 * copying an entry does not copy its catalogue. The label helpers work on the source alone and
 * read neither the cache nor the library.
 */
#include "host_skills/marketplaces.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "zintu/os/utf8.h"
#include "zintu/skills/github.h"
#include "zintu/skills/library.h"
#include "zintu/skills/marketplace.h"
#include "zintu/validation/url.h"

namespace zintu::host_skills {

using skills::github_hosts;
using skills::load_marketplace;
using skills::Marketplace;
using skills::marketplace_source_eq;
using skills::MarketplaceSource;
using skills::read_marketplace_cache;
using skills::read_marketplace_settings;
using skills::SkillLibrary;
using skills::update_marketplace_settings;
using skills::write_marketplace_cache;

namespace marketplaces {
namespace {

bool is_builtin(const MarketplaceSource& source) {
  return std::holds_alternative<MarketplaceSource::BuiltIn>(source.v);
}

// Hands out a copy so that the cache lock is released before the caller reads files or fetches. An
// empty optional means the source has no entry; an error means only that the lock could not be
// had.
[[nodiscard]] std::expected<std::optional<CatalogCacheEntry>, AppError> copy_cache_entry(SkillsService& service,
                                                                          const MarketplaceSource& source) {
  auto guard = service.catalog_cache().mu.lock();
  if (!guard) return fail(kCatalogCacheUnavailable);
  for (const CatalogCacheEntry& entry : service.catalog_cache().entries) {
    if (marketplace_source_eq(entry.source, source)) return entry;
  }
  return std::nullopt;
}

// Stores the entry; one no longer saved comes back without listing or notice.
[[nodiscard]] std::expected<CatalogCacheEntry, AppError> store(SkillsService& service, CatalogCacheEntry entry) {
  // Passes a copy, because `entry` itself is still returned to the caller below.
  auto stored = store_cache_entry_if_saved(service, entry);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    entry.listing = nullptr;
    entry.notice.reset();
  }
  return entry;
}

// Trailing slashes go first, since a path ending in one has an empty file name: "/srv/team.json/"
// becomes "/srv/team.json" and gives "team". The path "/" keeps its only slash, has no file name
// and gets the general label.
std::string local_label(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::filesystem::path p{std::string(path)};
  const std::string name = p.filename().native();
  // A path may hold arbitrary bytes, while a label must be valid text.
  if (name.empty() || name == "." || name == ".." || !os::is_valid_utf8(name)) return "Local marketplace";
  return p.stem().native();
}

// The port takes part in the comparison with the GitHub hosts, so the same host name on another
// port is not taken for GitHub. The fallback label is the host without its port.
std::string https_label(std::string_view address) {
  const auto url = validation::parse_url(address);
  if (!url || !url->host || url->host->empty()) return "Marketplace";
  const std::string authority = url->port ? fmt::format("{}:{}", *url->host, *url->port) : *url->host;
  const auto hosts = github_hosts();
  const std::array<std::string, 3> github{hosts->web, "www." + hosts->web, hosts->raw};
  const bool on_github = std::ranges::find(github, authority) != github.end();
  // Two non-empty path segments are needed: a path of /acme/tools/tree/main gives "acme/tools",
  // while /acme alone falls back to the host.
  if (on_github && url->path.size() >= 2 && !url->path[0].empty() && !url->path[1].empty()) {
    return url->path[0] + "/" + url->path[1];
  }
  return *url->host;
}

}  // namespace
}  // namespace marketplaces

[[nodiscard]] std::expected<std::vector<MarketplaceSource>, AppError> saved_marketplaces(const SkillLibrary& library) {
  auto saved = read_marketplace_settings(library);
  if (!saved) return std::unexpected(skill_app_error(saved.error()));
  return std::move(*saved);
}

bool holds_source(const std::vector<MarketplaceSource>& sources, const MarketplaceSource& source) {
  return std::ranges::any_of(sources, [&](const MarketplaceSource& s) { return marketplace_source_eq(s, source); });
}

std::optional<MarketplaceSource> next_other_used_source(std::span<const MarketplaceSource> sources,
                                                        const MarketplaceSource& removed,
                                                        const std::function<bool(const MarketplaceSource&)>& is_used) {
  for (const MarketplaceSource& source : sources) {
    // The comparison comes first, so `is_used` is not called for the source being removed.
    if (!marketplace_source_eq(source, removed) && is_used(source)) return source;
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<void, AppError> insert_cache_entry(SkillsService& service, CatalogCacheEntry entry) {
  CatalogCache& cache = service.catalog_cache();
  auto guard = cache.mu.lock();
  if (!guard) return fail(kCatalogCacheUnavailable);
  // Dropping the old entry before the size check means that refreshing a source in a full cache
  // goes from 16 to 15 entries and evicts no other source. The refreshed entry then moves to the
  // back, so the front holds the one stored longest ago.
  std::erase_if(cache.entries,
                [&](const CatalogCacheEntry& e) { return marketplace_source_eq(e.source, entry.source); });
  if (cache.entries.size() >= kCatalogCacheCapacity) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back(std::move(entry));
  return {};
}

// The skills lock stays held from the check of the settings through the insertion.
// `remove_marketplace` takes the same lock, so a removal cannot slip in between. A result of false
// is an ordinary outcome, not a failure.
[[nodiscard]] std::expected<bool, AppError> store_cache_entry_if_saved(SkillsService& service, CatalogCacheEntry entry) {
  auto locked = lock_private_library(service);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto saved = saved_marketplaces(locked->library);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (!holds_source(*saved, entry.source)) return false;
  if (auto ok = insert_cache_entry(service, std::move(entry)); !ok) return std::unexpected(std::move(ok.error()));
  return true;
}

[[nodiscard]] std::expected<CatalogCacheEntry, AppError> load_marketplace_listing(SkillsService& service,
                                                                   const MarketplaceSource& source, bool auto_update) {
  using marketplaces::is_builtin;
  auto found = marketplaces::copy_cache_entry(service, source);
  if (!found) return std::unexpected(std::move(found.error()));
  CatalogCacheEntry entry = found->value_or(CatalogCacheEntry{source, std::nullopt, std::nullopt, nullptr, 0});
  // The offline copy is consulted only when the cache has no entry at all; an entry without a
  // listing does not lead back to the disk. The built-in marketplace has no offline copy.
  if (!*found && !is_builtin(source)) {
    auto library = open_private_library(service);
    if (!library) return std::unexpected(std::move(library.error()));
    auto copy = read_marketplace_cache(*library, source);
    if (!copy) {
      // An unreadable copy becomes a notice rather than an error, so a fetch can still supply the
      // listing.
      entry.notice = "Saved listings could not be read: " + copy.error().display();
    } else if (*copy) {
      entry.listing = std::make_shared<const Marketplace>(std::move((*copy)->marketplace));
      entry.checked_at = (*copy)->checked_at;
    }
  }

  const SkillsClock& clock = service.clock();
  const std::uint64_t now = clock.unix_seconds();
  // The test for a clock set back must precede the subtraction, which is unsigned and would wrap.
  // With `checked_at` 1000000, the listing is fresh at 1021599 and stale at 1021600.
  const bool stale = !entry.listing || now < entry.checked_at || now - entry.checked_at >= kListingRefreshSecs;
  // The pause is measured on the monotonic clock, so setting the wall clock neither shortens nor
  // stretches it.
  const bool pause_over = !entry.last_check || clock.monotonic() - *entry.last_check >= kListingRetryPause;
  // The built-in marketplace is loaded whenever it has no listing, whatever auto-update and the
  // pause say.
  const bool fetch = (is_builtin(source) && !entry.listing) || (auto_update && stale && pause_over);
  if (!fetch) {
    // An earlier notice, such as the one about an unreadable offline copy, is kept because it says
    // more than the general one.
    if (!entry.listing && !entry.notice) entry.notice = std::string(kNoSavedListings);
    return marketplaces::store(service, std::move(entry));
  }

  // Other loads of this source see the attempt and wait out the pause.
  entry.last_check = clock.monotonic();
  auto stored = store_cache_entry_if_saved(service, entry);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A marketplace that is no longer saved ends here, before any network work.
  if (!*stored) return CatalogCacheEntry{entry.source, std::nullopt, entry.last_check, nullptr, entry.checked_at};

  auto loaded = load_marketplace(source, host_skill_limits());
  if (!loaded) {
    // A failed fetch keeps the old listing and its `checked_at`, so the entry stays stale and is
    // tried again once the pause is over.
    entry.notice = (entry.listing ? "Could not check for updates. Showing saved listings: "
                                  : "Could not load marketplace: ") +
                   loaded.error().display();
    return marketplaces::store(service, std::move(entry));
  }
  // Taken after the fetch and used for both the offline copy and the cache entry, so a later
  // process that reads the copy sees the same age.
  const std::uint64_t checked_at = clock.unix_seconds();
  entry.notice.reset();
  if (!is_builtin(source)) {
    auto library = open_private_library(service);
    if (!library) return std::unexpected(std::move(library.error()));
    if (auto w = write_marketplace_cache(*library, *loaded, checked_at); !w) {
      entry.notice = "Listings updated, but the offline copy could not be saved: " + w.error().display();
    }
  }
  entry.listing = std::make_shared<const Marketplace>(std::move(*loaded));
  entry.checked_at = checked_at;
  return marketplaces::store(service, std::move(entry));
}

[[nodiscard]] std::expected<Marketplace, AppError> add_marketplace(SkillsService& service, MarketplaceSource source) {
  if (auto* local = std::get_if<MarketplaceSource::LocalFile>(&source.v);
      local && !std::filesystem::path(local->path).is_absolute()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(AppError::wrap(os_failure(ec.value()), "The current directory is unavailable"));
    // The saved source must not depend on where a later process starts: with the current directory
    // /srv, "lists/a.json" is saved as "/srv/lists/a.json". The path is joined, not normalised, so
    // ".." parts stay.
    local->path = (cwd / local->path).native();
  }
  // Loading comes first, so a catalogue that cannot be opened leaves settings, offline copy and
  // cache as they were.
  auto loaded = load_marketplace(source, host_skill_limits());
  if (!loaded) return std::unexpected(skill_app_error(loaded.error(), "Could not open this catalog"));

  auto locked = lock_private_library(service);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (auto saved = update_marketplace_settings(locked->library, source); !saved) {
    return std::unexpected(skill_app_error(saved.error()));
  }
  const std::uint64_t checked_at = service.clock().unix_seconds();
  if (!marketplaces::is_builtin(loaded->source)) {
    // Adding treats a failed offline copy as an error, whereas a refresh in
    // `load_marketplace_listing` only turns it into a notice.
    if (auto w = write_marketplace_cache(locked->library, *loaded, checked_at); !w) {
      return std::unexpected(skill_app_error(w.error()));
    }
  }
  // The cache gets its own copy, since the loaded marketplace is moved out to the caller at the
  // end.
  auto listing = std::make_shared<const Marketplace>(*loaded);
  if (auto ok = insert_cache_entry(service, CatalogCacheEntry{loaded->source, std::nullopt, std::nullopt,
                                                              std::move(listing), checked_at});
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::move(*loaded);
}

[[nodiscard]] std::expected<void, AppError> remove_marketplace(SkillsService& service, const MarketplaceSource& source) {
  auto locked = lock_private_library(service);
  if (!locked) return std::unexpected(std::move(locked.error()));
  // This is the library's overload, chosen by its `SkillLibrary` argument and found through that
  // argument's namespace; it is not a recursive call.
  if (auto removed = remove_marketplace(locked->library, source); !removed) {
    return std::unexpected(skill_app_error(removed.error()));
  }
  CatalogCache& cache = service.catalog_cache();
  // The skills lock is still held here, so a load finishing at the same time stores either before
  // this erase or after the settings have changed, when it is refused.
  auto cache_guard = cache.mu.lock();
  if (!cache_guard) return fail(kCatalogCacheUnavailable);
  std::erase_if(cache.entries, [&](const CatalogCacheEntry& e) { return marketplace_source_eq(e.source, source); });
  return {};
}

[[nodiscard]] std::expected<void, AppError> select_marketplace(SkillsService& service, const MarketplaceSource& source) {
  auto locked = lock_private_library(service);
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto saved = saved_marketplaces(locked->library);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // `update_marketplace_settings` also saves new sources, as `add_marketplace` uses it; without
  // this check, selecting an unknown source would add it.
  if (!holds_source(*saved, source)) return fail("This marketplace is not saved");
  if (auto ok = update_marketplace_settings(locked->library, source); !ok) {
    return std::unexpected(skill_app_error(ok.error()));
  }
  return {};
}

std::string marketplace_label(const MarketplaceSource& source) {
  if (const auto* local = std::get_if<MarketplaceSource::LocalFile>(&source.v)) {
    return marketplaces::local_label(local->path);
  }
  if (const auto* https = std::get_if<MarketplaceSource::Https>(&source.v)) {
    return marketplaces::https_label(https->url);
  }
  return "Built-in skills";
}

}  // namespace zintu::host_skills
