/*
 * Turns the JSON text of a plugin marketplace into a validated catalogue of skills plus one record
 * per plugin. Each entry is decoded, its source resolved to a GitHub repository and folder, the
 * repository fetched or reused, and the skills in that folder collected. A failure in that chain
 * is stored as the plugin's problem and the loop goes on. One LoadState is shared by the plugins,
 * so repositories and bytes used by earlier entries count against later ones. Repeated plugin
 * names are cleared before the catalogue is validated and hashed.
 */
#include "plugin_marketplace.h"

#include <fmt/format.h>

#include <array>
#include <map>

#include "json_text.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/github.h"
#include "zintu/skills/discovery.h"
#include "zintu/skills/names.h"

namespace zintu::skills {
namespace {

using json::Value;

// The marketplace's own repository takes one of these. The limit error in plugin_repository spells
// the number out, so the two have to change together.
constexpr std::size_t kMostRepositories = 16;

SkillError unsupported() {
  return SkillError::invalid("this plugin source is not supported; use a public GitHub repository source");
}

// False, null, an empty array and an empty object count as not declared, as does an absent member.
// Numbers and strings count as declared whatever their value, so 0 is declared.
bool declared(const Value* v) {
  if (!v || v->is_null()) return false;
  if (const bool* b = v->if_bool()) return *b;
  if (const json::Array* a = v->if_array()) return !a->empty();
  if (const json::Object* o = v->if_object()) return !o->empty();
  return true;
}

// The sum saturates: when adding a size wraps below n, it becomes UINT64_MAX and stays there, so
// an overflow cannot pass as a small total in a later limit check.
std::uint64_t total_bytes(const ArchiveFiles& files) {
  std::uint64_t n = 0;
  for (const auto& [path, bytes] : files) n = n + bytes.size() < n ? UINT64_MAX : n + bytes.size();
  return n;
}

// One plugin entry as the marketplace lists it.
struct Definition {
  std::string name;
  std::string description;
  Value source;
  std::optional<Value> skills;
  std::map<std::string, Value> extra;
};

std::optional<Definition> decode_definition(const Value& entry) {
  const json::Object* o = entry.if_object();
  if (!o) return std::nullopt;
  Definition d;
  bool have_name = false, have_source = false;
  for (const json::Member& m : *o) {
    if (m.key == "name") {
      if (!m.value.is_string()) return std::nullopt;
      d.name = m.value.as_string();
      have_name = true;
    } else if (m.key == "description") {
      if (!m.value.is_string()) return std::nullopt;
      d.description = m.value.as_string();
    } else if (m.key == "source") {
      d.source = m.value;
      have_source = true;
    } else if (m.key == "skills") {
      // A null leaves the option empty, which makes read_entry fall back to the skills member of
      // the plugin's own manifest.
      if (!m.value.is_null()) d.skills = m.value;
    } else {
      d.extra.insert_or_assign(m.key, m.value);
    }
  }
  if (!have_name || !have_source) return std::nullopt;
  return d;
}

// The folder is kept out of the source so that plugins in different folders of one repository give
// the same cache key and share one snapshot.
struct Location {
  GitHubSource source;  // empty subdirectory
  std::string folder;
};

Result<Location> resolve_source(const Value& source, const std::optional<RepositorySnapshot>& repository) {
  if (const auto* text = source.if_string()) {
    auto folder = plugin_relative_path(*text);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!repository) {
      return std::unexpected(
          SkillError::invalid("relative plugin folders require the marketplace's GitHub repository link"));
    }
    const GitHubSource& r = repository->source;
    // Copying the snapshot's owner, repository and ref makes plugin_repository match it to that
    // snapshot, so a relative plugin costs no fetch.
    return Location{GitHubSource{r.owner, r.repository, r.git_ref, ""}, std::move(*folder)};
  }
  const Value* kind = member(source, "source");
  const auto* form = kind ? kind->if_string() : nullptr;
  if (!form || (*form != "github" && *form != "url" && *form != "git-subdir")) return std::unexpected(unsupported());
  std::string owner, name;
  if (*form == "github") {
    const Value* repo = member(source, "repo");
    const auto* text = repo ? repo->if_string() : nullptr;
    // The split is at the first slash: owner/tools.git gives owner and tools, while a/b/c leaves
    // b/c as the name for new_github_source to judge.
    if (!text || text->find('/') == std::string::npos) return std::unexpected(unsupported());
    owner = text->substr(0, text->find('/'));
    name = text->substr(text->find('/') + 1);
    if (name.ends_with(".git")) name.resize(name.size() - 4);
    // The built source is dropped; this call only tests owner and name, so that an error in them
    // is reported ahead of one in sha or path.
    if (auto s = new_github_source(owner, name, "HEAD", ""); !s) return std::unexpected(std::move(s.error()));
  } else {
    const Value* address = member(source, "url");
    const auto* text = address ? address->if_string() : nullptr;
    if (!text) return std::unexpected(unsupported());
    auto https = github_marketplace_source(*text);
    if (!https) return std::unexpected(unsupported());
    auto link = parse_github_marketplace_link(std::get<MarketplaceSource::Https>(https->v).url);
    if (!link || !*link) return std::unexpected(unsupported());
    owner = (*link)->source.owner;
    name = (*link)->source.repository;
  }
  std::string ref = "HEAD";
  if (const Value* r = member(source, "ref"); r && r->is_string()) ref = r->as_string();
  // A sha wins over a ref, and one that is not a full commit ID fails the entry instead of falling
  // back to the ref.
  if (const Value* sha = member(source, "sha"); sha && sha->is_string()) {
    if (!is_commit_id(sha->as_string())) {
      return std::unexpected(SkillError::invalid("plugin commit must be a full lowercase commit ID"));
    }
    ref = sha->as_string();
  }
  // An empty folder stands for the repository root. A path is optional for github and url but
  // required for git-subdir.
  std::string folder;
  if (const Value* path = member(source, "path"); path && path->is_string()) {
    auto normal = plugin_relative_path(path->as_string());
    if (!normal) return std::unexpected(std::move(normal.error()));
    folder = std::move(*normal);
  } else if (*form == "git-subdir") {
    return std::unexpected(SkillError::invalid("git-subdir plugin source needs a relative path"));
  }
  auto location = new_github_source(owner, name, ref, "");
  if (!location) return std::unexpected(std::move(location.error()));
  return Location{std::move(*location), std::move(folder)};
}

struct Component {
  std::string_view key;
  std::string_view path;  // "" for none
  std::string_view label;
};
constexpr std::array<Component, 7> kComponents = {{
    {"commands", "commands", "Plugin slash commands"},
    {"agents", "agents", "Plugin agent definitions"},
    {"hooks", "hooks", "Plugin hooks"},
    {"mcpServers", ".mcp.json", "Plugin MCP servers"},
    {"lspServers", ".lsp.json", "Plugin language servers"},
    {"outputStyles", "output-styles", "Plugin output styles"},
    {"dependencies", "", "Plugin dependencies"},
}};

bool has_path(const ArchiveFiles& files, const std::string& path) {
  auto it = files.lower_bound(path);
  return it != files.end() && (it->first == path || it->first.starts_with(path + "/"));
}

std::string under(std::string_view folder, std::string_view name) {
  return folder.empty() ? std::string(name) : fmt::format("{}/{}", folder, name);
}

// What one load keeps across its plugins.
struct LoadState {
  const std::optional<RepositorySnapshot>& marketplace_repository;
  const ResourceLimits& limits;
  Deadline deadline;
  // Snapshots are handed out by pointer. Inserting into a std::map leaves existing elements in
  // place, so earlier pointers hold while the cache grows.
  std::map<std::string, RepositorySnapshot> cache;
  std::size_t repositories = 0;
  std::uint64_t bytes = 0;
};

Result<const RepositorySnapshot*> plugin_repository(LoadState& state, const GitHubSource& location) {
  // Refs are compared as text, so HEAD does not match a snapshot whose git_ref is a commit ID and
  // leads to a separate fetch.
  if (const auto& own = state.marketplace_repository;
      own && own->source.owner == location.owner && own->source.repository == location.repository &&
      own->source.git_ref == location.git_ref) {
    return &*own;
  }
  // The key is made from the location as requested, not from the source the fetch returns, so a
  // second request with the same ref finds the first result.
  const std::string key = fmt::format("{}/{}/{}", location.owner, location.repository, location.git_ref);
  if (auto it = state.cache.find(key); it != state.cache.end()) return &it->second;
  if (state.repositories >= kMostRepositories) {
    return std::unexpected(SkillError::limit("marketplace repositories (maximum 16)"));
  }
  // Counting comes before the fetch, so a failed fetch also uses a slot. A marketplace with its
  // own repository starts at 1 and can try 15 others.
  ++state.repositories;
  auto fetched = fetch_github_archive(location, state.limits, state.deadline);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  auto files = extract_github_archive(fetched->bytes, fetched->source, fetched->source.git_ref, state.limits, true);
  if (!files) return std::unexpected(std::move(files.error()));
  const std::uint64_t added = total_bytes(*files);
  state.bytes = state.bytes + added < state.bytes ? UINT64_MAX : state.bytes + added;
  if (state.bytes > state.limits.max_discovery_bytes) {
    return std::unexpected(SkillError::limit("combined marketplace metadata bytes"));
  }
  auto [it, fresh] = state.cache.emplace(key, RepositorySnapshot{std::move(fetched->source), std::move(*files)});
  return &it->second;
}

}  // namespace

