#include "zintu/projects/landing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "zintu/os/paths.h"
#include "zintu/filesystem/apply.h"
#include "zintu/filesystem/confined.h"
#include "zintu/filesystem/ignore.h"
#include "zintu/git/metadata.h"
#include "zintu/git/repository.h"
#include "zintu/git/review.h"
#include "zintu/git/runner.h"
#include "zintu/git/snapshot.h"
#include "zintu/os/io.h"
#include "zintu/os/utf8.h"
#include "zintu/project_records/records_json.h"

namespace zintu::projects {
namespace {

constexpr std::uint64_t kJournalBound = 67108864;

StoreError sequence_error() { return StoreError::state("invalid apply journal sequence"); }

// The error of a request whose journal stops before its Finished record,
// until the copy's state is known from the source folder.
constexpr std::string_view kApplyCutShort = "apply interrupted; inspect source before preparing a new copy";

std::string not_applied_text(std::size_t open) {
  return fmt::format(
      "{} selected {} not applied yet (listed as remaining); apply them from this review, or discard the copy", open,
      open == 1 ? "change is" : "changes are");
}

// The copy's error while reviewed paths met a conflict and are not applied.
std::string conflicted_text(std::size_t conflicted, std::size_t open) {
  std::string text = fmt::format("{} reviewed {} a conflict with the source folder (listed as conflicts)", conflicted,
                                 conflicted == 1 ? "change met" : "changes met");
  if (open > 0) {
    text += fmt::format(" and {} selected {} not applied yet (listed as remaining)", open,
                        open == 1 ? "change is" : "changes are");
  }
  return text +
         "; save this review as a branch and merge it with git, apply them from this review once the folder allows, "
         "or discard the copy";
}

[[nodiscard]] std::expected<bool, StoreError> entry_exists(int dir, std::string_view name) {
  auto st = stat_at_nofollow(dir, name);
  if (!st) return std::unexpected(st.error());
  return st->has_value();
}

// A file's identity and its last change, empty when it is absent. Every
// record an apply's report is read from is written anew (a new inode) or
// appended to (a new size and time), so an equal stamp tells the same
// content.
[[nodiscard]] std::expected<std::string, StoreError> file_stamp(int dir, std::string_view name) {
  auto st = stat_at_nofollow(dir, name);
  if (!st) return std::unexpected(st.error());
  if (!*st) return std::string();
  const struct stat& s = **st;
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", s.st_dev, s.st_ino, s.st_size, s.st_mtim.tv_sec, s.st_mtim.tv_nsec,
                     s.st_ctim.tv_sec, s.st_ctim.tv_nsec);
}

}  // namespace

std::string staging_name(std::string_view review_id, std::size_t position) {
  return fmt::format(".zintu-apply-{}-{}.tmp", review_id, position);
}

// --- The journal ------------------------------------------------------------------------

[[nodiscard]] std::expected<UniqueFd, StoreError> create_journal_at(int dir, std::string_view name) {
  const std::string n(name);
  const int fd = ::openat(dir, n.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_LARGEFILE, 0600);
  if (fd < 0) return std::unexpected(StoreError::io(errno));
  return UniqueFd(fd);
}

[[nodiscard]] std::expected<void, StoreError> append_journal_events(JournalWriter& writer,
                                                      const std::vector<JournalEvent>& events) {
  if (writer.failed) {
    return std::unexpected(StoreError::state("journal previously failed; no further records can be appended"));
  }
  std::string lines;
  for (const JournalEvent& event : events) {
    lines += encode_journal_event(event);
    lines += '\n';
  }
  auto written = os::write_all(writer.file.get(), lines);
  if (written) written = os::sync(writer.file.get());
  if (!written) {
    writer.failed = true;
    return std::unexpected(StoreError::io(written.error()));
  }
  return {};
}

[[nodiscard]] std::expected<void, StoreError> append_journal_event(JournalWriter& writer, const JournalEvent& event) {
  return append_journal_events(writer, {event});
}

namespace {

// The paths the changes remove.
PathSet removed_paths(const std::vector<Change>& changes) {
  PathSet removed;
  for (const Change& c : changes) {
    if (c.base && !c.updated) removed.insert(c.path);
  }
  return removed;
}

// The journal of each apply request of one review: "journal.jsonl" for the
// first, "journal-{n}.jsonl" for the n-th. Each is created once and only
// appended to; the paths of one are never those applied by an earlier one.
std::string journal_name(std::size_t round) {
  return round == 1 ? std::string(kJournalFile) : fmt::format("journal-{}.jsonl", round);
}

// The order an apply makes its changes in: the review's, except that a file
// that takes the place of a folder comes right after the last change below
// that folder, so that the removals there have emptied it.
std::vector<Change> in_apply_order(std::vector<Change> changes) {
  const PathSet removed = removed_paths(changes);
  // (the position it follows or takes, whether it follows it, its index)
  std::vector<std::tuple<std::size_t, bool, std::size_t>> keys;
  keys.reserve(changes.size());
  bool moved = false;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    std::size_t after = i;
    if (replaces_folder(changes[i], removed)) {
      const std::string below = changes[i].path + "/";
      for (std::size_t j = i + 1; j < changes.size(); ++j) {
        if (changes[j].path.starts_with(below)) after = j;
      }
      moved = moved || after != i;
    }
    keys.emplace_back(after, after != i, i);
  }
  if (!moved) return changes;
  std::ranges::sort(keys);
  std::vector<Change> out;
  out.reserve(changes.size());
  for (const auto& key : keys) out.push_back(std::move(changes[std::get<2>(key)]));
  return out;
}

// A change whose Intent is written and that is neither Applied nor Kept.
struct PendingChange {
  Change change;
  std::optional<std::string> staging;
};

// The report names the first path whose write may or may not have happened;
// its error names the others of the same group.
void mark_uncertain(ApplyReport& report, const std::vector<std::string>& paths) {
  report.uncertain.reset();
  if (paths.empty()) return;
  report.uncertain = paths.front();
  if (paths.size() > 1 && report.error) {
    std::string others;
    for (std::size_t k = 1; k < paths.size(); ++k) others += (k > 1 ? ", " : "") + paths[k];
    *report.error += fmt::format("; also uncertain: {}", others);
  }
}

// Where each reviewed path a request selected stands: selected and not
// applied (never started, or decided as not made), uncertain (started and
// never decided), applied, or in conflict (a request's check refused it
// before anything was written). A path no request selected has no entry.
enum class PathState { Selected, Uncertain, Applied, Conflict };
using PathStates = std::map<std::string, PathState>;

// A frozen review and where each of its paths stands in it. It is never
// changed once made, so that the rounds of one replay and those the store
// keeps share it; its keys point into `review`, which it holds in place.
struct ReviewIndex {
  Review review;
  std::unordered_map<std::string_view, std::size_t> places;

  explicit ReviewIndex(Review frozen) : review(std::move(frozen)) {
    places.reserve(review.changes.size());
    for (std::size_t k = 0; k < review.changes.size(); ++k) places.emplace(review.changes[k].path, k);
  }
  ReviewIndex(const ReviewIndex&) = delete;
  ReviewIndex& operator=(const ReviewIndex&) = delete;
};

// Every round replayed in order.
struct Rounds {
  std::size_t count = 0;                    // journals found
  std::vector<std::string> applied;         // every acknowledged path, in order
  PathStates states;                        // every path any round approved
  std::size_t positions = 0;                // staging positions used so far
  ApplyReport last;                         // the last round's own report
  bool finished = false;                    // whether the last round has its Finished record
  std::vector<PendingChange> pending;       // the last round's intents not yet settled, in order
  std::size_t whole = 0;                    // bytes of the last round's journal up to its last line feed
  std::shared_ptr<const ReviewIndex> index;
  std::vector<std::string> conflicted;      // paths a request found in conflict, until a later one selects them

  const Review& review() const { return index->review; }
};

// The changes a round approved, in review order; each path must be a
// member of the review, and be named once.
[[nodiscard]] std::expected<std::vector<Change>, StoreError> approved_changes(const Rounds& rounds,
                                                                const std::vector<std::string>& paths) {
  std::vector<std::size_t> at;
  at.reserve(paths.size());
  for (const std::string& path : paths) {
    auto it = rounds.index->places.find(path);
    if (it == rounds.index->places.end()) break;
    at.push_back(it->second);
  }
  std::sort(at.begin(), at.end());
  if (at.size() != paths.size() || std::adjacent_find(at.begin(), at.end()) != at.end()) {
    return std::unexpected(StoreError::state("selected paths must be unique members of the frozen review"));
  }
  std::vector<Change> changes;
  changes.reserve(at.size());
  for (const std::size_t k : at) changes.push_back(rounds.review().changes[k]);
  return changes;
}

