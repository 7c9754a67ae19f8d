#include "zintu/update/entries.h"

#include <cerrno>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/paths.h"
#include "zintu/terminal/error.h"
#include "zintu/update/brew.h"
#include "zintu/update/npm.h"
#include "zintu/update/opencode.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kViewCap = 1024;
constexpr std::size_t kCommandCap = 16384;
constexpr auto kHelpLimit = std::chrono::seconds(10);

bool has_component(std::string_view path, std::initializer_list<std::string_view> names) {
  for (std::string_view part : os::path_components(path)) {
    for (std::string_view name : names) {
      if (part == name) return true;
    }
  }
  return false;
}

// One npm run of the route: in the update folder, with the layout's flags,
// the prefix, the registry and the private npm configuration files.
struct NpmRunner {
  const std::string& npm;
  const Env& env;
  const std::string& update_dir;
  const NpmInstall& install;
  const UpdateSettings& settings;

  terminal::ProcessCommand command(std::vector<std::string> args) const {
    Env npm_env = env;
    npm_env["npm_config_userconfig"] = os::join_path(update_dir, "user.npmrc");
    npm_env["npm_config_globalconfig"] = os::join_path(update_dir, "global.npmrc");
    terminal::ProcessCommand c = update_command(npm, npm_env, update_dir);
    const bool project_install = install.project && !args.empty() && args.front() == "install";
    for (std::string& a : args) c.argv.push_back(std::move(a));
    if (project_install) {
      for (const char* flag : {"--global=false", "--ignore-scripts", "--workspaces=false", "--save",
                               "--package-lock=true", "--include=optional"}) {
        c.argv.emplace_back(flag);
      }
    } else {
      c.argv.emplace_back("--global");
    }
    c.argv.emplace_back("--prefix");
    c.argv.push_back(install.prefix);
    c.argv.push_back("--registry=" + settings.npm_registry);
    for (const char* flag : {"--prefer-online", "--no-audit", "--no-fund"}) c.argv.emplace_back(flag);
    return c;
  }
};

LaunchResult<UpdateOutcome> npm_route(Provider provider, const std::string& launcher, const NpmInstall& install,
                                      const UpdateEnvironment& base, UpdateDeadline deadline,
                                      const UpdateSettings& settings) {
  std::optional<std::string> npm;
  const std::string candidate = install.project
                                    ? os::join_path(os::parent_path(launcher).value_or(std::string(launcher)), "npm")
                                    : os::join_path(install.prefix, "bin/npm");
  if (is_executable_file(candidate)) {
    npm = candidate;
  } else {
    npm = find_npm_on_path(base.env);
  }
  if (!npm) return std::unexpected(update_refusal(provider, "npm (executable unavailable)"));

  Env env = base.env;
  std::vector<std::string> front;
  if (!install.project) front.push_back(os::join_path(install.prefix, "bin"));
  front.push_back(os::parent_path(*npm).value_or(*npm));
  if (auto r = prepend_update_path(env, front); !r) return std::unexpected(std::move(r.error()));

  LaunchResult<std::string> before = check_installed_version(launcher, env, base.cwd, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  LaunchResult<std::string> dir = make_update_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const ScratchDirGuard guard(*dir);
  const NpmRunner runner{*npm, env, *dir, install, settings};

  auto view = run_update_command(runner.command({"view", install.package + "@latest", "version", "--json"}), provider,
                                 deadline, kViewCap);
  if (!view) return std::unexpected(std::move(view.error()));
  const std::optional<std::string> latest = valid_release_version(parse_npm_version(view->stdout_bytes));
  if (!latest) {
    return std::unexpected(
        LaunchError::invalid_path("npm did not report a valid latest provider version; no update was attempted."));
  }
  if (npm_versions_match(install, *before, *latest)) {
    return update_outcome(provider, *before, "Up to date · " + *before);
  }
  if (install.project && !is_plain_npm_project(install.prefix, install.package)) {
    return std::unexpected(update_refusal(provider, "npm (the project layout changed during the check)"));
  }
  auto installed = run_update_command(runner.command({"install", fmt::format("{}@{}", install.package, *latest)}),
                                      provider, deadline, kCommandCap);
  if (!installed) return std::unexpected(std::move(installed.error()));

  LaunchResult<std::string> after = check_installed_version(launcher, env, base.cwd, deadline);
  if (!after) return std::unexpected(std::move(after.error()));
  const std::expected<std::string, int> resolved = os::canonical_path(launcher);
  if (!resolved) return std::unexpected(LaunchError::io(errno));
  const std::optional<NpmInstall> now = detect_npm_install(provider, launcher, *resolved);
  if (now && same_npm_install(*now, install) && npm_versions_match(install, *after, *latest)) {
    return update_outcome(provider, *after, "Updated · " + *after);
  }
  return std::unexpected(LaunchError::invalid_path(
      "npm finished, but the selected provider still does not match the requested release. Check for a stale "
      "launcher or conflicting installations before retrying."));
}

LaunchResult<UpdateOutcome> native_route(Provider provider, const std::string& launcher, const UpdateEnvironment& base,
                                         UpdateDeadline deadline) {
  LaunchResult<std::string> before = check_installed_version(launcher, base.env, base.cwd, deadline);
  if (!before) return std::unexpected(std::move(before.error()));
  const ProviderFacts& facts = provider_facts(provider);
  if (facts.update_listed_in_help) {
    terminal::ProcessCommand help = update_command(launcher, base.env, base.cwd);
    help.argv.emplace_back("--help");
    const UpdateDeadline help_deadline = std::min(deadline, std::chrono::steady_clock::now() + kHelpLimit);
    auto output = run_update_command(help, provider, help_deadline, kCommandCap);
    if (!output) return std::unexpected(std::move(output.error()));
    if (!lists_update_command(terminal::display_lossy(output->stdout_bytes))) {
      return std::unexpected(update_refusal(provider, "the original installer (this release has no update command)"));
    }
  }
  terminal::ProcessCommand own = update_command(launcher, base.env, base.cwd);
  own.argv.emplace_back(facts.update_command);
  if (auto r = run_update_command(own, provider, deadline, kCommandCap); !r) return std::unexpected(std::move(r.error()));
  LaunchResult<std::string> after = check_installed_version(launcher, base.env, base.cwd, deadline);
  if (!after) return std::unexpected(std::move(after.error()));
  if (*after == *before) {
    return update_outcome(provider, *after,
                          fmt::format("Update command completed · {} (unchanged; latest version not verified)", *after));
  }
  return update_outcome(provider, *after, "Updated · " + *after);
}

}  // namespace

