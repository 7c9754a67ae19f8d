#pragma once
// Snapshots of a private workspace through a temporary index: the working
// tree is recorded as a git tree and commit without touching the repository's
// own index, and git adds only the paths the snapshot chose itself (skipped
// directories, credential names, private keys, special files and nested
// repositories are left out). The temporary index is removed on every path.

#include <sys/stat.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! A blob the snapshot read from the workspace and wrote into the repository
//! itself, as it read it.
struct SnapshotBlob {
  std::string content;
  std::string sha256;
};
//! By object name.
using SnapshotBlobs = std::map<std::string, SnapshotBlob>;

//! A file the copy wrote into the workspace: the object name of its bytes and
//! its status once written.
struct WrittenFile {
  std::string object;
  struct stat status {};
};
//! By path below the workspace.
using WrittenFiles = std::map<std::string, WrittenFile>;

struct TreeSnapshot {
  std::string tree;
  std::vector<std::string> notes;  // "{path}: private-key contents were left out of the review"
  SnapshotBlobs blobs;
};

struct CommitSnapshot {
  std::string commit;
  std::vector<std::string> notes;
  SnapshotBlobs blobs;
};

//! The attributes line that switches off filters, conversions and encodings for every path.
inline constexpr std::string_view kGitAttributes =
    "* -text -eol -crlf -ident -filter -working-tree-encoding merge=text\n";

//! Rewrites ".git/info/attributes" after validating the repository.
[[nodiscard]] std::expected<void, StoreError> write_git_attributes(std::string_view workspace);

//! The index of a copy's baseline, kept in a folder of the store that the
//! copy's agent cannot reach (`dir`, -1 for none): a later snapshot of the
//! same base starts from it and git rehashes only the files whose status
//! changed since. `save` records the snapshot's index there.
struct IndexSeed {
  int dir = -1;
  bool save = false;
};

//! The workspace as a tree, seeded from `base` (else HEAD when it resolves).
//! From a seed, the files whose status differs from the seed's are hashed
//! here and their new blobs written as one pack (kept in `blobs`); git hashes
//! only what that leaves (large files, files changing while read, and every
//! file when there is no seed).
//! With `remove_private_keys`, untracked private-key files are deleted too.
//! A path of `left_out` that is missing from the workspace keeps its entry
//! of the base: the copy never held that file, so it was not removed.
//! A snapshot that saves its seed makes one from `written` (the files the
//! copy wrote, hashed as they were written): a file whose status is still
//! the written one is not read again.
[[nodiscard]] std::expected<TreeSnapshot, StoreError> snapshot_tree(std::string_view workspace, bool remove_private_keys,
                                                      const std::optional<std::string>& base,
                                                      const PathSet& left_out = {}, IndexSeed seed = {},
                                                      const WrittenFiles* written = nullptr);

//! Records the snapshot as a commit on HEAD and moves HEAD's branch to it.
//! In baseline mode no commit is made when the tree equals HEAD's. The
//! repository's own index then holds the commit, its entries of files left
//! out of the workspace marked skip-worktree, so that git in the workspace
//! does not show them as deleted.
[[nodiscard]] std::expected<CommitSnapshot, StoreError> commit_snapshot(std::string_view workspace, std::string_view message,
                                                          bool baseline_mode, const std::optional<std::string>& base,
                                                          const PathSet& left_out = {}, IndexSeed seed = {},
                                                          const WrittenFiles* written = nullptr);

//! The baseline commit "Baseline: local edits"; its index is saved in `seed_dir`.
[[nodiscard]] std::expected<std::string, StoreError> commit_baseline(std::string_view workspace,
                                                       const PathSet& left_out = {}, int seed_dir = -1,
                                                       const WrittenFiles* written = nullptr);

//! A commit of the workspace whose only parent is `parent`; no reference
//! moves. Seeded from the baseline's index in `seed_dir` when it is `parent`'s,
//! with the blobs it wrote itself.
[[nodiscard]] std::expected<CommitSnapshot, StoreError> commit_review_snapshot(std::string_view workspace, std::string_view parent,
                                                                 std::string_view message,
                                                                 const PathSet& left_out = {}, int seed_dir = -1);

//! The file paths of a commit, read through a temporary index in `index_dir`.
[[nodiscard]] std::expected<PathSet, StoreError> list_commit_paths(std::string_view workspace, std::string_view commit,
                                                     std::string_view index_dir);

//! Marks skip-worktree the entries of the repository's own index whose paths
//! are in `left_out` and that the workspace does not hold: the copy never
//! had those files, and git in the workspace then does not show them as
//! deleted. Runs no git when `left_out` is empty.
[[nodiscard]] std::expected<void, StoreError> skip_left_out_files(std::string_view workspace, const PathSet& left_out);

//! Deletes an index file and its lock file; failures are ignored.
void remove_temporary_index(const std::string& index_path);

//! Deletes the temporary indexes (and their locks) that operations cut short
//! by a kill left in `dir`, a workspace's ".git" or a copy's own directory.
//! Only for a time no operation can be using them, as the store's opening;
//! failures are ignored.
void remove_leftover_indexes(int dir);

}  // namespace zintu::projects