// Replays one round. Its staging positions start at `rounds.positions`, and
// it may not approve a path an earlier round applied.
[[nodiscard]] std::expected<ApplyReport, StoreError> replay_round(std::string_view content, const Manifest& m,
                                                    Rounds& rounds) {
  const std::string& review_id = *m.copy.review_id;
  // A path an earlier round applied reads as applied in `states`: no round
  // approves it again, so nothing overwrites that state before this round's
  // approval is checked.
  const auto applied_earlier = [&](const std::string& path) {
    auto it = rounds.states.find(path);
    return it != rounds.states.end() && it->second == PathState::Applied;
  };
  ApplyReport report;
  report.copy_id = m.copy.id;
  report.review_id = review_id;
  report.outcome = ApplyOutcome::Interrupted;
  report.error = std::string(kApplyCutShort);

  bool approved = false;
  bool completed = false;
  // The changes of an apply are journaled in groups: every Intent of a group
  // before any of its changes is made, then an Applied (or Kept) for each.
  std::vector<PendingChange> pending;
  std::size_t intents = 0;
  std::vector<Change> selected;
  std::string_view rest = content;
  bool first = true;
  const auto settle = [&](const std::string& path) -> bool {
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingChange& p) { return p.change.path == path; });
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
  };
  while (true) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // a torn last line never reached the disk whole
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    auto event = decode_journal_event(line);
    if (!event) return std::unexpected(event.error());
    if (completed) return std::unexpected(StoreError::state("journal continues after completion"));
    if (auto* a = std::get_if<JournalApproved>(&*event)) {
      if (!first || a->copy_id != m.copy.id || a->review_id != review_id) return std::unexpected(sequence_error());
      const std::vector<std::string> paths = a->paths.value_or(std::vector<std::string>{});
      for (const std::string& path : paths) {
        if (applied_earlier(path)) return std::unexpected(sequence_error());
      }
      auto chosen = approved_changes(rounds, paths);
      if (!chosen) return std::unexpected(chosen.error());
      selected = in_apply_order(std::move(*chosen));
      for (const Change& c : selected) rounds.states[c.path] = PathState::Selected;
      approved = true;
    } else if (auto* in = std::get_if<JournalIntent>(&*event)) {
      if (!approved) return std::unexpected(sequence_error());
      if (intents >= selected.size()) return std::unexpected(StoreError::state("journal has excess operations"));
      const Change& expected = selected[intents];
      const std::optional<std::string> staging =
          expected.updated ? std::optional<std::string>(staging_name(review_id, rounds.positions + intents))
                           : std::nullopt;
      if (in->path != expected.path || in->staging != staging) {
        return std::unexpected(StoreError::state("journal intent does not match review"));
      }
      pending.push_back(PendingChange{expected, staging});
      rounds.states[expected.path] = PathState::Uncertain;
      ++intents;
    } else if (auto* ap = std::get_if<JournalApplied>(&*event)) {
      if (!approved || !settle(ap->path)) return std::unexpected(sequence_error());
      report.applied.push_back(ap->path);
      rounds.states[ap->path] = PathState::Applied;
    } else if (auto* kept = std::get_if<JournalKept>(&*event)) {
      if (!approved || !settle(kept->path)) return std::unexpected(sequence_error());
      rounds.states[kept->path] = PathState::Selected;
    } else {
      const auto& fin = std::get<JournalFinished>(*event);
      if (!approved || fin.outcome == ApplyOutcome::Conflict || fin.outcome == ApplyOutcome::Interrupted) {
        return std::unexpected(sequence_error());
      }
      if (fin.outcome == ApplyOutcome::Applied && (!pending.empty() || report.applied.size() != selected.size())) {
        return std::unexpected(StoreError::state("journal claims completion without all acknowledgements"));
      }
      report.outcome = fin.outcome;
      report.error = fin.error;
      completed = true;
    }
    first = false;
  }
  std::vector<std::string> uncertain;
  for (const PendingChange& p : pending) uncertain.push_back(p.change.path);
  mark_uncertain(report, uncertain);
  rounds.positions += selected.size();
  rounds.applied.insert(rounds.applied.end(), report.applied.begin(), report.applied.end());
  rounds.finished = completed;
  rounds.pending = std::move(pending);
  rounds.whole = content.size() - rest.size();
  return report;
}

// Lists every reviewed path that is not applied, in review order: as
// skipped when no request selected it, as remaining when one did and it is
// not the report's uncertain path (or a conflict the report lists), so that
// every changed path is applied or named.
void list_unapplied(const Review& review, const PathStates& states, ApplyReport& report) {
  report.skipped.clear();
  report.remaining.clear();
  for (const Change& c : review.changes) {
    auto it = states.find(c.path);
    if (it == states.end()) {
      report.skipped.push_back(c.path);
    } else if (it->second == PathState::Selected ||
               (it->second == PathState::Uncertain && report.uncertain != c.path)) {
      report.remaining.push_back(c.path);
    }
  }
}

// The conflict record, when it is of review `review_id`: the paths of the
// review that a request found in conflict and no later request selected.
[[nodiscard]] std::expected<std::optional<ApplyReport>, StoreError> conflict_record(int owner_dir,
                                                                      std::string_view review_id) {
  auto present = entry_exists(owner_dir, kConflictFile);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::nullopt;
  auto read = open_regular_file_at(owner_dir, kConflictFile, kConflictFile, kMetadataBound);
  if (!read) return std::unexpected(read.error());
  auto report = decode_apply_report(read->content);
  if (!report) return std::unexpected(report.error());
  if (report->review_id != review_id) return std::nullopt;
  return std::move(*report);
}

// The selection record's paths, when it is of review `review_id`.
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> selection_record(int owner_dir,
                                                                     std::string_view review_id) {
  auto present = entry_exists(owner_dir, kSelectionFile);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::vector<std::string>{};
  auto read = open_regular_file_at(owner_dir, kSelectionFile, kSelectionFile, kMetadataBound);
  if (!read) return std::unexpected(read.error());
  auto selection = decode_apply_selection(read->content);
  if (!selection) return std::unexpected(selection.error());
  if (selection->review_id != review_id) return std::vector<std::string>{};
  return std::move(selection->paths);
}

// Adds `paths` to the selection record of review `review_id` (a record of
// another review is replaced), so that they stay remaining until applied.
[[nodiscard]] std::expected<void, StoreError> add_to_selection(int owner_dir, std::string_view review_id,
                                                 const std::vector<std::string>& paths) {
  auto held = selection_record(owner_dir, review_id);
  if (!held) return std::unexpected(held.error());
  ApplySelection selection{std::string(review_id), std::move(*held)};
  std::set<std::string> known(selection.paths.begin(), selection.paths.end());
  const std::size_t before = selection.paths.size();
  for (const std::string& path : paths) {
    if (known.insert(path).second) selection.paths.push_back(path);
  }
  if (selection.paths.size() == before && before > 0) return {};
  return write_file_atomically_at(owner_dir, kSelectionFile, encode_apply_selection(selection));
}

// A path a request selected and its journal does not hold reads as
// selected and not applied, whatever was applied after it.
void carry_selection(const std::vector<std::string>& selected, PathStates& states) {
  for (const std::string& path : selected) states.try_emplace(path, PathState::Selected);
}

// Marks the conflicted paths not applied since as in conflict and lists
// them as the report's conflicts, after those it already holds.
void carry_conflicts(const std::vector<std::string>& conflicted, PathStates& states, ApplyReport& report) {
  const std::set<std::string> listed(report.conflicts.begin(), report.conflicts.end());
  for (const std::string& path : conflicted) {
    auto [it, added] = states.try_emplace(path, PathState::Conflict);
    if (!added && it->second == PathState::Applied) continue;
    it->second = PathState::Conflict;
    if (!listed.contains(path)) report.conflicts.push_back(path);
  }
}

}  // namespace

// The rounds of the last replay of a copy's journals, before the records
// beside them (conflicts, selection) were carried in, and the stamp of each
// journal they were replayed from. One copy is kept: the requests of a large
// apply replay the same copy one after another, and its owner's view and
// the agent's call after them.
struct ReplayMemory {
  struct Kept {
    std::string copy_id;
    std::string key;                    // the owner directory, copy, review and its file
    std::vector<std::string> journals;  // each journal's stamp, taken before it was read
    // The Rounds, which this file alone knows (the store's header only
    // names the memory).
    std::shared_ptr<const void> rounds;
  };
  std::mutex mu;
  std::optional<Kept> kept;  // guarded by mu
};

std::shared_ptr<ReplayMemory> make_replay_memory() { return std::make_shared<ReplayMemory>(); }

