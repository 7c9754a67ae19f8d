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

// The lines of an npm configuration text: npm ends a line at LF, CR or
// CRLF alike (files saved on Windows, or by old Mac editors), each numbered
// as an editor counts it, from 1.
struct NpmrcTextLine {
  std::string_view text;
  std::size_t number = 0;
};

std::vector<NpmrcTextLine> npmrc_text_lines(std::string_view text) {
  std::vector<NpmrcTextLine> lines;
  for (std::size_t number = 1;; ++number) {
    const std::size_t end = text.find_first_of("\r\n");
    lines.push_back({text.substr(0, end), number});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1));
  }
  return lines;
}

// White space as npm's reader takes it off a key or value: Unicode white
// space and the byte-order mark, which an editor on Windows puts in front
// of the first line.
std::string_view npm_trim(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (;;) {
    std::string_view trimmed = os::trim_white_space(text);
    while (trimmed.starts_with(kBom)) trimmed.remove_prefix(kBom.size());
    while (trimmed.ends_with(kBom)) trimmed.remove_suffix(kBom.size());
    if (trimmed.size() == text.size()) return trimmed;
    text = trimmed;
  }
}

// A key or value as npm reads it from its side of the "=": white space
// off; a text in quotes unquoted (in double quotes read as a JSON string);
// any other cut at the first ";" or "#" no backslash escapes, with "\;",
// "\#" and "\\" read as the character.
std::string npmrc_unquoted(std::string_view raw) {
  const std::string_view text = npm_trim(raw);
  if (!text.empty() && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    const std::string_view inner =
        text.front() == '"' ? text : (text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view());
    if (auto parsed = json::parse_value(inner); parsed && parsed->is_string()) {
      return std::string(parsed->as_string().view());
    }
    return std::string(inner);
  }
  std::string out;
  bool escaped = false;
  for (const char c : text) {
    if (escaped) {
      if (c != '\\' && c != ';' && c != '#') out += '\\';
      out += c;
      escaped = false;
    } else if (c == ';' || c == '#') {
      break;
    } else if (c == '\\') {
      escaped = true;
    } else {
      out += c;
    }
  }
  if (escaped) out += '\\';
  return std::string(npm_trim(out));
}

// One top-level setting of an npm configuration text, as npm reads it.
struct NpmrcSetting {
  std::string written_key;  // unquoted, its ${NAME} references as written
  std::string value;        // unquoted, references as written; "true" for a key alone
  std::size_t line = 0;     // from 1
  std::string text;         // the whole line, white space off
};

// The settings of an npm configuration text before its first section
// header, in order; blank and comment lines left out. A key with no "="
// is set to true, as npm reads it; "key[]" (a list) is "key".
std::vector<NpmrcSetting> npmrc_settings(std::string_view text) {
  std::vector<NpmrcSetting> settings;
  for (const NpmrcTextLine& line : npmrc_text_lines(text)) {
    const std::string_view trimmed = npm_trim(line.text);
    if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
    if (line.text.starts_with('[')) {
      const std::size_t close = line.text.find(']');
      if (close != std::string_view::npos && npm_trim(line.text.substr(close + 1)).empty()) break;
    }
    const std::size_t eq = line.text.find('=');
    if (eq == 0) continue;
    std::string key = npmrc_unquoted(line.text.substr(0, eq));
    if (key.size() > 2 && key.ends_with("[]")) key.resize(key.size() - 2);
    if (key.empty()) continue;
    settings.push_back({std::move(key), eq == std::string_view::npos ? "true" : npmrc_unquoted(line.text.substr(eq + 1)),
                        line.number, std::string(trimmed)});
  }
  return settings;
}

// A ${NAME} or ${NAME?} in a text, with the run of backslashes before it.
struct ReferenceAt {
  std::size_t start = 0;    // of the backslashes
  std::size_t open = 0;     // of "${"
  std::size_t end = 0;      // past "}"
  std::string_view name;
  bool optional = false;
  bool escaped() const { return (open - start) % 2 == 1; }
};

