#pragma once
// Frozen reviews: the paths that differ between a copy's base commit and a
// snapshot commit, each with both versions copied out of the private
// repository into a content-addressed blob directory and a bounded text diff
// for a person to read; and the reference that keeps a review's snapshot
// reachable. Runs on the caller's thread, one git command at a time.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/filesystem/confined.h"
#include "zintu/git/snapshot.h"
#include "zintu/project_records/records.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! Builds the review of the changes from `base` to `snapshot`, freezing every
//! version into `blob_dir` (an open directory handle). The blobs the snapshot
//! wrote itself (`known`) are frozen from what it read; git is asked only for
//! the others.
[[nodiscard]] std::expected<Review, StoreError> build_review(std::string_view workspace, std::string_view copy_id,
                                               std::string_view base, std::string_view snapshot, int blob_dir,
                                               const Limits& limits, const SnapshotBlobs& known = {});

//! The content of a frozen version, checked against its digest and length.
[[nodiscard]] std::expected<std::string, StoreError> read_snapshot_blob(int blob_dir, const FileVersion& version,
                                                          std::uint64_t bound);

//! Points "refs/zintu/reviews/{id}" at the review's snapshot.
[[nodiscard]] std::expected<void, StoreError> save_review_ref(std::string_view workspace, const Review& review);

//! The diff text of one change within `budget` bytes (exposed for tests).
std::string review_diff_text(std::string_view path, const std::optional<FileVersion>& base,
                             const std::optional<FileVersion>& updated, std::string_view old_content,
                             std::string_view new_content, std::size_t budget);

}  // namespace zintu::projects
