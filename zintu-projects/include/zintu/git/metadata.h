#pragma once
// Proof that a workspace's ".git" is a plain, self-contained repository of the
// workspace's owner before any git runs in it: nothing redirects git to
// another repository or borrows objects, the object store and refs are plain
// directories, no link or special file lies below ".git", and its config uses
// only plain syntax and sends git to no other config file, work tree or
// repository. The user's own repository passes the same proof before it is
// copied, where a hard-linked object file (as a plain local clone makes) is
// accepted when its content is the object its name says. Starts no process;
// changes nothing on disk.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! The first line of a config text that is refused: its 1-based number, and
//! the key ("section.key" or "section.subsection.key" in lower case, an
//! include's section name as written) when a key is refused rather than the
//! line's syntax.
struct ConfigRefusal {
  std::size_t line = 0;
  std::string key;
  friend bool operator==(const ConfigRefusal&, const ConfigRefusal&) = default;
};
//! One key of a config text ("section.key", "section.subsection.key") and its
//! value as git reads it; none for a key written without "=".
struct ConfigEntry {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};
//! With `per_worktree_allowed`, extensions.worktreeConfig is accepted (for a
//! repository whose per-worktree config was checked on its own). When
//! `entries` is given, every key line accepted is added to it.
[[nodiscard]] std::optional<ConfigRefusal> find_config_refusal(std::string_view bytes, bool per_worktree_allowed = false,
                                                 std::vector<ConfigEntry>* entries = nullptr);
//! True when find_config_refusal finds nothing.
bool check_git_config_text(std::string_view bytes);

//! Succeeds when the workspace's ".git" passes every check; else the first refusal.
[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(int workspace);
[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(UniqueFd workspace);

//! The same proof for the user's repository at `root_path` before it is
//! copied; its refusals name the repository, the file and the remedy.
[[nodiscard]] std::expected<void, StoreError> validate_source_git_dir(int root, std::string_view root_path);

//! Whether an entry named ".git" exists in the workspace (not followed).
[[nodiscard]] std::expected<bool, StoreError> has_git_entry(int workspace);

//! Checks every entry below one ".git" directory; `budget` is shared by the whole walk.
[[nodiscard]] std::expected<void, StoreError> walk_git_metadata(int dir, std::uint64_t workspace_device,
                                                  std::uint32_t workspace_owner, std::uint64_t depth,
                                                  std::uint64_t& budget);

}  // namespace zintu::projects
