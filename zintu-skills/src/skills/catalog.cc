/*
 * Supplies the built-in skill catalog and checks catalogs from elsewhere. parse_catalog takes raw
 * bytes to a JSON value, then to a typed manifest, and finally through validate_catalog_manifest;
 * validate_cached_marketplace runs that same check again, so cached data has to meet the current
 * limits as well. read_local_catalog only fetches text and leaves the parsing to its caller.
 */
#include "zintu/skills/catalog.h"

#include <fmt/format.h>

#include <cstdio>
#include <set>

#include "json_text.h"
#include "zintu/os/utf8.h"
#include "zintu/skills/files.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

// The JSON is cut inside a string value: this half ends with the opening quote and the next begins
// with the closing one, so the digest put between them must be bare hex text.
constexpr std::string_view kBuiltinBeforeDigest =
    "{\n"
    "  \"schema_version\": 1,\n"
    "  \"name\": \"Zintu selected Anthropic skills\",\n"
    "  \"entries\": [\n"
    "    {\n"
    "      \"id\": \"anthropic-frontend-design\",\n"
    "      \"name\": \"frontend-design\",\n"
    "      \"description\": \"Frontend interface design and implementation guidance from Anthropic.\",\n"
    "      \"content_sha256\": \"";
// An entry added here needs an unused id and a full lowercase commit ID as git_ref, or
// validate_catalog_manifest rejects the catalog. The digest may be left out, as these entries do.
constexpr std::string_view kBuiltinAfterDigest =
    "\",\n"
    "      \"source\": {\n"
    "        \"owner\": \"anthropics\",\n"
    "        \"repository\": \"skills\",\n"
    "        \"git_ref\": \"41bbe19d1a1a7eaab5e7bb9050a417e5c6cffc8f\",\n"
    "        \"subdirectory\": \"skills/frontend-design\"\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"anthropic-brand-guidelines\",\n"
    "      \"name\": \"brand-guidelines\",\n"
    "      \"description\": \"Anthropic brand colors, typography, and visual styling references.\",\n"
    "      \"source\": {\n"
    "        \"owner\": \"anthropics\",\n"
    "        \"repository\": \"skills\",\n"
    "        \"git_ref\": \"41bbe19d1a1a7eaab5e7bb9050a417e5c6cffc8f\",\n"
    "        \"subdirectory\": \"skills/brand-guidelines\"\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"anthropic-doc-coauthoring\",\n"
    "      \"name\": \"doc-coauthoring\",\n"
    "      \"description\": \"A structured workflow for collaborating on documentation, proposals, and specifications.\",\n"
    "      \"source\": {\n"
    "        \"owner\": \"anthropics\",\n"
    "        \"repository\": \"skills\",\n"
    "        \"git_ref\": \"41bbe19d1a1a7eaab5e7bb9050a417e5c6cffc8f\",\n"
    "        \"subdirectory\": \"skills/doc-coauthoring\"\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"anthropic-pdf\",\n"
    "      \"name\": \"pdf\",\n"
    "      \"description\": \"PDF reading, creation, forms, and document processing guidance.\",\n"
    "      \"source\": {\n"
    "        \"owner\": \"anthropics\",\n"
    "        \"repository\": \"skills\",\n"
    "        \"git_ref\": \"41bbe19d1a1a7eaab5e7bb9050a417e5c6cffc8f\",\n"
    "        \"subdirectory\": \"skills/pdf\"\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"anthropic-webapp-testing\",\n"
    "      \"name\": \"webapp-testing\",\n"
    "      \"description\": \"Playwright workflows for testing local web applications.\",\n"
    "      \"source\": {\n"
    "        \"owner\": \"anthropics\",\n"
    "        \"repository\": \"skills\",\n"
    "        \"git_ref\": \"41bbe19d1a1a7eaab5e7bb9050a417e5c6cffc8f\",\n"
    "        \"subdirectory\": \"skills/webapp-testing\"\n"
    "      }\n"
    "    },\n"
    "    {\n"
    "      \"id\": \"anthropic-skill-creator\",\n"
    "      \"name\": \"skill-creator\",\n"
    "      \"description\": \"Guidance for creating, evaluating, and improving reusable skills.\",\n"
    "      \"source\": {\n"
    "        \"owner\": \"anthropics\",\n"
    "        \"repository\": \"skills\",\n"
    "        \"git_ref\": \"41bbe19d1a1a7eaab5e7bb9050a417e5c6cffc8f\",\n"
    "        \"subdirectory\": \"skills/skill-creator\"\n"
    "      }\n"
    "    }\n"
    "  ]\n"
    "}\n";

