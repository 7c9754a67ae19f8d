/*
 * Finds the root of a source repository and sets up a private repository from one of its commits.
 * locate_source_root walks upwards to a .git entry and refuses roots that cover too much.
 * stage_private_repository creates a repository, hardens its configuration and fetches the commit;
 * prepare_private_repository stages one if needed, sets the branch and HEAD, and commits a
 * baseline. Git runs by path while the file checks use directory handles. A failed step returns at
 * once, and what earlier steps wrote stays.
 */
#include "zintu/git/repository.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "zintu/filesystem/tree.h"
#include "zintu/git/metadata.h"
#include "zintu/git/runner.h"
#include "zintu/git/snapshot.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"

namespace zintu::projects {
namespace {

constexpr std::size_t kSlugLength = 48;

// The upward walk in locate_source_root can arrive at "/", which is opened here directly instead
// of through open_dir_path.
[[nodiscard]] std::expected<UniqueFd, StoreError> open_any_dir(std::string_view path) {
  // Only separators (or nothing at all) names the root.
  if (path.find_first_not_of('/') == std::string_view::npos) {
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(StoreError::io(errno));
    return UniqueFd(fd);
  }
  auto opened = open_dir_path(path);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->dir);
}

[[nodiscard]] std::expected<void, StoreError> make_git_private(std::string_view workspace) {
  auto ws = open_dir_path(workspace);
  if (!ws) return std::unexpected(ws.error());
  auto git = open_dir_at(ws->dir.get(), ".git");
  if (!git) return std::unexpected(git.error());
  // git init leaves the mode of .git to the umask; 0700 shuts out group and others.
  if (::fchmod(git->get(), 0700) != 0) return std::unexpected(StoreError::io(errno));
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, StoreError> ensure_on_branch(std::string_view workspace, std::string_view branch) {
  // symbolic-ref names the branch even when it has no commit yet. The short form drops
  // "refs/heads/", so `branch` must be given without it.
  auto head = run_git_text(workspace, {"symbolic-ref", "--short", "HEAD"});
  if (!head) return std::unexpected(head.error());
  if (*head != branch) return std::unexpected(StoreError::state(fmt::format("workspace must be on branch {}", branch)));
  return {};
}

// Turns a title into a branch name part of lower-case letters, digits and hyphens: "Fix the Bug!"
// becomes "fix-the-bug". Hyphens are trimmed at the ends but not merged inside, so two spaces give
// two hyphens. A title without ASCII letters or digits gives "work".
std::string branch_slug(std::string_view title) {
  std::string mapped;
  std::size_t i = 0;
  while (i < title.size()) {
    const auto c = static_cast<unsigned char>(title[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      mapped.push_back('-');
    }
    // One hyphen per character, however many bytes it takes.
    std::size_t n = 1;
    // The lead byte of a UTF-8 character tells its length: "é" starts with 0xC3, so two bytes are
    // passed for one hyphen. A character cut short can push i beyond the end, which the loop
    // condition allows for.
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    i += n;
  }
  const std::size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return "work";
  const std::size_t last = mapped.find_last_not_of('-');
  std::string slug = mapped.substr(first, last - first + 1);
  // The slug is plain ASCII by now, so the cut cannot split a character.
  if (slug.size() > kSlugLength) slug.resize(kSlugLength);
  return slug;
}

[[nodiscard]] std::expected<void, StoreError> fetch_from_source(std::string_view workspace, std::string_view source,
                                                  const std::vector<std::string>& refspecs) {
  if (!os::is_valid_utf8(source)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 fetch source"));
  // The -c settings override the configuration for this one command, so a local path can be
  // fetched even where the file protocol is restricted. With --atomic either all refs are updated
  // or none, and "--" keeps a source that starts with a dash from being read as an option.
  std::vector<std::string> args = {"-c", "protocol.file.allow=always", "-c", "fetch.recurseSubmodules=false",
                                   "fetch", "--atomic", "--no-tags", "--no-write-fetch-head",
                                   "--no-recurse-submodules", "--", std::string(source)};
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  auto out = run_git(workspace, args);
  if (!out) return std::unexpected(out.error());
  auto checked = check_git_status(std::move(*out));
  if (!checked) return std::unexpected(checked.error());
  return {};
}

[[nodiscard]] std::expected<bool, StoreError> detect_lfs(std::string_view workspace, std::string_view commit, const PathSet& paths) {
  for (const std::string& path : paths) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // Matches the whole last component at any depth: "a/.gitattributes" counts, "x.gitattributes"
    // does not.
    if (last != ".gitattributes") continue;
    // Reads the file as it is in the commit, so the state of the working tree plays no part.
    auto blob = run_git_ok(workspace, {"cat-file", "blob", fmt::format("{}:{}", commit, path)});
    if (!blob) return std::unexpected(blob.error());
    if (blob->find("filter=lfs") != std::string::npos) return true;
  }
  return false;
}

// Sets the repository's local configuration and can be run again on one that has it already.
// final_workspace is the path the repository will have later, when it is staged elsewhere; empty
// means that it stays at `workspace`.
[[nodiscard]] std::expected<void, StoreError> harden_private_config(std::string_view workspace, std::string_view display_name,
                                                                   std::string_view final_workspace) {
  auto ws = open_dir_path(workspace);
  if (!ws) return std::unexpected(ws.error());
  // The .git directory is validated before its mode is changed and before git runs in the folder.
  if (auto v = validate_private_git_dir(ws->dir.get()); !v) return v;
  auto git = open_dir_at(ws->dir.get(), ".git");
  if (!git) return std::unexpected(git.error());
  if (::fchmod(git->get(), 0700) != 0) return std::unexpected(StoreError::io(errno));

  // Removes every configured remote, one section each such as "remote.origin", so that no later
  // fetch or push finds a target by remote name.
  auto remotes = run_git_text(workspace, {"remote"});
  if (!remotes) return std::unexpected(remotes.error());
  std::string_view rest = *remotes;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves `rest` empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto out = run_git(workspace, {"config", "--local", "--remove-section", fmt::format("remote.{}", line)});
    if (!out) return std::unexpected(out.error());
    if (auto c = check_git_status(std::move(*out)); !c) return std::unexpected(c.error());
  }

  auto hooks = stat_at_nofollow(git->get(), "zintu-empty-hooks");
  if (!hooks) return std::unexpected(hooks.error());
  // An existing entry is removed first, because mkdirat fails on a name that exists and because
  // files left in it could be run by git as hooks.
  if (*hooks) {
    auto git_id = fd_identity(git->get());
    if (!git_id) return std::unexpected(git_id.error());
    if (auto r = remove_tree(git->get(), "zintu-empty-hooks", git_id->dev, std::nullopt); !r) return r;
  }
  if (::mkdirat(git->get(), "zintu-empty-hooks", 0700) != 0) return std::unexpected(StoreError::io(errno));

  // The configuration stores an absolute path, so it must name the final place. A repository
  // staged in /s for /w gets /w/.git/zintu-empty-hooks; with /s it would point to the wrong place
  // after the move.
  const std::string hooks_path =
      os::join_path(final_workspace.empty() ? workspace : final_workspace, ".git/zintu-empty-hooks");
  if (!os::is_valid_utf8(hooks_path)) return std::unexpected(StoreError::unsafe_path("non-UTF-8 hooks path"));
  // Signing is off so that a commit never needs a key, automatic gc and maintenance are off so
  // that git does not repack on its own, and the file system monitor is off so that no helper is
  // started.
  const std::pair<std::string, std::string> settings[] = {
      {"core.hooksPath", hooks_path},
      {"commit.gpgsign", "false"},
      {"tag.gpgsign", "false"},
      {"gc.auto", "0"},
      {"maintenance.auto", "false"},
      {"core.fsmonitor", "false"},
      {"user.name", fmt::format("{} (Zintu)", display_name)},
      {"user.email", std::string(kCommitterEmail)},
      {"core.ignorecase", "false"},
  };
  for (const auto& [key, value] : settings) {
    // Every value of the key goes: a config the agent wrote may repeat it.
    if (auto r = run_git_ok(workspace, {"config", "--local", "--replace-all", key, value}); !r) {
      return std::unexpected(r.error());
    }
  }
  return write_git_attributes(workspace);
}

// Returns the nearest directory, from the selected one upwards, that has a .git entry, or an error
// if that root is not acceptable.
[[nodiscard]] std::expected<std::string, StoreError> locate_source_root(std::string_view selected, std::string_view protected_dir) {
  {
    // The selected path must itself open as a directory before the walk starts; the handle is
    // closed at the end of this block.
    auto opened = open_dir_path(selected);
    if (!opened) return std::unexpected(opened.error());
  }
  std::optional<std::string> home;
  if (const char* env = std::getenv("HOME")) {
    char resolved[PATH_MAX];
    // Resolving links lets a home reached through a symbolic link compare equal to its real path.
    // If that fails, the value is used as it stands.
    home = ::realpath(env, resolved) ? std::string(resolved) : std::string(env);
  }

  std::string current(selected);
  UniqueFd root;
  std::optional<struct stat> git_entry;
  while (true) {
    auto dir = open_any_dir(current);
    if (!dir) return std::unexpected(dir.error());
    auto st = stat_at_nofollow(dir->get(), ".git");
    if (!st) return std::unexpected(st.error());
    // An entry of whatever type ends the walk, a file or symbolic link included; whether it is
    // acceptable is decided further down.
    if (*st) {
      root = std::move(*dir);
      git_entry = *st;
      break;
    }
    const std::optional<std::string> parent = os::parent_path(current);
    // Reaching the top without a .git entry is not an error: the selected path itself is returned,
    // and the checks below do not run.
    if (!parent) return std::string(selected);
    current = *parent;
  }

  const std::optional<std::string> above = os::parent_path(current);
  // Refused are "/", the home directory, direct children of /Users, /Volumes and /home, and any
  // directory that contains protected_dir. So /home/x is refused, while /home/x/code passes if it
  // is neither the home nor above protected_dir.
  const bool too_broad = os::path_components(current).empty() || (home && os::same_path(current, *home)) ||
                         (above && (os::same_path(*above, "/Users") || os::same_path(*above, "/Volumes") ||
                                    os::same_path(*above, "/home"))) ||
                         os::path_within(protected_dir, current);
  if (too_broad) {
    return std::unexpected(StoreError::unsafe_path(fmt::format(
        "discovered repository root {} is too broad to prepare; choose a separate repository", current)));
  }
  if (!S_ISDIR(git_entry->st_mode)) {
    return std::unexpected(StoreError::unsafe_path(
        "selected repository has a .git file or symlink; linked worktrees and submodule roots cannot be cloned"));
  }
  // The repository's .git directory is validated before the first git command runs inside it.
  if (auto v = validate_source_git_dir(root.get(), current); !v) return std::unexpected(v.error());
  auto inside = run_git_text(current, {"rev-parse", "--is-inside-work-tree"});
  if (!inside) return std::unexpected(inside.error());
  if (*inside != "true") return std::unexpected(StoreError::git("selected repository is not a work tree"));
  return current;
}

// Builds the repository at `repository` but configures it for `workspace`, where it will be used.
// An empty `workspace` means that both are the same place.
[[nodiscard]] std::expected<void, StoreError> stage_private_repository(std::string_view repository,
                                                                      std::string_view workspace,
                                                                      std::string_view source_repository,
                                                                      const std::optional<std::string>& source_commit,
                                                                      std::string_view display_name) {
  // The empty template keeps git from copying hooks or other files from a template directory.
  if (auto r = run_git_ok(repository, {"init", "--quiet", "--template="}); !r) return std::unexpected(r.error());
  if (auto r = make_git_private(repository); !r) return std::unexpected(r.error());
  // The configuration comes before the fetch, so the fetch already runs with the empty hooks
  // directory and without automatic maintenance.
  if (auto r = harden_private_config(repository, display_name, workspace); !r) return std::unexpected(r.error());
  if (source_commit) {
    // The commit is kept under its own ref outside refs/heads, which holds it in the repository
    // without creating a branch.
    if (auto r = fetch_from_source(repository, source_repository, {fmt::format("{}:refs/zintu/source", *source_commit)});
        !r) {
      return std::unexpected(r.error());
    }
    // Fills the index from the commit and writes no files into the folder.
    if (auto r = run_git_ok(repository, {"read-tree", *source_commit}); !r) return std::unexpected(r.error());
  }
  return {};
}

[[nodiscard]] std::expected<PreparedRepository, StoreError> prepare_private_repository(
    std::string_view workspace, std::string_view source_repository, std::string_view branch,
    const std::optional<std::string>& source_commit, std::string_view display_name, const PathSet& left_out,
    int seed_dir, const WrittenFiles* written, bool staged) {
  auto ws = open_dir_path(workspace);
  if (!ws) return std::unexpected(ws.error());
  auto git = has_git_entry(ws->dir.get());
  if (!git) return std::unexpected(git.error());
  // A staged repository must exist already and is only validated. Without a .git entry one is
  // built in place, and an existing one is only hardened again. Just the middle case fetches, so
  // in the other two source_commit must already be there for update-ref to accept it.
  if (staged) {
    if (!*git) return std::unexpected(StoreError::state("staged private repository missing"));
    if (auto v = validate_private_git_dir(ws->dir.get()); !v) return std::unexpected(v.error());
  } else if (!*git) {
    if (auto r = stage_private_repository(workspace, {}, source_repository, source_commit, display_name); !r) {
      return std::unexpected(r.error());
    }
  } else if (auto r = harden_private_config(workspace, display_name); !r) {
    return std::unexpected(r.error());
  }
  if (source_commit) {
    // The branch gets its commit before HEAD is pointed at it. Without a source commit, HEAD in a
    // new repository names a branch that has no commit yet.
    if (auto r = run_git_ok(workspace, {"update-ref", fmt::format("refs/heads/{}", branch), *source_commit}); !r) {
      return std::unexpected(r.error());
    }
  }
  // Unlike a checkout, this changes HEAD alone and leaves the index and the files as they are.
  if (auto r = run_git_ok(workspace, {"symbolic-ref", "HEAD", fmt::format("refs/heads/{}", branch)}); !r) {
    return std::unexpected(r.error());
  }
  // Comes last because the baseline is committed on the branch that HEAD names by now.
  auto baseline = commit_baseline(workspace, left_out, seed_dir, written);
  if (!baseline) return std::unexpected(baseline.error());
  return PreparedRepository{std::move(*baseline), source_commit};
}

}  // namespace zintu::projects
