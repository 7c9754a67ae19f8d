#pragma once
// The records of the private project store: a copy, its limits, its frozen
// reviews, the results of apply, merge and landing, its manifest and the
// apply journal's events. All are plain values that own their texts and are
// copied freely; nothing here does input or output.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/json/fwd.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

//! Identity of one file-system object: device and inode number.
struct Identity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

enum class CopyStatus : std::uint8_t {
  Preparing = 0,
  Ready = 1,
  Applying = 2,
  Applied = 3,
  Interrupted = 4,
  PrepareFailed = 5,
  Merging = 6,
  Collected = 7,
  Discarded = 8,
};

//! The name of a status, as shown in JSON and in the store's messages.
std::string_view copy_status_name(CopyStatus status);

// The variants of Backing and RepoOrigin live at namespace scope so that
// their default member initialisers are usable inside the variants.
struct BackingClone {
  bool apfs = false;
  friend bool operator==(const BackingClone&, const BackingClone&) = default;
};
struct BackingCopied {
  std::uint64_t bytes = 0;    // total size of the copied files
  std::uint64_t entries = 0;  // number of copied files
  friend bool operator==(const BackingCopied&, const BackingCopied&) = default;
};
struct BackingLegacy {
  friend bool operator==(const BackingLegacy&, const BackingLegacy&) = default;
};

//! How the workspace was produced.
struct Backing {
  using Clone = BackingClone;
  using Copied = BackingCopied;
  using Legacy = BackingLegacy;
  std::variant<Clone, Copied, Legacy> v = Legacy{};
  friend bool operator==(const Backing&, const Backing&) = default;
};

struct RepoReused {
  std::string head;
  friend bool operator==(const RepoReused&, const RepoReused&) = default;
};
struct RepoInitialized {
  friend bool operator==(const RepoInitialized&, const RepoInitialized&) = default;
};

//! Where the copy's git history comes from.
struct RepoOrigin {
  using Reused = RepoReused;
  using Initialized = RepoInitialized;
  std::variant<Reused, Initialized> v = Initialized{};
  friend bool operator==(const RepoOrigin&, const RepoOrigin&) = default;
};

enum class PrivateGitOrigin : std::uint8_t { Prepared = 0, Forked = 1, Reuse = 2 };

struct PrivateGit {
  std::string baseline;
  PrivateGitOrigin origin = PrivateGitOrigin::Prepared;
  friend bool operator==(const PrivateGit&, const PrivateGit&) = default;
};

//! The size bounds of the store's scans, copies and reviews.
struct Limits {
  std::uint64_t max_entries = 20000;
  std::uint64_t max_file_bytes = 16777216;
  std::uint64_t max_total_bytes = 268435456;
  std::uint64_t max_depth = 64;
  std::uint64_t max_diff_bytes = 524288;
  friend bool operator==(const Limits&, const Limits&) = default;
};

//! The limits the host opens the store with.
inline constexpr Limits kHostLimits{};

//! Holds limits against the bounds the store accepts; Limit error
//! "invalid limits (see docs/projects-api.md)" otherwise.
[[nodiscard]] std::expected<void, StoreError> validate_limits(const Limits& limits);

//! The record of one private copy. Paths are byte strings (file-system paths).
struct WorkingCopy {
  std::string id;
  std::string source;
  std::string workspace;
  CopyStatus status = CopyStatus::Preparing;
  std::optional<std::string> review_id;
  std::optional<std::string> last_error;
  std::string cwd;
  Backing backing;
  RepoOrigin repo;
  std::string base;
  std::string branch;
  std::optional<std::string> head_at_source;
  bool uses_lfs = false;
  std::uint64_t elapsed_ms = 0;
  std::optional<PrivateGit> git;
  //! Files of the source left out of the copy because each is larger than
  //! the copy's file bound, in path order. A review never shows them and an
  //! apply never touches them.
  std::vector<std::string> left_out;
  friend bool operator==(const WorkingCopy&, const WorkingCopy&) = default;
};