void forget_replayed(ReplayMemory& memory, std::string_view copy_id) {
  std::lock_guard lock(memory.mu);
  if (memory.kept && memory.kept->copy_id == copy_id) memory.kept.reset();
}

namespace {

// What `memory` kept of this copy's journals, when every journal it was
// replayed from is as it was then; null otherwise.
[[nodiscard]] std::expected<std::optional<ReplayMemory::Kept>, StoreError> kept_rounds(ReplayMemory& memory,
                                                                         int owner_dir,
                                                                         const std::string& key) {
  std::optional<ReplayMemory::Kept> kept;
  {
    std::lock_guard lock(memory.mu);
    if (memory.kept && memory.kept->key == key) kept = memory.kept;
  }
  if (!kept) return kept;
  for (std::size_t round = 1; round <= kept->journals.size(); ++round) {
    auto now = file_stamp(owner_dir, journal_name(round));
    if (!now) return std::unexpected(now.error());
    if (*now != kept->journals[round - 1]) return std::nullopt;
  }
  return kept;
}

// Every round of the copy's apply, replayed from its journals. With
// `memory`, a replay goes on from what the last one found of the same copy
// and review while the journals it read are unchanged, so that the requests
// of a long apply each replay only the journals written since.
[[nodiscard]] std::expected<Rounds, StoreError> replay_rounds(int owner_dir, const Manifest& m,
                                                ReplayMemory* memory = nullptr) {
  if (!m.copy.review_id) return std::unexpected(StoreError::state("journal has no review"));
  const std::string& review_id = *m.copy.review_id;
  if (auto v = validate_copy_id(review_id); !v) return std::unexpected(v.error());
  // A legacy copy's review is checked against its baseline, which the key
  // does not hold: it is read again each time.
  std::string key;
  if (memory != nullptr && m.version != 1) {
    auto dir = fstat_fd(owner_dir);
    if (!dir) return std::unexpected(dir.error());
    auto review_file = file_stamp(owner_dir, fmt::format("review-{}.json", review_id));
    if (!review_file) return std::unexpected(review_file.error());
    key = fmt::format("{}:{}\n{}\n{}\n{}\n{}\n{}", dir->st_dev, dir->st_ino, m.version, m.copy.id, m.copy.base,
                      review_id, *review_file);
  }
  Rounds rounds;
  std::vector<std::string> journals;
  if (!key.empty()) {
    auto kept = kept_rounds(*memory, owner_dir, key);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) {
      rounds = *std::static_pointer_cast<const Rounds>((*kept)->rounds);
      journals = std::move((*kept)->journals);
    }
  }
  const std::size_t known = rounds.count;
  if (!rounds.index) {
    auto review = load_frozen_review(owner_dir, m, review_id);
    if (!review) return std::unexpected(review.error());
    rounds.index = std::make_shared<const ReviewIndex>(std::move(*review));
  }
  while (true) {
    const std::string name = journal_name(rounds.count + 1);
    // Stamped before it is read: what is read is never older than its
    // stamp, and a journal appended to since is replayed again in whole.
    std::string stamp;
    if (rounds.count > 0 || !key.empty()) {
      auto st = file_stamp(owner_dir, name);
      if (!st) return std::unexpected(st.error());
      if (st->empty() && rounds.count > 0) break;
      stamp = std::move(*st);
    }
    auto read = open_regular_file_at(owner_dir, name, name, kJournalBound);
    if (!read) return std::unexpected(read.error());
    auto report = replay_round(read->content, m, rounds);
    if (!report) return std::unexpected(report.error());
    rounds.last = std::move(*report);
    ++rounds.count;
    journals.push_back(std::move(stamp));
  }
  if (!key.empty() && (rounds.count != known || known == 0)) {
    auto kept = std::make_shared<const Rounds>(rounds);
    std::lock_guard lock(memory->mu);
    memory->kept = ReplayMemory::Kept{m.copy.id, std::move(key), std::move(journals), std::move(kept)};
  }
  auto record = conflict_record(owner_dir, review_id);
  if (!record) return std::unexpected(record.error());
  if (*record) rounds.conflicted = std::move((*record)->conflicts);
  auto selected = selection_record(owner_dir, review_id);
  if (!selected) return std::unexpected(selected.error());
  carry_selection(*selected, rounds.states);
  return rounds;
}

// The selected paths a report leaves to apply: remaining or uncertain.
std::size_t open_paths(const ApplyReport& report) { return report.remaining.size() + (report.uncertain ? 1 : 0); }

// The copy is Applied once every path a request selected is in the source
// folder, however its last request ended; while some are still to apply
// (left by a request cut short, or met a conflict), it stays Interrupted,
// its error saying so.
std::pair<CopyStatus, std::optional<std::string>> status_after_apply(const ApplyReport& report) {
  const std::size_t open = open_paths(report);
  const std::size_t conflicted = report.conflicts.size();
  if (conflicted > 0) {
    // A request that failed says why; a conflict is told by what it leaves.
    if (report.error && report.outcome != ApplyOutcome::Conflict && report.outcome != ApplyOutcome::Applied) {
      return {CopyStatus::Interrupted, report.error};
    }
    return {CopyStatus::Interrupted, conflicted_text(conflicted, open)};
  }
  if (open == 0 && (report.outcome == ApplyOutcome::Applied || !report.applied.empty())) {
    return {CopyStatus::Applied, std::nullopt};
  }
  if (report.error || open == 0) return {CopyStatus::Interrupted, report.error};
  return {CopyStatus::Interrupted, not_applied_text(open)};
}

// The report of all rounds together: every applied path, the last round's
// outcome, uncertain path and error, as skipped what no round selected and
// as remaining what a round selected and did not apply. It is the copy's
// report, so it reads Applied only as the copy does: a last request that
// applied all it selected, beside paths an earlier one left in conflict or
// a whole selection cut short between two requests, leaves the copy
// Interrupted, and its report says Conflict or Partial, with the copy's
// error.
ApplyReport combined_report(const Rounds& rounds) {
  ApplyReport report = rounds.last;
  report.applied = rounds.applied;
  PathStates states = rounds.states;
  carry_conflicts(rounds.conflicted, states, report);
  list_unapplied(rounds.review(), states, report);
  // A request cut short after its last change was made (before its Finished
  // record) has nothing left to do; one that left paths says how many.
  if (!rounds.finished) {
    const std::size_t open = open_paths(report);
    if (open == 0 && !report.applied.empty()) {
      report.outcome = ApplyOutcome::Applied;
      report.error.reset();
    } else if (open > 0 && report.error && report.error->starts_with(kApplyCutShort)) {
      report.error = not_applied_text(open) + report.error->substr(kApplyCutShort.size());
    }
  }
  if (report.outcome == ApplyOutcome::Applied) {
    auto [status, error] = status_after_apply(report);
    if (status != CopyStatus::Applied) {
      report.outcome = report.conflicts.empty() ? ApplyOutcome::Partial : ApplyOutcome::Conflict;
      report.error = std::move(error);
    }
  }
  return report;
}

// An apply cut short between writing a staging file and renaming it leaves
// that file beside the change's target in the user's source folder. It is
// removed when it is still there as a regular file of that name, so that the
// folder keeps nothing of ours. Nothing else is touched, and a source folder
// that moved or no longer matches is left alone.
void remove_left_staging(const Manifest& m, std::string_view path, const std::string& staging) {
  auto root = open_verified_dir(m.copy.source, m.source_id);
  if (!root) return;
  auto parent = open_parent_at(root->get(), path, false);
  if (!parent) return;
  const int dir = parent->first.get();
  auto st = stat_at_nofollow(dir, staging);
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return;
  if (::unlinkat(dir, staging.c_str(), 0) == 0) (void)os::sync(dir);
}


// Decides each change a cut-short group left pending from what the source
// folder now holds: its updated version means the change was made (Applied),
// its base version that it was not (Kept); anything else stays uncertain
// and is not recorded. A group's renames happen in order but reach the disk
// in no promised order, so each path is looked at. The group's staging files
// are removed.
struct Settled {
  std::vector<JournalEvent> records;
  std::vector<std::string> applied;
  std::vector<std::string> uncertain;
};

Settled settle_pending(const Manifest& m, const std::vector<PendingChange>& pending) {
  Settled out;
  auto root = open_verified_dir(m.copy.source, m.source_id);
  for (const PendingChange& p : pending) {
    if (p.staging) remove_left_staging(m, p.change.path, *p.staging);
    auto state = root ? change_state(root->get(), m, p.change) : std::expected<ChangeState, StoreError>(ChangeState::Neither);
    if (state && *state == ChangeState::Updated) {
      out.records.emplace_back(JournalApplied{p.change.path});
      out.applied.push_back(p.change.path);
    } else if (state && *state == ChangeState::Base) {
      out.records.emplace_back(JournalKept{p.change.path});
    } else {
      out.uncertain.push_back(p.change.path);
    }
  }
  return out;
}
}  // namespace

