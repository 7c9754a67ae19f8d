/*
 * Turns marketplace entries into packages that match what the catalog says about them, either one
 * skill by its ID or all skills of a plugin. Both ways validate the catalog first, download from
 * GitHub, compare the package's name and, where given, its hash with the entry, and attach the
 * plugin identity. A plugin is resolved as a whole: its downloads share one deadline and combined
 * limits, skills from the same repository and ref share one archive, and a single failing skill
 * fails the call. Nothing is written to a library here.
 */
#include "zintu/skills/install.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "zintu/skills/archive.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/github_fetch.h"

namespace zintu::skills {
namespace {

std::unexpected<SkillError> integrity(std::string_view text) {
  return std::unexpected(SkillError(SkillErrorKind::IntegrityFailed, std::string(text)));
}

// An unsigned sum that wraps is smaller than its operand. Returning the maximum keeps an
// overflowing total above a lower limit, where the wrapped value could pass as small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The archive fetched for one repository and ref, with the commit it was fetched at.
struct Fetched {
  std::string commit;
  std::string bytes;
};

}  // namespace

Result<SkillPackage> resolve_catalog_entry(const Marketplace& marketplace, std::string_view id,
                                           const ResourceLimits& limits) {
  if (auto r = validate_catalog_manifest(marketplace.manifest, limits); !r) return std::unexpected(std::move(r.error()));
  const CatalogEntry* entry = find_catalog_entry(marketplace, id);
  if (!entry) return std::unexpected(SkillError::invalid(fmt::format("unknown exact catalog ID: {}", id)));
  auto package = fetch_github_package(entry->source, limits);
  if (!package) return package;
  if (package->metadata.name != entry->name) return integrity("catalog skill name differs from package");
  // The hash is optional in the catalog. Without one, the name is the only thing compared.
  if (entry->content_sha256 && *entry->content_sha256 != package->content_sha256) {
    return integrity("catalog package hash");
  }
  // The first plugin that lists this ID gives the package its identity. An entry listed by no
  // plugin leaves the field as the fetch set it.
  for (const CatalogPlugin& plugin : marketplace.plugins) {
    if (std::find(plugin.entry_ids.begin(), plugin.entry_ids.end(), id) != plugin.entry_ids.end()) {
      package->plugin = PluginIdentity{plugin.marketplace, plugin.name, marketplace.source};
      break;
    }
  }
  return package;
}

Result<ResolvedPlugin> resolve_plugin(const Marketplace& marketplace, std::string_view name,
                                      const ResourceLimits& limits) {
  if (auto r = validate_catalog_manifest(marketplace.manifest, limits); !r) return std::unexpected(std::move(r.error()));
  const CatalogPlugin* plugin = nullptr;
  for (const CatalogPlugin& p : marketplace.plugins) {
    if (p.name == name) {
      plugin = &p;
      break;
    }
  }
  if (!plugin) return std::unexpected(SkillError::invalid("unknown plugin in this marketplace"));
  if (plugin->problem) return std::unexpected(SkillError::invalid(*plugin->problem));
  // Checked before the network is used, so an empty or overlong list costs no download.
  if (plugin->entry_ids.empty() || plugin->entry_ids.size() > limits.max_plugin_skills) {
    return std::unexpected(SkillError::invalid("this plugin has no compatible skill packages"));
  }
  ResolvedPlugin out{PluginIdentity{plugin->marketplace, plugin->name, marketplace.source}, plugin->description,
                     plugin->notices, {}};
  if (auto r = validate_plugin_identity(out.identity); !r) return std::unexpected(std::move(r.error()));
  // Taken once for the whole plugin: ten skills from ten repositories share the time a single one
  // would have.
  auto deadline = network_deadline(limits);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  std::map<std::string, Fetched> archives;
  std::set<std::string> names;
  std::uint64_t downloaded = 0, packaged = 0;
  for (const std::string& id : plugin->entry_ids) {
    const CatalogEntry* entry = find_catalog_entry(marketplace, id);
    if (!entry) return std::unexpected(SkillError::invalid("plugin refers to a missing skill"));
    // The subdirectory is left out, so two skills in different folders of o/r at main both find
    // the archive under "o/r/main".
    const std::string key = fmt::format("{}/{}/{}", entry->source.owner, entry->source.repository, entry->source.git_ref);
    auto it = archives.find(key);
    if (it == archives.end()) {
      auto fetched = fetch_github_archive(entry->source, limits, *deadline);
      if (!fetched) return std::unexpected(std::move(fetched.error()));
      // Counted when an archive is fetched, not when it is reused: three skills from one 10 MB
      // archive add 10 MB.
      downloaded = saturating_add(downloaded, fetched->bytes.size());
      if (downloaded > limits.max_download_bytes) {
        return std::unexpected(SkillError::limit("combined plugin download bytes"));
      }
      // The key holds the ref as the catalog gives it, the value the commit it resolved to. Later
      // skills with the same ref therefore get the same commit even if the branch has moved since.
      it = archives.emplace(key, Fetched{fetched->source.git_ref, std::move(fetched->bytes)}).first;
    }
    auto package = package_from_archive(it->second.bytes, entry->source, it->second.commit, limits);
    if (!package) return std::unexpected(std::move(package.error()));
    if (package->metadata.name != entry->name ||
        (entry->content_sha256 && *entry->content_sha256 != package->content_sha256)) {
      return integrity("plugin skill differs from its catalog entry");
    }
    // Counted per skill, unlike the download total, because skills that share an archive still
    // have their own files.
    packaged = saturating_add(packaged, package->total_bytes);
    if (packaged > limits.max_package_bytes) return std::unexpected(SkillError::limit("combined plugin package bytes"));
    // A skill is installed under its metadata name by default, so two equal names in one plugin
    // would collide.
    if (!names.insert(package->metadata.name).second) {
      return std::unexpected(SkillError::invalid("this plugin contains duplicate skill names"));
    }
    package->plugin = out.identity;
    out.packages.push_back(std::move(*package));
  }
  return out;
}

}  // namespace zintu::skills