// Exactly n hex digits in either case, which is looser than the is_lower_hex test applied to an
// entry's content digest.
bool is_hex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

// Accepts 1 to 128 bytes of ASCII. The explicit ranges keep the result independent of the locale,
// and any byte of a multi-byte UTF-8 character fails.
bool is_valid_plugin_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

SkillError plugin_name_error() {
  return SkillError::invalid("marketplace or plugin name must contain only letters, numbers, hyphens, underscores, or dots");
}

// The text is assembled on the first call and kept in a static, so the returned view stays valid
// after the call and later calls cost nothing.
std::string_view builtin_catalog_text() {
  static const std::string text =
      fmt::format("{}{}{}", kBuiltinBeforeDigest, kFrontendDesignDigest, kBuiltinAfterDigest);
  return text;
}

// Checks the limits themselves before relying on them, then stops at the first broken rule.
// Lengths are counted in bytes, not characters.
Result<void> validate_catalog_manifest(const CatalogManifest& m, const ResourceLimits& limits) {
  if (auto r = validate_resource_limits(limits); !r) return r;
  if (m.schema_version != 1 || !has_non_white(m.name) || m.name.size() > 200) {
    return std::unexpected(SkillError::invalid("catalog version or name"));
  }
  if (m.entries.size() > limits.max_catalog_entries) return std::unexpected(SkillError::limit("catalog entries"));
  // Holds views of the IDs inside `m`, so no strings are copied. Only IDs must be unique; two
  // entries may share a name.
  std::set<std::string_view> ids;
  for (const CatalogEntry& e : m.entries) {
    if (auto r = validate_skill_name(e.id); !r) return r;
    if (auto r = validate_skill_name(e.name); !r) return r;
    if (!ids.insert(e.id).second) return std::unexpected(SkillError::invalid("duplicate catalog ID"));
    if (!has_non_white(e.description) || e.description.size() > 8192) {
      return std::unexpected(SkillError::invalid("catalog entry description"));
    }
    if (auto r = validate_github_source(e.source); !r) return r;
    // A commit ID pins the content, whereas a branch or tag could later point at something else.
    if (!is_commit_id(e.source.git_ref)) {
      return std::unexpected(SkillError::invalid("catalog refs must be full lowercase commit IDs"));
    }
    if (e.content_sha256 && !is_lower_hex(*e.content_sha256, 64)) {
      return std::unexpected(SkillError::invalid("catalog SHA-256"));
    }
  }
  return {};
}

// Turns untrusted catalog text into a Marketplace. The size limit is applied before parsing, and
// the stored digest covers the bytes exactly as received, so a change in whitespace alone changes
// it.
Result<Marketplace> parse_catalog(std::string_view bytes, MarketplaceSource source, const ResourceLimits& limits) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  if (bytes.size() > limits.max_json_bytes) return std::unexpected(SkillError::limit("catalog bytes"));
  auto value = json::parse_value(bytes);
  if (!value) {
    // Looked at only once JSON parsing has failed: a first non-blank '<' suggests HTML, which
    // deserves a more useful message than a syntax position.
    const std::size_t first = bytes.find_first_not_of(" \t\n\f\r");
    if (first != std::string_view::npos && bytes[first] == '<') {
      return std::unexpected(SkillError::invalid(
          "this link returned a web page; use a GitHub repository link or a direct JSON manifest URL"));
    }
    const std::string& text = value.error().text();
    unsigned long line = 0, column = 0;
    const std::size_t at = text.rfind(" at line ");
    if (at != std::string::npos) std::sscanf(text.c_str() + at, " at line %lu column %lu", &line, &column);
    return std::unexpected(
        SkillError::invalid(fmt::format("the catalog is not valid JSON (line {}, column {})", line, column)));
  }
  // Must come before the conversion below, which moves the value away and would report a plugin
  // marketplace only as a malformed catalog.
  if (const json::Object* o = value->if_object(); o && o->find("plugins")) {
    return std::unexpected(SkillError::invalid(
        "this plugin marketplace needs its GitHub repository; paste owner/repository or a GitHub marketplace link"));
  }
  auto manifest = json::from_value<CatalogManifest>(std::move(*value));
  if (!manifest) {
    return std::unexpected(SkillError::invalid(
        fmt::format("expected a Zintu catalog or a GitHub skills repository: {}", manifest.error().text())));
  }
  if (auto r = validate_catalog_manifest(*manifest, limits); !r) return std::unexpected(std::move(r.error()));
  return Marketplace{std::move(source), std::move(*manifest), sha256_hex(bytes), {}};
}

