#pragma once
// Carrying a copy's reviewed work out of the copy: applying a frozen review
// into the user's folder through an append-only journal, collecting a
// delegated child copy into its parent through a private git merge, saving a
// review as a branch of the source repository, and the recovery that settles
// what a crash left unfinished when the store opens.
//
// Once an operation has touched the user's folder or a repository, its
// failures come back inside its report rather than as errors. All run on the
// caller's thread; git runs as one child process at a time.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/filesystem/confined.h"
#include "zintu/project_records/records.h"
#include "zintu/projects/store.h"
#include "zintu/project_records/store_error.h"

namespace zintu::projects {

// --- Apply through the journal --------------------------------------------------

//! The open journal; once a record failed to reach the disk, no record follows.
struct JournalWriter {
  UniqueFd file;
  bool failed = false;
};

//! The staging file of the change at `position` of the selected changes.
std::string staging_name(std::string_view review_id, std::size_t position);

//! Applies the selected changes of a review to the source folder. Conflicts
//! found before anything is written come back as a Conflict report.
[[nodiscard]] std::expected<ApplyReport, StoreError> apply_review(const CopyStore& store, std::string_view id,
                                                    std::string_view review_id,
                                                    const std::vector<std::string>& paths);
//! Records `paths` of the review as selected ahead of an apply made in
//! several requests: until a request applies them they are remaining, and
//! the copy is not Applied, however the requests end.
[[nodiscard]] std::expected<void, StoreError> record_apply_selection(const CopyStore& store, std::string_view id,
                                                       std::string_view review_id,
                                                       const std::vector<std::string>& paths);
//! The journal's report, else the recorded conflicts, else none: the report
//! of the copy's requests together, Applied only once every path a request
//! selected is in the source folder and none is left in conflict.
[[nodiscard]] std::expected<std::optional<ApplyReport>, StoreError> last_apply_report(const CopyStore& store, std::string_view id);
//! A mark of the files the copy's last apply report is read from: equal
//! marks, one read after the other, mean an equal report, so that a caller
//! may keep a report it read and check this much cheaper mark instead.
[[nodiscard]] std::expected<std::string, StoreError> last_apply_stamp(const CopyStore& store, std::string_view id);
//! Whether the copy's report leaves no path of its review unapplied: none
//! skipped, remaining, in conflict or uncertain.
[[nodiscard]] bool leaves_nothing_unapplied(const ApplyReport& report);
//! Rebuilds the report of the journal in `owner_dir`.
[[nodiscard]] std::expected<ApplyReport, StoreError> replay_apply_journal(int owner_dir, const Manifest& manifest);
[[nodiscard]] std::expected<void, StoreError> append_journal_event(JournalWriter& writer, const JournalEvent& event);
//! Appends several records with one write and one synchronisation.
[[nodiscard]] std::expected<void, StoreError> append_journal_events(JournalWriter& writer,
                                                      const std::vector<JournalEvent>& events);
//! Creates the journal exclusively with mode 0600.
[[nodiscard]] std::expected<UniqueFd, StoreError> create_journal_at(int dir, std::string_view name);

// --- Collecting a delegated child copy --------------------------------------------

[[nodiscard]] std::expected<MergeReport, StoreError> collect_child(const CopyStore& store, std::string_view child_id);
//! The recorded or interrupted merge of a child copy; none when it is no fork or never collected.
[[nodiscard]] std::expected<std::optional<MergeReport>, StoreError> merge_status(const CopyStore& store, std::string_view id);
//! Merges the child's branch into the parent's workspace, filling the report's
//! result. `refused_before_start` is set when git merge failed without
//! starting (nothing to abort, the parent's workspace untouched).
[[nodiscard]] std::expected<void, StoreError> merge_child_branch(std::string_view parent_workspace, std::string_view parent_base,
                                                   std::string_view child_workspace, std::string_view child_branch,
                                                   MergeReport& report, bool& refused_before_start,
                                                   const PathSet& parent_left_out = {});
//! Moves both copies out of Merging according to the report.
[[nodiscard]] std::expected<void, StoreError> finish_merge(const CopyStore& store, int child_dir, Manifest& child, int parent_dir,
                                             Manifest& parent, const MergeReport& report);

// --- Save as branch ------------------------------------------------------------------

[[nodiscard]] std::expected<LandingReport, StoreError> save_review_branch(const CopyStore& store, std::string_view id,
                                                            std::string_view review_id);

// --- Start-up recovery -----------------------------------------------------------------

//! Settles unfinished applies, preparations and merges, and removes the
//! temporary indexes of reviews and snapshots cut short; part of open_store.
[[nodiscard]] std::expected<void, StoreError> recover_copies(const CopyStore& store);

}  // namespace zintu::projects
