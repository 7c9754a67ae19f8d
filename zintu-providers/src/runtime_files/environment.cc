/*
 * Builds the environment a provider is started with, and lists the folders that belong to an
 * account or to a Codex install. run_launch_env lays its sources on top of each other: a short
 * list of host variables, the account's own variables, the updater switches, then the temporary
 * folder. A later layer replaces an earlier value of the same name, so the order decides who wins.
 * The Codex lookup goes from a program path up to its package and across to the platform package,
 * and believes a folder only when its place and its manifest agree. Nothing is kept between calls,
 * and failures come back as values.
 */
#include "zintu/runtime_files/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/output.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/unique_fd.h"
#include "zintu/launch/endpoint.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {
namespace {

// The only host variables that reach a launch through base_launch_env. HOME is also looked up
// through that filter by account_launch_env and provider_state_roots, so taking it off this list
// would break both.
constexpr std::string_view kHostVariables[] = {
    "PATH", "HOME",      "USER", "LOGNAME",         "SHELL",        "LANG", "LC_ALL",
    "LC_CTYPE", "TMPDIR", "TERM", "COLORTERM", "TZ", "XDG_RUNTIME_DIR", "SSH_AUTH_SOCK",
};
constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr std::size_t kMaxManifest = 65536;
constexpr std::string_view kPlatformPackage = "codex-linux-x64";

// The platform package beside or inside the Codex package `package_dir`, when
// its manifest names the expected package and version.
std::optional<std::string> codex_platform_package(const std::string& package_dir, const json::Value& manifest) {
  const std::string platform_name = fmt::format("@openai/{}", kPlatformPackage);
  const json::Object* deps = nullptr;
  if (const json::Object* m = manifest.if_object()) {
    if (const json::Value* d = m->find("optionalDependencies")) deps = d->if_object();
  }
  const json::Value* spec_value = deps == nullptr ? nullptr : deps->find(platform_name);
  if (spec_value == nullptr || !spec_value->is_string()) return std::nullopt;
  const auto& spec = spec_value->as_string();

  constexpr std::string_view kAlias = "npm:@openai/codex@";
  std::string expected_name = platform_name;
  std::string expected_version = spec;
  if (spec.size() >= kAlias.size() && spec.starts_with(kAlias)) {
    expected_name = "@openai/codex";
    expected_version = spec.substr(kAlias.size());
  }

  // The nested place is tried before the sibling. For /u/node_modules/@openai/codex these are
  // /u/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64 and
  // /u/node_modules/@openai/codex-linux-x64. The first that passes every test below is returned; a
  // failed one only moves the search on.
  const std::string candidates[] = {
      os::join_path(os::join_path(package_dir, "node_modules/@openai"), kPlatformPackage),
      os::join_path(os::parent_path(package_dir).value_or(package_dir), kPlatformPackage),
  };
  for (const std::string& candidate : candidates) {
    // Only a folder reached without links or relative steps.
    const std::expected<std::string, int> resolved = os::canonical_path(candidate);
    if (!resolved || std::filesystem::path(*resolved) != std::filesystem::path(candidate)) continue;
    if (!is_scoped_package_dir(*resolved, kPlatformPackage)) continue;
    const std::optional<json::Value> platform = read_package_json(*resolved);
    if (!platform) continue;
    const json::String* name = json_string_member(*platform, "name");
    const json::String* version = json_string_member(*platform, "version");
    if (name == nullptr || *name != expected_name || version == nullptr || *version != expected_version) continue;
    return *resolved;
  }
  return std::nullopt;
}

}  // namespace

Env host_environment() {
  Env host;
  for (std::string_view name : kHostVariables) {
    // An unset variable is left out, while one set to the empty string is kept here and dropped
    // later by base_launch_env.
    if (const char* value = ::getenv(std::string(name).c_str())) host.emplace(name, value);
  }
  return host;
}

Env base_launch_env(const Env& host) {
  Env env;
  for (std::string_view name : kHostVariables) {
    const auto it = host.find(std::string(name));
    // Empty counts as unset, so a host with an empty PATH still gets kDefaultPath below, and an
    // empty HOME is reported as missing by the callers that need it.
    if (it == host.end() || it->second.empty()) continue;
    env.emplace(name, terminal::display_lossy(it->second));
  }
  if (!env.contains("PATH")) env.emplace("PATH", kDefaultPath);
  return env;
}

