#pragma once
// Writing the changes of a frozen review back into the source folder. Each
// change is written only when the target and its parent directories are still
// exactly as recorded, through a staging file in the target's own directory
// that is created, checked and renamed into place. Nothing is rolled back: the
// caller's journal records each change before it is performed.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! Directories an apply run created in the source folder, by relative path.
using CreatedDirectories = std::map<std::string, Identity>;

//! Checks one change before anything is journaled or written. `removed`
//! holds the paths the same apply removes: a file added where a folder of
//! removed files stands replaces it, and a file added below a removed file
//! takes its name for a folder.
[[nodiscard]] std::expected<void, StoreError> precheck_change(int source_root, const Manifest& manifest, const Change& change,
                                                const CreatedDirectories& created, const PathSet& removed = {});

//! Whether the change adds a file where the same apply removes files below
//! its path: a folder it takes the place of.
bool replaces_folder(const Change& change, const PathSet& removed);

//! Performs one change: a write needs `content`, `staging` and an updated
//! version; a removal needs none of the three.
[[nodiscard]] std::expected<void, StoreError> apply_change(int source_root, const Manifest& manifest, const Change& change,
                                             const std::optional<std::string>& content,
                                             const std::optional<std::string>& staging,
                                             CreatedDirectories& created);

//! A change made ready in the source folder: its parent directory, walked
//! and checked (missing directories made), and for a write the staging file
//! beside the target, written but not yet synchronised.
struct StagedChange {
  UniqueFd parent;
  UniqueFd file;
};

//! The first half of `apply_change`: walks to the parent and writes the
//! staging file. Synchronising it is the caller's, so that a group of
//! changes is written out together.
[[nodiscard]] std::expected<StagedChange, StoreError> stage_change(int source_root, const Manifest& manifest,
                                                    const Change& change, const std::optional<std::string>& content,
                                                    const std::optional<std::string>& staging,
                                                    CreatedDirectories& created);

//! Finds the parent of a change's path again from a fresh open of the root
//! by path; it must be `parent`, the directory the write goes through.
[[nodiscard]] std::expected<void, StoreError> confirm_parent(const Manifest& manifest, const Change& change,
                                               const CreatedDirectories& created, int parent);

//! The second half, once the parent is confirmed: checks the target again,
//! reads the staging file back and renames it into place (or removes the
//! target). A file that replaces a folder first removes the folder, which
//! the apply's earlier removals emptied (only empty folders are removed).
//! Synchronising `parent` afterwards is the caller's.
[[nodiscard]] std::expected<void, StoreError> commit_change(const Manifest& manifest, const Change& change,
                                              const std::optional<std::string>& content,
                                              const std::optional<std::string>& staging, int parent,
                                              const PathSet& removed = {});

//! What the source folder holds at a change's path: its updated version
//! (or nothing, for a removal), its base version (or nothing, or the folder
//! it replaces, for an added file), or neither. An updated state is synchronised (its folder) before
//! it is returned, so that a record of it holds after a crash.
enum class ChangeState { Updated, Base, Neither };
[[nodiscard]] std::expected<ChangeState, StoreError> change_state(int source_root, const Manifest& manifest,
                                                    const Change& change);

//! Compares the target under `parent` with the change's recorded base version.
[[nodiscard]] std::expected<void, StoreError> check_target_against_base(int parent, std::uint64_t root_device,
                                                          std::uint32_t manifest_version, const Change& change);

//! Makes the missing directories of a change's path (mode 0700, each
//! synchronised in its parent) and remembers them in `created`; the existing
//! ones are checked against their records.
[[nodiscard]] std::expected<void, StoreError> make_source_parent(int source_root, const Manifest& manifest,
                                                   std::string_view path, CreatedDirectories& created);
//! The parent directory of a change's path, checked against the recorded
//! directories; nullopt when an unrecorded directory on the way is missing,
//! or is a file among `removed`.
[[nodiscard]] std::expected<std::optional<UniqueFd>, StoreError> open_source_parent(int source_root, const Manifest& manifest,
                                                                      std::string_view path,
                                                                      const CreatedDirectories& created,
                                                                      const PathSet& removed = {});

}  // namespace zintu::projects
