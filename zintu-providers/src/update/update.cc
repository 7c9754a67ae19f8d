#include "zintu/update/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "zintu/json/reader.h"
#include "zintu/launch/launcher.h"
#include "zintu/launch/output.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/launch/text.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/private_file.h"
#include "zintu/os/process_io.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/text.h"
#include "zintu/terminal/error.h"

namespace zintu::providers {
namespace {

constexpr auto kVersionCheckLimit = std::chrono::seconds(10);
constexpr std::size_t kVersionOutputCap = 1024;
constexpr std::size_t kVersionChars = 160;
constexpr std::size_t kMaxReleaseVersion = 96;

// The code of an exit, or "signal".
std::string exit_text(int status) {
  return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : std::string("signal");
}

// The time left before the deadline, rounded up to whole milliseconds; zero
// once it has passed.
std::chrono::milliseconds time_left(UpdateDeadline deadline) {
  const auto left = deadline.at - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// The lines of a text, each without its line feed and one carriage return
// before it.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// npm's certificate, proxy and registry keys: what reaches a registry
// through the user's network. Credentials and everything else stay out.
bool is_npm_network_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"registry", "ca",         "ca[]",       "cafile",
                                               "strict-ssl", "proxy", "https-proxy", "noproxy"};
  if (std::ranges::find(kKeys, key) != std::end(kKeys)) return true;
  // A scope's own registry ("@scope:registry").
  return key.starts_with('@') && key.ends_with(":registry");
}

// What follows "npm_config_" in a variable's name, its prefix in either
// case (as npm reads it), as written; none for any other variable.
std::optional<std::string_view> after_npm_config_prefix(std::string_view name) {
  constexpr std::string_view kPrefix = "npm_config_";
  if (name.size() < kPrefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return std::nullopt;
  }
  return name.substr(kPrefix.size());
}

// The npm key a variable sets ("npm_config_https_proxy": "https-proxy"),
// npm reading its variables whatever their case; empty for any other.
std::string npm_variable_key(std::string_view name) {
  const std::optional<std::string_view> rest = after_npm_config_prefix(name);
  if (!rest) return {};
  std::string key(*rest);
  std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::ranges::replace(key, '_', '-');
  return key;
}

// The key of an npmrc line, or empty for blanks, comments and lines without
// "=".
std::string_view npmrc_key(std::string_view line) {
  line = os::trim_white_space(line);
  if (line.empty() || line.front() == ';' || line.front() == '#') return {};
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return os::trim_white_space(line.substr(0, eq));
}

// ${NAME} references filled from `env`; an unknown one is left as written,
// and ${NAME?} as empty, as npm does.
std::string expand_references(std::string_view text, const Env& env) {
  std::string out;
  while (!text.empty()) {
    const std::size_t open = text.find("${");
    const std::size_t close = open == std::string_view::npos ? open : text.find('}', open);
    if (close == std::string_view::npos) break;
    out += text.substr(0, open);
    std::string_view name = text.substr(open + 2, close - open - 2);
    const bool optional = name.ends_with('?');
    if (optional) name.remove_suffix(1);
    const auto value = env.find(std::string(name));
    out += value != env.end() ? std::string_view(value->second)
           : optional         ? std::string_view()
                              : text.substr(open, close - open + 1);
    text.remove_prefix(close + 1);
  }
  out += text;
  return out;
}

// Far above any real npm settings file (a company's CA bundle written
// inline as ca[]= lines runs to some hundred KiB); a bound only so that a
// device file or a runaway generator named there cannot fill memory.
constexpr std::size_t kMostNpmrcBytes = 16 << 20;

// An npm configuration file's whole text, as npm reads it; empty when there
// is none or it cannot be read. Past kMostNpmrcBytes, the bytes it holds.
[[nodiscard]] std::expected<std::string, std::size_t> read_npmrc(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::string();
  std::expected<std::string, int> text = os::read_bounded(fd.get(), kMostNpmrcBytes);
  if (!text) return std::string();
  if (text->size() > kMostNpmrcBytes) {
    struct stat st{};
    const bool sized = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
    return std::unexpected(sized ? static_cast<std::size_t>(st.st_size) : text->size());
  }
  return std::move(*text);
}

// Held while a folder is made and locked, and while the sweep takes locks:
// another update of this host never sees a new folder before its lock.
std::mutex g_scratch_dirs;

}  // namespace

std::string npm_network_lines(const std::string& path) {
  const std::string text = read_npmrc(path).value_or(std::string());
  std::string kept;
  for (std::string_view line : text_lines(text)) {
    if (os::trim_white_space(line).starts_with('[')) break;
    if (is_npm_network_key(npmrc_key(line))) {
      kept += line;
      kept += '\n';
    }
  }
  return kept;
}

std::optional<std::string> user_npmrc_path(const Env& host) {
  for (const auto& [name, value] : host) {
    if (npm_variable_key(name) == "userconfig" && !value.empty()) return value;
  }
  const auto home = host.find("HOME");
  if (home == host.end() || !home->second.starts_with('/')) return std::nullopt;
  return os::join_path(home->second, ".npmrc");
}

std::string user_npm_network_config(const Env& host) {
  const std::optional<std::string> path = user_npmrc_path(host);
  return path ? npm_network_lines(*path) : std::string();
}

