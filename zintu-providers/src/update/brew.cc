/*
 * Updates a provider installed through Homebrew, and refuses when the installation cannot be tied
 * to one known package. The launcher's canonical path yields the prefix, token and kind of the
 * package, and brew's own JSON for that token must then list the version folder the path runs
 * through. brew_update drives the sequence: it detects the package, has brew_environment verify
 * it, refreshes brew's data, upgrades, then resolves the launcher again and repeats the checks.
 * The environment that brew_environment returns serves the later brew and launcher runs, and one
 * deadline is handed to them all.
 */
#include "zintu/update/brew.h"

#include <algorithm>
#include <cerrno>

#include "zintu/json/reader.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/provider_start/lookup.h"
#include "zintu/launch/output.h"
#include "zintu/launch/text.h"
#include "zintu/os/utf8.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kInfoCap = 65536;
constexpr std::size_t kPrefixCap = 4096;
constexpr std::size_t kBrewOutputCap = 16384;

// Each is set to "1" for brew, over any value the caller's environment has. With
// HOMEBREW_NO_AUTO_UPDATE set, brew does not refresh its package data on its own, which is why
// brew_update runs "update" as a step of its own.
constexpr std::string_view kHomebrewVariables[] = {
    "NONINTERACTIVE",        "HOMEBREW_NO_ASK",         "HOMEBREW_NO_SUDO",
    "HOMEBREW_NO_ANALYTICS", "HOMEBREW_NO_ENV_HINTS",   "HOMEBREW_NO_AUTO_UPDATE",
    "HOMEBREW_NO_INSTALL_CLEANUP", "HOMEBREW_NO_INSTALLED_DEPENDENTS_CHECK",
};

// The match is exact: a versioned token such as foo@2 passes only if it is itself in the
// provider's list, and an empty list accepts nothing.
bool accepts_token(Provider provider, std::string_view token) {
  const std::span<const std::string_view> tokens = provider_facts(provider).brew_tokens;
  return std::ranges::find(tokens, token) != tokens.end();
}

// Taken from the package's own prefix, not from PATH: with two Homebrews on a machine, the one
// that holds the installation is asked.
std::string brew_program(const BrewPackage& package) { return os::join_path(package.prefix, "bin/brew"); }

const json::String* stable_version(const json::Value& info) {
  const json::Value* versions = json_member(info, "versions");
  return versions == nullptr ? nullptr : json_string_member(*versions, "stable");
}

// The current release: a cask's `version`, a formula's /versions/stable.
const json::String* current_release(const BrewPackage& package, const json::Value& info) {
  return package.cask ? json_string_member(info, "version") : stable_version(info);
}

// Only the "update" and "upgrade" runs pass the caller's silence limit; the short queries
// (--prefix, info) keep the default.
LaunchResult<CapturedOutput> run_brew(const BrewPackage& package, std::vector<std::string> args, const Env& env,
                                      std::string_view cwd, Provider provider, UpdateDeadline deadline,
                                      std::size_t cap, std::chrono::milliseconds silence = kUpdaterSilenceLimit) {
  terminal::ProcessCommand command = update_command(brew_program(package), env, cwd);
  for (std::string& a : args) command.argv.push_back(std::move(a));
  return run_watched_update_command(command, provider, deadline, cap, silence);
}

}  // namespace

LaunchError brew_unverified() {
  return LaunchError::invalid_path(
      "Homebrew could not verify the selected provider installation. Check its package registration before retrying.");
}

// The version folder is left out on purpose: an upgrade changes it, and brew_update compares the
// package from before with the one found after.
bool same_brew_package(const BrewPackage& a, const BrewPackage& b) {
  return a.cask == b.cask && os::same_path(a.prefix, b.prefix) && a.token == b.token;
}

// Expects a resolved path, since a link in the prefix's bin folder has no Cellar component.
// /opt/homebrew/Cellar/foo/1.2/bin/foo gives prefix /opt/homebrew, token foo and cask false.
std::optional<BrewPackage> detect_brew_package(Provider provider, std::string_view path) {
  const std::vector<std::string_view> parts = os::path_components(path);
  // The nearest Cellar or Caskroom: the last one of the components.
  std::size_t at = parts.size();
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] == "Cellar" || parts[i] == "Caskroom") {
      at = i;
      break;
    }
  }
  // Also turns away a path that ends at Cellar or Caskroom, so that parts[at + 1] exists below.
  if (at == parts.size() || at + 1 >= parts.size()) return std::nullopt;
  const std::string_view token = parts[at + 1];
  if (!os::is_valid_utf8(token) || !accepts_token(provider, token)) return std::nullopt;
  // A relative path that starts with Cellar would leave an empty prefix; for /Cellar/foo the
  // prefix is "/".
  if (at == 0 && !path.starts_with('/')) return std::nullopt;
  std::string prefix = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < at; ++i) {
    if (i > 0) prefix += '/';
    prefix += parts[i];
  }
  return BrewPackage{std::move(prefix), std::string(token), parts[at] == "Caskroom"};
}