// The references in `text` as npm finds them: a name of one or more
// characters other than "$", "{", "}" and "?".
std::vector<ReferenceAt> references_in(std::string_view text) {
  std::vector<ReferenceAt> found;
  std::size_t from = 0;
  for (std::size_t open = text.find("${"); open != std::string_view::npos; open = text.find("${", from)) {
    from = open + 2;
    const std::size_t name_end = text.find_first_of("${}?", open + 2);
    if (name_end == std::string_view::npos || name_end == open + 2) continue;
    std::size_t close = name_end;
    const bool optional = text[close] == '?';
    if (optional) ++close;
    if (close >= text.size() || text[close] != '}') continue;
    std::size_t start = open;
    while (start > 0 && text[start - 1] == '\\') --start;
    found.push_back({start, open, close + 1, text.substr(open + 2, name_end - open - 2), optional});
    from = close + 1;
  }
  return found;
}

// `text` with its references filled from `env` as npm fills them: an unset
// ${NAME} left as written, an unset ${NAME?} empty; the backslashes before
// one halved, an odd run of them escaping it.
std::string expand_references(std::string_view text, const Env& env) {
  std::string out;
  std::size_t done = 0;
  for (const ReferenceAt& ref : references_in(text)) {
    out += text.substr(done, ref.start - done);
    const std::size_t slashes = ref.open - ref.start;
    if (ref.escaped()) {
      out.append(slashes / 2, '\\');
      out += text.substr(ref.open, ref.end - ref.open);
    } else {
      out.append(slashes / 2, '\\');
      const auto value = env.find(std::string(ref.name));
      if (value != env.end()) {
        out += value->second;
      } else if (!ref.optional) {
        out += text.substr(ref.open, ref.end - ref.open);
      }
    }
    done = ref.end;
  }
  out += text.substr(done);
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
  const std::vector<NpmrcTextLine> lines = npmrc_text_lines(text);
  std::string kept;
  for (const NpmrcSetting& setting : npmrc_settings(text)) {
    if (is_npm_network_key(setting.written_key)) {
      kept += lines[setting.line - 1].text;
      kept += '\n';
    }
  }
  return kept;
}

std::optional<std::string> user_npmrc_path(const Env& host) {
  const auto home = host.find("HOME");
  const bool home_known = home != host.end() && home->second.starts_with('/');
  for (const auto& [name, value] : host) {
    if (npm_variable_key(name) != "userconfig" || value.empty()) continue;
    // npm reads "~/" as the home folder: a launcher or a service unit may
    // write it so, with no shell to fill it in.
    if (value.starts_with("~/") && home_known) return os::join_path(home->second, value.substr(2));
    return value;
  }
  if (!home_known) return std::nullopt;
  return os::join_path(home->second, ".npmrc");
}

std::string user_npm_network_config(const Env& host) {
  const std::optional<std::string> path = user_npmrc_path(host);
  return path ? npm_network_lines(*path) : std::string();
}