std::vector<NpmrcReference> npmrc_references(std::string_view text) {
  std::vector<NpmrcReference> found;
  for (std::string_view line : text_lines(text)) {
    const std::string_view trimmed = os::trim_white_space(line);
    if (trimmed.starts_with(';') || trimmed.starts_with('#')) continue;
    for (std::size_t open = line.find("${"); open != std::string_view::npos; open = line.find("${", open + 2)) {
      const std::size_t close = line.find('}', open + 2);
      if (close == std::string_view::npos) break;
      // An odd run of backslashes before it escapes the reference.
      std::size_t slashes = 0;
      while (slashes < open && line[open - 1 - slashes] == '\\') ++slashes;
      std::string_view name = line.substr(open + 2, close - open - 2);
      const bool optional = name.ends_with('?');
      if (optional) name.remove_suffix(1);
      if (slashes % 2 == 1 || name.empty() || name.find_first_of("${?") != std::string_view::npos) continue;
      if (std::ranges::none_of(found, [&](const NpmrcReference& r) { return r.name == name; })) {
        found.push_back({std::string(name), optional});
      }
    }
  }
  return found;
}

namespace {

// npm's keys that hold one registry's credentials or client certificate:
// "//host/path/:_authToken" and its kin.
constexpr std::string_view kCredentialSuffixes[] = {":_authToken", ":_auth",     ":username",
                                                    ":_password",  ":certfile", ":keyfile"};

// The registry path ("//host/path/") a per-registry key is for; empty for
// every other key.
std::string_view credential_scope(std::string_view key) {
  if (!key.starts_with("//")) return {};
  for (const std::string_view suffix : kCredentialSuffixes) {
    if (key.ends_with(suffix) && key.size() > suffix.size() + 2) return key.substr(0, key.size() - suffix.size());
  }
  return {};
}

// A registry address as npm keys its credentials: "//host/path/", without
// its scheme, credentials, query or fragment; empty for no URL.
std::string registry_path_key(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t at = rest.substr(0, rest.find('/')).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string key = "//" + std::string(rest);
  if (!key.ends_with('/')) key += '/';
  return key;
}

// Whether a per-registry key's path covers the registry at `path_key`: npm
// looks for a registry's credentials from its whole path up to its host.
bool covers(std::string_view scope, std::string_view path_key) {
  if (scope.empty() || path_key.empty()) return false;
  std::string prefix(scope);
  if (!prefix.ends_with('/')) prefix += '/';
  return path_key.starts_with(prefix);
}

// A variable that sets one registry's credentials for npm
// ("npm_config_//host/:_authToken", in either case of its prefix).
bool is_npm_credential_variable(std::string_view name) {
  const std::optional<std::string_view> rest = after_npm_config_prefix(name);
  return rest && !rest->empty() && !credential_scope(*rest).empty();
}

// The value of an npmrc line: after its "=", white space and one pair of
// quotes taken off.
std::string_view npmrc_value(std::string_view line) {
  std::string_view value = os::trim_white_space(line.substr(line.find('=') + 1));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The lines of an npm configuration text that npm reads as top-level
// settings: those before the first section header.
std::vector<std::string_view> top_level_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : text_lines(text)) {
    if (os::trim_white_space(line).starts_with('[')) break;
    lines.push_back(line);
  }
  return lines;
}

// The last non-empty setting of `key` in an npm configuration text, its
// ${NAME} references filled from `env`.
std::optional<std::string> npmrc_setting(std::string_view text, std::string_view key, const Env& env) {
  std::optional<std::string> found;
  for (std::string_view line : top_level_lines(text)) {
    if (npmrc_key(line) != key) continue;
    if (const std::string_view value = npmrc_value(line); !value.empty()) found = expand_references(value, env);
  }
  return found;
}

}  // namespace

std::optional<std::string> user_npm_registry(const Env& env, std::string_view npmrc) {
  for (const auto& [name, value] : env) {
    if (!value.empty() && npm_variable_key(name) == "registry") return value;
  }
  return npmrc_setting(npmrc, "registry", env);
}

std::string without_url_credentials(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", from)) {
    std::size_t start = scheme + 3;
    const std::size_t end = std::min(text.find_first_of("/ \t\r\n\"'<>", start), text.size());
    const std::size_t at = text.substr(start, end - start).rfind('@');
    out += text.substr(from, start - from);
    if (at != std::string_view::npos) start += at + 1;
    from = start;
  }
  out += text.substr(from);
  return out;
}

