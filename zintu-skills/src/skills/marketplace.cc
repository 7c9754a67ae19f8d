#include "zintu/skills/marketplace.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "json_text.h"
#include "plugin_marketplace.h"
#include "zintu/skills/url.h"
#include "zintu/json/reader.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/github.h"
#include "zintu/skills/names.h"
#include "zintu/skills/package.h"

namespace zintu::skills {
namespace {

constexpr std::string_view kSkillFile = "SKILL.md";

bool is_skill_file(std::string_view path) {
  return path == kSkillFile || (path.size() > kSkillFile.size() && path.ends_with("/SKILL.md"));
}

std::string skill_folder(std::string_view path) {
  return path == kSkillFile ? std::string() : std::string(path.substr(0, path.size() - kSkillFile.size() - 1));
}

std::string join_paths(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}/{}", a, b);
}

bool at_or_under(std::string_view folder, std::string_view base) {
  return base.empty() || folder == base || (folder.size() > base.size() && folder.starts_with(base) &&
                                            folder[base.size()] == '/');
}

bool has_member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o && o->find(key);
}

}  // namespace

Result<std::vector<CatalogEntry>> discover_skill_packages(const GitHubSource& repository, const ArchiveFiles& files,
                                                          std::string_view plugin_folder, const json::Value* skills,
                                                          std::string_view label, bool whole_repository,
                                                          const ResourceLimits& limits) {
  std::optional<std::vector<std::string>> listed;
  if (skills) {
    std::vector<std::string> raw;
    if (const std::string* one = skills->if_string()) {
      raw.push_back(*one);
    } else if (const json::Array* many = skills->if_array()) {
      for (const json::Value& v : *many) {
        const std::string* s = v.if_string();
        if (!s) return std::unexpected(SkillError::invalid("plugin skill path must be text"));
        raw.push_back(*s);
      }
    } else {
      return std::unexpected(SkillError::invalid("plugin skills must be relative paths"));
    }
    if (raw.size() > limits.max_plugin_skills) return std::unexpected(SkillError::limit("plugin skill paths"));
    listed.emplace();
    for (const std::string& p : raw) {
      auto normal = plugin_relative_path(p);
      if (!normal) return std::unexpected(std::move(normal.error()));
      listed->push_back(join_paths(plugin_folder, *normal));
    }
  }
  const std::string skills_folder = join_paths(plugin_folder, "skills");
  const std::uint64_t cap = std::min(limits.max_plugin_skills, limits.max_catalog_entries);
  std::vector<CatalogEntry> entries;
  std::uint64_t scanned = 0;
  for (const auto& [path, bytes] : files) {
    if (!is_skill_file(path)) continue;
    const std::string folder = skill_folder(path);
    bool selected;
    if (listed) {
      selected = std::any_of(listed->begin(), listed->end(), [&](const std::string& l) { return at_or_under(folder, l); });
    } else {
      selected = whole_repository || folder == plugin_folder || folder == skills_folder ||
                 (folder.size() > skills_folder.size() && folder.starts_with(skills_folder + "/"));
    }
    if (!selected) continue;
    if (entries.size() >= cap) return std::unexpected(SkillError::limit("discovered skills"));
    scanned = scanned + bytes.size() < scanned ? UINT64_MAX : scanned + bytes.size();
    if (scanned > limits.max_discovery_bytes) return std::unexpected(SkillError::limit("skill discovery bytes"));
    auto md = parse_skill_md(bytes, limits);
    if (!md) return std::unexpected(std::move(md.error()));
    std::string identity(label);
    identity.push_back('\0');
    identity += fmt::format("{}/{}/{}", repository.owner, repository.repository, path);
    auto source = new_github_source(repository.owner, repository.repository, repository.git_ref, folder);
    if (!source) return std::unexpected(std::move(source.error()));
    entries.push_back(CatalogEntry{"skill-" + sha256_hex(identity).substr(0, 24), std::move(md->metadata.name),
                                   std::move(md->metadata.description), std::move(*source), std::nullopt});
  }
  return entries;
}

Result<std::string> fetch_raw_github_file(const GitHubSource& source, std::string_view path, std::uint64_t max_bytes,
                                          Deadline deadline) {
  std::vector<std::string> segments = {source.owner, source.repository, source.git_ref};
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    segments.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto address = github_url("https://" + github_hosts()->raw, segments);
  if (!address) return address;
  auto client = github_client(deadline);
  if (!client) return std::unexpected(std::move(client.error()));
  return https_get_bounded(*client, *address, max_bytes);
}

