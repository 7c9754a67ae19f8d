#include "zintu/update/entries.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/output.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
#include "zintu/runtime_files/environment.h"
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
  const std::string& registry;
  Provider provider;
  UpdateDeadline deadline;

  terminal::ProcessCommand command(std::vector<std::string> args, const std::string& prefix,
                                   const std::optional<std::string>& cache) const {
    Env npm_env = env;
    npm_env["npm_config_userconfig"] = os::join_path(update_dir, "user.npmrc");
    npm_env["npm_config_globalconfig"] = os::join_path(update_dir, "global.npmrc");
    if (cache) npm_env["npm_config_cache"] = *cache;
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
    c.argv.push_back(prefix);
    c.argv.push_back("--registry=" + registry);
    for (const char* flag : {"--prefer-online", "--no-audit", "--no-fund"}) c.argv.emplace_back(flag);
    c.argv.push_back(fmt::format("--fetch-retry-mintimeout={}", kNpmRetryMinTimeout));
    c.argv.push_back(fmt::format("--fetch-retry-maxtimeout={}", kNpmRetryMaxTimeout));
    return c;
  }

  //! Runs npm with `args` on `prefix` (the installation's by default),
  //! with its cache in `cache` when given; a failure says what npm says
  //! failed.
  LaunchResult<CapturedOutput> run(std::vector<std::string> args, std::size_t cap,
                                   const std::optional<std::string>& prefix = std::nullopt,
                                   const std::optional<std::string>& cache = std::nullopt) const {
    LaunchResult<CapturedOutput> output =
        run_update_process(command(std::move(args), prefix.value_or(install.prefix), cache), deadline, cap);
    if (!output) return std::unexpected(std::move(output.error()));
    if (output->status != 0) return std::unexpected(npm_step_failure(provider, *output));
    return output;
  }
};

// Where npm puts the new release before it takes the old one's place: a
// folder beside what it replaces (the same file system, so that the swap is
// a rename), which npm's own view of the prefix skips for its leading dot.
// A host that was stopped or killed in the middle leaves only this folder;
// the tool stays as it was.
constexpr std::string_view kStagingPrefix = ".zintu-provider-update-";

// What a staged install replaces: the package folder of a global prefix, or
// the whole node_modules of a project with its manifest and lock file.
struct StagedLayout {
  std::string base;   // where the staging folder goes
  std::string live;   // what the new tree replaces
  std::string fresh;  // the new tree, inside the staging folder
};

StagedLayout staged_layout(const NpmInstall& install, const std::string& staging) {
  if (install.project) {
    return {install.prefix, os::join_path(install.prefix, "node_modules"), os::join_path(staging, "node_modules")};
  }
  const std::string modules = os::join_path(install.prefix, "lib/node_modules");
  return {modules, os::join_path(modules, install.package),
          os::join_path(os::join_path(staging, "lib/node_modules"), install.package)};
}

LaunchResult<void> copy_file_if_present(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(from, ec))) return {};
  std::filesystem::copy_file(from, to, ec);
  if (ec) return std::unexpected(LaunchError::io(ec.value()));
  return {};
}

// Puts `fresh` in the place of `live` and `live` where `fresh` was: one
// exchange where the file system has it, so that there is no moment without
// either; else two renames, the old one put back when the second fails.
LaunchResult<void> swap_in(const std::string& fresh, const std::string& live) {
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(LaunchError::io(errno));
  const std::string aside = fresh + ".old";
  if (::rename(live.c_str(), aside.c_str()) != 0) return std::unexpected(LaunchError::io(errno));
  if (::rename(fresh.c_str(), live.c_str()) != 0) {
    const int error = errno;
    (void)::rename(aside.c_str(), live.c_str());
    return std::unexpected(LaunchError::io(error));
  }
  return {};
}

// The launcher entries of a manifest, named as npm names them.
std::vector<std::pair<std::string, std::string>> manifest_bins(const json::Value& manifest, std::string_view package) {
  std::vector<std::pair<std::string, std::string>> bins;
  const json::Value* bin = json::member(manifest, "bin");
  if (bin == nullptr) return bins;
  if (bin->is_string()) {
    const std::size_t slash = package.rfind('/');
    bins.emplace_back(package.substr(slash == std::string_view::npos ? 0 : slash + 1), bin->as_string().view());
  } else if (bin->is_object()) {
    for (const json::Member& m : bin->as_object()) {
      if (m.value.is_string()) bins.emplace_back(std::string(m.key.view()), m.value.as_string().view());
    }
  }
  return bins;
}