std::vector<NpmrcReference> npmrc_references(std::string_view text) {
  std::vector<NpmrcReference> found;
  for (const NpmrcTextLine& line : npmrc_text_lines(text)) {
    const std::string_view trimmed = npm_trim(line.text);
    if (trimmed.starts_with(';') || trimmed.starts_with('#')) continue;
    for (const ReferenceAt& ref : references_in(line.text)) {
      if (ref.escaped()) continue;
      if (std::ranges::none_of(found, [&](const NpmrcReference& r) { return r.name == ref.name; })) {
        found.push_back({std::string(ref.name), ref.optional});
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
// its scheme, credentials, query or fragment, the host in lower case and
// without the scheme's own port, as a URL reads it; empty for no URL.
std::string registry_path_key(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto lower = [](std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  std::string host = lower(authority);
  const std::string scheme_name = lower(url.substr(0, scheme));
  for (const auto& [name, port] : {std::pair{"https", ":443"}, std::pair{"http", ":80"}}) {
    if (scheme_name == name && host.ends_with(port)) host.resize(host.size() - std::string_view(port).size());
  }
  std::string key = "//" + host + std::string(slash == std::string_view::npos ? "/" : rest.substr(slash));
  if (!key.ends_with('/')) key += '/';
  return key;
}

// A variable that sets one registry's credentials for npm
// ("npm_config_//host/:_authToken", in either case of its prefix).
bool is_npm_credential_variable(std::string_view name) {
  const std::optional<std::string_view> rest = after_npm_config_prefix(name);
  return rest && !rest->empty() && !credential_scope(*rest).empty();
}

}  // namespace

std::optional<std::string> user_npm_registry(const Env& env, std::string_view npmrc) {
  for (const auto& [name, value] : env) {
    if (!value.empty() && npm_variable_key(name) == "registry") return value;
  }
  std::optional<std::string> found;
  for (const NpmrcSetting& setting : npmrc_settings(npmrc)) {
    if (setting.written_key != "registry") continue;
    if (std::string value = expand_references(setting.value, env); !value.empty()) found = std::move(value);
  }
  return found;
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

// One of npm's configuration sources as the update reads it.
struct NpmSource {
  std::vector<NpmrcSetting> settings;
  std::string name;  // how a message names it
  std::string path;  // the file; empty for the environment
};

// The setting npm takes for a key, and the source it comes from.
struct TakenSetting {
  const NpmSource* source = nullptr;
  const NpmrcSetting* setting = nullptr;
};

// npm's settings for one run, as npm merges its sources: each key (its
// references filled) from the first source in npm's order that sets it,
// the last line there.
class NpmSettingsView {
 public:
  NpmSettingsView(const std::vector<NpmSource>& sources, const Env& known) : known_(known) {
    for (const NpmSource& source : sources) {
      std::map<std::string, const NpmrcSetting*, std::less<>> own;
      for (const NpmrcSetting& s : source.settings) own[expand_references(s.written_key, known)] = &s;
      for (const auto& [key, setting] : own) taken_.try_emplace(key, TakenSetting{&source, setting});
    }
  }

  std::optional<TakenSetting> find(std::string_view key) const {
    const auto at = taken_.find(key);
    if (at == taken_.end()) return std::nullopt;
    return at->second;
  }
  //! The value npm reads for `key`, its references filled; none when no
  //! source sets it.
  std::optional<std::string> value(std::string_view key) const {
    const std::optional<TakenSetting> taken = find(key);
    if (!taken) return std::nullopt;
    return expand_references(taken->setting->value, known_);
  }
  //! The value of `key` when it is set and not empty.
  std::optional<std::string> non_empty(std::string_view key) const {
    std::optional<std::string> v = value(key);
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  const Env& known() const { return known_; }

 private:
  const Env& known_;
  std::map<std::string, TakenSetting, std::less<>> taken_;
};

// The keys of the credentials npm sends to the registry at `address`: of
// the first "//host/path" that has some, looking from the registry's whole
// path up to its host, in npm's order a token, else a basic `_auth`, else a
// username with its password, else a client certificate with its key. A
// value that is empty once filled in (an unset ${NAME?}) gives none. Empty
// when no path has any.
std::vector<std::string> credentials_taken(const NpmSettingsView& view, std::string_view address) {
  std::string at = registry_path_key(address);
  while (at.size() > 2) {
    const auto has = [&](std::string_view suffix) { return view.non_empty(at + ":" + std::string(suffix)).has_value(); };
    if (has("_authToken")) return {at + ":_authToken"};
    if (has("_auth")) return {at + ":_auth"};
    if (has("username") && has("_password")) return {at + ":username", at + ":_password"};
    if (has("certfile") && has("keyfile")) return {at + ":certfile", at + ":keyfile"};
    // "//host/path/", "//host/path", "//host/", "//host".
    if (at.ends_with('/')) {
      at.pop_back();
    } else {
      at.resize(at.rfind('/') + 1);
    }
  }
  return {};
}

// A ${NAME} set nowhere, where it stands.
struct UnsetReference {
  std::string name;
  std::size_t line = 0;  // from 1
  std::string key;       // as written
  std::string path;      // the file
};

// The first ${NAME} that is set nowhere (neither in the view's variables
// nor optional), in npm's order of its files, on a setting the update
// relies on being filled in: those of `keys` as npm takes them (for "ca",
// every line of the list). An unset name on any other line is npm's own
// business: npm leaves it as written, and never reads that line here.
std::optional<UnsetReference> unset_reference_read(const NpmSettingsView& view, const std::vector<std::string>& keys) {
  std::optional<UnsetReference> first;
  const NpmSource* first_in = nullptr;
  const auto look = [&](const NpmSource& source, const NpmrcSetting& setting) {
    if (first && (first_in < &source || (first_in == &source && first->line < setting.line))) return;
    for (const std::string_view part : {std::string_view(setting.written_key), std::string_view(setting.value)}) {
      for (const ReferenceAt& ref : references_in(part)) {
        if (ref.escaped() || ref.optional || view.known().contains(std::string(ref.name))) continue;
        first = UnsetReference{std::string(ref.name), setting.line, setting.written_key, source.path};
        first_in = &source;
        return;
      }
    }
  };
  for (const std::string& key : keys) {
    const std::optional<TakenSetting> taken = view.find(key);
    if (!taken || taken->source->path.empty()) continue;
    if (key != "ca") {
      look(*taken->source, *taken->setting);
      continue;
    }
    for (const NpmrcSetting& setting : taken->source->settings) {
      if (expand_references(setting.written_key, view.known()) == key) look(*taken->source, setting);
    }
  }
  return first;
}

// The keys whose settings the update relies on being filled in: the
// registry npm asks (the package's scope's, `scope_key`, else `registry`),
// the proxy and inline certificate settings, and the credentials npm takes
// for that registry. A strict-ssl, noproxy or cafile that names an unset
// variable is npm's own: it reads the literal as true, keeps one that
// matches no host, or skips a certificate file it cannot find.
std::vector<std::string> keys_relied_on(const NpmSettingsView& view, const std::string& scope_key,
                                        const std::vector<std::string>& credentials) {
  std::vector<std::string> keys;
  keys.push_back(!scope_key.empty() && view.non_empty(scope_key) ? scope_key : std::string("registry"));
  for (const char* key : {"proxy", "https-proxy", "ca"}) keys.emplace_back(key);
  keys.insert(keys.end(), credentials.begin(), credentials.end());
  return keys;
}

LaunchError unset_reference_failure(Provider provider, const UnsetReference& ref) {
  return LaunchError::invalid_path(fmt::format(
      "The {} update cannot use the npm settings in {}: they name ${{{}}} (line {}, {}), which is not set in "
      "Zintu's environment. Set {} where Zintu is started, or write its value in the file, then retry.",
      provider_id(provider), ref.path, ref.name, ref.line, ref.key, ref.name));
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
                                              const std::optional<std::string>& prefix, Provider provider,
                                              UpdateDeadline deadline) {
  const auto command = [&](bool with_cafile) {
    terminal::ProcessCommand c = update_command(npm, env, dir);
    for (const char* a : {"config", "get", "globalconfig"}) c.argv.emplace_back(a);
    if (with_cafile) c.argv.emplace_back("cafile");
    // npm's global file is the one of the prefix it runs for.
    if (prefix) {
      c.argv.emplace_back("--prefix");
      c.argv.push_back(*prefix);
    }
    return c;
  };
  const auto run = [&](const terminal::ProcessCommand& c) -> LaunchResult<CapturedOutput> {
    const UpdateDeadline within = deadline.within(kNpmConfigLimit);
    LaunchResult<CapturedOutput> output = run_update_process(c, within, kNpmConfigCap);
    if (!output) return std::unexpected(update_step_failure(provider, c, within, std::move(output.error())));
    return output;
  };
  LaunchResult<CapturedOutput> output = run(command(true));
  if (!output) return std::unexpected(std::move(output.error()));
  NpmConfigAnswers answers;
  if (output->status != 0 && output->stderr_bytes.find("cafile option is protected") != std::string::npos) {
    answers.cafile_withheld = true;
    output = run(command(false));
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
// ~/.npmrc (line 3, dry-run=true)"); none when npm would install. npm's
// runs are never given an npm_config_dry_run of the host.
std::optional<std::string> dry_run_asked(const NpmSettingsView& view) {
  const std::optional<TakenSetting> taken = view.find("dry-run");
  if (!taken || taken->source->path.empty()) return std::nullopt;
  if (!npm_true(expand_references(taken->setting->value, view.known()))) return std::nullopt;
  const std::string& name = taken->source->name;
  const bool named = name.starts_with("the ") || name.starts_with("npm's ");
  return fmt::format("{}{} (line {}, {})", named ? "" : "the npm settings in ", name, taken->setting->line,
                     taken->setting->text);
}

// What the update reads of one of npm's files, and the variables it names
// put into `variables` and `known`.
LaunchResult<NpmSource> read_npm_source(Provider provider, const std::string& path, std::string name, const Env& env,
                                        const Env& host, Env& variables, Env& known) {
  LaunchResult<std::string> text = read_npm_settings(provider, path);
  if (!text) return std::unexpected(std::move(text.error()));
  add_npmrc_variables(variables, *text, env, host);
  for (const auto& [variable, value] : variables) known.emplace(variable, value);
  return NpmSource{npmrc_settings(*text), std::move(name), path};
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
                                             const Env& host, const std::optional<std::string>& prefix) {
  // npm reads the user's and the installation's files itself, by their
  // paths, credentials included: they are never copied.
  NpmNetwork net{user_npmrc_path(host).value_or(os::join_path(dir, "user.npmrc")),
                 os::join_path(dir, "global.npmrc"), {}, std::nullopt, {}, {}, {}};
  const std::string_view package = provider_facts(provider).npm_package;
  const std::string scope_key =
      package.starts_with('@') ? std::string(package.substr(0, package.find('/'))) + ":registry" : std::string();
  Env known = env;

  // npm's sources in its order: its variables, the user's file, the
  // installation's global file, its own built-in one.
  std::vector<NpmSource> sources;
  sources.reserve(4);
  {
    NpmSource variables{{}, "the environment", {}};
    for (const auto& [name, value] : env) {
      const std::string key = npm_variable_key(name);
      if (!value.empty() && is_npm_network_key(key)) variables.settings.push_back({key, value, 0, {}});
    }
    for (const auto& [name, value] : host) {
      if (is_npm_credential_variable(name) && !value.empty()) {
        variables.settings.push_back({std::string(*after_npm_config_prefix(name)), value, 0, {}});
        // Passed to npm as given; never written anywhere.
        net.variables.emplace(name, value);
      }
    }
    sources.push_back(std::move(variables));
  }
  const auto home = host.find("HOME");
  const bool home_file = home != host.end() && net.user_config == os::join_path(home->second, ".npmrc");
  LaunchResult<NpmSource> user = read_npm_source(provider, net.user_config,
                                                 home_file ? std::string("~/.npmrc") : net.user_config, env, host,
                                                 net.variables, known);
  if (!user) return std::unexpected(std::move(user.error()));
  sources.push_back(std::move(*user));

  Env asked = known;
  asked["npm_config_userconfig"] = net.user_config;
  LaunchResult<NpmConfigAnswers> answers = ask_npm_config(npm, asked, dir, prefix, provider, deadline);
  if (!answers) {
    // An unset variable the user's settings need says more than npm's
    // failure over it.
    const NpmSettingsView read_so_far(sources, known);
    if (auto ref = unset_reference_read(read_so_far, keys_relied_on(read_so_far, scope_key, {}))) {
      return std::unexpected(unset_reference_failure(provider, *ref));
    }
    return std::unexpected(std::move(answers.error()));
  }
  const std::size_t variables_asked = net.variables.size();
  if (!answers->globalconfig.empty()) {
    net.global_config = answers->globalconfig;
    LaunchResult<NpmSource> global =
        read_npm_source(provider, net.global_config, "the global npm settings in " + net.global_config, env, host,
                        net.variables, known);
    if (!global) return std::unexpected(std::move(global.error()));
    sources.push_back(std::move(*global));
  }
  if (const std::string builtin = builtin_npmrc(npm); !builtin.empty()) {
    LaunchResult<NpmSource> own =
        read_npm_source(provider, builtin, "npm's own settings in " + builtin, env, host, net.variables, known);
    if (!own) return std::unexpected(std::move(own.error()));
    sources.push_back(std::move(*own));
  }
  // What the other files name changes what npm answers.
  if (net.variables.size() != variables_asked) {
    for (const auto& [name, value] : net.variables) asked.emplace(name, value);
    answers = ask_npm_config(npm, asked, dir, prefix, provider, deadline);
    if (!answers) return std::unexpected(std::move(answers.error()));
  }
  const NpmSettingsView view(sources, known);

  // The package's scope's registry over the registry. One the settings
  // name is read by npm itself: its address may hold credentials, which
  // never go on a command line. Where they name none, npm's own reading
  // decides, and no other registry is named to it.
  std::optional<std::string> named;
  std::optional<TakenSetting> named_in;
  for (const std::string& key : {scope_key, std::string("registry")}) {
    if (key.empty()) continue;
    named = view.non_empty(key);
    if (named) {
      named_in = view.find(key);
      break;
    }
  }
  const std::string address = named.value_or(settings.npm_registry.value_or(std::string(kNpmDefaultRegistry)));
  if (!named) net.registry_flag = settings.npm_registry;
  net.registry = without_url_credentials(address);
  const std::vector<std::string> credentials = credentials_taken(view, address);
  if (auto ref = unset_reference_read(view, keys_relied_on(view, scope_key, credentials))) {
    return std::unexpected(unset_reference_failure(provider, *ref));
  }
  // A dry run asked of npm makes it change nothing, and what is left then
  // fails far from its cause.
  if (std::optional<std::string> asked_by = dry_run_asked(view)) {
    return std::unexpected(LaunchError::invalid_path(fmt::format(
        "The {} update cannot install: a dry run is asked of npm by {}, so npm would change nothing. Remove that "
        "setting or set dry-run=false, then retry.",
        provider_id(provider), *asked_by)));
  }
  if (named_in && net.registry != address) {
    net.credentials_from = "the registry address in " + named_in->source->name;
  } else if (!credentials.empty()) {
    net.credentials_from = view.find(credentials.front())->source->name;
  }

  // A configured cafile replaces node's trust store, NODE_EXTRA_CA_CERTS
  // included: npm is given one file with both.
  if (answers->cafile_withheld) {
    // npm skips a certificate file it cannot find, as one whose ${NAME} is
    // set nowhere.
    if (std::optional<std::string> cafile = view.non_empty("cafile")) {
      if (cafile->starts_with("~/") && home != host.end() && home->second.starts_with('/')) {
        *cafile = os::join_path(home->second, cafile->substr(2));
      }
      answers->cafile = std::move(*cafile);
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

}  // namespace

LaunchError update_step_failure(Provider provider, const terminal::ProcessCommand& command,
                                const UpdateDeadline& deadline, LaunchError error) {
  if (error.kind() != LaunchError::Kind::Timeout || deadline.bound <= std::chrono::milliseconds::zero()) return error;
  return LaunchError::invalid_path(fmt::format(
      "The {} update stopped: `{}` was still running after {} s; Zintu ended it. Retry later, or update the tool "
      "with its own installer.",
      provider_id(provider), step_name(command), std::chrono::ceil<std::chrono::seconds>(deadline.bound).count()));
}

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
  if (!output) return std::unexpected(update_step_failure(provider, command, deadline, std::move(output.error())));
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
  if (!output) return std::unexpected(update_step_failure(provider, command, deadline, std::move(output.error())));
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
    // npm heads each line of a 403 with the status, before a reason that
    // already names it ("403 403 Forbidden - GET …").
    if (found.code == "E403" && rest.starts_with("403 ")) rest = os::trim_white_space(rest.substr(4));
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