Result<Marketplace> read_github_marketplace(const MarketplaceSource& source, const GitHubMarketplaceLocation& location,
                                            const ResourceLimits& limits, Deadline deadline) {
  const GitHubSource& requested = location.source;
  if (location.marketplace_path) {
    auto bytes = fetch_raw_github_file(requested, *location.marketplace_path, limits.max_json_bytes, deadline);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto value = json::parse_value(*bytes);
    if (!value) return std::unexpected(SkillError::json(value.error().text()));
    if (has_member(*value, "schema_version")) return parse_catalog(*bytes, source, limits);
  }
  auto fetched = fetch_github_archive(requested, limits, deadline);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  const GitHubSource& resolved = fetched->source;
  auto files = extract_github_archive(fetched->bytes, resolved, resolved.git_ref, limits, true);
  if (!files) return std::unexpected(std::move(files.error()));
  std::optional<std::string> marketplace_file;
  if (location.marketplace_path) {
    if (auto it = files->find(*location.marketplace_path); it != files->end()) {
      marketplace_file = it->second;
    } else {
      auto bytes = fetch_raw_github_file(resolved, *location.marketplace_path, limits.max_json_bytes, deadline);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      marketplace_file = std::move(*bytes);
    }
  } else if (auto it = files->find(".claude-plugin/marketplace.json"); it != files->end()) {
    marketplace_file = it->second;
  }
  if (marketplace_file) {
    auto value = json::parse_value(*marketplace_file);
    if (!value) return std::unexpected(SkillError::json(value.error().text()));
    if (has_member(*value, "schema_version")) return parse_catalog(*marketplace_file, source, limits);
    return read_plugin_marketplace(*marketplace_file, source, RepositorySnapshot{resolved, std::move(*files)}, limits,
                                   deadline);
  }
  auto entries = discover_skill_packages(resolved, *files, "", nullptr, "repository", true, limits);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::unexpected(SkillError::invalid("no SKILL.md packages were found in this repository"));
  CatalogManifest manifest{1, fmt::format("{}/{}", resolved.owner, resolved.repository), std::move(*entries)};
  if (auto r = validate_catalog_manifest(manifest, limits); !r) return std::unexpected(std::move(r.error()));
  auto text = compact_json(manifest);
  if (!text) return std::unexpected(std::move(text.error()));
  return Marketplace{source, std::move(manifest), sha256_hex(*text), {}};
}

Result<Marketplace> load_marketplace(const MarketplaceSource& source, const ResourceLimits& limits) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  if (auto r = validate_marketplace_source(source); !r) return std::unexpected(std::move(r.error()));
  auto deadline = network_deadline(limits);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  std::string bytes;
  if (std::holds_alternative<MarketplaceSource::BuiltIn>(source.v)) {
    bytes = builtin_catalog_text();
  } else if (const auto* https = std::get_if<MarketplaceSource::Https>(&source.v)) {
    auto link = parse_github_marketplace_link(https->url);
    if (!link) return std::unexpected(std::move(link.error()));
    if (*link) return read_github_marketplace(source, **link, limits, *deadline);
    if (auto u = url::parse(https->url); !u) return std::unexpected(SkillError::invalid(u.error()));
    auto client = github_client(*deadline);
    if (!client) return std::unexpected(std::move(client.error()));
    auto body = https_get_bounded(*client, https->url, limits.max_json_bytes);
    if (!body) return std::unexpected(std::move(body.error()));
    bytes = std::move(*body);
  } else {
    const auto& local = std::get<MarketplaceSource::LocalFile>(source.v);
    auto body = read_local_catalog(local.path, limits.max_json_bytes);
    if (!body) {
      if (body.error().kind() == SkillErrorKind::Io && body.error().os_error() == ENOENT) {
        return std::unexpected(
            SkillError::invalid("the catalog file is missing; choose it again or open the built-in catalog"));
      }
      return std::unexpected(std::move(body.error()));
    }
    bytes = std::move(*body);
  }
  if (auto value = json::parse_value(bytes); value && has_member(*value, "plugins")) {
    return read_plugin_marketplace(bytes, source, std::nullopt, limits, *deadline);
  }
  return parse_catalog(bytes, source, limits);
}

}  // namespace zintu::skills