// Checks a stored marketplace as strictly as a new manifest, then checks that its plugins agree
// with its entries. An entry that no plugin claims is accepted.
Result<void> validate_cached_marketplace(const Marketplace& m, const ResourceLimits& limits) {
  if (auto r = validate_marketplace_source(m.source); !r) return r;
  if (auto r = validate_catalog_manifest(m.manifest, limits); !r) return r;
  if (!is_hex(m.manifest_sha256, 64) || m.plugins.size() > limits.max_catalog_entries) {
    return std::unexpected(SkillError::invalid("cached marketplace metadata"));
  }
  std::set<std::string_view> entry_ids;
  for (const CatalogEntry& e : m.manifest.entries) entry_ids.insert(e.id);
  std::set<std::string_view> names_with_entries;
  std::set<std::string_view> seen;
  const auto metadata = [] { return std::unexpected(SkillError::invalid("cached plugin metadata")); };
  for (const CatalogPlugin& p : m.plugins) {
    if (!is_valid_plugin_name(p.name) || !is_valid_plugin_name(p.marketplace)) return std::unexpected(plugin_name_error());
    bool ok = p.description.size() <= 8192 && p.notices.size() <= 32 && (!p.problem || p.problem->size() <= 8192) &&
              p.entry_ids.size() <= limits.max_plugin_skills;
    for (const std::string& n : p.notices) ok = ok && n.size() <= 8192;
    if (!ok) return metadata();
    // A plugin name may repeat only while at most one plugin of that name has entries; those
    // without entries are not recorded.
    if (!p.entry_ids.empty() && !names_with_entries.insert(p.name).second) return metadata();
    for (const std::string& id : p.entry_ids) {
      // `seen` spans all plugins, so an ID must exist in the manifest and may be claimed once in
      // total, not once per plugin.
      if (!entry_ids.contains(id) || !seen.insert(id).second) {
        return std::unexpected(SkillError::invalid("cached plugin skill membership"));
      }
    }
  }
  return {};
}

Result<void> validate_plugin_identity(const PluginIdentity& identity) {
  if (!is_valid_plugin_name(identity.marketplace) || !is_valid_plugin_name(identity.name)) {
    return std::unexpected(plugin_name_error());
  }
  return validate_marketplace_source(identity.source);
}

// Splits the path into parent folder and file name, opens the folder, and reads the file by name
// relative to that open handle, with max_bytes passed on as the limit.
Result<std::string> read_local_catalog(std::string_view raw, std::uint64_t max_bytes) {
  auto path = absolute_path(raw);
  if (!path) return path;
  std::string_view p = *path;
  // A trailing slash or "." component names the folder before it.
  for (;;) {
    // "/a/b/./" shrinks to "/a/b/." and then to "/a/b". The size tests keep at least one
    // character, so "/" is never reduced to an empty path.
    if (p.size() > 1 && p.ends_with('/')) {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  if (p.find_first_not_of('/') == std::string_view::npos) {
    return std::unexpected(SkillError::invalid("marketplace path needs a parent"));
  }
  const std::size_t slash = p.rfind('/');
  const std::string_view name = p.substr(slash + 1);
  if (name.empty() || name == ".." || !os::is_valid_utf8(name)) {
    return std::unexpected(SkillError::invalid("invalid marketplace filename"));
  }
  // For a file directly under the root the slash is at 0 and the substring would be empty, so "/"
  // is passed explicitly.
  auto dir = open_directory_path(slash == 0 ? std::string_view("/") : p.substr(0, slash), false);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return read_regular_file(dir->get(), name, max_bytes);
}

// Returns a pointer into `marketplace`, or null if no entry has the ID. It is valid only while the
// marketplace lives and its entries are not changed.
const CatalogEntry* find_catalog_entry(const Marketplace& marketplace, std::string_view id) {
  for (const CatalogEntry& e : marketplace.manifest.entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace zintu::skills
