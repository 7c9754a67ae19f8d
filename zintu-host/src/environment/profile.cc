/*
 * Keeps a home and a support folder on disk for each desktop and rewrites a terminal command so
 * that it runs against them. open_desktop_profile makes the folders and an empty .gitconfig, and
 * returns their paths with the desktop's saved variables. prepare_desktop_command then checks the
 * main folders again, builds PATH, drops the caller's credentials, points Git and the GitHub CLI
 * at the profile and widens the sandbox grant; prepare_desktop_shell does all of that first and
 * then makes the home writable. Nothing is held in memory between calls, but the order matters:
 * preparing a command fails when .gitconfig does not exist yet.
 */
#include "environment/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <vector>

#include "environment/files.h"
#include "zintu/os/io.h"
#include "zintu/os/paths.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"
#include "zintu/terminal/grant.h"

namespace zintu::environment {

// Written only when a profile has no `.zshrc`, so a change here does not reach profiles that
// already have one. The completion cache lies in `.cache`, which open_desktop_profile creates.
const std::string_view kDefaultZshrc =
    "# Zintu desktop zsh settings. Customize this file for this desktop.\n"
    "# GitHub login, Git settings, and history are separate from other desktops.\n"
    "HISTSIZE=10000\n"
    "SAVEHIST=10000\n"
    "setopt SHARE_HISTORY HIST_IGNORE_DUPS HIST_REDUCE_BLANKS INTERACTIVE_COMMENTS\n"
    "bindkey -e\n"
    "# Cache completion definitions in this private profile for quick startup.\n"
    "autoload -Uz compinit\n"
    "compinit -C -d \"$HOME/.cache/zcompdump-${ZSH_VERSION}\"\n";

namespace {

constexpr std::string_view kRedirected = "The desktop profile directory was redirected";
constexpr std::string_view kGitConfigReplaced = "The desktop Git configuration was replaced";
// Appended in this order behind the entries already there, so a folder the caller lists keeps its
// precedence.
constexpr std::string_view kPathDefaults[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",
                                              "/bin",              "/usr/sbin",      "/sbin"};
// Credentials and Git settings of the caller's environment never reach a
// desktop command; the desktop's own come from its profile.
constexpr std::string_view kRemovedVariables[] = {
    "GH_TOKEN",      "GITHUB_TOKEN",     "GH_ENTERPRISE_TOKEN",   "GITHUB_ENTERPRISE_TOKEN", "SSH_AUTH_SOCK",
    "GIT_CONFIG",    "GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_SYSTEM",       "GH_PATH"};
// The history lock is the kernel's own (fcntl), so it ends with the shell
// that held it. zsh's default lock file names the holder by pid and host
// name, which every sandboxed shell shares (each is pid 2 of its own pid
// namespace under the same host name): a lock left by a killed shell would
// pass for a live one and hold the next shell's prompt for ten seconds.
constexpr std::string_view kShellArguments[] = {"-f", "-c", "umask 077; exec /bin/zsh -d -i -o HIST_FCNTL_LOCK"};

// Empty entries are kept, since in a PATH they stand for the current folder: "/a::/b" gives "/a",
// "" and "/b", and "/a:" ends with an empty entry. Only a wholly empty text gives no entries.
std::vector<std::string> split_search_path(std::string_view text) {
  std::vector<std::string> entries;
  if (text.empty()) return entries;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    entries.emplace_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return entries;
    start = colon + 1;
  }
}

[[nodiscard]] std::expected<std::string, AppError> join_search_path(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    // The address tells the first entry from later ones even when it is empty: "" and "/bin" join
    // to ":/bin". Testing `joined` alone would drop that colon and with it the empty entry.
    if (!joined.empty() || &entry != &entries.front()) joined += ':';
    joined += entry;
  }
  if (!os::is_valid_utf8(joined)) return fail("CLI PATH is not UTF-8");
  return joined;
}

