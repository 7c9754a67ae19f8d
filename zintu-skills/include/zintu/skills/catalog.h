#pragma once
// Catalogues: reading a catalogue document into a marketplace, the checks of
// catalogues, cached marketplaces and plugin identities, and the built-in
// catalogue that ships inside the program.
//
// The operations keep no state and lock nothing; any thread may call them.

#include <cstdint>
#include <string>
#include <string_view>

#include "zintu/skills/error.h"
#include "zintu/skills/records.h"

namespace zintu::skills {

//! The content digest of the first built-in entry's package at the pinned
//! commit. It must be computed from that commit's skills/frontend-design
//! folder; until it is, installing that entry fails its digest check.
inline constexpr std::string_view kFrontendDesignDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

//! The built-in catalogue document (2425 bytes).
std::string_view builtin_catalog_text();

//! Reads one catalogue document into a marketplace of the given source.
Result<Marketplace> parse_catalog(std::string_view bytes, MarketplaceSource source, const ResourceLimits& limits);
Result<void> validate_catalog_manifest(const CatalogManifest& manifest, const ResourceLimits& limits);
//! The check a marketplace passes before it is cached and after it is read back.
Result<void> validate_cached_marketplace(const Marketplace& marketplace, const ResourceLimits& limits);
Result<void> validate_plugin_identity(const PluginIdentity& identity);
//! The bytes of a catalogue file, at most `max_bytes`.
Result<std::string> read_local_catalog(std::string_view path, std::uint64_t max_bytes);
//! 1 to 128 bytes of ASCII letters, digits, '-', '_' and '.'.
bool is_valid_plugin_name(std::string_view name);
//! InvalidSkill "marketplace or plugin name must contain only letters, numbers, hyphens, underscores, or dots".
SkillError plugin_name_error();
//! The first entry whose id is `id`, or nullptr; valid while `marketplace` is.
const CatalogEntry* find_catalog_entry(const Marketplace& marketplace, std::string_view id);

}  // namespace zintu::skills