[[nodiscard]] std::expected<ApplyReport, StoreError> replay_apply_journal(int owner_dir, const Manifest& m) {
  auto rounds = replay_rounds(owner_dir, m);
  if (!rounds) return std::unexpected(rounds.error());
  return combined_report(*rounds);
}

// --- Apply --------------------------------------------------------------------------------

namespace {

// At most this many changes, and this many bytes of new content, make one
// group (one journal sync before the group's changes, one after).
constexpr std::size_t kGroupChanges = 128;
constexpr std::uint64_t kGroupBytes = 32u << 20;

// One group of changes, its Intent records written: every staging file
// written, then synchronised together; every change put in place; every
// folder touched synchronised once; then the group's Applied records.
[[nodiscard]] std::expected<void, StoreError> apply_group(int root, const Manifest& m, const std::vector<const Change*>& group,
                                            const std::vector<std::optional<std::string>>& contents,
                                            const std::vector<std::optional<std::string>>& stagings,
                                            const PathSet& removed, JournalWriter& journal,
                                            CreatedDirectories& created,
                                            std::size_t& committed) {
  std::vector<StagedChange> staged;
  staged.reserve(group.size());
  for (std::size_t k = 0; k < group.size(); ++k) {
    auto s = stage_change(root, m, *group[k], contents[k], stagings[k], created);
    if (!s) return std::unexpected(s.error());
    staged.push_back(std::move(*s));
  }
  for (StagedChange& s : staged) {
    if (s.file.valid() && ::fsync(s.file.get()) != 0) return std::unexpected(StoreError::io(errno));
    s.file.reset();
  }
  // Each folder the group writes in is found again from a fresh open of the
  // root by path, once, just before the group's renames.
  std::map<std::string, int> folders;
  for (std::size_t k = 0; k < group.size(); ++k) {
    const std::string& path = group[k]->path;
    const std::size_t slash = path.rfind('/');
    if (!folders.emplace(slash == std::string::npos ? std::string() : path.substr(0, slash), staged[k].parent.get())
             .second) {
      continue;
    }
    if (auto c = confirm_parent(m, *group[k], created, staged[k].parent.get()); !c) return c;
  }
  for (std::size_t k = 0; k < group.size(); ++k) {
    if (auto c = commit_change(m, *group[k], contents[k], stagings[k], staged[k].parent.get(), removed); !c) return c;
    ++committed;
  }
  for (const auto& [folder, fd] : folders) {
    if (::fsync(fd) != 0) return std::unexpected(StoreError::io(errno));
  }
  std::vector<JournalEvent> records;
  for (const Change* c : group) records.emplace_back(JournalApplied{c->path});
  return append_journal_events(journal, records);
}

// The changes in groups; `report` gathers applied and uncertain paths as it goes.
[[nodiscard]] std::expected<void, StoreError> apply_selected_changes(const CopyStore& store, int owner_dir, Manifest& m,
                                                       int objects, const std::vector<Change>& changes,
                                                       const PathSet& removed, std::string_view review_id,
                                                       std::size_t first_position,
                                                       JournalWriter& journal, ApplyReport& report,
                                                       CreatedDirectories& created,
                                                       std::vector<std::string>& uncertain) {
  if (auto w = write_manifest(store, owner_dir, m); !w) return w;
  std::size_t begin = 0;
  while (begin < changes.size()) {
    std::vector<const Change*> group;
    std::vector<std::optional<std::string>> contents;
    std::vector<std::optional<std::string>> stagings;
    std::uint64_t bytes = 0;
    std::size_t end = begin;
    PathSet group_removals;
    // A file removed in a group is gone only once the group is made: a
    // change that needs its name for a folder starts the next group.
    const auto needs_removed_name = [&](const std::string& path) {
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (group_removals.contains(path.substr(0, slash))) return true;
      }
      return false;
    };
    while (end < changes.size() && group.size() < kGroupChanges) {
      const Change& change = changes[end];
      const std::uint64_t size = change.updated ? change.updated->bytes : 0;
      if (!group.empty() && bytes + size > kGroupBytes) break;
      if (!group.empty() && needs_removed_name(change.path)) break;
      if (removed.contains(change.path)) group_removals.insert(change.path);
      std::optional<std::string> content;
      std::optional<std::string> staging;
      if (change.updated) {
        auto blob = read_snapshot_blob(objects, *change.updated, change.updated->bytes);
        if (!blob) return std::unexpected(blob.error());
        content = std::move(*blob);
        staging = staging_name(review_id, first_position + end);
      }
      group.push_back(&change);
      contents.push_back(std::move(content));
      stagings.push_back(std::move(staging));
      bytes += size;
      ++end;
    }
    auto root = open_verified_dir(m.copy.source, m.source_id);
    if (!root) return std::unexpected(root.error());
    // The directories the group needs are made and recorded before anything
    // is written into them: after a crash, what a change left there is then
    // found again, and a later request writes into them.
    const std::size_t known = created.size();
    for (const Change* c : group) {
      if (auto d = make_source_parent(root->get(), m, c->path, created); !d) return d;
    }
    if (created.size() != known) {
      m.directories.insert(created.begin(), created.end());
      if (auto w = write_manifest(store, owner_dir, m); !w) return w;
    }
    std::vector<JournalEvent> intents;
    for (std::size_t k = 0; k < group.size(); ++k) intents.emplace_back(JournalIntent{group[k]->path, stagings[k]});
    if (auto a = append_journal_events(journal, intents); !a) return a;
    std::size_t committed = 0;
    auto done = apply_group(root->get(), m, group, contents, stagings, removed, journal, created, committed);
    if (!done) {
      // What the group made is decided path by path, as the start-up
      // recovery does after a crash, and recorded while the journal can be.
      std::vector<PendingChange> pending;
      for (std::size_t k = 0; k < group.size(); ++k) pending.push_back(PendingChange{*group[k], stagings[k]});
      Settled settled = settle_pending(m, pending);
      if (append_journal_events(journal, settled.records)) {
        report.applied.insert(report.applied.end(), settled.applied.begin(), settled.applied.end());
        uncertain = std::move(settled.uncertain);
      } else {
        for (const PendingChange& p : pending) uncertain.push_back(p.change.path);
      }
      return done;
    }
    for (const Change* c : group) report.applied.push_back(c->path);
    begin = end;
  }
  return {};
}

// Keeps `paths` as the conflicts of the conflict record `record` (as read),
// or removes the record when none is left.
[[nodiscard]] std::expected<void, StoreError> rewrite_conflicts(int owner, ApplyReport record,
                                                  const std::vector<std::string>& paths) {
  if (paths.empty()) {
    if (::unlinkat(owner, std::string(kConflictFile).c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(StoreError::io(errno));
    }
    if (::fsync(owner) != 0) return std::unexpected(StoreError::io(errno));
    return {};
  }
  record.conflicts = paths;
  return write_file_atomically_at(owner, kConflictFile, encode_apply_report(record));
}

}  // namespace

