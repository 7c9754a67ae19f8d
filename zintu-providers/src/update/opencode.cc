/*
 * Moves an installed OpenCode 1 to OpenCode 2 by running the tool's own `upgrade --major`, with
 * checks before and after it. The resolved launcher path decides who owns the installation: npm,
 * Homebrew or the install script. That choice sets the child environment, the `--method` argument,
 * the stall rule and the final check. Layouts that cannot be confirmed are refused before the
 * upgrade starts. Afterwards the version and, for npm and Homebrew, the owning package are read
 * again, since an exit status of 0 alone is not taken as success.
 */
#include "zintu/update/opencode.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "zintu/launch/output.h"
#include "zintu/launch/text.h"
#include "zintu/launch/launcher.h"
#include "zintu/os/paths.h"
#include "zintu/terminal/error.h"
#include "zintu/update/brew.h"
#include "zintu/update/npm.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kOpenCodeOutputCap = 16384;
constexpr auto kOpenCodeHelpLimit = std::chrono::seconds(10);

// Compares whole path components, so /opt/homebrew/Cellar/opencode/1.0/bin/opencode matches and
// /home/a/MyCellar/opencode does not. It needs the resolved path: a link in a bin folder usually
// names neither directory.
bool in_homebrew(std::string_view path) {
  for (std::string_view part : os::path_components(path)) {
    if (part == "Cellar" || part == "Caskroom") return true;
  }
  return false;
}

// The launcher is prefix/bin/opencode of that package.
bool linked_as_prefix_launcher(const BrewPackage& package, std::string_view launcher) {
  return os::same_path(launcher, os::join_path(package.prefix, "bin/opencode"));
}

}  // namespace

// Checks a Homebrew installation before the upgrade and returns the environment to run it in. Only
// the `opencode` formula, started through its own prefix launcher and not pinned, gets through.
LaunchResult<Env> brew_migration_environment(std::string_view launcher, std::string_view canonical, const Env& env,
                                             std::string_view cwd, UpdateDeadline deadline) {
  const std::optional<BrewPackage> package = detect_brew_package(Provider::OpenCode, canonical);
  if (!package) return std::unexpected(brew_unverified());
  if (package->cask || package->token != "opencode" || !linked_as_prefix_launcher(*package, launcher)) {
    return std::unexpected(update_refusal(Provider::OpenCode, "Homebrew (unverified migration launcher)"));
  }
  LaunchResult<Env> brew_env = brew_environment(*package, canonical, env, cwd, Provider::OpenCode, deadline);
  if (!brew_env) return std::unexpected(std::move(brew_env.error()));
  LaunchResult<json::Value> info = brew_info(*package, *brew_env, cwd, Provider::OpenCode, deadline);
  if (!info) return std::unexpected(std::move(info.error()));
  const json::Value* pinned = json_member(*info, "pinned");
  // A `pinned` member that is missing or not a boolean counts as not pinned.
  if (pinned != nullptr && pinned->is_bool() && pinned->as_bool()) {
    return std::unexpected(update_refusal(Provider::OpenCode, "Homebrew (this package is pinned)"));
  }
  return brew_env;
}

// The counterpart of brew_migration_environment for after the upgrade: the launcher must now
// belong to the `opencode-v2` formula, still at the prefix's bin/opencode.
LaunchResult<void> verify_brew_migration(std::string_view launcher, std::string_view canonical, const Env& env,
                                         std::string_view cwd, UpdateDeadline deadline) {
  const std::optional<BrewPackage> package = detect_brew_package(Provider::OpenCode, canonical);
  if (!package || package->cask || package->token != "opencode-v2" || !linked_as_prefix_launcher(*package, launcher)) {
    return std::unexpected(brew_unverified());
  }
  // Built only to see whether it fails; the environment itself is dropped.
  LaunchResult<Env> brew_env = brew_environment(*package, canonical, env, cwd, Provider::OpenCode, deadline);
  if (!brew_env) return std::unexpected(std::move(brew_env.error()));
  return {};
}