//! One frozen version of one file.
struct FileVersion {
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

enum class ChangeKind : std::uint8_t { Added = 0, Modified = 1, Removed = 2 };
std::string_view change_kind_name(ChangeKind kind);

//! One reviewed path.
struct Change {
  std::string path;
  ChangeKind kind = ChangeKind::Added;
  std::optional<FileVersion> base;
  std::optional<FileVersion> updated;
  std::string diff;
  bool notice_only = false;
  friend bool operator==(const Change&, const Change&) = default;
};

//! One frozen review of a copy.
struct Review {
  std::string id;
  std::string copy_id;
  std::vector<Change> changes;
  std::string base;
  std::string snapshot;
  std::vector<std::string> notices;
  friend bool operator==(const Review&, const Review&) = default;
};

enum class ApplyOutcome : std::uint8_t { Applied = 0, Conflict = 1, Partial = 2, Interrupted = 3 };
std::string_view apply_outcome_name(ApplyOutcome outcome);
//! Applied and Conflict are the finished outcomes.
inline bool is_finished(ApplyOutcome outcome) {
  return outcome == ApplyOutcome::Applied || outcome == ApplyOutcome::Conflict;
}

struct ApplyReport {
  std::string copy_id;
  std::string review_id;
  ApplyOutcome outcome = ApplyOutcome::Conflict;
  std::vector<std::string> applied;
  std::vector<std::string> conflicts;
  std::vector<std::string> skipped;
  //! Paths a request selected that are not in the source folder as the
  //! review has them (a request cut short, or in conflict): a later request
  //! of the same review applies them.
  std::vector<std::string> remaining;
  std::optional<std::string> uncertain;
  std::optional<std::string> error;
  friend bool operator==(const ApplyReport&, const ApplyReport&) = default;
};

//! The paths apply requests of one review selected that their journals do
//! not hold ("selection.json"): those of a request refused for a conflict,
//! and the whole selection of an apply made in several requests, recorded
//! before the first of them. Until applied they are listed as remaining.
struct ApplySelection {
  std::string review_id;
  std::vector<std::string> paths;
  friend bool operator==(const ApplySelection&, const ApplySelection&) = default;
};

struct MergeReport {
  std::string parent_copy_id;
  std::string child_copy_id;
  ApplyOutcome outcome = ApplyOutcome::Interrupted;
  std::vector<std::string> applied;
  std::vector<std::string> conflicts;
  std::optional<std::string> uncertain;
  std::optional<std::string> error;
  std::optional<Review> review;
  std::string branch;
  friend bool operator==(const MergeReport&, const MergeReport&) = default;
};

struct MergePlan {
  Review review;
  std::vector<std::string> conflicts;
  friend bool operator==(const MergePlan&, const MergePlan&) = default;
};

struct LandingReport {
  std::string copy_id;
  std::string review_id;
  std::string branch;
  std::string snapshot;
  std::string summary;
  friend bool operator==(const LandingReport&, const LandingReport&) = default;
};

//! The human summary of a merge result: at most 16056 bytes of UTF-8.
std::string format_apply_summary(const MergeReport& report);

struct ForkBase {
  std::string parent_copy_id;
  Identity parent_workspace_id;
  std::map<std::string, FileVersion> files;
  std::map<std::string, Identity> directories;
  std::string commit;
  friend bool operator==(const ForkBase&, const ForkBase&) = default;
};

//! The record of one copy in the store ("manifest.json").
struct Manifest {
  std::uint32_t version = 2;
  WorkingCopy copy;
  Limits limits;
  Identity source_id;
  std::optional<Identity> workspace_id;
  std::map<std::string, FileVersion> baseline;
  std::map<std::string, Identity> directories;
  std::optional<ForkBase> fork;
  std::optional<std::string> merging_child;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct JournalApproved {
  std::string copy_id;
  std::string review_id;
  std::optional<std::vector<std::string>> paths;
  friend bool operator==(const JournalApproved&, const JournalApproved&) = default;
};
struct JournalIntent {
  std::string path;
  std::optional<std::string> staging;
  friend bool operator==(const JournalIntent&, const JournalIntent&) = default;
};
struct JournalApplied {
  std::string path;
  friend bool operator==(const JournalApplied&, const JournalApplied&) = default;
};
struct JournalFinished {
  ApplyOutcome outcome = ApplyOutcome::Applied;
  std::optional<std::string> error;
  friend bool operator==(const JournalFinished&, const JournalFinished&) = default;
};
//! The path of an earlier `Intent` was found still as it was: not applied.
struct JournalKept {
  std::string path;
  friend bool operator==(const JournalKept&, const JournalKept&) = default;
};
//! One line of an apply journal.
using JournalEvent = std::variant<JournalApproved, JournalIntent, JournalApplied, JournalFinished, JournalKept>;
std::string_view journal_event_name(const JournalEvent& event);

//! The relative paths of all changes of a review, in its order.
std::vector<std::string> review_paths(const Review& review);

// JSON descriptions (records_json.cc); the readers and writers are in records_json.h.
const json::Record& json_description(json::Tag<Identity>);
const json::Enum& json_description(json::Tag<CopyStatus>);
const json::Record& json_description(json::Tag<Backing::Clone>);
const json::Record& json_description(json::Tag<Backing::Copied>);
const json::Enum& json_description(json::Tag<Backing>);
const json::Record& json_description(json::Tag<RepoOrigin::Reused>);
const json::Enum& json_description(json::Tag<RepoOrigin>);
const json::Enum& json_description(json::Tag<PrivateGitOrigin>);
const json::Record& json_description(json::Tag<PrivateGit>);
const json::Record& json_description(json::Tag<Limits>);
const json::Record& json_description(json::Tag<WorkingCopy>);
const json::Record& json_description(json::Tag<FileVersion>);
const json::Enum& json_description(json::Tag<ChangeKind>);
const json::Record& json_description(json::Tag<Change>);
const json::Record& json_description(json::Tag<Review>);
const json::Enum& json_description(json::Tag<ApplyOutcome>);
const json::Record& json_description(json::Tag<ApplyReport>);
const json::Record& json_description(json::Tag<ApplySelection>);
const json::Record& json_description(json::Tag<MergeReport>);
const json::Record& json_description(json::Tag<MergePlan>);
const json::Record& json_description(json::Tag<LandingReport>);
const json::Record& json_description(json::Tag<ForkBase>);
const json::Record& json_description(json::Tag<Manifest>);
const json::Record& json_description(json::Tag<JournalApproved>);
const json::Record& json_description(json::Tag<JournalIntent>);
const json::Record& json_description(json::Tag<JournalApplied>);
const json::Record& json_description(json::Tag<JournalFinished>);
const json::Record& json_description(json::Tag<JournalKept>);

}  // namespace zintu::projects