[[nodiscard]] std::expected<ApplyReport, StoreError> apply_review(const CopyStore& store, std::string_view id,
                                                    std::string_view review_id,
                                                    const std::vector<std::string>& paths) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  const int owner = copy->dir.get();
  Manifest& m = copy->manifest;
  // A review applied in part (by selection, or cut short) keeps the paths
  // not yet applied appliable by later requests, each with its own journal,
  // until every path is applied or the copy is discarded.
  const CopyStatus status = m.copy.status;
  const bool later = status == CopyStatus::Applied || status == CopyStatus::Interrupted;
  if (!later) {
    if (auto w = require_writable_copy(m); !w) return std::unexpected(w.error());
  } else if (m.version == 1 || std::holds_alternative<Backing::Legacy>(m.copy.backing.v)) {
    return std::unexpected(StoreError::state(
        "Legacy manifest copy is read-only; prepare new work to review, fork, or land changes"));
  }
  auto journal_present = entry_exists(owner, kJournalFile);
  if (!journal_present) return std::unexpected(journal_present.error());
  // A later request replays the earlier ones, and takes the review from
  // that replay rather than reading it once more.
  std::optional<Rounds> rounds;
  std::optional<Review> loaded;
  if (later && *journal_present && m.copy.review_id == review_id) {
    auto replayed = replay_rounds(owner, m, &store.replay_memory());
    if (!replayed) return std::unexpected(replayed.error());
    rounds = std::move(*replayed);
  } else {
    auto read = load_frozen_review(owner, m, review_id);
    if (!read) return std::unexpected(read.error());
    loaded = std::move(*read);
  }
  const Review* const review = rounds ? &rounds->review() : &*loaded;
  auto selection = select_review_changes(*review, paths);
  if (!selection) return std::unexpected(selection.error());
  const std::vector<Change> changes = in_apply_order(selection->review.changes);
  const PathSet removed = removed_paths(changes);

  std::string journal_file(kJournalFile);
  std::size_t first_position = 0;
  PathStates states;  // of the earlier requests
  if (!later && *journal_present) {
    return std::unexpected(StoreError::state("an apply attempt already started; it cannot be retried"));
  }
  if (!later) {
    auto selected = selection_record(owner, review_id);
    if (!selected) return std::unexpected(selected.error());
    carry_selection(*selected, states);
  }
  if (later) {
    if (!*journal_present) return std::unexpected(StoreError::state(fmt::format("copy is {}", copy_status_name(status))));
    const std::unordered_set<std::string_view> applied(rounds->applied.begin(), rounds->applied.end());
    if (applied.size() == review->changes.size()) {
      return std::unexpected(StoreError::state(fmt::format("copy is {}", copy_status_name(status))));
    }
    if (changes.empty()) {
      return std::unexpected(StoreError::state("choose reviewed paths that are not applied yet"));
    }
    for (const Change& c : changes) {
      if (applied.contains(c.path)) {
        return std::unexpected(StoreError::state(fmt::format("{}: already applied from this review", c.path)));
      }
    }
    journal_file = journal_name(rounds->count + 1);
    first_position = rounds->positions;
    states = std::move(rounds->states);
  }
  // Paths an earlier request found in conflict stay so until a request
  // that passes the check selects them.
  auto record = conflict_record(owner, review_id);
  if (!record) return std::unexpected(record.error());
  const std::vector<std::string> conflicted = *record ? (*record)->conflicts : std::vector<std::string>{};
  auto objects = open_dir_at(owner, kObjectsDir);
  if (!objects) return std::unexpected(objects.error());
  for (const Change& c : changes) {
    if (!c.updated || c.notice_only) continue;
    if (auto b = read_snapshot_blob(objects->get(), *c.updated, c.updated->bytes); !b) return std::unexpected(b.error());
  }
  std::uint64_t bound = 16384;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    const std::optional<std::string> staging =
        c.updated ? std::optional<std::string>(staging_name(review_id, first_position + i)) : std::nullopt;
    bound += encode_journal_event(JournalIntent{c.path, staging}).size() +
             encode_journal_event(JournalApplied{c.path}).size() + 2;
  }
  if (bound > kJournalBound) return std::unexpected(StoreError::limit("apply journal"));

  ApplyReport report;
  report.copy_id = m.copy.id;
  report.review_id = std::string(review_id);
  report.outcome = ApplyOutcome::Conflict;

  auto source = open_verified_dir(m.copy.source, m.source_id);
  if (!source) {
    report.conflicts = {"."};
    report.error = source.error().display();
  } else {
    auto wid = m.workspace_id ? std::expected<Identity, StoreError>(*m.workspace_id)
                              : std::unexpected(StoreError::state("workspace identity missing"));
    if (!wid) return std::unexpected(wid.error());
    auto workspace = open_verified_dir(m.copy.workspace, *wid);
    if (!workspace) return std::unexpected(workspace.error());
    const auto conflict = [&](const std::string& path, std::string error) {
      report.conflicts.push_back(path);
      if (!report.error) report.error = std::move(error);
    };
    const CreatedDirectories none;
    for (const Change& c : changes) {
      if (c.notice_only) {
        conflict(c.path, "Symlink/submodule entries cannot be applied");
        continue;
      }
      if (!c.base) {
        auto ignored = is_ignored_in_target(workspace->get(), c.path, m.limits);
        if (!ignored) return std::unexpected(ignored.error());
        if (*ignored) {
          conflict(c.path, fmt::format("{}: now ignored in the workspace; create a new review", c.path));
          continue;
        }
      }
      if (auto check = precheck_change(source->get(), m, c, none, removed); !check) {
        conflict(c.path, check.error().display());
      }
    }
  }
  if (!report.conflicts.empty()) {
    // Nothing is written: the selected paths are as the earlier requests left them.
    for (const Change& c : changes) states.try_emplace(c.path, PathState::Selected);
    for (const std::string& path : report.conflicts) states[path] = PathState::Conflict;
    carry_conflicts(conflicted, states, report);
    list_unapplied(*review, states, report);
    // What this request selected stays selected: a later request that
    // applies other paths leaves these remaining.
    if (auto w = add_to_selection(owner, review_id, review_paths(selection->review)); !w) {
      return std::unexpected(w.error());
    }
    if (auto w = write_file_atomically_at(owner, kConflictFile, encode_apply_report(report)); !w) {
      return std::unexpected(w.error());
    }
    // A copy that a request wrote into is not Applied while a path is in conflict.
    if (later) {
      std::tie(m.copy.status, m.copy.last_error) = status_after_apply(report);
      if (auto w = write_manifest(store, owner, m); !w) return std::unexpected(w.error());
    }
    return report;
  }
  source->reset();

  auto file = create_journal_at(owner, journal_file);
  if (!file) return std::unexpected(file.error());
  JournalWriter journal{std::move(*file), false};
  if (auto a = append_journal_event(journal, JournalApproved{m.copy.id, std::string(review_id), review_paths(selection->review)});
      !a) {
    return std::unexpected(a.error());
  }
  if (::fsync(owner) != 0) return std::unexpected(StoreError::io(errno));

  report.outcome = ApplyOutcome::Partial;
  m.copy.status = CopyStatus::Applying;
  CreatedDirectories created;
  std::vector<std::string> uncertain;
  auto looped = apply_selected_changes(store, owner, m, objects->get(), changes, removed, review_id, first_position,
                                       journal, report, created, uncertain);
  // The directories this apply made are the source's own from now on, so
  // that a later apply of the same review may write into them.
  m.directories.insert(created.begin(), created.end());
  if (looped) {
    report.outcome = ApplyOutcome::Applied;
  } else {
    report.error = looped.error().display();
  }
  if (auto f = append_journal_event(journal, JournalFinished{report.outcome, report.error}); !f) {
    report.outcome = ApplyOutcome::Interrupted;
    report.error = fmt::format("apply journal could not be completed: {}; inspect source and reopen the store",
                               f.error().display());
  }
  mark_uncertain(report, uncertain);
  for (const Change& c : changes) states[c.path] = PathState::Selected;
  for (const std::string& path : report.applied) states[path] = PathState::Applied;
  for (const std::string& path : uncertain) states[path] = PathState::Uncertain;
  // This request passed the check for what it selected; what an earlier one
  // found in conflict and this one left stays in conflict.
  std::set<std::string> chosen;
  for (const Change& c : changes) chosen.insert(c.path);
  std::vector<std::string> still;
  for (const std::string& path : conflicted) {
    if (!chosen.contains(path)) still.push_back(path);
  }
  carry_conflicts(still, states, report);
  list_unapplied(*review, states, report);
  std::tie(m.copy.status, m.copy.last_error) = status_after_apply(report);
  if (auto w = write_manifest(store, owner, m); !w) {
    report.error = fmt::format("{}copy status could not be saved: {}; the journal is authoritative",
                               report.error ? *report.error + "; " : std::string(), w.error().display());
  }
  // The conflict record keeps what is still in conflict. Until it is
  // rewritten, a path this request selected reads as in conflict, never as
  // done.
  if (still.size() != conflicted.size()) {
    if (auto w = rewrite_conflicts(owner, std::move(**record), still); !w && !report.error) {
      report.error = fmt::format("conflict record could not be updated: {}", w.error().display());
    }
  }
  return report;
}

[[nodiscard]] std::expected<void, StoreError> record_apply_selection(const CopyStore& store, std::string_view id,
                                                       std::string_view review_id,
                                                       const std::vector<std::string>& paths) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  const Manifest& m = copy->manifest;
  const CopyStatus status = m.copy.status;
  if (status != CopyStatus::Applied && status != CopyStatus::Interrupted) {
    if (auto w = require_writable_copy(m); !w) return w;
  }
  auto review = load_frozen_review(copy->dir.get(), m, review_id);
  if (!review) return std::unexpected(review.error());
  const std::vector<std::string> reviewed = review_paths(*review);
  const std::set<std::string_view> members(reviewed.begin(), reviewed.end());
  for (const std::string& path : paths) {
    if (!members.contains(path)) {
      return std::unexpected(StoreError::state("selected paths must be unique members of the frozen review"));
    }
  }
  return add_to_selection(copy->dir.get(), review_id, paths);
}

