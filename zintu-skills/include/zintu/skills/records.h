#pragma once
// The records of the skills library and their JSON forms: one description
// each drives reading (from text, and for catalogue documents from a parsed
// value), compact writing and the array forms. Digests are taken over the
// compact texts, so the writers are part of the stored format.
//
// Plain values; any thread may use them on its own data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zintu/json/codec.h"
#include "zintu/json/tagged.h"
#include "zintu/skills/github.h"
#include "zintu/skills/source.h"

namespace zintu::skills {

//! A skill's front matter: name, description, licence and every other key.
struct SkillMetadata {
  std::string name;
  std::string description;
  std::optional<std::string> license;
  //! Every other key, in byte order.
  std::map<std::string, json::Value> extra;

  friend bool operator==(const SkillMetadata&, const SkillMetadata&) = default;
};

namespace metadata_json {
bool read_text(json::TextReader& r, void* out);
bool read_value(json::ValueReader& r, json::Value& in, void* out);
void write(std::string& out, const void* in);
}  // namespace metadata_json

//! Object form only; keys other than name, description and license go to `extra`.
constexpr json::TypeOps json_description(json::Tag<SkillMetadata>) {
  return json::TypeOps{json::Shape::Custom, &metadata_json::read_text, &metadata_json::read_value,
                       &metadata_json::write};
}

//! One file of a skill package.
struct SkillFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;

  friend bool operator==(const SkillFile&, const SkillFile&) = default;
};
const json::Record& json_description(json::Tag<SkillFile>);

//! The marketplace plugin an installed skill came from.
struct PluginIdentity {
  std::string marketplace;
  std::string name;
  MarketplaceSource source;

  friend bool operator==(const PluginIdentity&, const PluginIdentity&) = default;
};
const json::Record& json_description(json::Tag<PluginIdentity>);

//! One installable skill of a catalogue.
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string description;
  GitHubSource source;
  std::optional<std::string> content_sha256;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};
const json::Record& json_description(json::Tag<CatalogEntry>);

//! A catalogue document.
struct CatalogManifest {
  std::uint64_t schema_version = 0;  // 32 bits
  std::string name;
  std::vector<CatalogEntry> entries;

  friend bool operator==(const CatalogManifest&, const CatalogManifest&) = default;
};
const json::Record& json_description(json::Tag<CatalogManifest>);

//! A named bundle of catalogue entries of a plugin marketplace.
struct CatalogPlugin {
  std::string name;
  std::string marketplace;
  std::string description;
  std::vector<std::string> entry_ids;
  std::vector<std::string> notices;
  std::optional<std::string> problem;

  friend bool operator==(const CatalogPlugin&, const CatalogPlugin&) = default;
};
const json::Record& json_description(json::Tag<CatalogPlugin>);

//! A loaded marketplace.
struct Marketplace {
  MarketplaceSource source;
  CatalogManifest manifest;
  std::string manifest_sha256;
  std::vector<CatalogPlugin> plugins;

  friend bool operator==(const Marketplace&, const Marketplace&) = default;
};
const json::Record& json_description(json::Tag<Marketplace>);

//! One entry of the catalogue cache.
struct CachedMarketplace {
  std::uint64_t schema_version = 0;  // 32 bits
  std::uint64_t checked_at = 0;
  std::string content_sha256;
  Marketplace marketplace;

  friend bool operator==(const CachedMarketplace&, const CachedMarketplace&) = default;
};
const json::Record& json_description(json::Tag<CachedMarketplace>);

//! The saved marketplaces.
struct MarketplaceSettings {
  std::uint64_t schema_version = 0;  // 32 bits
  MarketplaceSource source;
  std::vector<MarketplaceSource> sources;
  bool auto_update = true;

  friend bool operator==(const MarketplaceSettings&, const MarketplaceSettings&) = default;
};
const json::Record& json_description(json::Tag<MarketplaceSettings>);

//! GitHub's answer to a commit lookup; only `sha` is kept.
struct Commit {
  std::string sha;
};
const json::Record& json_description(json::Tag<Commit>);

//! A plugin marketplace's manifest: its name and its raw plugin entries.
struct PluginMarketplaceManifest {
  std::string name;
  std::vector<json::Value> plugins;
};
const json::Record& json_description(json::Tag<PluginMarketplaceManifest>);

//! Where an installed skill came from; tagged by "kind".
struct SkillOrigin {
  struct BuiltIn {
    std::string name;
    friend bool operator==(const BuiltIn&, const BuiltIn&) = default;
  };
  struct Local {
    std::string directory;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct GitHub {
    GitHubSource source;
    friend bool operator==(const GitHub&, const GitHub&) = default;
  };
  std::variant<BuiltIn, Local, GitHub> v;

  friend bool operator==(const SkillOrigin&, const SkillOrigin&) = default;
};

const json::Record& json_description(json::Tag<SkillOrigin::BuiltIn>);
const json::Record& json_description(json::Tag<SkillOrigin::Local>);
const json::Record& json_description(json::Tag<SkillOrigin::GitHub>);
const json::Enum& skill_origin_variants();
inline constexpr json::TaggedForm kSkillOriginForm{"kind"};

//! Internally tagged by "kind": "built_in", "local" or "github".
constexpr json::TypeOps json_description(json::Tag<SkillOrigin>) {
  return json::tagged_ops<&skill_origin_variants, &kSkillOriginForm>();
}

//! The management manifest of an installed skill (.zintu-skill.json).
struct SkillManifest {
  std::uint64_t schema_version = 1;  // 32 bits
  std::string install_name;
  SkillMetadata metadata;
  SkillOrigin origin;
  std::optional<PluginIdentity> plugin;
  std::optional<std::string> revision;
  std::string content_sha256;
  std::vector<SkillFile> files;
  std::uint64_t total_bytes = 0;

  friend bool operator==(const SkillManifest&, const SkillManifest&) = default;
};
const json::Record& json_description(json::Tag<SkillManifest>);

//! The manifest's text: two spaces per level, no trailing line feed.
Result<std::string> write_skill_manifest(const SkillManifest& manifest);
//! Reads a manifest's text; failures are InvalidJson.
Result<SkillManifest> read_skill_manifest(std::string_view text);

//! name, description, license and the other keys equal.
bool skill_metadata_eq(const SkillMetadata& a, const SkillMetadata& b);
//! Same length and, position by position, the same bytes, path and digest.
bool skill_files_eq(const std::vector<SkillFile>& a, const std::vector<SkillFile>& b);

}  // namespace zintu::skills
