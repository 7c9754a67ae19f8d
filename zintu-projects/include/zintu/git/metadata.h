#pragma once
// Proof that a workspace's ".git" is a plain, self-contained repository of the
// workspace's owner before any git runs in it: nothing redirects git to
// another repository or borrows objects, the object store and refs are plain
// directories, no link or special file lies below ".git", and its config uses
// only plain syntax and keys known not to name a program, a transport or
// another repository. Starts no process; changes nothing on disk.

#include <cstdint>
#include <expected>
#include <string_view>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! True when the config text uses only plain sections, keys and values and
//! every key is on the allow-list; false at the first line it refuses.
bool check_git_config_text(std::string_view bytes);

//! Succeeds when the workspace's ".git" passes every check; else the first refusal.
[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(int workspace);
[[nodiscard]] std::expected<void, StoreError> validate_private_git_dir(UniqueFd workspace);

//! Whether an entry named ".git" exists in the workspace (not followed).
[[nodiscard]] std::expected<bool, StoreError> has_git_entry(int workspace);

//! Checks every entry below one ".git" directory; `budget` is shared by the whole walk.
[[nodiscard]] std::expected<void, StoreError> walk_git_metadata(int dir, std::uint64_t workspace_device,
                                                  std::uint32_t workspace_owner, std::uint64_t depth,
                                                  std::uint64_t& budget);

}  // namespace zintu::projects