[[nodiscard]] bool leaves_nothing_unapplied(const ApplyReport& report) {
  return report.skipped.empty() && report.remaining.empty() && report.conflicts.empty() && !report.uncertain;
}

[[nodiscard]] std::expected<std::optional<ApplyReport>, StoreError> last_apply_report(const CopyStore& store, std::string_view id) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  auto journal = entry_exists(copy->dir.get(), kJournalFile);
  if (!journal) return std::unexpected(journal.error());
  if (*journal) {
    auto rounds = replay_rounds(copy->dir.get(), copy->manifest, &store.replay_memory());
    if (!rounds) return std::unexpected(rounds.error());
    return std::optional<ApplyReport>(combined_report(*rounds));
  }
  auto conflict = entry_exists(copy->dir.get(), kConflictFile);
  if (!conflict) return std::unexpected(conflict.error());
  if (!*conflict) return std::optional<ApplyReport>();
  auto read = open_regular_file_at(copy->dir.get(), kConflictFile, kConflictFile, kMetadataBound);
  if (!read) return std::unexpected(read.error());
  auto report = decode_apply_report(read->content);
  if (!report) return std::unexpected(report.error());
  return std::optional<ApplyReport>(std::move(*report));
}

[[nodiscard]] std::expected<std::string, StoreError> last_apply_stamp(const CopyStore& store, std::string_view id) {
  if (auto v = validate_copy_id(id); !v) return std::unexpected(v.error());
  if (auto v = verify_store_root(store); !v) return std::unexpected(v.error());
  auto dir = open_dir_at(store.root_dir(), id);
  if (!dir) return std::unexpected(dir.error());
  // Every file the report is read from is written anew (a new inode) or
  // appended to (a new size and time), so its status tells a change; the
  // review a manifest names is never written again once named.
  std::string stamp;
  const auto add = [&](std::string_view name) -> std::expected<bool, StoreError> {
    auto file = file_stamp(dir->get(), name);
    if (!file) return std::unexpected(file.error());
    stamp += fmt::format("{}:{};", name, file->empty() ? "-" : *file);
    return !file->empty();
  };
  for (std::string_view name : {kManifestFile, kConflictFile, kSelectionFile}) {
    if (auto a = add(name); !a) return std::unexpected(a.error());
  }
  // The journals of the requests, as far as they are numbered without a gap.
  for (std::size_t round = 1;; ++round) {
    auto present = add(journal_name(round));
    if (!present) return std::unexpected(present.error());
    if (!*present && round > 1) break;
  }
  return stamp;
}

// --- Collecting a delegated child copy ------------------------------------------------------

namespace {

MergeReport interrupted_merge(const Manifest& m, std::string error) {
  MergeReport r;
  r.parent_copy_id = m.fork ? m.fork->parent_copy_id : std::string();
  r.child_copy_id = m.copy.id;
  r.outcome = ApplyOutcome::Interrupted;
  r.error = std::move(error);
  return r;
}

[[nodiscard]] std::expected<std::optional<MergeReport>, StoreError> legacy_merge_status(const CopyStore& store, int owner,
                                                                          const Manifest& m) {
  MergeReport report = interrupted_merge(m, "Private merge interrupted; no operation was replayed");
  auto present = entry_exists(owner, kMergeDir);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    if (m.copy.status == CopyStatus::Merging || m.copy.status == CopyStatus::Collected) {
      return std::optional<MergeReport>(report);
    }
    return std::optional<MergeReport>();
  }
  auto merge = open_dir_at(owner, kMergeDir);
  if (!merge) return std::unexpected(merge.error());
  if (auto c = check_private_owner_dir(merge->get()); !c) return std::unexpected(c.error());
  auto plan_present = entry_exists(merge->get(), "plan.json");
  if (!plan_present) return std::unexpected(plan_present.error());
  if (!*plan_present) return std::optional<MergeReport>(report);
  auto plan_text = open_regular_file_at(merge->get(), "plan.json", "plan.json", kMetadataBound);
  if (!plan_text) return std::unexpected(plan_text.error());
  auto plan = decode_merge_plan(plan_text->content);
  if (!plan) return std::unexpected(plan.error());
  auto saved = read_manifest(merge->get());
  if (!saved) return std::unexpected(saved.error());
  auto parent = open_copy(store, m.fork->parent_copy_id);
  if (!parent) return std::unexpected(parent.error());
  if (saved->copy.id != m.copy.id || !os::same_path(saved->copy.workspace, m.copy.workspace) ||
      !os::same_path(saved->copy.source, parent->manifest.copy.workspace) ||
      saved->source_id != m.fork->parent_workspace_id || saved->baseline != m.fork->files ||
      saved->directories != m.fork->directories) {
    return std::unexpected(StoreError::state("private merge provenance mismatch"));
  }
  auto review = load_frozen_review(merge->get(), *saved, plan->review.id);
  if (!review) return std::unexpected(review.error());
  std::set<std::string> distinct;
  for (const std::string& p : plan->conflicts) {
    const bool member = std::any_of(review->changes.begin(), review->changes.end(),
                                    [&](const Change& c) { return c.path == p; });
    if (!member || !distinct.insert(p).second) {
      return std::unexpected(StoreError::state("merge conflict list does not match frozen review"));
    }
  }
  report.conflicts = plan->conflicts;
  report.review = *review;
  std::optional<ApplyReport> applied;
  auto journal = entry_exists(merge->get(), kJournalFile);
  if (!journal) return std::unexpected(journal.error());
  if (*journal) {
    auto replayed = replay_apply_journal(merge->get(), *saved);
    if (!replayed) return std::unexpected(replayed.error());
    applied = std::move(*replayed);
  } else {
    auto conflict = entry_exists(merge->get(), kConflictFile);
    if (!conflict) return std::unexpected(conflict.error());
    if (*conflict) {
      auto text = open_regular_file_at(merge->get(), kConflictFile, kConflictFile, kMetadataBound);
      if (!text) return std::unexpected(text.error());
      auto decoded = decode_apply_report(text->content);
      if (!decoded) return std::unexpected(decoded.error());
      applied = std::move(*decoded);
    }
  }
  if (applied) {
    report.outcome = applied->outcome;
    report.applied = applied->applied;
    report.uncertain = applied->uncertain;
    report.error = applied->error;
    if (report.outcome == ApplyOutcome::Applied && !plan->conflicts.empty()) report.outcome = ApplyOutcome::Conflict;
    if (report.outcome == ApplyOutcome::Conflict) report.conflicts = review_paths(*review);
  }
  return std::optional<MergeReport>(std::move(report));
}

}  // namespace

[[nodiscard]] std::expected<std::optional<MergeReport>, StoreError> merge_status(const CopyStore& store, std::string_view id) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  const Manifest& m = copy->manifest;
  const int owner = copy->dir.get();
  if (!m.fork) return std::optional<MergeReport>();
  if (std::holds_alternative<Backing::Legacy>(m.copy.backing.v)) return legacy_merge_status(store, owner, m);

  const auto interrupted = [&]() -> std::expected<std::optional<MergeReport>, StoreError> {
    MergeReport r = interrupted_merge(
        m, "Private Git merge interrupted; inspect the retained branch and workspace; nothing was replayed");
    r.branch = m.copy.branch;
    if (m.copy.review_id) {
      auto review = load_frozen_review(owner, m, *m.copy.review_id);
      if (!review) return std::unexpected(review.error());
      r.review = std::move(*review);
    }
    return std::optional<MergeReport>(std::move(r));
  };
  auto present = entry_exists(owner, kMergeDir);
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    if (m.copy.status == CopyStatus::Merging) return interrupted();
    return std::optional<MergeReport>();
  }
  auto merge = open_dir_at(owner, kMergeDir);
  if (!merge) return std::unexpected(merge.error());
  auto report_present = entry_exists(merge->get(), kMergeReportFile);
  if (!report_present) return std::unexpected(report_present.error());
  if (!*report_present) return interrupted();
  auto text = open_regular_file_at(merge->get(), kMergeReportFile, kMergeReportFile, kMetadataBound);
  if (!text) return std::unexpected(text.error());
  auto report = decode_merge_report(text->content);
  if (!report) return std::unexpected(report.error());
  return std::optional<MergeReport>(std::move(*report));
}