// The command's PATH, else the host's own, with the usual system folders
// appended where missing.
std::vector<std::string> search_path_entries(const terminal::Env& env) {
  std::string text;
  // A PATH that is set but empty still counts as the command's own: the host's is not consulted
  // and the result is just the six default folders.
  if (const auto it = env.find("PATH"); it != env.end()) {
    text = it->second;
  } else if (const char* host = std::getenv("PATH")) {
    text = host;
  }
  std::vector<std::string> entries = split_search_path(text);
  for (std::string_view dir : kPathDefaults) {
    const bool present = std::any_of(entries.begin(), entries.end(),
                                     [&](const std::string& entry) { return os::same_path(entry, dir); });
    if (!present) entries.emplace_back(dir);
  }
  return entries;
}

void add_root(std::vector<std::string>& roots, const std::string& root) {
  const bool present =
      std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return os::same_path(r, root); });
  if (!present) roots.push_back(root);
}

[[nodiscard]] std::expected<void, AppError> set_path_variable(terminal::Env& env, std::string_view name,
                                                const std::filesystem::path& path) {
  auto text = profile_path_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  env[std::string(name)] = std::move(*text);
  return {};
}

// As `ensure_profile_directory`; with `in_checked_folder`, the folder that
// holds `path` was found canonical just before, so that `path`, a folder
// itself and no link, is canonical too without resolving it again.
[[nodiscard]] std::expected<void, AppError> ensure_directory(const std::filesystem::path& path, bool in_checked_folder) {
  // Looked at first: the folders are there at every run but the first.
  struct stat st {};
  // lstat does not follow a link, so a link put in the folder's place is seen as a link and
  // refused by the directory test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(os_error(errno));
    // EEXIST is no failure, because another run may have made the folder since the first look. The
    // second lstat then judges whatever is there now.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return fail(kRedirected);
  const std::filesystem::path name = path.filename();
  // The shortcut needs a name that is a direct entry of the checked folder. "." and ".." are not,
  // and a path ending in a slash has an empty name, so these are resolved in full.
  if (!in_checked_folder || name.empty() || name == "." || name == "..") {
    auto canonical = canonical_path(path);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // A link anywhere above the folder makes the resolved path differ, so callers must pass a path
    // that is already canonical.
    if (!os::same_path(canonical->native(), path.native())) return fail(kRedirected);
  }
  if (st.st_uid != ::geteuid()) return fail("The desktop profile has a different owner");
  // Only access for group and others is taken away: 0755 & 077 is 055, so the mode becomes 0700,
  // while 0700 gives 0 and needs no call.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Each folder in order, each after the one that holds it when that one is
// among them.
[[nodiscard]] std::expected<void, AppError> ensure_directories(std::initializer_list<std::filesystem::path> dirs) {
  // Points into the caller's list, which outlives this call, so no path is copied.
  std::vector<const std::filesystem::path*> checked;
  checked.reserve(dirs.size());
  for (const std::filesystem::path& dir : dirs) {
    const std::filesystem::path parent = dir.parent_path();
    // For the list in ensure_profile_directories, `home` and `support` are resolved in full, as
    // their parent is not listed; `.config` and `gh` follow their parents and skip that.
    const bool in_checked = std::ranges::any_of(checked, [&](const std::filesystem::path* c) { return *c == parent; });
    if (auto ensured = ensure_directory(dir, in_checked); !ensured) return ensured;
    checked.push_back(&dir);
  }
  return {};
}

// Repeated for every prepared command, since the folders may have changed after the profile was
// opened.
[[nodiscard]] std::expected<void, AppError> ensure_profile_directories(const DesktopProfile& profile) {
  if (auto ensured = ensure_directories({profile.home, profile.support, profile.home / ".config",
                                         profile.home / ".config" / "gh"});
      !ensured) {
    return ensured;
  }
  return check_profile_file(profile.home / ".gitconfig");
}

}  // namespace

[[nodiscard]] std::expected<std::filesystem::path, AppError> ensure_profile_directory(const std::filesystem::path& path) {
  if (auto ensured = ensure_directory(path, false); !ensured) return std::unexpected(std::move(ensured.error()));
  return path;
}

// The file must exist, be no link and have a single name: with a second hard link it could be
// changed from outside the profile. A mode such as 0644 is narrowed to 0600 and not refused.
[[nodiscard]] std::expected<void, AppError> check_profile_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) return fail(kGitConfigReplaced);
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0) return std::unexpected(os_error(errno));
  return {};
}

