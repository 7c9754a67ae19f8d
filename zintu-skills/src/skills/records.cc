/*
 * Maps the skill and marketplace records to and from JSON. SkillMetadata has hand-written code, a
 * reader for text, one for parsed values and a writer, which collect unrecognised keys in extra
 * and write them back. The other records are described by static tables of key names and member
 * pointers that serve both directions. The key strings are the stored format, and settings.cc
 * hashes the compact text of a Marketplace, so a change to a table can invalidate saved files. The
 * last functions build on this to write, read and compare parts of skill manifests.
 */
#include "zintu/skills/records.h"

#include <fmt/format.h>

#include "json_text.h"
#include "zintu/json/ops.h"
#include "zintu/json/pretty.h"

namespace zintu::skills {

using json::TextReader;
using json::Value;
using json::ValueReader;

// ----- SkillMetadata -----

namespace {

constexpr std::string_view kMetadataExpecting = "struct SkillMetadata";

// Returns true when nothing is missing, so callers negate it. If both fields are absent, only
// `name` is reported.
bool missing_metadata(bool have_name, bool have_description, std::string& message) {
  if (!have_name) message = "missing field `name`";
  if (have_name && !have_description) message = "missing field `description`";
  return have_name && have_description;
}

}  // namespace

// The pointer must lead to a SkillMetadata, since the cast is unchecked. The object is filled
// while the text is read, so after a false return it may hold some of the fields.
bool metadata_json::read_text(TextReader& r, void* o) {
  auto& m = *static_cast<SkillMetadata*>(o);
  const int c = r.peek();
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  if (c != '{') return r.invalid_type(kMetadataExpecting);
  return json::bracketed(r, false, [&] {
    bool have[3] = {false, false, false};
    bool first = true;
    bool more;
    for (;;) {
      if (!r.next_key(first, more)) return false;
      if (!more) break;
      std::string_view key_view;
      if (!r.read_key(key_view)) return false;
      std::string key(key_view);
      const int known = key == "name" ? 0 : key == "description" ? 1 : key == "license" ? 2 : -1;
      if (known >= 0) {
        // A repeated known key is an error, but a repeated unknown key keeps its last value: two
        // name members fail, while x given as 1 and then 2 leaves 2 in extra.
        if (have[known]) return r.fail_unplaced(fmt::format("duplicate field `{}`", key));
        have[known] = true;
        if (!r.colon()) return false;
        const bool ok = known == 0   ? json::read(r, m.name)
                        : known == 1 ? json::read(r, m.description)
                                     : json::read(r, m.license);
        if (!ok) return false;
        continue;
      }
      if (!r.colon()) return false;
      Value v;
      if (!r.read_value(v)) return false;
      m.extra.insert_or_assign(std::move(key), std::move(v));
    }
    std::string message;
    // Only name and description are required; have[2] serves the duplicate test alone.
    if (!missing_metadata(have[0], have[1], message)) return r.fail_unplaced(std::move(message));
    return true;
  });
}

// Takes the input apart: values of unknown keys are moved out of it into extra, so the caller
// cannot rely on their contents afterwards.
bool metadata_json::read_value(ValueReader& r, Value& in, void* o) {
  auto& m = *static_cast<SkillMetadata*>(o);
  json::Object* obj = in.if_object();
  if (!obj) return r.invalid_type(in, kMetadataExpecting);
  if (!r.enter()) return false;
  bool have_name = false, have_description = false;
  for (json::Member& member : *obj) {
    bool ok = true;
    if (member.key == "name") {
      have_name = true;
      ok = json::read_string_value(r, member.value, m.name);
    } else if (member.key == "description") {
      have_description = true;
      ok = json::read_string_value(r, member.value, m.description);
    } else if (member.key == "license") {
      // A null license leaves the option as it was. Otherwise emplace makes an empty string first,
      // giving the reader something to fill.
      if (!member.value.is_null()) ok = json::read_string_value(r, member.value, m.license.emplace());
    } else {
      m.extra.insert_or_assign(member.key, std::move(member.value));
    }
    if (!ok) return false;
  }
  r.leave();
  std::string message;
  if (!missing_metadata(have_name, have_description, message)) return r.fail(std::move(message));
  return true;
}

// Extra must not hold one of the three known names. Both readers keep them out, but a caller that
// added one would make this write a duplicate key, which read_text refuses.
void metadata_json::write(std::string& out, const void* in) {
  const auto& m = *static_cast<const SkillMetadata*>(in);
  out.append("{\"name\":");
  json::write_string(out, m.name);
  out.append(",\"description\":");
  json::write_string(out, m.description);
  if (m.license) {
    out.append(",\"license\":");
    json::write_string(out, *m.license);
  }
  // The leading comma is right even with no license, because two members have been written by now.
  // Name a, description b and x = 1 give {"name":"a","description":"b","x":1}.
  for (const auto& [key, value] : m.extra) {
    out.push_back(',');
    json::write_string(out, key);
    out.push_back(':');
    json::write_value(out, value);
  }
  out.push_back('}');
}

// ----- SkillOrigin -----

const json::Record& json_description(json::Tag<SkillOrigin::BuiltIn>) {
  // Table and record are static because a reference to the record is returned and must outlive the
  // call.
  static constexpr json::Field kFields[] = {json::field<&SkillOrigin::BuiltIn::name>("name")};
  static constexpr json::Record kRecord = json::struct_variant_record("SkillOrigin::BuiltIn", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SkillOrigin::Local>) {
  static constexpr json::Field kFields[] = {json::field<&SkillOrigin::Local::directory>("directory")};
  static constexpr json::Record kRecord = json::struct_variant_record("SkillOrigin::Local", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<SkillOrigin::GitHub>) {
  static constexpr json::Field kFields[] = {json::field<&SkillOrigin::GitHub::source>("source")};
  static constexpr json::Record kRecord = json::struct_variant_record("SkillOrigin::GitHub", kFields);
  return kRecord;
}

// The numbers pick the variant's alternatives by position, so reordering those changes which type
// a stored tag stands for.
const json::Enum& skill_origin_variants() {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&SkillOrigin::v, 0>("built_in"),
      json::struct_variant<&SkillOrigin::v, 1>("local"),
      json::struct_variant<&SkillOrigin::v, 2>("github"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&SkillOrigin::v>("SkillOrigin", kVariants);
  return kEnum;
}

// ----- described records -----

const json::Record& json_description(json::Tag<SkillFile>) {
  static constexpr json::Field kFields[] = {
      json::field<&SkillFile::path>("path"),
      json::field<&SkillFile::bytes>("bytes"),
      json::field<&SkillFile::sha256>("sha256"),
  };
  static constexpr json::Record kRecord = json::record("SkillFile", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<PluginIdentity>) {
  static constexpr json::Field kFields[] = {
      json::field<&PluginIdentity::marketplace>("marketplace"),
      json::field<&PluginIdentity::name>("name"),
      json::field<&PluginIdentity::source>("source"),
  };
  static constexpr json::Record kRecord = json::record("PluginIdentity", kFields);
  return kRecord;
}

// The two flags on content_sha256 belong together: a hash left out when empty must also be allowed
// to be absent when read.
const json::Record& json_description(json::Tag<CatalogEntry>) {
  static constexpr json::Field kFields[] = {
      json::field<&CatalogEntry::id>("id"),
      json::field<&CatalogEntry::name>("name"),
      json::field<&CatalogEntry::description>("description"),
      json::field<&CatalogEntry::source>("source"),
      json::field<&CatalogEntry::content_sha256>("content_sha256", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("CatalogEntry", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<CatalogManifest>) {
  static constexpr json::Field kFields[] = {
      json::field<&CatalogManifest::schema_version>("schema_version").with(json::kU32),
      json::field<&CatalogManifest::name>("name"),
      json::field<&CatalogManifest::entries>("entries"),
  };
  static constexpr json::Record kRecord = json::record("CatalogManifest", kFields);
  return kRecord;
}

// Unknown keys are skipped on reading and thus dropped. The cache check in settings.cc hashes the
// decoded record written out again, so such a key does not affect that hash.
const json::Record& json_description(json::Tag<CatalogPlugin>) {
  static constexpr json::Field kFields[] = {
      json::field<&CatalogPlugin::name>("name"),
      json::field<&CatalogPlugin::marketplace>("marketplace"),
      json::field<&CatalogPlugin::description>("description"),
      json::field<&CatalogPlugin::entry_ids>("entry_ids"),
      json::field<&CatalogPlugin::notices>("notices"),
      json::field<&CatalogPlugin::problem>("problem"),
  };
  static constexpr json::Record kRecord = json::record("CatalogPlugin", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// Here manifest is the catalogue built by read_plugin_marketplace, and manifest_sha256 covers that
// catalogue together with the plugins, not the catalogue alone.
const json::Record& json_description(json::Tag<Marketplace>) {
  static constexpr json::Field kFields[] = {
      json::field<&Marketplace::source>("source"),
      json::field<&Marketplace::manifest>("manifest"),
      json::field<&Marketplace::manifest_sha256>("manifest_sha256"),
      json::field<&Marketplace::plugins>("plugins"),
  };
  static constexpr json::Record kRecord = json::record("Marketplace", kFields);
  return kRecord;
}

// The content_sha256 value is taken over the compact JSON of marketplace alone. Adding a field
// that is written by default to a nested record changes that text, so caches saved earlier no
// longer match their hash.
const json::Record& json_description(json::Tag<CachedMarketplace>) {
  static constexpr json::Field kFields[] = {
      json::field<&CachedMarketplace::schema_version>("schema_version").with(json::kU32),
      json::field<&CachedMarketplace::checked_at>("checked_at"),
      json::field<&CachedMarketplace::content_sha256>("content_sha256"),
      json::field<&CachedMarketplace::marketplace>("marketplace"),
  };
  static constexpr json::Record kRecord = json::record("CachedMarketplace", kFields);
  return kRecord;
}

// The sources and auto_update keys may be absent, which lets version 1 text without them be read;
// load_marketplace_settings then builds sources itself for that version.
const json::Record& json_description(json::Tag<MarketplaceSettings>) {
  static constexpr json::Field kFields[] = {
      json::field<&MarketplaceSettings::schema_version>("schema_version").with(json::kU32),
      json::field<&MarketplaceSettings::source>("source"),
      json::field<&MarketplaceSettings::sources>("sources", json::kDefault),
      json::field<&MarketplaceSettings::auto_update>("auto_update", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("MarketplaceSettings", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<Commit>) {
  static constexpr json::Field kFields[] = {json::field<&Commit::sha>("sha")};
  static constexpr json::Record kRecord = json::record("Commit", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

// The elements of plugins stay raw JSON values, so one malformed entry does not fail the whole
// document; decode_definition judges them one at a time.
const json::Record& json_description(json::Tag<PluginMarketplaceManifest>) {
  static constexpr json::Field kFields[] = {
      json::field<&PluginMarketplaceManifest::name>("name"),
      json::field<&PluginMarketplaceManifest::plugins>("plugins"),
  };
  static constexpr json::Record kRecord = json::record("Manifest", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<SkillManifest>) {
  static constexpr json::Field kFields[] = {
      json::field<&SkillManifest::schema_version>("schema_version").with(json::kU32),
      json::field<&SkillManifest::install_name>("install_name"),
      json::field<&SkillManifest::metadata>("metadata"),
      json::field<&SkillManifest::origin>("origin"),
      json::field<&SkillManifest::plugin>("plugin", json::kDefault | json::kOmitEmpty),
      json::field<&SkillManifest::revision>("revision"),
      json::field<&SkillManifest::content_sha256>("content_sha256"),
      json::field<&SkillManifest::files>("files"),
      json::field<&SkillManifest::total_bytes>("total_bytes"),
  };
  static constexpr json::Record kRecord = json::record("SkillManifest", kFields);
  return kRecord;
}

// The pretty printer takes a parsed value, so the manifest is first written compactly from its
// description and then parsed again.
Result<std::string> write_skill_manifest(const SkillManifest& manifest) {
  auto compact = compact_json(manifest);
  if (!compact) return compact;
  auto value = json::parse_value(*compact);
  if (!value) return std::unexpected(SkillError::json(value.error().text()));
  return json::to_pretty_text(*value);
}

Result<SkillManifest> read_skill_manifest(std::string_view text) { return read_json<SkillManifest>(text); }

bool skill_metadata_eq(const SkillMetadata& a, const SkillMetadata& b) { return a == b; }

// Vector equality compares length and order too, so the same files listed in another order are not
// equal.
bool skill_files_eq(const std::vector<SkillFile>& a, const std::vector<SkillFile>& b) { return a == b; }

}  // namespace zintu::skills