namespace {

constexpr auto kNpmConfigLimit = std::chrono::seconds(10);
constexpr std::size_t kNpmConfigCap = 4096;
constexpr std::size_t kMostCaBytes = 8 << 20;

// A new private file (0600) in the update folder holding `text`.
LaunchResult<void> write_private(const std::string& path, std::string_view text) {
  std::expected<UniqueFd, int> file = os::create_private_file_at(AT_FDCWD, path.c_str(), O_WRONLY);
  if (!file) return std::unexpected(LaunchError::io(file.error()));
  if (auto written = os::write_all(file->get(), text); !written) return std::unexpected(LaunchError::io(written.error()));
  return {};
}

// The variables a configuration text names as ${NAME} that npm's
// environment `env` lacks, from the host's environment (`host`, then the
// process's own), put into `into`. A name set nowhere is left to npm, which
// leaves it as written on a line it does not use.
void add_npmrc_variables(Env& into, std::string_view text, const Env& env, const Env& host) {
  for (const NpmrcReference& ref : npmrc_references(text)) {
    if (env.contains(ref.name) || into.contains(ref.name)) continue;
    if (const auto value = host.find(ref.name); value != host.end()) {
      into.emplace(ref.name, value->second);
    } else if (const char* own = ::getenv(ref.name.c_str()); own != nullptr) {
      into.emplace(ref.name, own);
    }
  }
}

// A credentials scope as a path that ends with "/", so that "//host/path"
// and "//host/path/" are one.
std::string scope_path(std::string_view scope) {
  std::string path(scope);
  if (!path.empty() && !path.ends_with('/')) path += '/';
  return path;
}

// The credentials scope npm takes for the registry at `path_key`: of the
// per-registry keys in `texts` that cover it, the most specific one, as npm
// looks from the registry's whole path up to its host and stops at the
// first that holds credentials. Empty when none covers it.
std::string credential_scope_taken(const std::vector<std::string_view>& texts, const Env& known,
                                   std::string_view path_key) {
  std::string taken;
  for (const std::string_view text : texts) {
    for (std::string_view line : top_level_lines(text)) {
      if (npmrc_value(line).empty()) continue;
      const std::string key = expand_references(npmrc_key(line), known);
      const std::string scope = scope_path(credential_scope(key));
      if (covers(scope, path_key) && scope.size() > taken.size()) taken = scope;
    }
  }
  return taken;
}

// Whether the update relies on the line of `key` being filled in: the
// registry, the registry of the package's scope (`scope_key`,
// "@scope:registry"), the proxy and certificate settings, and the
// credentials npm takes for the asked registry (`taken`, a scope_path; empty
// while it is not known). A noproxy or cafile that names an unset variable
// is npm's own: it keeps the literal, which matches no host, or skips a
// certificate file it cannot find.
bool update_reads(std::string_view key, std::string_view scope_key, std::string_view taken) {
  if (key.starts_with('@')) return key == scope_key;
  if (key == "noproxy" || key == "cafile") return false;
  if (is_npm_network_key(key)) return true;
  const std::string_view scope = credential_scope(key);
  return !scope.empty() && !taken.empty() && scope_path(scope) == taken;
}

// A ${NAME} set nowhere, where it stands.
struct UnsetReference {
  std::string name;
  std::size_t line = 0;  // from 1
  std::string key;       // as written
};

// The first ${NAME} that is set nowhere (neither in `known` nor optional)
// on a line of `text` the update relies on (update_reads); none when every
// such line can be filled. An unset name on any other line is npm's own
// business: npm leaves it as written, and never reads that line here.
std::optional<UnsetReference> unset_reference_read(std::string_view text, const Env& known, std::string_view scope_key,
                                                   std::string_view taken) {
  std::size_t number = 0;
  for (std::string_view line : top_level_lines(text)) {
    ++number;
    const std::string_view key = npmrc_key(line);
    if (key.empty()) continue;
    const std::string trimmed(os::trim_white_space(line));
    if (!update_reads(expand_references(key, known), scope_key, taken)) continue;
    for (const NpmrcReference& ref : npmrc_references(trimmed)) {
      if (!ref.optional && !known.contains(ref.name)) return UnsetReference{ref.name, number, std::string(key)};
    }
  }
  return std::nullopt;
}

LaunchError unset_reference_failure(Provider provider, const std::string& path, const UnsetReference& ref) {
  return LaunchError::invalid_path(fmt::format(
      "The {} update cannot use the npm settings in {}: they name ${{{}}} (line {}, {}), which is not set in "
      "Zintu's environment. Set {} where Zintu is started, or write its value in the file, then retry.",
      provider_id(provider), path, ref.name, ref.line, ref.key, ref.name));
}

// The whole text of one of npm's configuration files; past the bound, a
// failure that names the file and its size, never a guess without it.
LaunchResult<std::string> read_npm_settings(Provider provider, const std::string& path) {
  std::expected<std::string, std::size_t> text = read_npmrc(path);
  if (text) return std::move(*text);
  return std::unexpected(LaunchError::invalid_path(fmt::format(
      "The {} update cannot read the npm settings in {}: the file holds {} bytes, more than the {} MiB Zintu reads "
      "of one. Make it smaller (e.g. move inline ca[]= certificates into a file named by cafile=), then retry.",
      provider_id(provider), path, text.error(), kMostNpmrcBytes >> 20)));
}

// What npm itself reads for a run, asked of the npm that runs: the global
// configuration file of its installation and the certificate file. npm is
// told the user's own configuration file, so that its answers are the
// user's. The registry is not asked: npm refuses to print one whose address
// holds credentials.
struct NpmConfigAnswers {
  std::string globalconfig, cafile;
  //! npm would not print the cafile: its setting names a ${NAME}, which
  //! npm keeps to itself. It is then read from the settings.
  bool cafile_withheld = false;
};

LaunchResult<NpmConfigAnswers> ask_npm_config(const std::string& npm, const Env& env, const std::string& dir,
                                              Provider provider, UpdateDeadline deadline) {
  terminal::ProcessCommand c = update_command(npm, env, dir);
  for (const char* a : {"config", "get", "globalconfig", "cafile"}) c.argv.emplace_back(a);
  LaunchResult<CapturedOutput> output = run_update_process(c, deadline.within(kNpmConfigLimit), kNpmConfigCap);
  if (!output) return std::unexpected(std::move(output.error()));
  NpmConfigAnswers answers;
  if (output->status != 0 && output->stderr_bytes.find("cafile option is protected") != std::string::npos) {
    answers.cafile_withheld = true;
    c.argv.pop_back();
    output = run_update_process(c, deadline.within(kNpmConfigLimit), kNpmConfigCap);
    if (!output) return std::unexpected(std::move(output.error()));
  }
  if (output->status != 0) return std::unexpected(npm_step_failure(provider, *output));
  if (answers.cafile_withheld) {
    // Asked for one key, npm prints its value alone.
    const std::string_view value = os::trim_white_space(output->stdout_bytes);
    if (value != "null" && value != "undefined") answers.globalconfig = std::string(value);
    return answers;
  }
  for (std::string_view line : text_lines(output->stdout_bytes)) {
    line = os::trim_white_space(line);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string value(line.substr(eq + 1));
    if (value == "null" || value == "undefined") value.clear();
    if (key == "globalconfig") answers.globalconfig = std::move(value);
    if (key == "cafile") answers.cafile = std::move(value);
  }
  return answers;
}

// npm's built-in configuration file: "npmrc" in npm's own package folder,
// found from its launcher (bin/npm-cli.js); empty when it is not npm's.
std::string builtin_npmrc(const std::string& npm) {
  const std::expected<std::string, int> resolved = os::canonical_path(npm);
  if (!resolved || os::last_component(*resolved) != "npm-cli.js") return {};
  const std::optional<std::string> bin = os::parent_path(*resolved);
  const std::optional<std::string> root = bin ? os::parent_path(*bin) : std::nullopt;
  return root ? os::join_path(*root, "npmrc") : std::string();
}

// One of npm's configuration sources as the update reads it.
struct NpmSource {
  std::string text;  // its settings, as npmrc lines
  std::string name;  // how a message names it
};

// Whether npm reads a boolean setting's text as true: "false", "null",
// an empty text and a number that is 0 read as false, anything else true.
bool npm_true(std::string_view value) {
  if (value.empty() || value == "false" || value == "null") return false;
  if (value.find_first_not_of("0123456789.+-") == std::string_view::npos) {
    return value.find_first_not_of("0.+-") != std::string_view::npos;
  }
  return true;
}

// Where the dry run npm would make is asked for ("the npm settings in
// ~/.npmrc (line 3, dry-run=true)"), the first of npm's files that sets
// dry-run deciding; none when npm would install. npm's runs are never
// given an npm_config_dry_run of the host.
std::optional<std::string> dry_run_asked(const std::vector<NpmSource>& sources, const Env& known) {
  for (const NpmSource& source : sources) {
    std::optional<std::pair<std::size_t, std::string_view>> last;
    std::size_t number = 0;
    for (std::string_view line : top_level_lines(source.text)) {
      ++number;
      if (npmrc_key(line) == "dry-run") last.emplace(number, os::trim_white_space(line));
    }
    if (!last) continue;
    const std::string value = expand_references(npmrc_value(last->second), known);
    if (!npm_true(value)) return std::nullopt;
    const bool named = source.name.starts_with("the ") || source.name.starts_with("npm's ");
    return fmt::format("{}{} (line {}, {})", named ? "" : "the npm settings in ", source.name, last->first,
                       last->second);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> NpmNetwork::settings() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (cafile) out.emplace_back("cafile", *cafile);
  out.emplace_back("fetch-timeout", kNpmFetchTimeout);
  out.emplace_back("fetch-retries", kNpmFetchRetries);
  out.emplace_back("fetch-retry-mintimeout", kNpmRetryMinTimeout);
  out.emplace_back("fetch-retry-maxtimeout", kNpmRetryMaxTimeout);
  return out;
}

LaunchResult<NpmNetwork> prepare_npm_network(const std::string& npm, const std::string& dir, const Env& env,
                                             const UpdateSettings& settings, Provider provider, UpdateDeadline deadline,
                                             const Env& host) {
  // npm reads the user's and the installation's files itself, by their
  // paths, credentials included: they are never copied.
  NpmNetwork net{user_npmrc_path(host).value_or(os::join_path(dir, "user.npmrc")),
                 os::join_path(dir, "global.npmrc"), {}, std::nullopt, {}, {}, {}};
  const std::string_view package = provider_facts(provider).npm_package;
  const std::string scope_key =
      package.starts_with('@') ? std::string(package.substr(0, package.find('/'))) + ":registry" : std::string();
  LaunchResult<std::string> user_read = read_npm_settings(provider, net.user_config);
  if (!user_read) return std::unexpected(std::move(user_read.error()));
  const std::string user_text = std::move(*user_read);
  add_npmrc_variables(net.variables, user_text, env, host);
  Env known = env;
  for (const auto& [name, value] : net.variables) known.emplace(name, value);
  // The registry, proxy and certificate lines are needed before npm is asked.
  if (auto ref = unset_reference_read(user_text, known, scope_key, {})) {
    return std::unexpected(unset_reference_failure(provider, net.user_config, *ref));
  }
  Env asked = known;
  asked["npm_config_userconfig"] = net.user_config;
  LaunchResult<NpmConfigAnswers> answers = ask_npm_config(npm, asked, dir, provider, deadline);
  if (!answers) return std::unexpected(std::move(answers.error()));
  std::string global_text;
  if (!answers->globalconfig.empty()) {
    LaunchResult<std::string> global_read = read_npm_settings(provider, answers->globalconfig);
    if (!global_read) return std::unexpected(std::move(global_read.error()));
    global_text = std::move(*global_read);
    const std::size_t known_before = net.variables.size();
    add_npmrc_variables(net.variables, global_text, env, host);
    for (const auto& [name, value] : net.variables) known.emplace(name, value);
    if (auto ref = unset_reference_read(global_text, known, scope_key, {})) {
      return std::unexpected(unset_reference_failure(provider, answers->globalconfig, *ref));
    }
    net.global_config = answers->globalconfig;
    // What the global file names changes what npm answers.
    if (net.variables.size() != known_before) {
      for (const auto& [name, value] : net.variables) asked.emplace(name, value);
      answers = ask_npm_config(npm, asked, dir, provider, deadline);
      if (!answers) return std::unexpected(std::move(answers.error()));
    }
  }

  // npm's sources in its order: its variables, the user's file, the
  // installation's global file, its own built-in one.
  const auto home = host.find("HOME");
  const bool home_file = home != host.end() && net.user_config == os::join_path(home->second, ".npmrc");
  std::vector<NpmSource> sources;
  {
    NpmSource variables{{}, "the environment"};
    for (const auto& [name, value] : env) {
      const std::string key = npm_variable_key(name);
      if (!value.empty() && (key == "registry" || key == scope_key)) variables.text += key + "=" + value + "\n";
    }
    for (const auto& [name, value] : host) {
      if (is_npm_credential_variable(name) && !value.empty()) {
        variables.text += std::string(*after_npm_config_prefix(name)) + "=" + value + "\n";
        // Passed to npm as given; never written anywhere.
        net.variables.emplace(name, value);
      }
    }
    sources.push_back(std::move(variables));
  }
  sources.push_back({user_text, home_file ? std::string("~/.npmrc") : net.user_config});
  sources.push_back({global_text, "the global npm settings in " + net.global_config});
  if (const std::string builtin = builtin_npmrc(npm); !builtin.empty()) {
    LaunchResult<std::string> builtin_text = read_npm_settings(provider, builtin);
    if (!builtin_text) return std::unexpected(std::move(builtin_text.error()));
    sources.push_back({std::move(*builtin_text), "npm's own settings in " + builtin});
  }
  // A dry run asked of npm makes it change nothing, and what is left then
  // fails far from its cause.
  if (std::optional<std::string> asked_by = dry_run_asked(sources, known)) {
    return std::unexpected(LaunchError::invalid_path(fmt::format(
        "The {} update cannot install: a dry run is asked of npm by {}, so npm would change nothing. Remove that "
        "setting or set dry-run=false, then retry.",
        provider_id(provider), *asked_by)));
  }
  // The package's scope's registry over the registry.
  std::optional<std::string> named;
  const NpmSource* named_in = nullptr;
  for (const std::string& key : {scope_key, std::string("registry")}) {
    if (key.empty()) continue;
    for (const NpmSource& source : sources) {
      named = npmrc_setting(source.text, key, known);
      if (named) {
        named_in = &source;
        break;
      }
    }
    if (named) break;
  }
  // A registry the settings name is read by npm itself: its address may
  // hold credentials, which never go on a command line.
  const std::string address = named.value_or(settings.npm_registry);
  if (!named) net.registry_flag = settings.npm_registry;
  net.registry = without_url_credentials(address);
  const std::string path_key = registry_path_key(address);
  // The asked registry's credentials are read now that it is known: only
  // the line npm takes for them.
  std::vector<std::string_view> texts;
  for (const NpmSource& source : sources) texts.push_back(source.text);
  const std::string taken = credential_scope_taken(texts, known, path_key);
  for (const auto& [text, path] :
       {std::pair<std::string_view, std::string>{user_text, net.user_config}, {global_text, net.global_config}}) {
    if (auto ref = unset_reference_read(text, known, scope_key, taken)) {
      return std::unexpected(unset_reference_failure(provider, path, *ref));
    }
  }
  if (named_in != nullptr && net.registry != address) {
    net.credentials_from = "the registry address in " + named_in->name;
  }
  for (const NpmSource& source : sources) {
    if (!net.credentials_from.empty() || taken.empty()) break;
    for (std::string_view line : top_level_lines(source.text)) {
      if (scope_path(credential_scope(expand_references(npmrc_key(line), known))) == taken) {
        net.credentials_from = source.name;
        break;
      }
    }
  }

  // A configured cafile replaces node's trust store, NODE_EXTRA_CA_CERTS
  // included: npm is given one file with both.
  if (answers->cafile_withheld) {
    // npm skips a certificate file it cannot find, as one whose ${NAME} is
    // set nowhere.
    for (const NpmSource& source : sources) {
      if (std::optional<std::string> cafile = npmrc_setting(source.text, "cafile", known)) {
        answers->cafile = std::move(*cafile);
        break;
      }
    }
  }
  const auto extra = env.find("NODE_EXTRA_CA_CERTS");
  if (!answers->cafile.empty() && extra != env.end() && !extra->second.empty()) {
    const std::optional<std::string> own = os::read_small_file(answers->cafile.c_str(), kMostCaBytes);
    const std::optional<std::string> added = os::read_small_file(extra->second.c_str(), kMostCaBytes);
    if (own && added) {
      const std::string joined = os::join_path(dir, "ca.pem");
      if (auto r = write_private(joined, *own + "\n" + *added); !r) return std::unexpected(std::move(r.error()));
      net.cafile = joined;
    }
  }
  return net;
}

void NpmNetwork::apply(Env& env) const {
  for (const auto& [name, value] : variables) env.emplace(name, value);
  env["npm_config_userconfig"] = user_config;
  env["npm_config_globalconfig"] = global_config;
}

bool StallWatch::operator()(pid_t group) {
  constexpr auto kLookEvery = std::chrono::milliseconds(500);
  const auto now = std::chrono::steady_clock::now();
  if (now - looked_ < kLookEvery) return false;
  const bool first = looked_ == std::chrono::steady_clock::time_point{};
  const auto since = now - looked_;
  looked_ = now;
  bool moved = false;
  bool waiting = progress_ == Progress::NetworkOrWrites;
  std::vector<std::string> peers;
  const std::optional<std::vector<os::TcpConnection>> connections = os::group_tcp_connections(group);
  // Each look at the group walks /proc: the writes are read only when they count.
  std::optional<os::GroupIo> io;
  if (!connections || progress_ == Progress::NetworkOrWrites) io = os::group_io(group);
  if (!connections) {
    // A group that cannot be read is never taken for one that stalled.
    const std::optional<std::uint64_t> bytes = io ? std::optional(io->read + io->written) : std::nullopt;
    moved = !bytes || bytes != bytes_;
    bytes_ = bytes;
    waiting = true;
  } else {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> received;
    for (const os::TcpConnection& c : *connections) {
      const auto before = std::ranges::find(received_, c.inode, &std::pair<std::uint64_t, std::uint64_t>::first);
      if (c.received > (before == received_.end() ? 0 : before->second)) moved = true;
      received.emplace_back(c.inode, c.received);
      if (c.waiting) {
        waiting = true;
        if (std::ranges::find(peers, c.peer) == peers.end()) peers.push_back(c.peer);
      }
    }
    received_ = std::move(received);
    if (progress_ == Progress::NetworkOrWrites) {
      const std::optional<std::uint64_t> written = io ? std::optional(io->written) : std::nullopt;
      if (!written || written != bytes_) moved = true;
      bytes_ = written;
    }
  }
  if (first || moved) {
    silent_ = {};
    return false;
  }
  if (waiting) silent_ += since;
  stalled_ = silent_ >= limit_;
  if (stalled_) waiting_on_ = std::move(peers);
  return stalled_;
}

namespace {

// How a text names a step: its program's name and first argument
// ("claude update").
std::string step_name(const terminal::ProcessCommand& command) {
  std::string step(os::last_component(command.program));
  if (command.argv.size() > 1) step += " " + command.argv[1];
  return step;
}

// A step's failure, with a step ended at its deadline named with the bound
// it met rather than as a bare time-out.
LaunchError step_failure(Provider provider, const terminal::ProcessCommand& command, const UpdateDeadline& deadline,
                         LaunchError error) {
  if (error.kind() != LaunchError::Kind::Timeout || deadline.bound <= std::chrono::milliseconds::zero()) return error;
  return LaunchError::invalid_path(fmt::format(
      "The {} update stopped: `{}` was still running after {} s; Zintu ended it. Retry later, or update the tool "
      "with its own installer.",
      provider_id(provider), step_name(command), std::chrono::ceil<std::chrono::seconds>(deadline.bound).count()));
}

}  // namespace

LaunchError updater_silent(Provider provider, std::string_view step, std::chrono::milliseconds limit,
                           const std::vector<std::string>& waiting_on) {
  std::string hosts;
  for (const std::string& host : waiting_on) hosts += (hosts.empty() ? "" : ", ") + host;
  return LaunchError::invalid_path(fmt::format(
      "The {} update stopped: `{}` moved nothing for {} s{}, and Zintu ended it. Check the network and the proxy "
      "settings given to Zintu (HTTPS_PROXY), then retry, or update the tool with its own installer.",
      provider_id(provider), step, std::chrono::ceil<std::chrono::seconds>(limit).count(),
      hosts.empty() ? std::string(" (nothing arrived from the network and it wrote nothing)")
                    : fmt::format(" (waiting on {} with nothing arriving)", hosts)));
}

LaunchResult<CapturedOutput> run_watched_update_command(const terminal::ProcessCommand& command, Provider provider,
                                                        UpdateDeadline deadline, std::size_t cap,
                                                        std::chrono::milliseconds limit) {
  StallWatch stall(limit, Progress::NetworkOrWrites);
  LaunchResult<CapturedOutput> output = run_update_process(command, deadline, cap, std::ref(stall));
  if (!output && stall.stalled()) {
    return std::unexpected(updater_silent(provider, step_name(command), limit, stall.waiting_on()));
  }
  if (!output) return std::unexpected(step_failure(provider, command, deadline, std::move(output.error())));
  if (output->status != 0) return std::unexpected(updater_failed(provider, output->status));
  return output;
}

namespace {

// "The {provider} update could not reach the npm registry{where} ({cause})",
// then where to look.
LaunchError registry_unreachable(Provider provider, std::string_view where, std::string_view cause) {
  return LaunchError::invalid_path(fmt::format(
      "The {} update could not reach the npm registry{} ({}). Check the network and the proxy and certificate "
      "settings given to Zintu (HTTPS_PROXY, NODE_EXTRA_CA_CERTS, ~/.npmrc), then retry.",
      provider_id(provider), where, cause));
}

}  // namespace

LaunchError npm_registry_unanswered(Provider provider, std::string_view registry, std::chrono::milliseconds limit,
                                    bool download, const std::vector<std::string>& waiting_on) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  // A host other than the registry's own: where it sent the download.
  std::string from;
  for (const std::string& host : waiting_on) {
    if (registry.find("//" + host + "/") != std::string_view::npos) continue;
    from += (from.empty() ? " from " : ", ") + host;
  }
  return registry_unreachable(provider, fmt::format(" at {}", registry),
                              download ? fmt::format("its download{} stopped: nothing arrived for {} s", from, seconds)
                                       : fmt::format("no answer within {} s", seconds));
}

UpdateOutcome update_outcome(Provider provider, std::string_view version, std::string message) {
  UpdateOutcome outcome{std::nullopt, std::move(message)};
  if (provider_facts(provider).major_migration) outcome.installed_major = major_version(version);
  return outcome;
}

Env update_host_environment() {
  Env host = host_environment();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (is_update_network_variable(name) || npm_variable_key(name) == "userconfig" ||
        is_npm_credential_variable(name)) {
      host.emplace(name, text.substr(eq + 1));
    }
  }
  return host;
}

