#pragma once
// The private project store: one owner directory per private copy of a user
// folder under a root that belongs to the host, each holding the copy's
// "manifest.json", frozen reviews and objects, and the records of its apply,
// merge, landing and reconnection.
//
// A CopyStore is the open store: it holds the root directory and the locked
// ".lock" file, so that one process at a time works on a root. Operations run
// synchronously on the caller's thread; the store takes no lock of its own
// beyond ".lock", so the caller serialises calls on one handle (the memory of
// the last replayed apply is the exception: it has a lock of its own). Every
// directory the store relies on is opened by handle without following links
// and compared with the identity recorded for it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/git/reconnect.h"
#include "zintu/projects/deletion.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! What the last replay of a copy's apply journals found (landing.cc).
struct ReplayMemory;
[[nodiscard]] std::shared_ptr<ReplayMemory> make_replay_memory();
//! Lets go of what the memory holds of copy `copy_id`, which is going.
void forget_replayed(ReplayMemory& memory, std::string_view copy_id);

//! The open store. Move-only; closing (or destroying) releases the lock.
class CopyStore {
 public:
  CopyStore(CopyStore&&) noexcept = default;
  CopyStore& operator=(CopyStore&&) noexcept = default;
  ~CopyStore();

  const std::string& root() const { return root_; }
  const Limits& limits() const { return limits_; }
  //! The root directory handle opened at start; borrowed.
  int root_dir() const { return root_dir_.get(); }
  //! A large apply goes in many requests, each of which would replay the
  //! journals of all before it: the store keeps what the last replay found,
  //! so that the next replays only the journals written since.
  ReplayMemory& replay_memory() const { return *replay_memory_; }

 private:
  friend std::expected<CopyStore, StoreError> open_store(std::string_view root, const Limits& limits);
  friend void close_store(CopyStore store);
  CopyStore(std::string root, Limits limits, UniqueFd root_dir, UniqueFd lock)
      : root_(std::move(root)),
        limits_(limits),
        root_dir_(std::move(root_dir)),
        lock_(std::move(lock)),
        replay_memory_(make_replay_memory()) {}
  void release();

  std::string root_;
  Limits limits_;
  UniqueFd root_dir_;
  UniqueFd lock_;
  std::shared_ptr<ReplayMemory> replay_memory_;
};

//! One opened copy: its owner directory and its validated manifest.
struct OpenCopy {
  UniqueFd dir;
  Manifest manifest;
};

//! The file names of a copy's owner directory.
inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kObjectsDir = "objects";
inline constexpr std::string_view kJournalFile = "journal.jsonl";
inline constexpr std::string_view kConflictFile = "conflict.json";
inline constexpr std::string_view kSelectionFile = "selection.json";
inline constexpr std::string_view kMergeDir = "merge";
inline constexpr std::string_view kMergeReportFile = "report.json";
inline constexpr std::string_view kLandingFile = "landing.json";
inline constexpr std::string_view kReconnectionFile = "reconnection.json";
//! The bound of every metadata file the store reads back.
inline constexpr std::uint64_t kMetadataBound = 67108864;

// --- The store frame ---------------------------------------------------------

//! Releases the lock; open_store (zintu/projects/store_open.h) opens the store.
void close_store(CopyStore store);

//! The root path still names the directory that was opened, private to the user.
[[nodiscard]] std::expected<void, StoreError> verify_store_root(const CopyStore& store);
//! Opens an absolute path and requires the recorded identity ("{}: root was replaced").
[[nodiscard]] std::expected<UniqueFd, StoreError> open_verified_dir(std::string_view path, const Identity& expected);
//! The canonical lower-case hyphenated text of a UUID ("invalid copy/review id").
[[nodiscard]] std::expected<void, StoreError> validate_copy_id(std::string_view id);

[[nodiscard]] std::expected<OpenCopy, StoreError> open_copy(const CopyStore& store, std::string_view id);
[[nodiscard]] std::expected<Manifest, StoreError> read_manifest(int owner_dir);
[[nodiscard]] std::expected<void, StoreError> write_manifest(const CopyStore& store, int owner_dir, const Manifest& manifest);
//! Every copy with a manifest, in name order.
[[nodiscard]] std::expected<std::vector<WorkingCopy>, StoreError> list_copies(const CopyStore& store);
[[nodiscard]] std::expected<WorkingCopy, StoreError> read_working_copy(const CopyStore& store, std::string_view id);
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> fork_parent_id(const CopyStore& store, std::string_view id);

[[nodiscard]] std::expected<void, StoreError> validate_store_path(std::string_view path, std::uint32_t version);
[[nodiscard]] std::expected<void, StoreError> validate_file_version(const FileVersion& version, std::uint64_t max_file_bytes);
//! The files left out of the copy (over the file bound), as a set.
PathSet left_out_of(const WorkingCopy& copy);
//! Legacy copies are read-only; any other status than Ready is "copy is {}".
[[nodiscard]] std::expected<void, StoreError> require_writable_copy(const Manifest& manifest);

// --- Preparing, forking and reviewing -----------------------------------------

//! A new private copy of the repository `source` belongs to (or of the plain folder).
[[nodiscard]] std::expected<WorkingCopy, StoreError> prepare_copy(const CopyStore& store, std::string_view source,
                                                    std::string_view workspace, std::string_view label);
