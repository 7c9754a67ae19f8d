#pragma once
// Commands on a copy's private repository: finding the repository a selected
// folder belongs to, creating or taking over the private repository and
// locking its configuration down, fetching the source's history into it,
// pointing its branch, and small questions (current branch, Git LFS, branch
// names from titles). Every git process runs through the runner; all run on
// the caller's thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/git/snapshot.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

struct PreparedRepository {
  std::string baseline;
  std::optional<std::string> source_commit;
};

//! Fails with "workspace must be on branch {}" unless HEAD names `branch`.
[[nodiscard]] std::expected<void, StoreError> ensure_on_branch(std::string_view workspace, std::string_view branch);
//! A branch name from a title: lower-case ASCII letters and digits, hyphens
//! for the rest, at most 48 characters, "work" when nothing is left.
std::string branch_slug(std::string_view title);
//! Fetches the refspecs from a local source repository, atomically, without tags.
[[nodiscard]] std::expected<void, StoreError> fetch_from_source(std::string_view workspace, std::string_view source,
                                                  const std::vector<std::string>& refspecs);
//! Whether a ".gitattributes" among `paths` of `commit` routes anything through Git LFS.
[[nodiscard]] std::expected<bool, StoreError> detect_lfs(std::string_view workspace, std::string_view commit, const PathSet& paths);
//! Removes remotes, empties the hooks directory and fixes the stored settings.
//! The hooks setting names the hooks directory of `final_workspace` when
//! given (a repository made elsewhere, to be moved there).
[[nodiscard]] std::expected<void, StoreError> harden_private_config(std::string_view workspace, std::string_view display_name,
                                                                   std::string_view final_workspace = {});
//! The repository root above `selected` (or `selected` itself outside any repository).
[[nodiscard]] std::expected<std::string, StoreError> locate_source_root(std::string_view selected, std::string_view protected_dir);
//! Makes a new private repository in the folder `repository` for the
//! workspace `workspace` (empty: the folder itself), hardened, with the
//! history of `source_commit` fetched from `source_repository` and its tree
//! read into the index. Its ".git" may then be moved into the workspace.
[[nodiscard]] std::expected<void, StoreError> stage_private_repository(std::string_view repository,
                                                                      std::string_view workspace,
                                                                      std::string_view source_repository,
                                                                      const std::optional<std::string>& source_commit,
                                                                      std::string_view display_name);
//! Creates or takes over the workspace's private repository (`staged`: one
//! stage_private_repository made for it) and records its baseline, whose
//! index is kept in `seed_dir` (see IndexSeed) and made from `written`, the
//! files the copy wrote, when given.
[[nodiscard]] std::expected<PreparedRepository, StoreError> prepare_private_repository(
    std::string_view workspace, std::string_view source_repository, std::string_view branch,
    const std::optional<std::string>& source_commit, std::string_view display_name, const PathSet& left_out = {},
    int seed_dir = -1, const WrittenFiles* written = nullptr, bool staged = false);

}  // namespace zintu::projects