bool is_update_network_variable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "NODE_EXTRA_CA_CERTS", "NODE_USE_SYSTEM_CA", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "HTTPS_PROXY",
      "NO_PROXY",            "http_proxy",         "https_proxy",   "no_proxy"};
  return std::ranges::find(kNames, name) != std::end(kNames) || is_npm_network_key(npm_variable_key(name));
}

UpdateEnvironment update_environment(const Env& host) {
  UpdateEnvironment out{base_launch_env(host), "/"};
  for (const auto& [name, value] : host) {
    if (!value.empty() && is_update_network_variable(name)) out.env[name] = terminal::display_lossy(value);
  }
  out.env.erase("SSH_AUTH_SOCK");
  out.env["CI"] = "1";
  out.env["NO_COLOR"] = "1";
  out.env["TERM"] = "dumb";
  if (const auto home = out.env.find("HOME"); home != out.env.end() && home->second.starts_with('/')) {
    out.cwd = home->second;
  }
  return out;
}

LaunchResult<void> prepend_update_path(Env& env, const std::vector<std::string>& dirs) {
  std::vector<std::string> kept;
  const auto keep = [&](std::string_view entry) {
    if (entry.starts_with('/')) kept.emplace_back(entry);
  };
  for (const std::string& dir : dirs) keep(dir);
  if (const auto path = env.find("PATH"); path != env.end()) {
    std::string_view rest = path->second;
    for (;;) {
      const std::size_t colon = rest.find(':');
      keep(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (std::ranges::any_of(kept, [](const std::string& e) { return e.find(':') != std::string::npos; })) {
    return std::unexpected(LaunchError::invalid_path("The updater search path is invalid."));
  }
  std::string joined;
  for (const std::string& entry : kept) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  env["PATH"] = terminal::display_lossy(joined);
  return {};
}

terminal::ProcessCommand update_command(std::string_view program, const Env& env, std::string_view cwd) {
  Env child = env;
  child["PWD"] = std::string(cwd);
  terminal::ProcessCommand command;
  command.program = std::string(program);
  command.argv = {command.program};
  for (const auto& [name, value] : child) command.envp.push_back(name + "=" + value);
  command.cwd = std::string(cwd);
  return command;
}

LaunchResult<CapturedOutput> run_update_process(const terminal::ProcessCommand& command, UpdateDeadline deadline,
                                                std::size_t cap, const RunWatch& watch) {
  if (deadline.stop.stop_requested()) return std::unexpected(stopped_error());
  const std::chrono::milliseconds left = time_left(deadline);
  if (left == std::chrono::milliseconds::zero()) return std::unexpected(LaunchError::timeout());
  // Each step's processes carry a mark of their own: nothing an updater
  // or npm starts outlives the step, nor holds its outputs open.
  return run_captured_process(command, "", left, cap, deadline.stop, watch, "zintu-update-" + new_uuid_text());
}

LaunchError updater_failed(Provider provider, int status) {
  return LaunchError::invalid_path(
      fmt::format("The {} updater failed (exit {}). Check the installation's permissions or update it with its "
                  "package manager, then retry.",
                  provider_id(provider), exit_text(status)));
}

LaunchResult<CapturedOutput> run_update_command(const terminal::ProcessCommand& command, Provider provider,
                                                UpdateDeadline deadline, std::size_t cap) {
  LaunchResult<CapturedOutput> output = run_update_process(command, deadline, cap);
  if (!output) return std::unexpected(step_failure(provider, command, deadline, std::move(output.error())));
  if (output->status != 0) return std::unexpected(updater_failed(provider, output->status));
  return output;
}

void remove_stale_update_dirs(const std::string& base, std::string_view prefix,
                              const std::function<void(const std::string&)>& before) {
  const UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  const std::lock_guard held(g_scratch_dirs);
  std::vector<std::string> stale;
  (void)os::read_directory(dir.get(), [&](std::string_view name, unsigned char) {
    if (name.starts_with(prefix)) stale.emplace_back(name);
    return true;
  });
  for (const std::string& name : stale) {
    // A folder whose lock can be taken belongs to no running update,
    // however young it is: the update holding it would hold its lock.
    const UniqueFd entry(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry.valid() || ::fstat(entry.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    if (::flock(entry.get(), LOCK_EX | LOCK_NB) != 0) continue;
    const std::string path = os::join_path(base, name);
    if (before) before(path);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

LaunchResult<std::unique_ptr<ScratchDirGuard>> make_scratch_dir(const std::string& path) {
  const std::lock_guard held(g_scratch_dirs);
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(LaunchError::io(errno));
  return std::make_unique<ScratchDirGuard>(path);
}

LaunchResult<std::unique_ptr<ScratchDirGuard>> make_update_dir() {
  const char* tmp = ::getenv("TMPDIR");
  const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  remove_stale_update_dirs(base);
  return make_scratch_dir(os::join_path(base, std::string(kUpdateDirPrefix) + new_uuid_text()));
}

LaunchResult<std::string> check_installed_version(std::string_view program, const Env& env, std::string_view cwd,
                                                  UpdateDeadline deadline) {
  if (deadline.stop.stop_requested()) return std::unexpected(stopped_error());
  const std::chrono::milliseconds limit = std::min<std::chrono::milliseconds>(time_left(deadline), kVersionCheckLimit);
  if (limit == std::chrono::milliseconds::zero()) return std::unexpected(LaunchError::timeout());
  terminal::ProcessCommand command = update_command(program, env, cwd);
  command.argv.emplace_back("--version");
  LaunchResult<CapturedOutput> output = run_captured_process(command, "", limit, kVersionOutputCap, deadline.stop);
  if (!output) return std::unexpected(std::move(output.error()));
  if (output->status != 0) {
    return std::unexpected(LaunchError::invalid_path(fmt::format(
        "The installed provider did not pass its version check (exit {}). Check the installation before starting work.",
        exit_text(output->status))));
  }
  const std::string text = terminal::display_lossy(output->stdout_bytes);
  for (std::string_view line : text_lines(text)) {
    if (os::trim_white_space(line).empty()) continue;
    std::string version = os::printable_prefix(line, kVersionChars);
    if (!version.empty()) return version;
    break;
  }
  return std::unexpected(LaunchError::invalid_path(
      "The installed provider did not report a readable version. Check the installation before starting work."));
}

LaunchError update_refusal(Provider provider, std::string_view method) {
  return LaunchError::invalid_path(fmt::format(
      "Update this {} installation with {}, then retry. Zintu did not run a native updater or change the installation "
      "method.",
      provider_id(provider), method));
}

bool lists_update_command(std::string_view help) {
  return std::ranges::any_of(text_lines(help), [](std::string_view line) {
    const std::vector<std::string_view> words = split_white_space(line);
    return !words.empty() && words.front() == "update";
  });
}

std::optional<std::string> valid_release_version(std::optional<std::string> text) {
  if (!text || text->empty() || text->size() > kMaxReleaseVersion) return std::nullopt;
  if ((*text)[0] < '0' || (*text)[0] > '9') return std::nullopt;
  for (const char c : *text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  return text;
}

bool regular_file_or_missing(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

ScratchDirGuard::ScratchDirGuard(std::string path) : path_(std::move(path)) {
  lock_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock_.valid()) (void)::flock(lock_.get(), LOCK_EX | LOCK_NB);
}

ScratchDirGuard::~ScratchDirGuard() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

constexpr std::size_t kNpmReasonChars = 200;

// At most `limit` printable characters of `text`, a longer one cut after its
// last whole word and marked "…".
std::string cut_at_word(std::string_view text, std::size_t limit) {
  const std::string whole = os::printable_prefix(text, limit + 1);
  std::string cut = os::printable_prefix(text, limit);
  if (cut.size() == whole.size()) return cut;
  if (const std::size_t space = cut.find_last_of(' '); space != std::string::npos && space > 0) cut.resize(space);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == ',' || cut.back() == ';')) cut.pop_back();
  return cut + "…";
}

// npm's error codes of a registry that could not be reached: the network,
// the proxy, or a certificate that is not trusted.
bool is_network_code(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "ECONNREFUSED", "ECONNRESET", "ECONNABORTED", "ENOTFOUND", "EAI_AGAIN", "EAI_FAIL", "ETIMEDOUT",
      "ESOCKETTIMEDOUT", "EHOSTUNREACH", "ENETUNREACH", "ENETDOWN", "EPROTO", "EPIPE", "ERR_SOCKET_TIMEOUT",
      "ERR_SOCKET_CONNECTION_TIMEOUT", "UNABLE_TO_VERIFY_LEAF_SIGNATURE", "HOSTNAME_MISMATCH", "FETCH_ERROR",
      // npm's own time-outs of a connection, an answer, or a transfer gone quiet.
      "EIDLETIMEOUT", "ECONNECTIONTIMEOUT", "ERESPONSETIMEOUT", "ETRANSFERTIMEOUT"};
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
  found.reason = cut_at_word(without_url_credentials(found.reason), kNpmReasonChars);
  return found;
}

}  // namespace

std::optional<LaunchError> npm_credentials_failure(Provider provider, const CapturedOutput& output,
                                                  const NpmNetwork& net) {
  const NpmFailureText npm = read_npm_failure(output);
  if (npm.code != "E401" && npm.code != "E403") return std::nullopt;
  return npm_step_failure(provider, output, &net);
}

LaunchError npm_step_failure(Provider provider, const CapturedOutput& output, const NpmNetwork* net) {
  const NpmFailureText npm = read_npm_failure(output);
  const std::string_view id = provider_id(provider);
  const std::string_view answered = npm.reason.empty() ? std::string_view(npm.code) : std::string_view(npm.reason);
  // Credentials refused or missing: retrying later would meet the same answer.
  if (net != nullptr && (npm.code == "E401" || npm.code == "E403")) {
    if (net->credentials_from.empty()) {
      return LaunchError::invalid_path(fmt::format(
          "The {} update stopped: the npm registry at {} asks for credentials, and the npm settings give none for it "
          "({}). Log in to it, e.g. with `npm login --registry={}`, then retry.",
          id, net->registry, answered, net->registry));
    }
    return LaunchError::invalid_path(fmt::format(
        "The {} update stopped: the npm registry at {} refused the credentials from {} ({}). Renew the token, e.g. "
        "with `npm login`, then retry.",
        id, net->registry, net->credentials_from, answered));
  }
  if (is_registry_answer(npm.code)) {
    return LaunchError::invalid_path(fmt::format(
        "The {} update stopped: the npm registry answered {}. Retry when the registry works again, or check the "
        "registry your npm settings name.",
        id, npm.reason.empty() ? npm.code : npm.reason));
  }
  if (is_network_code(npm.code)) {
    return registry_unreachable(provider, "",
                                fmt::format("{}{}{}", npm.code, npm.reason.empty() ? "" : ": ", npm.reason));
  }
  std::string text = updater_failed(provider, output.status).text();
  if (!npm.code.empty() || !npm.reason.empty()) {
    text += fmt::format(" npm: {}{}{}", npm.code, !npm.code.empty() && !npm.reason.empty() ? ": " : "", npm.reason);
  }
  return LaunchError::invalid_path(std::move(text));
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

}  // namespace zintu::providers
