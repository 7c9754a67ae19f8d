/*
 * Works out which npm installation, if any, a provider's launcher belongs to, and checks such an
 * installation against a release. Detection starts from the launcher path and its resolved target,
 * derives candidate folders from them, and accepts a candidate when its links, folder layout and
 * package.json lead back to that target. Global prefixes are tried first; for Codex, a project
 * folder with a single dependency is the fallback. The result records the prefix, package and kind
 * of install, which the version check later uses to find the installed manifest again. Nothing is
 * cached, so each call reads the file system afresh.
 */
#include "zintu/update/npm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "zintu/launch/output.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/launch/text.h"
#include "zintu/os/paths.h"
#include "zintu/runtime_files/environment.h"
#include "zintu/update/update.h"

namespace zintu::providers {
namespace {

// Bounds the upward walks. The starting path counts as one of the 20.
constexpr std::size_t kMaxAncestors = 20;

// `suffix` completes the platform package's name, while `target` names the folder below that
// package's vendor directory.
struct Platform {
  std::string_view suffix;
  std::string_view target;
};
constexpr Platform kCodexPlatforms[] = {
    {"linux-x64", "x86_64-unknown-linux-musl"},
    {"linux-arm64", "aarch64-unknown-linux-musl"},
    {"darwin-x64", "x86_64-apple-darwin"},
    {"darwin-arm64", "aarch64-apple-darwin"},
};

// Follows links, so a dangling link counts as not existing, unlike in no_entry_exists.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The path and its ancestors, the path first, at most `limit` of them.
std::vector<std::string> ancestors(std::string_view path, std::size_t limit) {
  std::vector<std::string> out;
  std::string at(path);
  while (out.size() < limit) {
    out.push_back(at);
    std::string up = os::parent_path(at).value_or(at);
    // At the top the parent is the path itself or absent, and value_or turns both into `at`, which
    // ends the walk.
    if (up == at) break;
    at = std::move(up);
  }
  return out;
}

// Both resolve, to the same path.
bool resolves_to(const std::string& path, std::string_view target) {
  // Only `path` is canonicalised here; `target` is compared as given. Passing the same string
  // twice therefore asks whether a path is already canonical, with no link anywhere along it.
  const std::expected<std::string, int> resolved = os::canonical_path(path);
  return resolved && os::same_path(*resolved, target);
}

// Compares whole components, so "old_node_modules" does not count as "node_modules".
bool has_component(std::string_view path, std::string_view name) {
  const std::vector<std::string_view> components = os::path_components(path);
  return std::ranges::find(components, name) != components.end();
}

// The launcher entry of a manifest: `bin` as a string, else its member named
// after the command.
const json::String* launcher_entry(const json::Value& manifest, std::string_view command) {
  // The returned pointer refers into `manifest`, which must outlive it.
  const json::Value* bin = json_member(manifest, "bin");
  if (bin == nullptr) return nullptr;
  if (bin->is_string()) return &bin->as_string();
  return json_string_member(*bin, command);
}

// A version spec npm writes for one pinned package: an optional "^" or "~",
// then a digit and only letters, digits, ".", "+" and "-".
bool pinned_spec(std::string_view spec) {
  // At most one prefix character is dropped: "^1.2.3" passes, while "^", "latest", ">=1.2" and
  // "^~1.2" fail the digit test.
  if (spec.starts_with('^') || spec.starts_with('~')) spec.remove_prefix(1);
  if (spec.empty() || spec[0] < '0' || spec[0] > '9') return false;
  return std::ranges::all_of(spec, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
  });
}

// A member of another type, such as an array, counts as neither, even when it is empty.
bool absent_or_empty_object(const json::Value& manifest, std::string_view key) {
  const json::Value* m = json_member(manifest, key);
  return m == nullptr || (m->is_object() && m->as_object().empty());
}

bool no_entry_exists(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling link count as an entry. Failures other than ENOENT, such as a
  // permission error, also give false, so an unreadable place is not taken for an empty one.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A global prefix candidate: its lib/node_modules holds the real package
// folder, whose launcher entry is where the prefix's bin/ command leads.
std::optional<NpmInstall> global_install(Provider provider, const std::string& candidate, const std::string& package,
                                         std::string_view resolved) {
  const std::string command(provider_command_name(provider));
  const std::expected<std::string, int> prefix = os::canonical_path(candidate);
  if (!prefix) return std::nullopt;
  const std::expected<std::string, int> modules = os::canonical_path(os::join_path(*prefix, "lib/node_modules"));
  if (!modules) return std::nullopt;
  const std::string package_dir = os::join_path(os::join_path(*prefix, "lib/node_modules"), package);
  // The folder must sit at its own place under the real modules folder. A package folder that is a
  // link to a source checkout resolves elsewhere and is refused.
  if (!resolves_to(package_dir, os::join_path(*modules, package))) return std::nullopt;
  if (!os::path_within(resolved, *modules)) return std::nullopt;
  // Ties the command to this prefix: a package that is installed here but whose bin/ command leads
  // elsewhere is not a match.
  if (!resolves_to(os::join_path(os::join_path(*prefix, "bin"), command), resolved)) return std::nullopt;
  const std::optional<json::Value> manifest = read_package_json(package_dir);
  if (!manifest) return std::nullopt;
  const json::String* entry = launcher_entry(*manifest, command);
  const json::String* name = json_string_member(*manifest, "name");
  // The null tests must come before the dereferences. An entry that could leave the package folder
  // is refused before it is joined to a path below.
  if (entry == nullptr || name == nullptr || *name != package || escapes_package(*entry)) return std::nullopt;
  // The target is either the script the manifest names or, for Codex, the native program in a
  // platform package, where the command can lead directly.
  const bool leads_here = resolves_to(os::join_path(package_dir, *entry), resolved) ||
                          (provider == Provider::Codex && os::same_path(*entry, "bin/codex.js") &&
                           codex_native_package_matches(os::join_path(*modules, package), *manifest, resolved));
  if (!leads_here) return std::nullopt;
  return NpmInstall{*prefix, package, false};
}

// A plain Codex project folder above `resolved`.
std::optional<NpmInstall> codex_project_install(const std::string& package, std::string_view resolved) {
  // Goes from the innermost node_modules outwards. For
  // /p/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/…, the inner one is skipped
  // because the folder above it still has a node_modules component, and the outer one gives the
  // project /p.
  for (const std::string& at : ancestors(resolved, kMaxAncestors)) {
    if (os::last_component(at) != "node_modules") continue;
    const std::string dir = os::parent_path(at).value_or(at);
    if (dir == at) return std::nullopt;
    const std::string package_dir = os::join_path(at, package);
    if (has_component(dir, "node_modules") || !resolves_to(package_dir, package_dir) ||
        !is_plain_npm_project(dir, package)) {
      continue;
    }
    const std::optional<json::Value> manifest = read_package_json(package_dir);
    if (!manifest) continue;
    const json::String* name = json_string_member(*manifest, "name");
    const json::Value* bin = json_member(*manifest, "bin");
    const json::String* script = bin == nullptr ? nullptr : json_string_member(*bin, "codex");
    if (name == nullptr || *name != package || script == nullptr || *script != "bin/codex.js") continue;
    if (resolves_to(os::join_path(package_dir, "bin/codex.js"), resolved) ||
        codex_native_package_matches(package_dir, *manifest, resolved)) {
      // Here the prefix is the folder that directly holds node_modules, with no lib level, and
      // `true` marks that layout.
      return NpmInstall{dir, package, true};
    }
  }
  return std::nullopt;
}

}  // namespace

bool same_npm_install(const NpmInstall& a, const NpmInstall& b) {
  return os::same_path(a.prefix, b.prefix) && a.package == b.package && a.project == b.project;
}

std::optional<std::string> npm_package_name(Provider provider, std::string_view resolved_launcher) {
  const ProviderFacts& facts = provider_facts(provider);
  if (facts.npm_package.empty()) return std::nullopt;
  const std::string_view next = facts.npm_next_package;
  // Compares the part before the slash, so "@scope/name" is chosen when the path has an "@scope"
  // component. Without a slash, find gives npos and the whole name is compared.
  if (!next.empty() && has_component(resolved_launcher, next.substr(0, next.find('/')))) return std::string(next);
  return std::string(facts.npm_package);
}

std::optional<NpmInstall> detect_npm_install(Provider provider, std::string_view launcher, std::string_view resolved) {
  const std::optional<std::string> package = npm_package_name(provider, resolved);
  if (!package) return std::nullopt;
  // The launcher's own bin folder is tried first, as the prefix the command was started from takes
  // precedence over one found from the target.
  const std::string bin_dir = os::parent_path(launcher).value_or(std::string(launcher));
  if (bin_dir != launcher && os::last_component(bin_dir) == "bin" && exists(bin_dir)) {
    const std::string above = os::parent_path(bin_dir).value_or(bin_dir);
    if (above != bin_dir) {
      if (auto found = global_install(provider, above, *package, resolved)) return found;
    }
  }
  for (const std::string& at : ancestors(resolved, kMaxAncestors)) {
    if (os::last_component(at) != "node_modules") continue;
    const std::string lib = os::parent_path(at).value_or(at);
    if (lib == at || os::last_component(lib) != "lib") continue;
    // For /usr/local/lib/node_modules/pkg/cli.js the candidate is /usr/local. A candidate that
    // global_install refuses only moves the walk further up.
    const std::string candidate = os::parent_path(lib).value_or(lib);
    if (candidate == lib) continue;
    if (auto found = global_install(provider, candidate, *package, resolved)) return found;
  }
  if (provider == Provider::Codex) return codex_project_install(*package, resolved);
  return std::nullopt;
}

bool is_plain_npm_project(std::string_view dir, std::string_view package) {
  const std::optional<json::Value> manifest = read_package_json(dir);
  if (!manifest || !manifest->is_object()) return false;
  const json::Value* deps = json_member(*manifest, "dependencies");
  if (deps == nullptr || !deps->is_object() || deps->as_object().size() != 1) return false;
  // The size test above guarantees that this element exists.
  const json::Member& only = *deps->as_object().begin();
  if (only.key != package || !only.value.is_string() || !pinned_spec(only.value.as_string())) return false;
  for (std::string_view key : {"devDependencies", "optionalDependencies", "peerDependencies"}) {
    if (!absent_or_empty_object(*manifest, key)) return false;
  }
  // Unlike the dependency groups above, these rule the folder out even when they hold an empty
  // object.
  for (std::string_view key : {"workspaces", "overrides", "packageManager"}) {
    if (json_member(*manifest, key) != nullptr) return false;
  }
  for (std::string_view name : {".npmrc", "yarn.lock", "pnpm-lock.yaml", "npm-shrinkwrap.json"}) {
    if (!no_entry_exists(os::join_path(dir, name))) return false;
  }
  return regular_file_or_missing(os::join_path(dir, "package-lock.json"));
}

// Both the manifest on disk and the program's own version output must agree with `release`.
bool npm_versions_match(const NpmInstall& install, std::string_view version_text, std::string_view release) {
  const std::string modules = os::join_path(install.prefix, install.project ? "node_modules" : "lib/node_modules");
  const std::optional<json::Value> manifest = read_package_json(os::join_path(modules, install.package));
  const json::String* version = manifest ? json_string_member(*manifest, "version") : nullptr;
  if (version == nullptr || *version != release) return false;
  // Whole words are compared after dropping one leading "v": for release "1.2.3", the text "tool
  // v1.2.3" matches and "tool 1.2.30" does not.
  return std::ranges::any_of(split_white_space(version_text), [&](std::string_view word) {
    if (word.starts_with('v')) word.remove_prefix(1);
    return word == release;
  });
}

bool codex_native_package_matches(std::string_view package_dir, const json::Value& manifest, std::string_view resolved) {
  const json::Value* optional = json_member(manifest, "optionalDependencies");
  // Goes through the whole table, not just the running platform; a platform counts when the
  // manifest lists its alias as an optional dependency.
  for (const Platform& platform : kCodexPlatforms) {
    const std::string alias = fmt::format("@openai/codex-{}", platform.suffix);
    const json::String* spec = optional == nullptr ? nullptr : json_string_member(*optional, alias);
    if (spec == nullptr) continue;
    // The platform package may be nested in the main package's node_modules or lie beside it: for
    // /p/node_modules/@openai/codex the second candidate is
    // /p/node_modules/@openai/codex-linux-x64.
    const std::string candidates[] = {
        os::join_path(os::join_path(package_dir, "node_modules"), alias),
        os::join_path(os::parent_path(package_dir).value_or(std::string(package_dir)),
                      fmt::format("codex-{}", platform.suffix)),
    };
    for (const std::string& dir : candidates) {
      const std::optional<json::Value> platform_manifest = read_package_json(dir);
      const json::String* version = platform_manifest ? json_string_member(*platform_manifest, "version") : nullptr;
      if (version == nullptr || !resolves_to(dir, dir)) continue;
      const json::String* name = json_string_member(*platform_manifest, "name");
      if (name == nullptr) continue;
      const bool aliased = *name == "@openai/codex" && *spec == fmt::format("npm:@openai/codex@{}", *version);
      const bool own_name = *name == alias && *spec == *version;
      if (!aliased && !own_name) continue;
      const std::string vendor = os::join_path(os::join_path(dir, "vendor"), platform.target);
      for (const std::string& program : {os::join_path(vendor, "bin/codex"), os::join_path(vendor, "codex/codex")}) {
        struct stat st {};
        if (os::same_path(program, resolved) && ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
      }
    }
  }
  return false;
}

// Judges the text alone, without touching the disk. Any ".." component is refused, even in
// "a/../b" which stays inside, while a name like "a..b" passes.
bool escapes_package(std::string_view entry) {
  return entry.starts_with('/') || has_component(entry, "..");
}

}  // namespace zintu::providers
