/*
 * Builds catalog entries from the SKILL.md files of an extracted repository. Paths a plugin lists
 * are first normalised and joined to its folder; each skill file is then matched against them, or
 * against the default places when there is no list, and parsed for its name and description. One
 * unreadable selected skill fails the whole discovery.
 */
#include "zintu/skills/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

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

// Expects a path that is_skill_file accepted: "a/b/SKILL.md" has 12 bytes, and 12 - 8 - 1 leaves
// "a/b". A skill at the root gives an empty folder.
std::string skill_folder(std::string_view path) {
  return path == kSkillFile ? std::string() : std::string(path.substr(0, path.size() - kSkillFile.size() - 1));
}

std::string join_paths(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}/{}", a, b);
}

// Base "skills/pdf" covers "skills/pdf/x" but not "skills/pdf-tools"; an empty base covers
// everything.
bool at_or_under(std::string_view folder, std::string_view base) {
  return base.empty() || folder == base || (folder.size() > base.size() && folder.starts_with(base) &&
                                            folder[base.size()] == '/');
}

}  // namespace

Result<std::vector<CatalogEntry>> discover_skill_packages(const GitHubSource& repository, const ArchiveFiles& files,
                                                          std::string_view plugin_folder, const json::Value* skills,
                                                          std::string_view label, bool whole_repository,
                                                          const ResourceLimits& limits) {
  // Unset and empty differ: a null `skills` falls back to the default places, while an empty array
  // selects nothing.
  std::optional<std::vector<std::string>> listed;
  if (skills) {
    std::vector<std::string> raw;
    if (const auto* one = skills->if_string()) {
      raw.push_back(*one);
    } else if (const json::Array* many = skills->if_array()) {
      for (const json::Value& v : *many) {
        const auto* s = v.if_string();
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
    // Saturates instead of wrapping, so a huge total still trips the limit below.
    scanned = scanned + bytes.size() < scanned ? UINT64_MAX : scanned + bytes.size();
    if (scanned > limits.max_discovery_bytes) return std::unexpected(SkillError::limit("skill discovery bytes"));
    auto md = parse_skill_md(bytes, limits);
    if (!md) return std::unexpected(std::move(md.error()));
    // The NUL keeps label and repository apart, so "ab" with "c/..." cannot equal "a" with
    // "bc/...". The git_ref is left out, so a skill keeps its ID across commits as long as label,
    // repository and path stay the same.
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

}  // namespace zintu::skills