// The folder directly below the token. For /opt/homebrew/Cellar/foo/1.2_1/bin/foo the base has
// four components, so parts[4], "1.2_1", is returned; a path that stops at the base has none.
std::optional<std::string> brew_version_dir(const BrewPackage& package, std::string_view path) {
  const std::string base =
      os::join_path(os::join_path(package.prefix, package.cask ? "Caskroom" : "Cellar"), package.token);
  if (!os::path_within(path, base)) return std::nullopt;
  const std::vector<std::string_view> parts = os::path_components(path);
  const std::size_t depth = os::path_components(base).size();
  if (parts.size() <= depth || !os::is_valid_utf8(parts[depth])) return std::nullopt;
  return std::string(parts[depth]);
}

// Shows that brew knows this very copy, not that it is the newest. A cask's "installed" is one
// string; a formula's is an array, as several versions can stand side by side, and one equal entry
// is enough.
bool brew_install_matches(const BrewPackage& package, const json::Value& info, std::string_view path) {
  const std::optional<std::string> dir = brew_version_dir(package, path);
  if (!dir) return false;
  const json::Value* installed = json_member(info, "installed");
  if (installed == nullptr) return false;
  if (package.cask) return installed->is_string() && installed->as_string() == *dir;
  if (!installed->is_array()) return false;
  return std::ranges::any_of(installed->as_array(), [&](const json::Value& entry) {
    const json::String* version = json_string_member(entry, "version");
    return version != nullptr && *version == *dir;
  });
}

// Brew's "outdated" flag, the version folder and the version the launcher printed must all agree.
// With stable 1.4.0 and revision 2 the folder has to be 1.4.0_2, while the printed text has to
// contain 1.4.0 without the suffix.
bool brew_is_current(const BrewPackage& package, const json::Value& info, std::string_view version_text,
                     std::string_view path) {
  const json::String* release = current_release(package, info);
  if (!brew_install_matches(package, info, path)) return false;
  const json::Value* outdated = json_member(info, "outdated");
  // An absent or non-boolean "outdated" counts as not current. The null test on the release must
  // stay ahead of its use below.
  if (outdated == nullptr || !outdated->is_bool() || outdated->as_bool() || release == nullptr) return false;
  std::string expected = *release;
  if (!package.cask) {
    const json::Value* revision = json_member(info, "revision");
    if (revision != nullptr && revision->if_u64() != nullptr && revision->as_u64() != 0) {
      expected += "_" + std::to_string(revision->as_u64());
    }
  }
  if (brew_version_dir(package, path) != expected) return false;
  return std::ranges::any_of(split_white_space(version_text), [&](std::string_view word) {
    // Whole words are compared after one leading "v" is dropped: "v1.4.0" matches 1.4.0,
    // "1.4.0-beta" does not.
    if (word.starts_with('v')) word.remove_prefix(1);
    return word == *release;
  });
}

// The kind is always stated, because a formula and a cask may share a token; it also selects which
// array of the answer is read.
LaunchResult<json::Value> brew_info(const BrewPackage& package, const Env& env, std::string_view cwd, Provider provider,
                                    UpdateDeadline deadline) {
  auto output = run_brew(package, {"info", "--json=v2", package.cask ? "--cask" : "--formula", package.token}, env, cwd,
                         provider, deadline, kInfoCap);
  if (!output) return std::unexpected(std::move(output.error()));
  auto document = json::parse_value(output->stdout_bytes);
  if (!document) return std::unexpected(brew_unverified());
  const json::Value* list = json_member(*document, package.cask ? "casks" : "formulae");
  if (list == nullptr || !list->is_array() || list->as_array().size() != 1) return std::unexpected(brew_unverified());
  const json::Value& entry = list->as_array().front();
  const json::String* token = json_string_member(entry, package.cask ? "token" : "name");
  // Brew may answer an alias or old name with the package's present name; such an entry is
  // refused.
  if (token == nullptr || *token != package.token) return std::unexpected(brew_unverified());
  // The entry lives inside the document, which ends with this call, so it is returned as a copy.
  return entry;
}

