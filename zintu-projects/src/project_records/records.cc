/*
 * Gives fixed names to the record enums and journal events, checks a set of limits against their
 * ranges, and renders a merge report as readable text. The name functions return views of string
 * literals, so a caller can keep them without owning storage. The summary takes its outcome word
 * from apply_outcome_name and matches the report's conflicts to the diffs in its review by path.
 */
#include "zintu/project_records/records.h"

#include <fmt/format.h>

#include "zintu/os/utf8.h"

namespace zintu::projects {

std::string_view copy_status_name(CopyStatus status) {
  switch (status) {
    case CopyStatus::Preparing: return "Preparing";
    case CopyStatus::Ready: return "Ready";
    case CopyStatus::Applying: return "Applying";
    case CopyStatus::Applied: return "Applied";
    case CopyStatus::Interrupted: return "Interrupted";
    case CopyStatus::PrepareFailed: return "PrepareFailed";
    case CopyStatus::Merging: return "Merging";
    case CopyStatus::Collected: return "Collected";
    case CopyStatus::Discarded: return "Discarded";
  }
  // Reached only when the value matches no case, for instance after a cast from an integer outside
  // the enum.
  return "";
}

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Added: return "Added";
    case ChangeKind::Modified: return "Modified";
    case ChangeKind::Removed: return "Removed";
  }
  return "";
}

std::string_view apply_outcome_name(ApplyOutcome outcome) {
  switch (outcome) {
    case ApplyOutcome::Applied: return "Applied";
    case ApplyOutcome::Conflict: return "Conflict";
    case ApplyOutcome::Partial: return "Partial";
    case ApplyOutcome::Interrupted: return "Interrupted";
  }
  return "";
}

std::string_view journal_event_name(const JournalEvent& event) {
  static constexpr std::string_view kNames[] = {"Approved", "Intent", "Applied", "Finished", "Kept"};
  // Position is the only link to the name: index 3 gives "Finished". The order must follow the
  // alternatives of JournalEvent, and the event must hold one of them.
  return kNames[event.index()];
}

std::vector<std::string> review_paths(const Review& review) {
  std::vector<std::string> paths;
  paths.reserve(review.changes.size());
  for (const Change& change : review.changes) paths.push_back(change.path);
  return paths;
}

[[nodiscard]] std::expected<void, StoreError> validate_limits(const Limits& l) {
  // The total must be at least the per-file limit, so 10 bytes per file with a total of 5 is
  // refused. max_diff_bytes has an upper bound only, so 0 passes.
  const bool ok = l.max_entries >= 1 && l.max_entries <= 100000 && l.max_file_bytes >= 1 &&
                  l.max_file_bytes <= 67108864 && l.max_total_bytes >= l.max_file_bytes &&
                  l.max_total_bytes <= 1073741824 && l.max_depth >= 1 && l.max_depth <= 128 &&
                  l.max_diff_bytes <= 4194304;
  if (!ok) return std::unexpected(StoreError::limit("invalid limits (see docs/projects-api.md)"));
  return {};
}

std::string format_apply_summary(const MergeReport& report) {
  constexpr std::size_t kCut = 16000;
  constexpr std::size_t kListed = 100;
  // These counts are the full sizes, while each list below stops at 100 entries: 250 applied paths
  // print as 250 with 100 named.
  std::string text = fmt::format(
      "Child private-folder merge: {}; {} applied, {} conflicts. Original source unchanged.\n",
      apply_outcome_name(report.outcome), report.applied.size(), report.conflicts.size());
  if (!report.branch.empty()) text += fmt::format("Child branch: {}\n", report.branch);
  for (std::size_t i = 0; i < report.applied.size() && i < kListed; ++i) {
    text += fmt::format("Applied: {}\n", report.applied[i]);
  }
  for (std::size_t i = 0; i < report.conflicts.size() && i < kListed; ++i) {
    const std::string& path = report.conflicts[i];
    text += fmt::format("Conflict (parent preserved): {}\n", path);
    if (report.review) {
      for (const Change& change : report.review->changes) {
        if (change.path == path) {
          text += change.diff;
          break;
        }
      }
    }
    // Tested after a whole diff has been added, so the text can overshoot kCut here; the resize
    // below trims it.
    if (text.size() > kCut) break;
  }
  if (report.error) text += fmt::format("Error: {}\n", *report.error);
  if (report.uncertain) text += fmt::format("Uncertain write: {}\n", *report.uncertain);
  if (text.size() > kCut) {
    // Cutting at a character boundary keeps a multi-byte character from being split. The marker is
    // added after the cut, so the result runs slightly past kCut.
    text.resize(os::utf8_floor(text, kCut));
    text += "\n[Summary truncated; full frozen result is in Folders.]\n";
  }
  return text;
}

}  // namespace zintu::projects
