/*
 * Turns a request for folders into a checked plan of what a confined child may read and write.
 * protected_lists() gathers the protected places from fixed paths and the environment;
 * plan_confinement() resolves each requested root, refuses those that clash with these lists and
 * records the protected places still lying inside the accepted ones; ensure_program_readable()
 * then tests a program against that plan. Roots are resolved through links before they are
 * compared, so a link cannot stand in for its target. The list of data directories is shared by
 * the process behind a mutex, and a directory has to be registered before the lists are built.
 */
#include "zintu/terminal/grant.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "zintu/error/app_error.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::terminal {
namespace {

std::string os_text(int err) { return os_failure(err).text; }

[[nodiscard]] std::expected<std::string, int> real_path(const std::string& p) { return os::canonical_path(p); }

// Follows links, so a link to a directory counts; a failing stat reads as "not a directory".
bool is_directory(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A usable HOME: set, absolute and canonicalizable; in canonical form.
std::optional<std::string> usable_home() {
  const char* h = std::getenv("HOME");
  // The second test also turns away an empty HOME, whose first character is the terminator.
  if (h == nullptr || h[0] != '/') return std::nullopt;
  auto r = real_path(h);
  if (!r) return std::nullopt;
  return *r;
}

std::mutex data_dirs_mu;
std::vector<std::string> data_dirs;  // guarded by data_dirs_mu

// What the host keeps in its data directory that no child may see.
constexpr std::string_view kDataSecrets[] = {
    "control.json",  "zintu.sqlite3", "zintu.sqlite3-wal", "zintu.sqlite3-shm", "zintu.sqlite3-journal",
    "account",       "remote",        "owner-secrets",     "host-owner.sock",   "instance.lock",
};

// The data directories to protect: those the host named, ZINTU_DATA_DIR and
// the default under HOME, each canonical when it exists.
std::vector<std::string> data_directories(const std::optional<std::string>& home) {
  std::vector<std::string> raw;
  {
    // Copied under the lock, so that the file system calls below run without holding it.
    std::lock_guard lock(data_dirs_mu);
    raw = data_dirs;
  }
  if (const char* env = std::getenv("ZINTU_DATA_DIR"); env != nullptr && env[0] == '/') raw.emplace_back(env);
  if (home) raw.push_back(os::join_path(*home, ".local/share/zintu"));
  std::vector<std::string> out;
  for (const std::string& d : raw) {
    if (d.empty() || d[0] != '/') continue;
    // The spelling given is kept even when the directory cannot be resolved, for instance because
    // it does not exist yet. One reached through a link is listed under both names, as a root to
    // be checked arrives in resolved form.
    out.push_back(d);
    if (auto r = real_path(d); r && !os::same_path(*r, d)) out.push_back(*r);
  }
  return out;
}

// std::unique drops only neighbours, so this relies on path_less placing equal paths side by side.
// The stable sort keeps the spelling that came first.
void sort_unique(std::vector<std::string>& v) {
  std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  v.erase(
      std::unique(v.begin(), v.end(), [](const std::string& a, const std::string& b) { return os::same_path(a, b); }),
      v.end());
}

// Asks whether a root at prefix would take in one of the paths, being equal to it counting too.
// starts_with_any() asks the opposite: whether one path lies at or under one of several prefixes.
// Swapping the two changes what is refused.
bool any_starts_with(const std::vector<std::string>& paths, std::string_view prefix) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return os::path_within(p, prefix); });
}

bool starts_with_any(std::string_view path, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return os::path_within(path, p); });
}