// The prefix's bin links for the package now in place, as npm makes them
// (relative, into lib/node_modules); each one that differs is replaced by a
// rename, so a launcher is never missing. An entry that is not npm's own
// link (a file, a link elsewhere) is left alone.
LaunchResult<void> link_global_bins(const NpmInstall& install) {
  const std::string bin_dir = os::join_path(install.prefix, "bin");
  const std::optional<json::Value> manifest =
      read_package_json(os::join_path(os::join_path(install.prefix, "lib/node_modules"), install.package));
  if (!manifest) return {};
  const std::string into = "../lib/node_modules/" + install.package + "/";
  for (const auto& [name, entry] : manifest_bins(*manifest, install.package)) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos || escapes_package(entry)) {
      continue;
    }
    std::string target = into;
    for (std::string_view part : os::path_components(entry)) {
      if (part == ".") continue;
      if (target.back() != '/') target += '/';
      target += part;
    }
    const std::string link = os::join_path(bin_dir, name);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(link, ec);
    if (std::filesystem::is_symlink(status)) {
      const std::string now = std::filesystem::read_symlink(link, ec).string();
      if (ec || now == target) continue;
      if (!now.starts_with(into)) continue;
    } else if (std::filesystem::exists(status) || !std::filesystem::is_directory(bin_dir, ec)) {
      continue;
    }
    const std::string temporary = os::join_path(bin_dir, "." + name + "." + new_uuid_text());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return std::unexpected(LaunchError::io(errno));
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
      const int error = errno;
      (void)::unlink(temporary.c_str());
      return std::unexpected(LaunchError::io(error));
    }
  }
  return {};
}

// npm installs `spec` into a staging folder beside the installation; only
// once it has finished is the new tree swapped in. A stop, a kill or a
// failure before that leaves the installation as it was.
LaunchResult<void> staged_install(const NpmRunner& runner, const std::string& spec) {
  const NpmInstall& install = runner.install;
  const std::string base = staged_layout(install, {}).base;
  const std::string staging = os::join_path(base, std::string(kStagingPrefix) + new_uuid_text());
  if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(LaunchError::io(errno));
  const ScratchDirGuard guard(staging);
  const StagedLayout layout = staged_layout(install, staging);
  if (install.project) {
    for (const char* file : {"package.json", "package-lock.json"}) {
      if (auto r = copy_file_if_present(os::join_path(install.prefix, file), os::join_path(staging, file)); !r) {
        return r;
      }
    }
  }
  auto installed = runner.run({"install", spec}, kCommandCap, staging);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (runner.deadline.stop.stop_requested()) return std::unexpected(stopped_error());
  std::error_code ec;
  if (!std::filesystem::is_directory(layout.fresh, ec)) {
    return std::unexpected(LaunchError::invalid_path(
        "npm finished, but the selected provider still does not match the requested release. Check for a stale "
        "launcher or conflicting installations before retrying."));
  }
  if (auto swapped = swap_in(layout.fresh, layout.live); !swapped) return swapped;
  if (install.project) {
    // The tree in place already is the new release; the manifest and lock
    // file that name it follow, each in one rename.
    for (const char* file : {"package.json", "package-lock.json"}) {
      const std::string from = os::join_path(staging, file);
      if (std::filesystem::exists(std::filesystem::symlink_status(from, ec)) &&
          ::rename(from.c_str(), os::join_path(install.prefix, file).c_str()) != 0) {
        return std::unexpected(LaunchError::io(errno));
      }
    }
    return {};
  }
  return link_global_bins(install);
}

LaunchResult<UpdateOutcome> npm_route(Provider provider, const std::string& launcher, const NpmInstall& install,
                                      const UpdateEnvironment& base, const UpdateDeadline& deadline,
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
  // What a host killed during an earlier install left beside the tool.
  remove_stale_update_dirs(staged_layout(install, {}).base, std::chrono::system_clock::now(), kStagingPrefix);
  LaunchResult<std::string> registry = prepare_npm_network(*dir, env, settings);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const NpmRunner runner{*npm, env, *dir, install, *registry, provider, deadline};

  // Asked with a cache of its own: from the user's cache npm would answer a
  // registry it cannot reach with the release it saw last, and the update
  // would call that "Up to date".
  auto view = runner.run({"view", install.package + "@latest", "version", "--json"}, kViewCap, std::nullopt,
                         os::join_path(*dir, "view-cache"));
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
  if (auto installed = staged_install(runner, fmt::format("{}@{}", install.package, *latest)); !installed) {
    return std::unexpected(std::move(installed.error()));
  }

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
    const UpdateDeadline help_deadline = deadline.within(kHelpLimit);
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

namespace {

constexpr std::size_t kNpmReasonChars = 200;

// npm's error codes of a registry that could not be reached: the network,
// the proxy, or a certificate that is not trusted.
bool is_network_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "ECONNREFUSED", "ECONNRESET",  "ECONNABORTED", "ENOTFOUND",         "EAI_AGAIN",     "EAI_FAIL",
      "ETIMEDOUT",    "ESOCKETTIMEDOUT", "EHOSTUNREACH", "ENETUNREACH",    "ENETDOWN",      "EPROTO",
      "EPIPE",        "ERR_SOCKET_TIMEOUT", "ERR_SOCKET_CONNECTION_TIMEOUT", "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
      "HOSTNAME_MISMATCH", "FETCH_ERROR"};
  return std::ranges::find(kCodes, code) != std::end(kCodes) || code.find("CERT") != std::string_view::npos ||
         code.starts_with("ERR_TLS_") || code.starts_with("ERR_SSL_");
}