LaunchResult<UpdateOutcome> upgrade_opencode_major(std::string_view launcher_text, std::chrono::milliseconds budget,
                                                   const UpdateSettings& settings, const Env& host,
                                                   std::stop_token stop) {
  const std::string launcher(launcher_text);
  const UpdateEnvironment base = update_environment(host);
  // One end time is fixed here for all steps, so time spent on version checks and npm queries is
  // taken from the upgrade. The budget is also kept as the bound that a timeout message reports.
  const UpdateDeadline deadline{std::chrono::steady_clock::now() + budget, std::move(stop), budget};
  LaunchResult<std::string> before = check_installed_version(launcher, base.env, base.cwd, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  const std::optional<std::uint64_t> major = major_version(*before);
  if (major == 2) {
    return update_outcome(Provider::OpenCode, *before,
                          fmt::format("OpenCode 2 is already installed · {}. Use Check & update for updates.", *before));
  }
  // A version with no readable major compares unequal to both 2 and 1, so it ends here too.
  if (major != 1) {
    return std::unexpected(LaunchError::invalid_path(
        "This migration supports OpenCode 1 to OpenCode 2. Check the installed version before retrying."));
  }
  const std::expected<std::string, int> resolved = os::canonical_path(launcher);
  if (!resolved) return std::unexpected(LaunchError::io(errno));
  // npm is considered before Homebrew: an npm installation whose real path runs through a Cellar
  // folder is still upgraded through npm.
  const std::optional<NpmInstall> npm = detect_npm_install(Provider::OpenCode, launcher, *resolved);
  const bool homebrew = in_homebrew(*resolved);

  // The guard removes the folder when it is destroyed, so it has to live until the function
  // returns: npm's settings may point at files inside.
  LaunchResult<std::unique_ptr<ScratchDirGuard>> guard = make_update_dir();
  if (!guard) return std::unexpected(std::move(guard.error()));
  const std::string& dir = (*guard)->path();

  Env env = base.env;
  std::string_view method;
  std::optional<std::string> registry;  // the npm method's
  std::optional<NpmNetwork> npm_net;
  if (npm) {
    if (npm->package != "opencode-ai" || npm->project) {
      return std::unexpected(update_refusal(Provider::OpenCode, "its package manager (unverified migration layout)"));
    }
    // This must come before find_npm_on_path, so that an npm in the installation's own prefix is
    // found ahead of others on PATH.
    if (auto r = prepend_update_path(env, {os::join_path(npm->prefix, "bin")}); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // OpenCode runs the npm it finds on PATH; npm is told through its
    // variables what the update's own npm runs are told through flags.
    const std::optional<std::string> npm_path = find_npm_on_path(env);
    if (!npm_path) return std::unexpected(update_refusal(Provider::OpenCode, "npm (executable unavailable)"));
    LaunchResult<NpmNetwork> net =
        prepare_npm_network(*npm_path, dir, env, settings, Provider::OpenCode, deadline, host, npm->prefix);
    if (!net) return std::unexpected(std::move(net.error()));
    env["npm_config_prefix"] = terminal::display_lossy(npm->prefix);
    net->apply(env);
    // The flag is set only when the npm settings name no registry themselves.
    if (net->registry_flag) env["npm_config_registry"] = *net->registry_flag;
    for (auto [key, value] : net->settings()) {
      // Variable names take underscores: `fetch-timeout` becomes `npm_config_fetch_timeout`.
      std::ranges::replace(key, '-', '_');
      env["npm_config_" + key] = std::move(value);
    }
    env["npm_config_audit"] = "false";
    env["npm_config_fund"] = "false";
    // Copied before the move below, which leaves `net` without dependable contents. From here on,
    // a set `registry` also marks the npm method.
    registry = net->registry;
    npm_net = std::move(*net);
    method = "npm";
  } else if (homebrew) {
    LaunchResult<Env> brew_env = brew_migration_environment(launcher, *resolved, env, base.cwd, deadline);
    if (!brew_env) return std::unexpected(std::move(brew_env.error()));
    env = std::move(*brew_env);
    method = "brew";
  } else {
    const auto home = env.find("HOME");
    const std::optional<std::string> expected =
        home == env.end() ? std::nullopt : opencode_script_launcher(home->second);
    // Without HOME there is no expected path to compare with, and the upgrade is refused.
    if (!expected || !os::same_path(*expected, *resolved)) {
      return std::unexpected(
          update_refusal(Provider::OpenCode, "the original installer (unverified major-upgrade destination)"));
    }
    method = "curl";
  }

  terminal::ProcessCommand help = update_command(launcher, env, dir);
  help.argv.insert(help.argv.end(), {"upgrade", "--help"});
  const UpdateDeadline help_deadline = deadline.within(kOpenCodeHelpLimit);
  auto helped = run_update_command(help, Provider::OpenCode, help_deadline, kOpenCodeOutputCap);
  if (!helped) return std::unexpected(std::move(helped.error()));
  // Both streams are searched, so it does not matter where the tool prints its help.
  if (!help_offers_major(helped->stdout_bytes, helped->stderr_bytes)) {
    return std::unexpected(
        LaunchError::invalid_path("Update OpenCode 1 with Check & update first, then choose Upgrade to OpenCode 2."));
  }
  terminal::ProcessCommand upgrade = update_command(launcher, env, dir);
  upgrade.argv.insert(upgrade.argv.end(), {"upgrade", "--major", "--method", std::string(method)});
  // Through npm, the upgrade is bound like the update's own npm installs;
  // otherwise like the tool's own updater.
  StallWatch stall(registry ? settings.npm_stall_limit : settings.updater_silence_limit,
                   registry ? Progress::Network : Progress::NetworkOrWrites);
  // Passed by reference because the code below reads the verdict from `stall`; a copy would leave
  // this object unchanged. A non-zero exit comes back as a result here, not an error, which keeps
  // npm's output for the credentials check.
  LaunchResult<CapturedOutput> upgraded = run_update_process(upgrade, deadline, kOpenCodeOutputCap, std::ref(stall));
  // Stalls are tested before the general failure, since a stalled run also arrives as an error and
  // would lose the hosts it waited on.
  if (!upgraded && stall.stalled() && registry) {
    return std::unexpected(
        npm_registry_unanswered(Provider::OpenCode, *registry, settings.npm_stall_limit, true, stall.waiting_on()));
  }
  if (!upgraded && stall.stalled()) {
    return std::unexpected(
        updater_silent(Provider::OpenCode, "opencode upgrade", settings.updater_silence_limit, stall.waiting_on()));
  }
  if (!upgraded) {
    return std::unexpected(update_step_failure(Provider::OpenCode, upgrade, deadline, std::move(upgraded.error())));
  }
  if (upgraded->status != 0) {
    // The npm it runs refusing the credentials is said as the update's own
    // npm runs say it: what is wrong and what to do.
    if (npm_net) {
      if (std::optional<LaunchError> refused = npm_credentials_failure(Provider::OpenCode, *upgraded, *npm_net)) {
        return std::unexpected(std::move(*refused));
      }
    }
    return std::unexpected(updater_failed(Provider::OpenCode, upgraded->status));
  }

  LaunchResult<std::string> after = check_installed_version(launcher, env, base.cwd, deadline);
  if (!after || major_version(*after) != 2) return std::unexpected(major_upgrade_unverified());
  // Resolved again because the upgrade may have pointed the launcher at another file; the earlier
  // path describes OpenCode 1.
  const std::expected<std::string, int> now = os::canonical_path(launcher);
  if (!now) return std::unexpected(major_upgrade_unverified());
  if (method == "npm") {
    const std::optional<NpmInstall> moved = detect_npm_install(Provider::OpenCode, launcher, *now);
    // The package name must have changed from `opencode-ai` to `@opencode/cli` within the same
    // prefix. A copy installed under another prefix does not count.
    if (!moved || !os::same_path(moved->prefix, npm->prefix) || moved->package != "@opencode/cli") {
      return std::unexpected(major_upgrade_unverified());
    }
  } else if (method == "brew") {
    if (auto r = verify_brew_migration(launcher, *now, env, base.cwd, deadline); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return update_outcome(Provider::OpenCode, *after, "Upgraded to OpenCode 2 · " + *after);
}

}  // namespace zintu::providers