std::optional<std::string> parse_npm_version(std::string_view output) {
  auto value = json::parse_value(output);
  if (!value || !value->is_string()) return std::nullopt;
  return std::move(value->as_string());
}

std::optional<std::string> find_npm_on_path(const Env& env) {
  const auto path = env.find("PATH");
  if (path == env.end()) return std::nullopt;
  std::string_view rest = path->second;
  for (;;) {
    const std::size_t colon = rest.find(':');
    if (std::optional<std::string> npm = npm_in_directory(rest.substr(0, colon))) return npm;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

LaunchResult<UpdateOutcome> update_provider(Provider provider, const ExecutableOverrides& overrides,
                                            const UpdateSettings& settings) {
  LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  const UpdateDeadline deadline = std::chrono::steady_clock::now() + kUpdateBudget;
  const UpdateEnvironment base = update_environment();
  const std::expected<std::string, int> resolved = os::canonical_path(*launcher);
  if (!resolved) return std::unexpected(LaunchError::io(errno));
  if (std::optional<NpmInstall> install = detect_npm_install(provider, *launcher, *resolved)) {
    return npm_route(provider, *launcher, *install, base, deadline, settings);
  }
  if (has_component(*resolved, {"node_modules"})) {
    return std::unexpected(update_refusal(provider, "its package manager (unverified npm layout)"));
  }
  // Components that are not UTF-8 never equal these names.
  if (has_component(*resolved, {"Cellar", "Caskroom"})) {
    return brew_update(provider, *launcher, *resolved, base.env, base.cwd, deadline);
  }
  return native_route(provider, *launcher, base, deadline);
}

LaunchResult<UpdateOutcome> upgrade_provider_major(Provider provider, const ExecutableOverrides& overrides,
                                                   const UpdateSettings& settings) {
  if (!provider_facts(provider).major_migration) {
    return std::unexpected(LaunchError::unsupported(provider, "major-version migration"));
  }
  LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  return upgrade_opencode_major(*launcher, kUpdateBudget, settings);
}

}  // namespace zintu::providers