[[nodiscard]] std::expected<void, StoreError> merge_child_branch(std::string_view parent_workspace, std::string_view parent_base,
                                                   std::string_view child_workspace, std::string_view child_branch,
                                                   MergeReport& report, bool& refused_before_start,
                                                   const PathSet& parent_left_out) {
  refused_before_start = false;
  if (auto s = commit_snapshot(parent_workspace, "Snapshot before collecting child", false, std::string(parent_base),
                               parent_left_out);
      !s) {
    return std::unexpected(s.error());
  }
  const std::string ref = fmt::format("refs/heads/{}", child_branch);
  if (auto f = fetch_from_source(parent_workspace, child_workspace, {fmt::format("{}:{}", ref, ref)}); !f) return f;
  auto merged = run_git(parent_workspace, {"merge", "--no-ff", "--no-edit", "--no-verify", "--no-verify-signatures", ref});
  if (!merged) return std::unexpected(merged.error());
  if (merged->status == 0) {
    report.outcome = ApplyOutcome::Applied;
    report.applied = report.review ? review_paths(*report.review) : std::vector<std::string>{};
    return {};
  }
  auto listed = run_git_ok(parent_workspace, {"diff", "--no-ext-diff", "--no-textconv", "--name-only", "--diff-filter=U", "-z"});
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> conflicts;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) conflicts.push_back(os::utf8_lossy(piece));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (conflicts.empty()) {
    // The merge refused before it started (for example over local changes it
    // would overwrite): nothing to abort, and its own failure is the report.
    refused_before_start = true;
    auto failure = check_git_status(std::move(*merged));
    return std::unexpected(failure ? StoreError::git("merge failed") : failure.error());
  }
  if (auto a = run_git_ok(parent_workspace, {"merge", "--abort"}); !a) return std::unexpected(a.error());
  report.outcome = ApplyOutcome::Conflict;
  report.conflicts = std::move(conflicts);
  report.error = fmt::format("Merge aborted; resolve branch {} in the parent workspace", child_branch);
  return {};
}

[[nodiscard]] std::expected<void, StoreError> finish_merge(const CopyStore& store, int child_dir, Manifest& child, int parent_dir,
                                             Manifest& parent, const MergeReport& report) {
  const bool completed = is_finished(report.outcome);
  if (child.copy.status != CopyStatus::Discarded) {
    child.copy.status = completed ? CopyStatus::Collected : CopyStatus::Interrupted;
    child.copy.last_error = report.error;
    if (auto w = write_manifest(store, child_dir, child); !w) return w;
  }
  if (parent.copy.status != CopyStatus::Discarded && parent.merging_child == child.copy.id) {
    parent.copy.status = completed ? CopyStatus::Ready : CopyStatus::Interrupted;
    parent.copy.last_error = report.error;
    parent.merging_child.reset();
    if (auto w = write_manifest(store, parent_dir, parent); !w) return w;
  }
  return {};
}

[[nodiscard]] std::expected<MergeReport, StoreError> collect_child(const CopyStore& store, std::string_view child_id) {
  auto status = merge_status(store, child_id);
  if (!status) return std::unexpected(status.error());
  if (*status) {
    auto child = open_copy(store, child_id);
    if (!child) return std::unexpected(child.error());
    auto parent = open_copy(store, (*status)->parent_copy_id);
    if (!parent) return std::unexpected(parent.error());
    if (auto f = finish_merge(store, child->dir.get(), child->manifest, parent->dir.get(), parent->manifest, **status);
        !f) {
      return std::unexpected(f.error());
    }
    return std::move(**status);
  }

  auto child = open_copy(store, child_id);
  if (!child) return std::unexpected(child.error());
  Manifest& cm = child->manifest;
  if (auto w = require_writable_copy(cm); !w) return std::unexpected(w.error());
  if (!cm.fork) return std::unexpected(StoreError::state("copy is not a delegated fork"));
  auto parent = open_copy(store, cm.fork->parent_copy_id);
  if (!parent) return std::unexpected(parent.error());
  Manifest& pm = parent->manifest;
  if (auto w = require_writable_copy(pm); !w) return std::unexpected(w.error());
  if (!pm.workspace_id) return std::unexpected(StoreError::state("workspace identity missing"));
  if (cm.fork->parent_workspace_id != *pm.workspace_id || !os::same_path(pm.copy.source, cm.copy.source) ||
      pm.source_id != cm.source_id) {
    return std::unexpected(StoreError::state("fork parent provenance changed"));
  }
  for (const Manifest* side : {&pm, &cm}) {
    if (!side->workspace_id) return std::unexpected(StoreError::state("workspace identity missing"));
    auto ws = open_verified_dir(side->copy.workspace, *side->workspace_id);
    if (!ws) return std::unexpected(ws.error());
    if (auto g = validate_private_git_dir(ws->get()); !g) return std::unexpected(g.error());
    if (auto b = ensure_on_branch(side->copy.workspace, side->copy.branch); !b) return std::unexpected(b.error());
  }

  auto snapshot = commit_snapshot(cm.copy.workspace, "Snapshot for collection", false, cm.fork->commit, left_out_of(cm.copy));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto objects = open_dir_at(child->dir.get(), kObjectsDir);
  if (!objects) return std::unexpected(objects.error());
  auto review = build_review(cm.copy.workspace, cm.copy.id, cm.fork->commit, snapshot->commit, objects->get(), cm.limits);
  if (!review) return std::unexpected(review.error());
  if (auto r = save_review_ref(cm.copy.workspace, *review); !r) return std::unexpected(r.error());
  if (auto c = create_new_file_at(child->dir.get(), fmt::format("review-{}.json", review->id), encode_review(*review),
                                  0600);
      !c) {
    return std::unexpected(c.error());
  }
  cm.copy.review_id = review->id;
  cm.copy.status = CopyStatus::Merging;
  if (auto w = write_manifest(store, child->dir.get(), cm); !w) return std::unexpected(w.error());
  if (::mkdirat(child->dir.get(), std::string(kMergeDir).c_str(), 0700) != 0) {
    return std::unexpected(StoreError::io(errno));
  }
  if (::fsync(child->dir.get()) != 0) return std::unexpected(StoreError::io(errno));
  auto merge = open_dir_at(child->dir.get(), kMergeDir);
  if (!merge) return std::unexpected(merge.error());
  const std::optional<std::string> parent_review = pm.copy.review_id;
  pm.copy.status = CopyStatus::Merging;
  pm.copy.review_id.reset();
  pm.merging_child = cm.copy.id;
  if (auto w = write_manifest(store, parent->dir.get(), pm); !w) return std::unexpected(w.error());

  MergeReport report;
  report.parent_copy_id = pm.copy.id;
  report.child_copy_id = cm.copy.id;
  report.outcome = ApplyOutcome::Interrupted;
  report.review = *review;
  report.branch = cm.copy.branch;
  bool refused = false;
  if (auto r = merge_child_branch(pm.copy.workspace, pm.copy.base, cm.copy.workspace, cm.copy.branch, report, refused,
                                  left_out_of(pm.copy));
      !r) {
    if (refused) {
      // git merge refused before it touched the parent's workspace: put both
      // copies back as they were, so the collection can be retried once the
      // cause is removed, and report the merge's own failure.
      if (::unlinkat(child->dir.get(), std::string(kMergeDir).c_str(), AT_REMOVEDIR) != 0) {
        return std::unexpected(StoreError::io(errno));
      }
      if (::fsync(child->dir.get()) != 0) return std::unexpected(StoreError::io(errno));
      pm.copy.status = CopyStatus::Ready;
      pm.copy.review_id = parent_review;
      pm.merging_child.reset();
      if (auto w = write_manifest(store, parent->dir.get(), pm); !w) return std::unexpected(w.error());
      cm.copy.status = CopyStatus::Ready;
      if (auto w = write_manifest(store, child->dir.get(), cm); !w) return std::unexpected(w.error());
      return std::unexpected(r.error());
    }
    report.error = r.error().display();
  }
  if (auto w = write_file_atomically_at(merge->get(), kMergeReportFile, encode_merge_report(report)); !w) {
    return std::unexpected(w.error());
  }
  if (auto f = finish_merge(store, child->dir.get(), cm, parent->dir.get(), pm, report); !f) {
    return std::unexpected(f.error());
  }
  return report;
}

// --- Save as branch -------------------------------------------------------------------------