// Works on a copy of the caller's environment and returns it only after brew has confirmed both
// its prefix and the installed version.
LaunchResult<Env> brew_environment(const BrewPackage& package, std::string_view path, const Env& env,
                                   std::string_view cwd, Provider provider, UpdateDeadline deadline) {
  if (!is_executable_file(brew_program(package))) {
    return std::unexpected(update_refusal(provider, "Homebrew (executable unavailable)"));
  }
  Env brew_env = env;
  if (auto r = prepend_update_path(brew_env, {os::join_path(package.prefix, "bin")}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  for (std::string_view name : kHomebrewVariables) brew_env[std::string(name)] = "1";
  auto answer = run_brew(package, {"--prefix"}, brew_env, cwd, provider, deadline, kPrefixCap);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string text = terminal::display_lossy(answer->stdout_bytes);
  // The answer ends in a newline, hence the trim, and is resolved because the package's prefix was
  // itself cut from a canonical path.
  const std::expected<std::string, int> named = os::canonical_path(std::string(os::trim_white_space(text)));
  if (!named || !os::same_path(*named, package.prefix)) return std::unexpected(brew_unverified());
  auto info = brew_info(package, brew_env, cwd, provider, deadline);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!brew_install_matches(package, *info, path)) return std::unexpected(brew_unverified());
  return brew_env;
}

LaunchResult<UpdateOutcome> brew_update(Provider provider, std::string_view launcher, std::string_view canonical,
                                        const Env& env, std::string_view cwd, UpdateDeadline deadline,
                                        std::chrono::milliseconds silence) {
  const std::optional<BrewPackage> package = detect_brew_package(provider, canonical);
  if (!package) return std::unexpected(update_refusal(provider, "Homebrew (unverified installation)"));
  LaunchResult<Env> brew_env = brew_environment(*package, canonical, env, cwd, provider, deadline);
  if (!brew_env) return std::unexpected(std::move(brew_env.error()));
  // A launcher that cannot report its version ends the update here, before brew's data or the
  // package is changed.
  LaunchResult<std::string> before = check_installed_version(launcher, *brew_env, cwd, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  if (auto r = run_brew(*package, {"update", "--quiet"}, *brew_env, cwd, provider, deadline, kBrewOutputCap, silence);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Asked again because the answer brew_environment checked predates the refresh and may name an
  // older release.
  LaunchResult<json::Value> info = brew_info(*package, *brew_env, cwd, provider, deadline);
  if (!info) return std::unexpected(std::move(info.error()));
  if (!brew_install_matches(*package, *info, canonical)) return std::unexpected(brew_unverified());
  // Stops ahead of the upgrade: from 1.9.3, a stable 2.0.0 is refused here, while 1.10.0 goes on.
  // A missing or unreadable stable version does not stop the update.
  if (provider == Provider::OpenCode && major_version(*before) == 1) {
    const json::String* stable = stable_version(*info);
    const std::optional<std::uint64_t> next = stable == nullptr ? std::nullopt : major_version(*stable);
    if (next && *next >= 2) {
      return std::unexpected(LaunchError::invalid_path(
          "OpenCode 2 is available. Choose Upgrade to OpenCode 2 to migrate this installation."));
    }
  }
  // Comes before the pin check, so a pinned package that is already current reports success.
  if (brew_is_current(*package, *info, *before, canonical)) {
    return update_outcome(provider, *before, "Up to date · " + *before);
  }
  const json::Value* pinned = json_member(*info, "pinned");
  if (pinned != nullptr && pinned->is_bool() && pinned->as_bool()) {
    return std::unexpected(update_refusal(provider, "Homebrew (this package is pinned)"));
  }
  std::vector<std::string> upgrade = {"upgrade", package->cask ? "--cask" : "--formula"};
  // Without this flag brew passes over casks that declare they update themselves.
  if (package->cask) upgrade.emplace_back("--greedy");
  // The token keeps the upgrade to this package; a bare "brew upgrade" takes in every outdated
  // one.
  upgrade.push_back(package->token);
  if (auto r = run_brew(*package, std::move(upgrade), *brew_env, cwd, provider, deadline, kBrewOutputCap, silence);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  LaunchResult<std::string> after = check_installed_version(launcher, *brew_env, cwd, deadline);
  if (!after) return std::unexpected(std::move(after.error()));
  // The upgrade puts the release in a new version folder, so the old canonical path no longer
  // serves: the launcher may have led to Cellar/foo/1.2 and now lead to Cellar/foo/1.3.
  const std::expected<std::string, int> resolved = os::canonical_path(std::string(launcher));
  if (!resolved) return std::unexpected(LaunchError::io(errno));
  const std::optional<BrewPackage> again = detect_brew_package(provider, *resolved);
  if (again && same_brew_package(*again, *package)) {
    LaunchResult<json::Value> new_info = brew_info(*package, *brew_env, cwd, provider, deadline);
    if (!new_info) return std::unexpected(std::move(new_info.error()));
    if (brew_is_current(*package, *new_info, *after, *resolved)) {
      return update_outcome(provider, *after, "Updated · " + *after);
    }
  }
  // Reached when the launcher now leads to another package, or to this one at a version that is
  // not current. Nothing is rolled back.
  return std::unexpected(LaunchError::invalid_path(
      "Homebrew finished, but the selected provider still does not match its current release. Check for a stale "
      "launcher or conflicting installations before retrying."));
}

}  // namespace zintu::providers