// The three full names must match exactly, the others by their beginning, and case counts:
// "CODEX_HOME" is reserved, "MY_CODEX_HOME" and "codex_home" are not.
bool is_reserved_provider_env_name(std::string_view name) {
  if (name == "CLAUDE_CONFIG_DIR" || name == "NODE_OPTIONS" || name == "CLAUDECODE") return true;
  constexpr std::string_view kPrefixes[] = {"CLAUDE_CODE_", "ANTHROPIC_",    "CODEX_",  "OPENAI_", "CURSOR_",
                                            "GROK_",        "XAI_",          "OPENCODE_", "ANTIGRAVITY_", "GEMINI_",
                                            "GOOGLE_",      "MCP_",          "RUVO_",   "ZINTU_"};
  for (std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Both checks come before the first write, so env is unchanged when an error is returned. On
// success, entries of the same name are replaced. An empty home fails the first check, as it has
// no leading slash.
LaunchResult<void> apply_account_home_env(Provider provider, std::string_view home, Env& env) {
  if (!home.starts_with('/')) {
    return std::unexpected(LaunchError::invalid_path(
        fmt::format("account home must be absolute: {}", terminal::display_lossy(home))));
  }
  LaunchResult<std::string> text = os_str_to_utf8(home);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string& h = *text;
  for (const HomeVariable& variable : provider_facts(provider).home_variables) {
    switch (variable.value) {
      case HomeVariable::Value::Home: env[std::string(variable.name)] = h; break;
      case HomeVariable::Value::InHome: env[std::string(variable.name)] = os::join_path(h, variable.text); break;
      case HomeVariable::Value::Fixed: env[std::string(variable.name)] = variable.text; break;
    }
  }
  return {};
}

// Returns only what the account adds, not a complete environment; run_launch_env puts it over the
// base. The host is consulted only for a default account whose provider has a login variable;
// other default accounts yield an empty result.
LaunchResult<Env> account_launch_env(Provider provider, const LaunchAccount& account, const Env& host) {
  Env env;
  if (std::holds_alternative<LaunchAccount::Default>(account.v)) {
    const ProviderFacts& facts = provider_facts(provider);
    if (!facts.own_login_variable.empty()) {
      const Env base = base_launch_env(host);
      const auto home = base.find("HOME");
      if (home == base.end()) {
        return std::unexpected(LaunchError::invalid_path(
            fmt::format("HOME is not set; cannot locate ~/{}", facts.own_login_folder)));
      }
      env[std::string(facts.own_login_variable)] =
          os::join_path(os::join_path(home->second, facts.own_login_folder), facts.own_login_file);
    }
    return env;
  }
  if (const auto* home = std::get_if<LaunchAccount::Home>(&account.v)) {
    if (LaunchResult<void> r = apply_account_home_env(provider, home->home, env); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return env;
  }
  // The two other kinds have returned by now. A new kind of account needs its own branch above, or
  // std::get throws here.
  const auto& key = std::get<LaunchAccount::ApiKey>(account.v);
  if (!provider_profile(provider).accepts_api_key_env(key.variable)) {
    return std::unexpected(LaunchError::invalid_env_var(
        fmt::format("{} is not an accepted API key variable for {}", key.variable, provider_id(provider))));
  }
  if (key.endpoint) {
    if (LaunchResult<void> r = validate_custom_endpoint(*key.endpoint, provider, key.variable); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  if (LaunchResult<void> r = apply_account_home_env(provider, key.home, env); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // A key account signs in with its key, never with a login file in its home.
  env.erase(std::string(provider_facts(provider).own_login_variable));
  // Written after the erase, so the key survives even if its variable is the login variable. The
  // endpoint's entries follow and replace any of the same name.
  env[key.variable] = key.key;
  if (provider_facts(provider).endpoint_in_environment && key.endpoint) {
    for (auto& [name, value] : claude_endpoint_env(*key.endpoint)) env[name] = std::move(value);
  }
  return env;
}

// An account with its own home has that home as its single root, whatever the host says. A default
// account gets the provider's state folders below HOME, and an empty list rather than an error
// when HOME is unset or empty.
std::vector<std::string> provider_state_roots(Provider provider, const LaunchAccount& account, const Env& host) {
  if (const auto* home = std::get_if<LaunchAccount::Home>(&account.v)) return {home->home};
  if (const auto* key = std::get_if<LaunchAccount::ApiKey>(&account.v)) return {key->home};
  const Env base = base_launch_env(host);
  const auto home = base.find("HOME");
  if (home == base.end()) return {};
  std::vector<std::string> roots;
  for (std::string_view folder : provider_facts(provider).state_folders) {
    roots.push_back(os::join_path(home->second, folder));
  }
  return roots;
}

// Returns folders to search, not the binary itself. The first is always the program's own folder,
// after links are resolved if that works. A program resolving to
// /p/node_modules/@openai/codex/bin/codex.js adds /p/node_modules/@openai/codex and, if found, its
// platform package; any mismatch on the way returns just the first.
std::vector<std::string> find_codex_native_binary(Provider provider, std::string_view program) {
  const std::string path(program);
  const std::expected<std::string, int> resolved = os::canonical_path(path);
  const std::string found = resolved.value_or(path);
  std::vector<std::string> roots = {os::parent_path(found).value_or(found)};
  if (provider != Provider::Codex || !resolved) return roots;

  // {P}/bin/codex.js of the package "@openai/codex", its launcher entry "bin/codex.js".
  if (os::last_component(*resolved) != "codex.js") return roots;
  const std::string bin_dir = os::parent_path(*resolved).value_or(*resolved);
  if (os::last_component(bin_dir) != "bin") return roots;
  const std::string package_dir = os::parent_path(bin_dir).value_or(bin_dir);
  struct stat st {};
  if (::stat(package_dir.c_str(), &st) != 0 || !is_scoped_package_dir(package_dir, "codex")) return roots;
  const std::optional<json::Value> manifest = read_package_json(package_dir);
  if (!manifest) return roots;
  const json::String* name = json_string_member(*manifest, "name");
  const json::Object* m = manifest->if_object();
  const json::Value* bin = m == nullptr ? nullptr : m->find("bin");
  if (name == nullptr || *name != "@openai/codex" || bin == nullptr || codex_bin_entry(*bin) != "bin/codex.js") {
    return roots;
  }
  roots.push_back(package_dir);
  if (std::optional<std::string> platform = codex_platform_package(package_dir, *manifest)) {
    roots.push_back(std::move(*platform));
  }
  return roots;
}

std::optional<json::Value> read_package_json(std::string_view dir) {
  const std::string path = os::join_path(dir, "package.json");
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a package.json that
  // is itself a link. Type and size are then asked of the open descriptor, so they describe the
  // very file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxManifest)) {
    return std::nullopt;
  }
  auto bytes = os::read_bounded(fd.get(), kMaxManifest);
  // The size is tested again because the file may grow after fstat. Exactly 65536 bytes are still
  // accepted.
  if (!bytes || bytes->size() > kMaxManifest) return std::nullopt;
  auto value = json::parse_value(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_scoped_package_dir(std::string_view dir, std::string_view name) {
  const std::string_view last = os::last_component(dir);
  const std::string scope_dir = os::parent_path(dir).value_or(std::string(dir));
  const std::string modules_dir = os::parent_path(scope_dir).value_or(scope_dir);
  // Judged from the path's text alone, without touching the disk: "/p/node_modules/@openai/codex"
  // passes for "codex". Where a folder has no parent, value_or repeats the folder itself, and the
  // last two comparisons reject that.
  return last == name && os::last_component(scope_dir) == "@openai" &&
         os::last_component(modules_dir) == "node_modules" && scope_dir != dir && modules_dir != scope_dir;
}

void turn_off_own_updater(Provider provider, Env& env) {
  const ProviderFacts& facts = provider_facts(provider);
  for (const FixedVariable& v : facts.updater_off) env[std::string(v.name)] = v.value;
  for (const FixedVariable& v : facts.background_off) env[std::string(v.name)] = v.value;
}

LaunchResult<Env> run_launch_env(Provider provider, const LaunchAccount& account, std::string_view state_dir,
                                 const Env& host) {
  Env env = base_launch_env(host);
  LaunchResult<Env> account_env = account_launch_env(provider, account, host);
  if (!account_env) return std::unexpected(std::move(account_env.error()));
  for (auto& [name, value] : *account_env) env[name] = std::move(value);
  // Comes after the account's variables so that none of them can turn an updater back on.
  turn_off_own_updater(provider, env);

  const std::string tmp = os::join_path(state_dir, "tmp");
  // Checked before anything is created, since a relative path would make folders below the host's
  // working directory.
  if (!tmp.starts_with('/')) {
    return std::unexpected(LaunchError::invalid_path(
        fmt::format("state_dir/tmp must be absolute: {}", terminal::display_lossy(tmp))));
  }
  std::error_code ec;
  // Missing parents, state_dir included, are created too, and an existing folder is no error. The
  // error_code overload reports failure without throwing.
  std::filesystem::create_directories(tmp, ec);
  if (ec) return std::unexpected(LaunchError::io(ec.value()));
  LaunchResult<std::string> tmp_text = os_str_to_utf8(tmp);
  if (!tmp_text) return std::unexpected(std::move(tmp_text.error()));
  // Replaces the host's TMPDIR, which the base layer may have let through.
  env["TMPDIR"] = *tmp_text;
  if (const std::string_view variable = provider_facts(provider).tmpdir_variable; !variable.empty()) {
    env[std::string(variable)] = *tmp_text;
  }
  // An npm the tool runs (OpenCode asks it how it was installed) keeps its
  // cache and logs with the launch instead of in the home the tool is given,
  // and asks the registry for no update of its own.
  env["npm_config_cache"] = *tmp_text + "/npm";
  env["npm_config_update_notifier"] = "false";
  return env;
}

}  // namespace zintu::providers