// An HTTP status the registry (or a proxy on the way) answered: "E" and three digits.
bool is_registry_answer(std::string_view code) {
  return code.size() == 4 && code[0] == 'E' &&
         std::ranges::all_of(code.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

struct NpmFailureText {
  std::string code;
  std::string reason;
};

// npm's code and reason: its JSON error object on standard output (runs
// with --json), else its "npm error" lines on standard error, without the
// lines that only point to its log.
NpmFailureText read_npm_failure(const CapturedOutput& output) {
  NpmFailureText found;
  if (auto value = json::parse_value(output.stdout_bytes)) {
    if (const json::Value* error = json::member(*value, "error")) {
      for (const char* name : {"code", "summary", "detail"}) {
        const json::Value* text = json::member(*error, name);
        if (text == nullptr || !text->is_string() || text->as_string().view().empty()) continue;
        std::string& into = std::string_view(name) == "code" ? found.code : found.reason;
        if (!into.empty()) into += ' ';
        into += text->as_string().view();
      }
    }
  }
  std::string lines;
  const std::string stderr_text = terminal::display_lossy(output.stderr_bytes);
  std::string_view rest_of_text = stderr_text;
  while (!rest_of_text.empty()) {
    const std::size_t end = rest_of_text.find('\n');
    const std::string_view line = rest_of_text.substr(0, end);
    rest_of_text.remove_prefix(end == std::string_view::npos ? rest_of_text.size() : end + 1);
    std::string_view rest;
    for (std::string_view prefix : {std::string_view("npm error "), std::string_view("npm ERR! ")}) {
      if (line.starts_with(prefix)) rest = os::trim_white_space(line.substr(prefix.size()));
    }
    if (rest.empty()) continue;
    if (rest.starts_with("code ")) {
      if (found.code.empty()) found.code = os::trim_white_space(rest.substr(5));
      continue;
    }
    if (rest.starts_with("errno ") || rest.starts_with("syscall ") || rest.starts_with("A complete log") ||
        rest.starts_with("Log files were not written") || rest.starts_with("You can rerun")) {
      continue;
    }
    if (!lines.empty()) lines += ' ';
    lines += rest;
  }
  if (found.reason.empty()) found.reason = std::move(lines);
  found.reason = os::printable_prefix(found.reason, kNpmReasonChars);
  return found;
}

}  // namespace

LaunchError npm_step_failure(Provider provider, const CapturedOutput& output) {
  const NpmFailureText npm = read_npm_failure(output);
  const std::string_view id = provider_id(provider);
  if (is_registry_answer(npm.code)) {
    return LaunchError::invalid_path(fmt::format(
        "The {} update stopped: the npm registry answered {}. Retry when the registry works again, or check the "
        "registry your npm settings name.",
        id, npm.reason.empty() ? npm.code : npm.reason));
  }
  if (is_network_code(npm.code)) {
    return LaunchError::invalid_path(fmt::format(
        "The {} update could not reach the npm registry ({}{}{}). Check the network and the proxy and certificate "
        "settings given to Zintu (HTTPS_PROXY, NODE_EXTRA_CA_CERTS, ~/.npmrc), then retry.",
        id, npm.code, npm.reason.empty() ? "" : ": ", npm.reason));
  }
  std::string text = updater_failed(provider, output.status).text();
  if (!npm.code.empty() || !npm.reason.empty()) {
    text += fmt::format(" npm: {}{}{}", npm.code, !npm.code.empty() && !npm.reason.empty() ? ": " : "", npm.reason);
  }
  return LaunchError::invalid_path(std::move(text));
}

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
                                            const UpdateSettings& settings, std::stop_token stop) {
  LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  const UpdateDeadline deadline{std::chrono::steady_clock::now() + kUpdateBudget, std::move(stop)};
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
                                                   const UpdateSettings& settings, std::stop_token stop) {
  if (!provider_facts(provider).major_migration) {
    return std::unexpected(LaunchError::unsupported(provider, "major-version migration"));
  }
  LaunchResult<std::string> launcher = find_provider_executable(provider, overrides);
  if (!launcher) return std::unexpected(std::move(launcher.error()));
  return upgrade_opencode_major(*launcher, kUpdateBudget, settings, update_host_environment(), std::move(stop));
}

}  // namespace zintu::providers
