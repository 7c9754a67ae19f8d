/*
 * Turns a marketplace source into a Marketplace, whichever form the source takes. load_marketplace
 * checks the limits and the source, sets one deadline for the network work, then gets the text
 * from the built-in catalog, an HTTPS address or a local file. GitHub links leave that path for
 * read_github_marketplace, which may need the whole repository archive. Top-level JSON members
 * decide between the catalog parser and the plugin marketplace reader, and a repository with no
 * marketplace file gets a catalog built from the skill packages found in it.
 */
#include "zintu/skills/marketplace.h"

#include <fmt/format.h>

#include <cerrno>

#include "json_text.h"
#include "plugin_marketplace.h"
#include "zintu/skills/discovery.h"
#include "zintu/skills/url.h"
#include "zintu/json/reader.h"
#include "zintu/skills/catalog.h"
#include "zintu/skills/github.h"
#include "zintu/skills/names.h"
#include "zintu/skills/package.h"

namespace zintu::skills {
namespace {

// Tests presence only, so the member's value is not looked at; a JSON value that is not an object
// gives false.
bool has_member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  return o && o->find(key);
}

}  // namespace

Result<std::string> fetch_raw_github_file(const GitHubSource& source, std::string_view path, std::uint64_t max_bytes,
                                          Deadline deadline) {
  std::vector<std::string> segments = {source.owner, source.repository, source.git_ref};
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Each piece of the path becomes its own URL segment: "a/b.json" adds "a" and "b.json" after
    // owner, repository and ref.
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
  // A named file is fetched alone first, because a catalog can be answered from it without
  // downloading the archive. Any other JSON falls through to the archive steps.
  if (location.marketplace_path) {
    auto bytes = fetch_raw_github_file(requested, *location.marketplace_path, limits.max_json_bytes, deadline);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto value = json::parse_value(*bytes);
    if (!value) return std::unexpected(SkillError::json(value.error().text()));
    if (has_member(*value, "schema_version")) return parse_catalog(*bytes, source, limits);
  }
  auto fetched = fetch_github_archive(requested, limits, deadline);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // From here on the source returned with the archive is used instead of the requested one, so
  // later fetches and the snapshot name the same ref as the extracted files.
  const GitHubSource& resolved = fetched->source;
  auto files = extract_github_archive(fetched->bytes, resolved, resolved.git_ref, limits, true);
  if (!files) return std::unexpected(std::move(files.error()));
  std::optional<std::string> marketplace_file;
  if (location.marketplace_path) {
    if (auto it = files->find(*location.marketplace_path); it != files->end()) {
      // This is a copy, which lets the file map be moved into the snapshot below while the text
      // stays usable.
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
    // The test is needed again: the default file has not been examined yet, and a named file has
    // now been read through the resolved source.
    if (has_member(*value, "schema_version")) return parse_catalog(*marketplace_file, source, limits);
    return read_plugin_marketplace(*marketplace_file, source, RepositorySnapshot{resolved, std::move(*files)}, limits,
                                   deadline);
  }
  auto entries = discover_skill_packages(resolved, *files, "", nullptr, "repository", true, limits);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (entries->empty()) return std::unexpected(SkillError::invalid("no SKILL.md packages were found in this repository"));
  CatalogManifest manifest{1, fmt::format("{}/{}", resolved.owner, resolved.repository), std::move(*entries)};
  if (auto r = validate_catalog_manifest(manifest, limits); !r) return std::unexpected(std::move(r.error()));
  // No downloaded catalog text exists on this path, so the digest is taken over the generated
  // manifest's JSON. The text must be made before the manifest is moved into the result.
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
    // Three outcomes: an error rejects the address, a filled link goes to the GitHub reader, and
    // an empty one means an ordinary HTTPS address.
    auto link = parse_github_marketplace_link(https->url);
    if (!link) return std::unexpected(std::move(link.error()));
    if (*link) return read_github_marketplace(source, **link, limits, *deadline);
    // The parsed form is dropped; this only rejects malformed addresses before a client is made.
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
      // Only a missing file gets the message telling the user what to do; other read errors are
      // passed on unchanged.
      if (body.error().kind() == SkillErrorKind::Io && body.error().os_error() == ENOENT) {
        return std::unexpected(
            SkillError::invalid("the catalog file is missing; choose it again or open the built-in catalog"));
      }
      return std::unexpected(std::move(body.error()));
    }
    bytes = std::move(*body);
  }
  // Text that fails to parse is not rejected here but handed to parse_catalog. The plugin reader
  // gets no snapshot, since no repository was downloaded.
  if (auto value = json::parse_value(bytes); value && has_member(*value, "plugins")) {
    return read_plugin_marketplace(bytes, source, std::nullopt, limits, *deadline);
  }
  return parse_catalog(bytes, source, limits);
}

}  // namespace zintu::skills