Result<Marketplace> read_plugin_marketplace(std::string_view bytes, MarketplaceSource source,
                                            std::optional<RepositorySnapshot> repository,
                                            const ResourceLimits& limits, Deadline deadline) {
  if (auto r = validate_resource_limits(limits); !r) return std::unexpected(std::move(r.error()));
  if (bytes.size() > limits.max_json_bytes) return std::unexpected(SkillError::limit("marketplace bytes"));
  auto manifest = read_json<PluginMarketplaceManifest>(bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!is_valid_plugin_name(manifest->name)) return std::unexpected(plugin_name_error());
  if (manifest->plugins.size() > limits.max_catalog_entries) {
    return std::unexpected(SkillError::limit("marketplace plugins"));
  }
  // The own repository counts towards both totals from the start. The state holds references to
  // repository and limits, so both must outlive it.
  LoadState state{repository, limits, deadline, {}, repository ? 1u : 0u,
                  repository ? total_bytes(repository->files) : 0};
  const std::uint64_t skill_cap = std::min(limits.max_catalog_entries, limits.max_plugin_skills);
  std::vector<CatalogPlugin> plugins;
  std::vector<CatalogEntry> entries;
  std::vector<std::size_t> entry_owner;  // the plugin that added each entry
  for (std::size_t i = 0; i < manifest->plugins.size(); ++i) {
    const Value& element = manifest->plugins[i];
    CatalogPlugin plugin;
    const Value* name = member(element, "name");
    // The name is taken before read_entry runs so that a failed plugin can still be listed. One
    // that is not a string or exceeds 128 bytes is replaced using its one-based position: the
    // third entry becomes unavailable-3.
    plugin.name = name && name->is_string() && name->as_string().size() <= 128 ? name->as_string().str()
                                                                              : fmt::format("unavailable-{}", i + 1);
    plugin.marketplace = manifest->name;
    const Value* description = member(element, "description");
    if (description && description->is_string() && description->as_string().size() <= 8192) {
      plugin.description = description->as_string();
    }
    // Entries are appended only after the last check, so a failed plugin adds no skills. A
    // description or notices set before the failure stay on its record.
    const auto read_entry = [&]() -> Result<void> {
      auto definition = decode_definition(element);
      if (!definition) return std::unexpected(SkillError::invalid("plugin entry needs a name and a supported source"));
      if (!is_valid_plugin_name(definition->name)) return std::unexpected(plugin_name_error());
      if (definition->description.size() > 8192) return std::unexpected(SkillError::limit("plugin description"));
      auto location = resolve_source(definition->source, repository);
      if (!location) return std::unexpected(std::move(location.error()));
      auto repo = plugin_repository(state, location->source);
      if (!repo) return std::unexpected(std::move(repo.error()));
      const RepositorySnapshot& snapshot = **repo;
      const std::string manifest_path = under(location->folder, ".claude-plugin/plugin.json");
      Value plugin_manifest;
      if (auto it = snapshot.files.find(manifest_path); it != snapshot.files.end()) {
        auto parsed = json::parse_value(it->second);
        if (!parsed) return std::unexpected(SkillError::json(parsed.error().text()));
        plugin_manifest = std::move(*parsed);
      }
      const auto strict = definition->extra.find("strict");
      // Only a literal false turns the name comparison off. An absent strict or the string "false"
      // leaves it on.
      const bool lenient = strict != definition->extra.end() && strict->second.is_bool() && !strict->second.as_bool();
      if (const Value* n = member(plugin_manifest, "name"); !lenient && n && n->is_string() && n->as_string() != definition->name) {
        return std::unexpected(SkillError::invalid("plugin manifest name differs from its marketplace entry"));
      }
      // The entry's text comes first, then the manifest's, then the fixed sentence. An overlong
      // manifest description is passed over, whereas an overlong one in the entry has already
      // failed the plugin.
      if (plugin.description.empty()) {
        const Value* d = member(plugin_manifest, "description");
        plugin.description = d && d->is_string() && d->as_string().size() <= 8192 ? d->as_string()
                                                                                 : "Reusable skills from this plugin";
      }
      for (const Component& c : kComponents) {
        const auto in_entry = definition->extra.find(std::string(c.key));
        const bool on = (in_entry != definition->extra.end() && declared(&in_entry->second)) ||
                        declared(member(plugin_manifest, c.key)) ||
                        (!c.path.empty() && has_path(snapshot.files, under(location->folder, c.path)));
        if (on) plugin.notices.push_back(fmt::format("{} are not enabled in Zintu; only compatible skills are installed.", c.label));
      }
      // The two lists are not merged: skills in the entry replace those in the manifest.
      const Value* skills = definition->skills ? &*definition->skills : member(plugin_manifest, "skills");
      auto found = discover_skill_packages(snapshot.source, snapshot.files, location->folder, skills, definition->name,
                                           false, limits);
      if (!found) return std::unexpected(std::move(found.error()));
      if (found->empty()) return std::unexpected(SkillError::invalid("this plugin has no compatible SKILL.md packages"));
      // A plugin is taken whole or not at all. With a cap of 100 and 95 entries, one bringing 10
      // skills is refused, yet a later one bringing 5 still fits.
      if (entries.size() + found->size() > skill_cap) {
        return std::unexpected(SkillError::limit("combined marketplace skills"));
      }
      for (CatalogEntry& e : *found) {
        // The id is copied before the entry is moved away, and entry_owner grows in step with
        // entries so that one index serves both.
        plugin.entry_ids.push_back(e.id);
        entries.push_back(std::move(e));
        entry_owner.push_back(i);
      }
      return {};
    };
    if (auto r = read_entry(); !r) plugin.problem = r.error().display();
    plugins.push_back(std::move(plugin));
  }
  // A repeated name: the later plugin offers nothing, and only the entries it
  // added itself leave the catalogue (its ids may equal the first plugin's).
  for (std::size_t i = 0; i < plugins.size(); ++i) {
    bool repeated = false;
    // Only earlier plugins are compared, so the first with a name keeps it, even if its own load
    // failed.
    for (std::size_t k = 0; k < i && !repeated; ++k) repeated = plugins[k].name == plugins[i].name;
    if (!repeated) continue;
    plugins[i].problem = "This marketplace repeats the same plugin name";
    plugins[i].entry_ids.clear();
    // Walking backwards keeps the unvisited indexes valid after an erase. With owners 0, 1, 1, 2
    // and i = 1, positions 2 and 1 go and owners 0, 2 remain.
    for (std::size_t e = entries.size(); e-- > 0;) {
      if (entry_owner[e] == i) {
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(e));
        entry_owner.erase(entry_owner.begin() + static_cast<std::ptrdiff_t>(e));
      }
    }
  }
  CatalogManifest catalog{1, manifest->name, std::move(entries)};
  if (auto r = validate_catalog_manifest(catalog, limits); !r) return std::unexpected(std::move(r.error()));
  // The digest covers a JSON array of the catalogue and the plugin records, so a changed notice or
  // problem changes it too. The source argument is not part of the input.
  std::string digest_input = "[";
  auto manifest_text = compact_json(catalog);
  auto plugins_text = compact_json(plugins);
  if (!manifest_text) return std::unexpected(std::move(manifest_text.error()));
  if (!plugins_text) return std::unexpected(std::move(plugins_text.error()));
  digest_input += *manifest_text + "," + *plugins_text + "]";
  return Marketplace{std::move(source), std::move(catalog), sha256_hex(digest_input), std::move(plugins)};
}

}  // namespace zintu::skills