[[nodiscard]] std::expected<LandingReport, StoreError> save_review_branch(const CopyStore& store, std::string_view id,
                                                            std::string_view review_id) {
  auto copy = open_copy(store, id);
  if (!copy) return std::unexpected(copy.error());
  const Manifest& m = copy->manifest;
  // A review applied in part (a path left in conflict or to apply) can
  // still be saved whole, to be merged with git where apply cannot go.
  bool applied_in_part = false;
  if (m.copy.status == CopyStatus::Interrupted && m.version != 1 && !std::holds_alternative<Backing::Legacy>(m.copy.backing.v)) {
    auto journal = entry_exists(copy->dir.get(), kJournalFile);
    if (!journal) return std::unexpected(journal.error());
    applied_in_part = *journal;
  }
  if (!applied_in_part) {
    if (auto w = require_writable_copy(m); !w) return std::unexpected(w.error());
  }
  if (!std::holds_alternative<RepoOrigin::Reused>(m.copy.repo.v)) {
    return std::unexpected(StoreError::state("Save as branch requires a Git source"));
  }
  if (m.copy.uses_lfs) {
    return std::unexpected(StoreError::state("This repository uses Git LFS; apply the result to the folder instead"));
  }
  const std::string& ws = m.copy.workspace;
  const std::string& source = m.copy.source;
  if (auto b = ensure_on_branch(ws, m.copy.branch); !b) return std::unexpected(b.error());
  if (auto s = open_verified_dir(source, m.source_id); !s) return std::unexpected(s.error());
  if (!m.workspace_id) return std::unexpected(StoreError::state("workspace identity missing"));
  {
    auto w = open_verified_dir(ws, *m.workspace_id);
    if (!w) return std::unexpected(w.error());
    if (auto g = validate_private_git_dir(w->get()); !g) return std::unexpected(g.error());
    auto s = open_verified_dir(source, m.source_id);
    if (!s) return std::unexpected(s.error());
    if (auto g = validate_source_git_dir(s->get(), source); !g) return std::unexpected(g.error());
  }
  auto review = load_frozen_review(copy->dir.get(), m, review_id);
  if (!review) return std::unexpected(review.error());

  const std::string ref = fmt::format("refs/heads/{}", m.copy.branch);
  auto tip = run_git_text(ws, {"rev-parse", "--verify", ref});
  if (!tip) return std::unexpected(tip.error());
  const auto source_tip = run_git_text(source, {"rev-parse", "--verify", ref});
  auto validation = commit_review_snapshot(ws, m.copy.base, "Validate branch landing", left_out_of(m.copy));
  if (!validation) return std::unexpected(validation.error());
  const auto tree_of = [&](const std::string& commit) { return run_git_text(ws, {"rev-parse", commit + "^{tree}"}); };
  auto v_tree = tree_of(validation->commit);
  if (!v_tree) return std::unexpected(v_tree.error());
  auto s_tree = tree_of(review->snapshot);
  if (!s_tree) return std::unexpected(s_tree.error());
  if (*v_tree != *s_tree) {
    return std::unexpected(
        StoreError::state("workspace changed after review; create a new review before saving its branch"));
  }
  auto w_tree = tree_of(*tip);
  if (!w_tree) return std::unexpected(w_tree.error());
  std::string save = *tip;
  if (*w_tree != *s_tree) {
    auto made = run_git_text(ws, {"commit-tree", *s_tree, "-p", *tip, "-m", "Reviewed workspace result"});
    if (!made) return std::unexpected(made.error());
    save = *made;
  }
  if (source_tip && *source_tip != save) {
    return std::unexpected(
        StoreError::state(fmt::format("source branch {} already exists with a different tip", m.copy.branch)));
  }
  if (auto u = run_git_ok(ws, {"update-ref", ref, save, *tip}); !u) return std::unexpected(u.error());
  if (auto r = run_git_ok(ws, {"read-tree", "HEAD"}); !r) return std::unexpected(r.error());
  if (auto r = skip_left_out_files(ws, left_out_of(m.copy)); !r) return std::unexpected(r.error());
  if (auto r = save_review_ref(ws, *review); !r) return std::unexpected(r.error());
  const std::string review_ref = fmt::format("refs/zintu/reviews/{}", review->id);
  if (auto f = fetch_from_source(source, ws, {fmt::format("{}:{}", ref, ref), fmt::format("{}:{}", review_ref, review_ref)});
      !f) {
    return std::unexpected(f.error());
  }
  LandingReport landing{m.copy.id, review->id, m.copy.branch, review->snapshot,
                        fmt::format("Saved branch {}. Merge with: git merge {}", m.copy.branch, m.copy.branch)};
  if (auto w = write_file_atomically_at(copy->dir.get(), kLandingFile, encode_landing_report(landing)); !w) {
    return std::unexpected(w.error());
  }
  return landing;
}

// --- Start-up recovery ------------------------------------------------------------------------

namespace {

// The last round of an apply cut short by a crash: its pending changes are
// decided from the source folder and the decisions appended to its journal,
// so that the report no longer depends on what the folder holds later. A
// torn last line, which the replay ignores, is cut off first.
[[nodiscard]] std::expected<void, StoreError> settle_journal(int owner, const Manifest& m, const Rounds& rounds) {
  Settled settled = settle_pending(m, rounds.pending);
  if (settled.records.empty()) return {};
  const std::string name = journal_name(rounds.count);
  const int fd = ::openat(owner, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StoreError::io(errno));
  JournalWriter writer{UniqueFd(fd), false};
  if (::ftruncate(fd, static_cast<off_t>(rounds.whole)) != 0) return std::unexpected(StoreError::io(errno));
  if (::lseek(fd, 0, SEEK_END) < 0) return std::unexpected(StoreError::io(errno));
  return append_journal_events(writer, settled.records);
}

// A review, a snapshot or a listing killed part way leaves its temporary
// index behind (tens of megabytes for a large workspace); nothing of the
// store runs yet, so none of them is in use.
void remove_leftover_indexes_of(const OpenCopy& copy) {
  remove_leftover_indexes(copy.dir.get());
  if (!copy.manifest.workspace_id) return;
  auto workspace = open_verified_dir(copy.manifest.copy.workspace, *copy.manifest.workspace_id);
  if (!workspace) return;
  if (auto git = open_dir_at(workspace->get(), ".git")) remove_leftover_indexes(git->get());
}

}  // namespace

[[nodiscard]] std::expected<void, StoreError> recover_copies(const CopyStore& store) {
  auto copies = list_copies(store);
  if (!copies) return std::unexpected(copies.error());
  for (const WorkingCopy& listed : *copies) {
    auto copy = open_copy(store, listed.id);
    if (!copy) return std::unexpected(copy.error());
    Manifest& m = copy->manifest;
    if (m.copy.status == CopyStatus::Discarded) continue;
    remove_leftover_indexes_of(*copy);
    auto journal = entry_exists(copy->dir.get(), kJournalFile);
    if (!journal) return std::unexpected(journal.error());
    if (*journal) {
      auto rounds = replay_rounds(copy->dir.get(), m);
      if (!rounds) return std::unexpected(rounds.error());
      if (!rounds->finished && !rounds->pending.empty()) {
        if (auto s = settle_journal(copy->dir.get(), m, *rounds); !s) return s;
        rounds = replay_rounds(copy->dir.get(), m);
        if (!rounds) return std::unexpected(rounds.error());
      }
      const auto [settled, error] = status_after_apply(combined_report(*rounds));
      if (m.copy.status == settled && m.copy.last_error == error) continue;
      m.copy.status = settled;
      m.copy.last_error = error;
      if (auto w = write_manifest(store, copy->dir.get(), m); !w) return w;
    } else if (m.copy.status == CopyStatus::Preparing || m.copy.status == CopyStatus::Applying) {
      m.copy.status = CopyStatus::Interrupted;
      m.copy.last_error = "interrupted before completion; nothing was automatically retried";
      if (auto w = write_manifest(store, copy->dir.get(), m); !w) return w;
    }
  }

  copies = list_copies(store);
  if (!copies) return std::unexpected(copies.error());
  for (const WorkingCopy& listed : *copies) {
    if (listed.status == CopyStatus::Discarded) continue;
    auto copy = open_copy(store, listed.id);
    if (!copy) return std::unexpected(copy.error());
    if (!copy->manifest.fork) continue;
    auto merge = entry_exists(copy->dir.get(), kMergeDir);
    if (!merge) return std::unexpected(merge.error());
    if (copy->manifest.copy.status != CopyStatus::Merging) {
      if (!*merge) continue;
      // A settled child is finished again only while its parent still waits
      // for it; a parent deleted since must not keep the store from opening.
      auto waiting = open_copy(store, copy->manifest.fork->parent_copy_id);
      if (!waiting || waiting->manifest.merging_child != listed.id) continue;
    }
    auto status = merge_status(store, listed.id);
    if (!status) return std::unexpected(status.error());
    if (!*status) continue;
    auto parent = open_copy(store, (*status)->parent_copy_id);
    if (!parent) return std::unexpected(parent.error());
    if (auto f = finish_merge(store, copy->dir.get(), copy->manifest, parent->dir.get(), parent->manifest, **status);
        !f) {
      return f;
    }
  }
  return {};
}

}  // namespace zintu::projects
