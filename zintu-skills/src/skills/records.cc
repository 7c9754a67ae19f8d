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

bool missing_metadata(bool have_name, bool have_description, std::string& message) {
  if (!have_name) message = "missing field `name`";
  if (have_name && !have_description) message = "missing field `description`";
  return have_name && have_description;
}

}  // namespace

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
    if (!missing_metadata(have[0], have[1], message)) return r.fail_unplaced(std::move(message));
    return true;
  });
}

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
  for (const auto& [key, value] : m.extra) {
    out.push_back(',');
    json::write_string(out, key);
    out.push_back(':');
    json::write_value(out, value);
  }
  out.push_back('}');
}

// ----- SkillOrigin -----

namespace {

using Origin = SkillOrigin;

constexpr json::Field kBuiltInFields[] = {json::field<&Origin::BuiltIn::name>("name")};
constexpr json::Field kLocalFields[] = {json::field<&Origin::Local::directory>("directory")};
constexpr json::Field kGitHubFields[] = {json::field<&Origin::GitHub::source>("source")};
constexpr json::Record kOriginRecords[] = {
    json::struct_variant_record("SkillOrigin::BuiltIn", kBuiltInFields),
    json::struct_variant_record("SkillOrigin::Local", kLocalFields),
    json::struct_variant_record("SkillOrigin::GitHub", kGitHubFields),
};
constexpr std::string_view kOriginTags[] = {"built_in", "local", "github"};

void* select_origin(Origin& out, std::size_t index) {
  switch (index) {
    case 0:
      return &out.v.emplace<0>();
    case 1:
      return &out.v.emplace<1>();
    default:
      return &out.v.emplace<2>();
  }
}

bool read_origin_tag(TextReader& r, int& index) {
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  std::string_view name;
  if (!r.read_string_token(name)) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (name == kOriginTags[i]) index = static_cast<int>(i);
  }
  if (index < 0) {
    return r.fail_at_cursor(
        fmt::format("unknown variant `{}`, expected one of `built_in`, `local`, `github`", name));
  }
  return true;
}

// Reads the members set aside while looking for the tag as the variant's record.
bool read_origin_rest(TextReader& r, Origin& out, int index, const std::string& rest) {
  void* payload = select_origin(out, static_cast<std::size_t>(index));
  return read_held(r, rest, [&](TextReader& sub) {
    return json::read_record_text(sub, payload, kOriginRecords[index]) && sub.finish();
  });
}

bool read_origin_object(TextReader& r, Origin& out) {
  int index = -1;
  std::string rest = "{";
  bool first = true;
  bool more;
  for (;;) {
    if (!r.next_key(first, more)) return false;
    if (!more) break;
    std::string_view key_view;
    if (!r.read_key(key_view)) return false;
    std::string key(key_view);
    if (!r.colon()) return false;
    if (key == "kind") {
      if (index >= 0) return r.fail_unplaced("duplicate field `kind`");
      if (!read_origin_tag(r, index)) return false;
      continue;
    }
    if (r.peek() < 0) return r.fail_at_peek("EOF while parsing a value");
    const std::size_t start = r.position();
    if (!r.skip_value()) return false;
    if (rest.size() > 1) rest.push_back(',');
    json::write_string(rest, key);
    rest.push_back(':');
    rest.append(r.text().substr(start, r.position() - start));
  }
  if (index < 0) return r.fail_unplaced("missing field `kind`");
  rest.push_back('}');
  return read_origin_rest(r, out, index, rest);
}

bool read_origin_array(TextReader& r, Origin& out) {
  bool first = true;
  bool more;
  if (!r.next_element(first, more)) return false;
  if (!more) return r.fail_unplaced("invalid length 0, expected internally tagged enum SkillOrigin");
  int index = -1;
  if (!read_origin_tag(r, index)) return false;
  std::string rest = "[";
  for (;;) {
    if (!r.next_element(first, more)) return false;
    if (!more) break;
    const std::size_t start = r.position();
    if (!r.skip_value()) return false;
    if (rest.size() > 1) rest.push_back(',');
    rest.append(r.text().substr(start, r.position() - start));
  }
  rest.push_back(']');
  return read_origin_rest(r, out, index, rest);
}

}  // namespace

bool origin_json::read_text(TextReader& r, void* o) {
  auto& out = *static_cast<Origin*>(o);
  const int c = r.peek();
  if (c == '{') return json::bracketed(r, false, [&] { return read_origin_object(r, out); });
  if (c == '[') return json::bracketed(r, true, [&] { return read_origin_array(r, out); });
  if (c < 0) return r.fail_at_peek("EOF while parsing a value");
  return r.invalid_type("internally tagged enum SkillOrigin");
}

bool origin_json::read_value(ValueReader& r, Value& in, void* o) {
  // A value holds each key once, so reading its text follows the same rules.
  const std::string text = json::to_text(in);
  TextReader sub(text);
  if (read_text(sub, o)) return true;
  return r.fail(sub.error().message);
}

void origin_json::write(std::string& out, const void* in) {
  const auto& origin = *static_cast<const Origin*>(in);
  const std::size_t index = origin.v.index();
  out.append("{\"kind\":");
  json::write_string(out, kOriginTags[index]);
  std::string body;
  std::visit([&](const auto& payload) { json::write_record(body, &payload, kOriginRecords[index]); }, origin.v);
  out.push_back(',');
  out.append(body, 1, body.size() - 1);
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

Result<std::string> write_skill_manifest(const SkillManifest& manifest) {
  auto compact = compact_json(manifest);
  if (!compact) return compact;
  auto value = json::parse_value(*compact);
  if (!value) return std::unexpected(SkillError::json(value.error().text()));
  return json::to_pretty_text(*value);
}

Result<SkillManifest> read_skill_manifest(std::string_view text) { return read_json<SkillManifest>(text); }

bool skill_metadata_eq(const SkillMetadata& a, const SkillMetadata& b) { return a == b; }

bool skill_files_eq(const std::vector<SkillFile>& a, const std::vector<SkillFile>& b) { return a == b; }

}  // namespace zintu::skills