//! A child copy of a Ready copy's current workspace, for delegated work.
[[nodiscard]] std::expected<WorkingCopy, StoreError> fork_copy(const CopyStore& store, std::string_view parent_id,
                                                 std::string_view workspace, std::string_view label);
//! The label shown in snapshot messages and the branch name "zintu/{slug}-{id6}".
std::string display_label(std::string_view label, std::string_view source);
std::string copy_branch_name(std::string_view display, std::string_view copy_id);

//! Freezes the workspace's changes as a new review; the manifest names it.
[[nodiscard]] std::expected<Review, StoreError> review_copy(const CopyStore& store, std::string_view id);

//! review_copy in three steps, so that the long middle one (the workspace's
//! snapshot, diffs and frozen objects) needs no hold on the store:
//! begin_review checks the copy, freeze_review works on its workspace and
//! owner directory alone (the review's file included), and end_review checks
//! the copy again (refused when it changed meanwhile, the file then removed)
//! and names the review in its manifest. The caller
//! serialises begin_review and end_review with the store's other calls, and
//! keeps any other work off the copy's workspace until the end.
struct ReviewFreeze {
  UniqueFd dir;
  UniqueFd objects;
  Manifest manifest;             // as begin_review read it
  std::optional<Review> review;  // set by freeze_review
};
[[nodiscard]] std::expected<ReviewFreeze, StoreError> begin_review(const CopyStore& store, std::string_view id);
[[nodiscard]] std::expected<void, StoreError> freeze_review(ReviewFreeze& freeze);
[[nodiscard]] std::expected<Review, StoreError> end_review(const CopyStore& store, ReviewFreeze freeze);
//! The bytes of a frozen object of a legacy copy, checked against its version.
[[nodiscard]] std::expected<std::string, StoreError> read_frozen_object(int objects_dir, const FileVersion& version,
                                                          std::uint64_t limit);

// --- Frozen review access ----------------------------------------------------

struct ReviewSelection {
  Review review;                     // only the selected changes, in review order
  std::vector<std::string> skipped;  // the unselected paths, in review order
};

//! Reads "review-{id}.json" and checks it against the manifest before any use.
[[nodiscard]] std::expected<Review, StoreError> load_frozen_review(int owner_dir, const Manifest& manifest,
                                                     std::string_view review_id);
[[nodiscard]] std::expected<ReviewSelection, StoreError> select_review_changes(const Review& review,
                                                                 const std::vector<std::string>& paths);
[[nodiscard]] std::expected<ChangeKind, StoreError> change_kind_of(const std::optional<FileVersion>& base,
                                                     const std::optional<FileVersion>& updated);
[[nodiscard]] std::expected<Review, StoreError> read_review(const CopyStore& store, std::string_view id, std::string_view review_id);
//! The frozen updated content of a path; nullopt when the review removes it.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> read_review_file(const CopyStore& store, std::string_view id,
                                                                       std::string_view review_id,
                                                                       std::string_view path);

// --- Workspaces ----------------------------------------------------------------

[[nodiscard]] std::expected<WorkingCopy, StoreError> open_workspace(const CopyStore& store, std::string_view id);
[[nodiscard]] std::expected<void, StoreError> check_workspace(const CopyStore& store, std::string_view id);
[[nodiscard]] std::expected<WorkingCopy, StoreError> open_history_workspace(const CopyStore& store, std::string_view id);

//! Records the workspace's identity again after the user confirmed the folder.
[[nodiscard]] std::expected<void, StoreError> reconnect_copy(const CopyStore& store, std::string_view id,
                                               const WorkspaceReconnection& confirmation);
//! What the user confirms before a reconnection.
[[nodiscard]] std::expected<WorkspaceReconnection, StoreError> inspect_reconnection(const CopyStore& store, std::string_view id);

//! Removes the workspace folder and marks the copy Discarded.
[[nodiscard]] std::expected<void, StoreError> discard_workspace(const CopyStore& store, std::string_view id);
//! The same in two steps, for a caller that lets others at the store between
//! them: the workspace folder is moved aside (".deleting-{copy id}" beside
//! it, which the copy's deletion finishes should the removal not happen)
//! and the copy marked Discarded at once; the returned deletion, finished
//! with finish_private_deletion, removes its files. A copy with an
//! unfinished operation is refused as discard_workspace refuses it; a
//! workspace already gone, or a mount point of its own, is dealt with wholly
//! here, and nothing is left to finish.
[[nodiscard]] std::expected<PendingDeletion, StoreError> begin_discard_workspace(const CopyStore& store, std::string_view id);
[[nodiscard]] std::expected<std::uint64_t, StoreError> count_workspace_changes(const CopyStore& store, std::string_view id);
[[nodiscard]] std::expected<bool, StoreError> workspace_replaced(const CopyStore& store, std::string_view id);

//! Removes a copy and its workspace; survives a crash at any step. With
//! `storage`, the workspace must be a canonical id directly below it.
[[nodiscard]] std::expected<void, StoreError> delete_copy(const CopyStore& store, std::string_view id,
                                            const std::optional<std::string>& storage);
//! The first half of delete_copy: removes the workspace from its place and
//! renames the copy's directory to ".deleting-{id}"; the pending removal is
//! completed by finish_private_deletion (deletion.h), which needs no lock.
[[nodiscard]] std::expected<PendingDeletion, StoreError> begin_delete_copy(const CopyStore& store, std::string_view id,
                                                             const std::optional<std::string>& storage);

}  // namespace zintu::projects
