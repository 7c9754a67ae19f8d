#pragma once
// Marketplace listings as the host keeps them: the per-process catalogue
// cache (one entry per marketplace, at most 16, oldest first), the rules that
// decide when a listing is fetched again (older than 6 hours, at most one
// attempt per source in 5 minutes, only with auto-update on) and how the
// library's offline copy stands in meanwhile; and adding, selecting and
// removing marketplaces.
//
// Locks: the skills lock before the catalogue cache lock, never the other
// way. `load_marketplace_listing` reads offline copies and fetches holding
// neither; it takes the cache lock alone for its look-up and both only to
// store its result.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_skills/skills_service.h"
#include "zintu/error/app_error.h"
#include "zintu/skills/records.h"
#include "zintu/skills/source.h"

namespace zintu::host_skills {

inline constexpr std::string_view kCatalogCacheUnavailable = "Catalog cache is unavailable";
inline constexpr std::string_view kNoSavedListings = "No saved listings yet. Choose Check now to load this marketplace.";
//! A listing fetched longer ago than this is fetched again (with auto-update on).
inline constexpr std::uint64_t kListingRefreshSecs = 21600;
//! At most one network attempt per source in this time.
inline constexpr std::chrono::seconds kListingRetryPause{300};
inline constexpr std::size_t kCatalogCacheCapacity = 16;

//! The saved marketplaces, in saved order; the caller holds the skills lock.
[[nodiscard]] std::expected<std::vector<skills::MarketplaceSource>, AppError> saved_marketplaces(
    const skills::SkillLibrary& library);
//! Whether `sources` hold `source` (local paths compared by components).
bool holds_source(const std::vector<skills::MarketplaceSource>& sources, const skills::MarketplaceSource& source);

//! The first of `sources`, in order, that is not `removed` (local paths
//! compared by components) and that `is_used` accepts; none otherwise.
std::optional<skills::MarketplaceSource> next_other_used_source(
    std::span<const skills::MarketplaceSource> sources, const skills::MarketplaceSource& removed,
    const std::function<bool(const skills::MarketplaceSource&)>& is_used);

//! Replaces the entry of the same source, or appends one, dropping the
//! oldest entry when the cache is full.
[[nodiscard]] std::expected<void, AppError> insert_cache_entry(SkillsService& service, CatalogCacheEntry entry);

//! Takes the skills lock and stores the entry only while its marketplace is
//! saved, so that one removed during a fetch does not come back; whether it
//! was stored.
[[nodiscard]] std::expected<bool, AppError> store_cache_entry_if_saved(SkillsService& service, CatalogCacheEntry entry);

//! The listing of `source` from the cache or the offline copy, fetched first
//! when due. The caller holds neither lock.
[[nodiscard]] std::expected<CatalogCacheEntry, AppError> load_marketplace_listing(
    SkillsService& service, const skills::MarketplaceSource& source, bool auto_update);

//! Loads the marketplace before taking any lock, then saves and selects it
//! and caches its listing. A relative local file is taken from the current
//! directory.
[[nodiscard]] std::expected<skills::Marketplace, AppError> add_marketplace(SkillsService& service,
                                                                           skills::MarketplaceSource source);

//! Takes the skills lock, forgets the saved marketplace with its offline copy
//! and drops its cache entry.
[[nodiscard]] std::expected<void, AppError> remove_marketplace(SkillsService& service,
                                                               const skills::MarketplaceSource& source);

//! Takes the skills lock and selects a saved marketplace ("This marketplace
//! is not saved" otherwise).
[[nodiscard]] std::expected<void, AppError> select_marketplace(SkillsService& service,
                                                               const skills::MarketplaceSource& source);

//! A short name for the source: "Built-in skills", a local file's stem, a
//! GitHub repository's "owner/repository", else the address's host.
std::string marketplace_label(const skills::MarketplaceSource& source);

}  // namespace zintu::host_skills