// The developer folder's tool folders, when the machine has a developer folder.
std::vector<std::string> developer_tool_folders() {
  std::string dev;
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/private/var/db/xcode_select_link", buf, sizeof buf);
  // readlink writes no terminator, so the text is cut to the length n. A missing or relative link,
  // or one to a vanished folder, falls through to the command line tools.
  if (n > 0 && buf[0] == '/' && is_directory(std::string(buf, static_cast<std::size_t>(n)))) {
    dev.assign(buf, static_cast<std::size_t>(n));
  } else if (is_directory("/Library/Developer/CommandLineTools")) {
    dev = "/Library/Developer/CommandLineTools";
  } else {
    return {};
  }
  std::vector<std::string> out;
  for (std::string_view rel : {"usr/bin", "Toolchains/XcodeDefault.xctoolchain/usr/bin"}) {
    std::string p = os::join_path(dev, rel);
    if (is_directory(p)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Compares component by component, so that a folder sorts directly before its contents. /a/b comes
// before /a-b here, while a plain byte comparison would put /a-b first because '-' is smaller than
// '/'.
bool path_less(std::string_view a, std::string_view b) {
  const auto x = os::path_components(a), y = os::path_components(b);
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// Adds to a list that lasts for the process. Nothing is checked here: data_directories() skips
// empty and relative entries when it reads the list. ProtectedLists built before the call do not
// contain the new directory.
void protect_data_directory(std::string path) {
  std::lock_guard lock(data_dirs_mu);
  data_dirs.push_back(std::move(path));
}

// The lists differ in strength. An ungrantable or system place may not be a root or lie inside
// one, yet folders below it can be read roots; below a system place, write roots are refused as
// well. A secret may not be a root, nor may anything under it, but a root that contains one is
// accepted and the secret is recorded in the plan. Tool folders never refuse a root and only add
// to that record.
ProtectedLists protected_lists() {
  ProtectedLists l;
  const std::optional<std::string> home = usable_home();
  std::optional<std::string> tmp;
  {
    const char* t = std::getenv("TMPDIR");
    // Without TMPDIR the system's /tmp is taken; a value that cannot be resolved adds nothing to
    // the list.
    if (auto r = real_path(t != nullptr ? t : "/tmp")) tmp = *r;
  }

  l.ungrantable = {"/",    "/Users",   "/home", "/private", "/private/var", "/private/tmp", "/private/var/tmp",
                   "/private/var/folders", "/Volumes", "/tmp", "/var", "/etc"};
  if (tmp) l.ungrantable.push_back(*tmp);
  if (home) {
    l.ungrantable.push_back(*home);
    for (std::string_view rel : {"Library", "Library/Application Support", "Library/Preferences", "Library/Caches",
                                 "Library/Containers", "Library/Group Containers", "Library/Logs",
                                 "Library/Saved Application State"}) {
      l.ungrantable.push_back(os::join_path(*home, rel));
    }
  }

  l.system = {"/System",          "/usr",              "/bin",          "/sbin",  "/private/etc",
              "/dev",             "/Library",          "/Applications", "/opt",   "/private/var/db",
              "/private/var/root", "/private/var/select", "/private/var/run", "/cores", "/etc",
              "/lib",             "/lib64",            "/proc",         "/sys",   "/run"};

  l.secret = {"/Library/Keychains"};
  if (home) {
    for (std::string_view rel : {
             ".ssh", ".gnupg", ".aws", ".kube", ".docker", ".azure", ".git-credentials", ".netrc", ".npmrc",
             ".pypirc", ".cargo/credentials", ".cargo/credentials.toml", "Library/Keychains", "Library/Cookies",
             "Library/HTTPStorages", "Library/WebKit", "Library/Safari", "Library/Mail", "Library/Messages",
             "Library/Accounts", "Library/Application Support/Google/Chrome",
             "Library/Application Support/Chromium", "Library/Application Support/BraveSoftware",
             "Library/Application Support/Microsoft Edge", "Library/Application Support/Firefox",
             "Library/Application Support/Arc",
             // The same kinds of secrets where Linux keeps them: browser
             // profiles, key rings and password stores.
             ".config/google-chrome", ".config/chromium", ".config/BraveSoftware", ".config/microsoft-edge",
             ".mozilla", ".local/share/keyrings", ".local/share/kwalletd", ".password-store", ".pki"}) {
      l.secret.push_back(os::join_path(*home, rel));
    }
    for (std::string_view rel : {".claude", ".codex", ".gemini", ".config/gh", ".config/gcloud", ".config/opencode",
                                 ".local/share/opencode"}) {
      l.tool_config.push_back(os::join_path(*home, rel));
    }
  }

  for (const std::string& dir : data_directories(home)) {
    // Refuses the data directory itself and every folder above it. Folders inside it stay
    // grantable, except for the names added to the secrets on the next line.
    l.ungrantable.push_back(dir);
    for (std::string_view name : kDataSecrets) l.secret.push_back(os::join_path(dir, name));
  }
  return l;
}

// Relative paths are refused, since their meaning would depend on the working directory of the
// process. The path must exist, as it is resolved through its links. Errors carry the path as
// requested, so that the caller recognises it.
[[nodiscard]] std::expected<std::string, TerminalError> canonical_directory(std::string_view path, std::string_view label) {
  const std::string requested(path);
  if (requested.empty() || requested[0] != '/') {
    return std::unexpected(TerminalError::invalid_path(label, requested, "must be absolute"));
  }
  auto canon = real_path(requested);
  if (!canon) {
    return std::unexpected(TerminalError::invalid_path(label, requested, "cannot canonicalize: " + os_text(canon.error())));
  }
  struct stat st{};
  if (::stat(canon->c_str(), &st) != 0) {
    return std::unexpected(TerminalError::invalid_path(label, requested, "cannot inspect: " + os_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(TerminalError::invalid_path(label, requested, "must be a directory"));
  return *canon;
}

[[nodiscard]] std::expected<std::string, TerminalError> canonical_root(std::string_view path, std::string_view label) {
  auto canon = canonical_directory(path, label);
  if (!canon) return canon;
  auto has_control = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  };
  // Both spellings are tested, because a link with a plain name can lead to a folder whose real
  // name holds a newline.
  if (has_control(path)) {
    return std::unexpected(TerminalError::invalid_path(label, std::string(path), "contains control characters"));
  }
  if (has_control(*canon)) {
    return std::unexpected(TerminalError::invalid_path(label, *canon, "contains control characters"));
  }
  return canon;
}

// Expects a root from canonical_root(), as the lists are compared with it as it stands. The root /
// is refused because the listed places lie under it. /usr is refused for reading and writing
// alike, while /usr/share passes as a read root and fails as a write root, being inside a system
// place. ~/.ssh/keys fails both ways, as it lies under a secret.
[[nodiscard]] std::expected<void, TerminalError> ensure_grantable(const ProtectedLists& lists, bool write_root,
                                                    const std::string& root) {
  const std::string_view label = write_root ? "write root" : "read root";
  if (any_starts_with(lists.ungrantable, root) || any_starts_with(lists.system, root) ||
      (write_root && starts_with_any(root, lists.system)) || starts_with_any(root, lists.secret)) {
    return std::unexpected(TerminalError::protected_root(label, root));
  }
  return {};
}

// Resolves the protected places anew on each call; a caller with further checks to make builds the
// lists once and passes them to the overload below.
[[nodiscard]] std::expected<ConfinementPlan, TerminalError> plan_confinement(const GrantRequest& grant) {
  return plan_confinement(grant, protected_lists());
}

[[nodiscard]] std::expected<ConfinementPlan, TerminalError> plan_confinement(const GrantRequest& grant,
                                                                             const ProtectedLists& lists) {
  ConfinementPlan plan;
  // Write roots come first, because the loop over read roots compares with the finished list. The
  // first root that fails ends the whole plan; no partial plan is returned.
  for (const std::string& root : grant.write_roots) {
    auto canon = canonical_root(root, "write root");
    if (!canon) return std::unexpected(canon.error());
    if (auto ok = ensure_grantable(lists, true, *canon); !ok) return std::unexpected(ok.error());
    plan.write_roots.push_back(std::move(*canon));
  }
  sort_unique(plan.write_roots);
  for (const std::string& root : grant.read_roots) {
    auto canon = canonical_root(root, "read root");
    if (!canon) return std::unexpected(canon.error());
    if (auto ok = ensure_grantable(lists, false, *canon); !ok) return std::unexpected(ok.error());
    // A folder asked for both ways stays a write root only, so it does not appear twice in the
    // plan.
    const bool is_write_root = std::any_of(plan.write_roots.begin(), plan.write_roots.end(),
                                           [&](const std::string& w) { return os::same_path(w, *canon); });
    if (!is_write_root) plan.read_roots.push_back(std::move(*canon));
  }
  sort_unique(plan.read_roots);

  std::vector<std::string> roots = plan.read_roots;
  roots.insert(roots.end(), plan.write_roots.begin(), plan.write_roots.end());
  // A secret inside an accepted root does not fail the plan here; it is left to the caller to act
  // on. With the read root ~/.config, the entry ~/.config/chromium is recorded.
  for (const std::string& secret : lists.secret) {
    if (starts_with_any(secret, roots)) plan.protected_within.push_back(secret);
  }
  for (const std::string& tool : lists.tool_config) {
    // A tool's folder is recorded only when a wider root takes it in. The root ~/.config brings in
    // ~/.config/gh, which is recorded; if ~/.config/gh or a folder inside it is also a root of its
    // own, the entry is left out.
    const bool strictly_inside = std::any_of(roots.begin(), roots.end(), [&](const std::string& r) {
      return os::path_within(tool, r) && !os::same_path(tool, r);
    });
    if (strictly_inside && !any_starts_with(roots, tool)) plan.protected_within.push_back(tool);
  }
  sort_unique(plan.protected_within);

  // The cwd is not resolved here, so it has to come in the same canonical form as the roots.
  // Without any roots every cwd is refused.
  if (!starts_with_any(grant.cwd, roots)) return std::unexpected(TerminalError::cwd_outside_roots(grant.cwd));

  // TMPDIR is optional, but when given it must resolve to a folder under a write root. A read root
  // is not enough, since programs create files there.
  if (auto it = grant.env.find("TMPDIR"); it != grant.env.end()) {
    auto tmp = canonical_directory(it->second, "TMPDIR");
    if (!tmp) return std::unexpected(TerminalError::invalid_env("TMPDIR", tmp.error().message()));
    if (!starts_with_any(*tmp, plan.write_roots)) {
      return std::unexpected(TerminalError::invalid_env("TMPDIR", "must lie inside a write root under confinement"));
    }
  }
  return plan;
}

[[nodiscard]] std::expected<void, TerminalError> ensure_program_readable(const ConfinementPlan& plan, std::string_view program) {
  const std::string requested(program);
  auto canon = real_path(requested);
  if (!canon) {
    return std::unexpected(
        TerminalError::invalid_path("program", requested, "cannot canonicalize: " + os_text(canon.error())));
  }
  auto refuse = [&] {
    return std::unexpected(
        TerminalError::invalid_path("program", requested, "not readable under confinement; add its directory to read_roots"));
  };
  // Has to come before the test of the roots: a protected place lies inside a granted root, so
  // that test would accept it.
  if (starts_with_any(*canon, plan.protected_within)) return refuse();
  if (starts_with_any(*canon, plan.read_roots) || starts_with_any(*canon, plan.write_roots)) return {};
  for (std::string_view sys : {"/usr", "/bin", "/sbin", "/lib", "/lib64", "/etc/ssl", "/etc/pki"}) {
    if (os::path_within(*canon, sys)) return {};
  }
  // Accepts differently named Xcode bundles: for /Applications/Xcode-beta.app/Contents the second
  // component is Xcode-beta.app, which has the required start and ending.
  const auto parts = os::path_components(*canon);
  if (parts.size() >= 2 && parts[0] == "Applications" && parts[1].size() > 4 && parts[1].starts_with("Xcode") &&
      parts[1].ends_with(".app") && os::is_valid_utf8(parts[1])) {
    return {};
  }
  return refuse();
}

// Puts the developer folders just before the first /usr/bin entry, so that their tools are found
// first, or at the end when there is no such entry. With tool folders A and B, /bin:/usr/bin
// becomes /bin:A:B:/usr/bin. The value comes back unchanged when there are no tool folders, when
// one of them holds a colon or when the result is not valid UTF-8.
std::string path_with_developer_tools(std::string_view value) {
  const std::vector<std::string> tools = developer_tool_folders();
  if (tools.empty()) return std::string(value);
  std::vector<std::string_view> entries;
  std::size_t start = 0;
  // Empty entries are kept, so a::b gives three entries and joins again to the same text. An empty
  // value gives one empty entry.
  while (true) {
    const std::size_t colon = value.find(':', start);
    entries.push_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  for (const std::string& t : tools) {
    // A colon in a folder's name would be read as the border between two entries.
    if (t.find(':') != std::string::npos) return std::string(value);
  }
  // Holds views into value and tools, which both have to live until the text is joined.
  std::vector<std::string_view> out;
  bool inserted = false;
  for (std::string_view e : entries) {
    if (!inserted && !e.empty() && os::same_path(e, "/usr/bin") && e[0] == '/') {
      out.insert(out.end(), tools.begin(), tools.end());
      inserted = true;
    }
    out.push_back(e);
  }
  if (!inserted) out.insert(out.end(), tools.begin(), tools.end());
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += ':';
    joined += out[i];
  }
  if (!os::is_valid_utf8(joined)) return std::string(value);
  return joined;
}

}  // namespace zintu::terminal
