#pragma once
// Tree scans of a source folder: the limited, filtered walk that copies a
// folder's admissible files into a target, and the walk that records the
// identity of every directory. Both run on the caller's thread through
// directory handles and never follow links or cross a file system.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/filesystem/ignore.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

struct ScanResult {
  std::map<std::string, FileVersion> files;       // every file written into the target
  std::map<std::string, Identity> directories;    // every visited directory; the root under ""
  IgnoreRules ignore;
  std::vector<std::string> left_out;               // files over the per-file bound, not copied
};

//! Told of each file a copy writes: its path, the bytes written and the new
//! file's status once written.
using CopyWitness = std::function<void(const std::string&, std::string_view, const struct stat&)>;

//! The state of one scan, shared by the visits of all its directories.
struct ScanContext {
  Identity root;
  std::uint64_t entries = 0;  // names listed so far
  std::uint64_t bytes = 0;    // bytes read so far, ignore files included
  std::set<std::pair<std::uint64_t, std::uint64_t>> visited;
  Limits limits;
  const PathSet* kept = nullptr;  // must outlive the scan
  bool allow_private_keys = false;
  const CopyWitness* witness = nullptr;  // told of every file written; must outlive the scan
  std::string_view root_path;            // the source folder's path, for the texts of refusals
  ScanResult result;
};

//! Copies every admissible entry of `source` into `target` under the limits.
//! With `allow_private_keys` a file holding a private key is left out instead
//! of failing the scan. Files already written stay after a failure. Nothing
//! is synchronised: the caller syncs the target's file system once at the end.
//! With a `target` of -1 the scan writes nothing and reads only the ignore
//! files: it finds what the limits refuse (entries, depth, total bytes by
//! the files' status) before a copy writes anything. A hard-linked file is
//! refused; `root_path`, when given, makes the refusal's remedy a command
//! that runs from anywhere.
[[nodiscard]] std::expected<ScanResult, StoreError> scan_tree(int source, const Limits& limits, bool allow_private_keys,
                                                const PathSet& kept, int target, const CopyWitness* witness = nullptr,
                                                std::string_view root_path = {});

//! The visit of one subdirectory at `depth` (the root's children are at depth 1),
//! copied into `target` (-1: counted only).
[[nodiscard]] std::expected<void, StoreError> scan_subtree(ScanContext& context, int dir, int target, std::string_view path,
                                             std::uint64_t depth);

//! The identity of every directory of the tree, the root under "".
[[nodiscard]] std::expected<std::map<std::string, Identity>, StoreError> record_directory_identities(int root,
                                                                                      const PathSet& kept);

}  // namespace zintu::projects