[[nodiscard]] std::expected<std::string, AppError> profile_path_text(const std::filesystem::path& path) {
  if (!os::is_valid_utf8(path.native())) return fail("The desktop profile path is not UTF-8");
  return path.native();
}

[[nodiscard]] std::expected<DesktopProfile, AppError> open_desktop_profile(const std::filesystem::path& data_dir,
                                                             const Uuid& desktop) {
  // Resolved first, because ensure_directory refuses a path that differs from its canonical form.
  auto root = canonical_path(data_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  auto saved = desktop_environment(*root, desktop);
  if (!saved) return std::unexpected(std::move(saved.error()));
  const std::filesystem::path profiles = *root / kProfilesDir;
  const std::filesystem::path own = profiles / desktop.to_string();
  DesktopProfile profile{own / "home", own / "support", std::move(*saved)};
  const std::filesystem::path& home = profile.home;
  // Parents come before their children: each folder is made with a plain mkdir, which fails when
  // the parent is missing.
  if (auto ensured = ensure_directories({profiles, own, home, profile.support, home / ".config",
                                         home / ".config" / "gh", home / ".cache", home / ".local",
                                         home / ".local" / "share", home / ".local" / "state"});
      !ensured) {
    return std::unexpected(std::move(ensured.error()));
  }
  const std::filesystem::path gitconfig = home / ".gitconfig";
  // O_EXCL creates the file only when nothing has its name, so existing Git settings are never
  // truncated. A new file already has the right owner and mode; only one found in place is
  // checked.
  UniqueFd created(
      os::retry_eintr([&] { return ::open(gitconfig.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); }));
  if (!created.valid()) {
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    if (auto checked = check_profile_file(gitconfig); !checked) return std::unexpected(std::move(checked.error()));
  }
  return profile;
}

// Changes `command` in place, step by step; after an error it may be half prepared and must not be
// started.
[[nodiscard]] std::expected<void, AppError> prepare_desktop_command(const DesktopProfile& profile, TerminalCommand& command) {
  if (auto ensured = ensure_profile_directories(profile); !ensured) return ensured;
  terminal::Env& env = command.env;

  std::vector<std::string> entries = search_path_entries(env);
  auto search_path = join_search_path(entries);
  if (!search_path) return std::unexpected(std::move(search_path.error()));
  auto wrapper = install_github_wrapper(profile.support, *search_path);
  if (!wrapper) return std::unexpected(std::move(wrapper.error()));
  // A success that holds nothing means there is no wrapper: PATH then stays as built above and
  // GH_PATH ends up unset by the steps here.
  if (*wrapper) {
    // Once only, so that preparing a command again does not grow its PATH.
    std::erase_if(entries,
                  [&](const std::string& entry) { return os::same_path(entry, profile.support.native()); });
    // In front, so that the wrapper is found before the real CLI: "/usr/bin:/bin" becomes the
    // support folder, /usr/bin, /bin, then the four missing defaults.
    entries.insert(entries.begin(), profile.support.native());
    search_path = join_search_path(entries);
    if (!search_path) return std::unexpected(std::move(search_path.error()));
  }

  // GH_PATH is removed too and set again below only with a wrapper, so the caller's value does not
  // pass for the wrapper's.
  for (std::string_view name : kRemovedVariables) env.erase(std::string(name));
  // Git numbers these variables (GIT_CONFIG_KEY_0, GIT_CONFIG_VALUE_0 and so on), so they can only
  // be matched by prefix.
  std::erase_if(env, [](const auto& entry) {
    return entry.first.starts_with("GIT_CONFIG_KEY_") || entry.first.starts_with("GIT_CONFIG_VALUE_");
  });

  env["PATH"] = std::move(*search_path);
  if (auto set = set_path_variable(env, "GH_CONFIG_DIR", profile.home / ".config" / "gh"); !set) return set;
  if (auto set = set_path_variable(env, "GIT_CONFIG_GLOBAL", profile.home / ".gitconfig"); !set) return set;
  // Makes Git skip the machine-wide configuration file.
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["ZINTU_DESKTOP_CLI_CONFINED"] = command.grant ? "1" : "0";

  if (*wrapper) {
    if (auto set = set_path_variable(env, "GH_PATH", profile.support / "gh"); !set) return set;
    if (auto installed = install_shell_startup(profile.support, command); !installed) return installed;
  }

  if (command.grant) {
    terminal::ConfinementGrant& grant = *command.grant;
    add_root(grant.read_roots, profile.support.native());
    if (*wrapper) {
      const GitHubWrapper& found = **wrapper;
      // A bare name such as "gh" has an empty parent path, which names no folder to grant.
      if (!found.cli.has_parent_path() || !found.resolved_cli.has_parent_path()) {
        return fail("GitHub CLI has no install directory");
      }
      // Both folders are needed when the CLI is found through a link: the one that holds the link
      // and the one that holds its target. When they are the same, add_root keeps one.
      add_root(grant.read_roots, found.cli.parent_path().native());
      add_root(grant.read_roots, found.resolved_cli.parent_path().native());
    }
    // Read-only: every agent run of the desktop is prepared here, and what
    // one wrote into the shared home (a Git hook in `.gitconfig`, a line in
    // `.zshrc`) would run in the next one's commands and the owner's shells.
    // Only the desktop's own shells write it (prepare_desktop_shell).
    add_root(grant.read_roots, profile.home.native());
  }

  // Merged after the removals above, so a saved variable with one of those names is not erased by
  // them.
  merge_desktop_environment(profile.environment, env);
  return {};
}

[[nodiscard]] std::expected<void, AppError> prepare_desktop_shell(const DesktopProfile& profile, TerminalCommand& command) {
  if (auto prepared = prepare_desktop_command(profile, command); !prepared) return prepared;

  const std::filesystem::path zshrc = profile.home / ".zshrc";
  // Created only when missing, which keeps the owner's edits; EEXIST is the usual outcome after
  // the first shell.
  UniqueFd created(os::retry_eintr(
      [&] { return ::open(zshrc.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (created.valid()) {
    if (auto written = os::write_all(created.get(), kDefaultZshrc); !written) {
      return std::unexpected(os_error(written.error()));
    }
  } else if (errno != EEXIST) {
    return std::unexpected(os_error(errno));
  }

  terminal::Env& env = command.env;
  const std::filesystem::path& home = profile.home;
  // Set after the general preparation, so these replace values from the caller or the saved
  // variables. The HOME that desktop_shell_command set to the terminal's folder gives way to the
  // profile's home here.
  const std::pair<std::string_view, std::filesystem::path> locations[] = {
      {"HOME", home},
      {"ZDOTDIR", home},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_DATA_HOME", home / ".local" / "share"},
      {"XDG_STATE_HOME", home / ".local" / "state"}};
  for (const auto& [name, path] : locations) {
    if (auto set = set_path_variable(env, name, path); !set) return set;
  }
  // The installation in prepare_desktop_command got the command before HOME and ZDOTDIR were set
  // above; this one gets it with the new values.
  if (env.contains("GH_PATH")) {
    if (auto installed = install_shell_startup(profile.support, command); !installed) return installed;
  }
  if (command.grant) {
    // The owner's own terminal keeps its history, settings and sign-ins.
    terminal::ConfinementGrant& grant = *command.grant;
    // The general preparation listed the home as readable; it moves to the writable roots so that
    // it does not stand in both lists.
    std::erase_if(grant.read_roots, [&](const std::string& r) { return os::same_path(r, home.native()); });
    add_root(grant.write_roots, home.native());
  }
  // Replaces the caller's arguments. The first zsh sets umask 077, so a file asked for with 0666
  // is made 0600, and exec then puts the interactive shell in its place, which inherits the mask.
  command.args.assign(std::begin(kShellArguments), std::end(kShellArguments));
  return set_path_variable(env, "HISTFILE", home / ".zsh_history");
}

// Covers the saved variables only, not those the preparation sets itself, such as GH_CONFIG_DIR.
std::vector<std::string> desktop_environment_names(const DesktopProfile& profile) {
  return environment_names(profile.environment);
}

std::vector<std::string> desktop_environment_values(const DesktopProfile& profile) {
  return environment_values(profile.environment);
}

}  // namespace zintu::environment
