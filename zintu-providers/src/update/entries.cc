#include "zintu/update/entries.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/os/paths.h"
#include "zintu/os/text.h"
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
    c.argv.push_back("--registry=" + registry);
    for (const char* flag : {"--prefer-online", "--no-audit", "--no-fund"}) c.argv.emplace_back(flag);
    c.argv.push_back(fmt::format("--fetch-retry-mintimeout={}", kNpmRetryMinTimeout));
    c.argv.push_back(fmt::format("--fetch-retry-maxtimeout={}", kNpmRetryMaxTimeout));
    return c;
  }

  //! Runs npm with `args`; a failure says what npm says failed.
  LaunchResult<CapturedOutput> run(std::vector<std::string> args, std::size_t cap) const {
    LaunchResult<CapturedOutput> output = run_update_process(command(std::move(args)), deadline, cap);
    if (!output) return std::unexpected(std::move(output.error()));
    if (output->status != 0) return std::unexpected(npm_step_failure(provider, *output));
    return output;
  }
};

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
  LaunchResult<std::string> registry = prepare_npm_network(*dir, env, settings);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const NpmRunner runner{*npm, env, *dir, install, *registry, provider, deadline};

  auto view = runner.run({"view", install.package + "@latest", "version", "--json"}, kViewCap);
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
  auto installed = runner.run({"install", fmt::format("{}@{}", install.package, *latest)}, kCommandCap);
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
