/*
 * Answers the requests of the projects view (listing, review, apply, discard, folder choice and
 * browsing) as JSON values, or as an error when a check refuses. A request that works on stored
 * records here takes the store lock, resolves the binding or folder, checks it against the host's
 * state and then calls the project library; slow work such as removing discarded files waits until
 * the lock is let go. Answers are kept within a byte limit by measuring the bare form first and
 * giving the path lists what is left. Cut lists travel with their full totals, and pages carry a
 * next_offset that is null at the end.
 */
#include "host_projects/requests.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "host/handle.h"
#include "host/agent_runs.h"
#include "host/state.h"
#include "host_projects/folders.h"
#include "host_projects/handback.h"
#include "host_projects/json_forms.h"
#include "host_projects/launch.h"
#include "host_projects/lookups.h"
#include "text/cuts.h"
#include "zintu/domain/names.h"
#include "zintu/json/writer.h"
#include "zintu/json/written_size.h"
#include "zintu/os/paths.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/utf8.h"
#include "zintu/projects/landing.h"
#include "zintu/projects/store.h"

namespace zintu::host_projects {

namespace {

// Bytes a path adds to a JSON array: its string, its quotes and a comma.
std::size_t listed_bytes(const std::string& path) { return json::written_size(path) + 3; }

// Bytes a path adds to the array of a request that a client writes with
// every character outside printable ASCII escaped, as Python's json.dumps
// does by default (\uXXXX, twice for a character beyond U+FFFF), and a comma
// and a space after it: never fewer than the compact form takes.
std::size_t escaped_listed_bytes(std::string_view path) {
  std::size_t bytes = 4;  // the quotes, a comma and a space
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      bytes += 2;
    } else if (c < 0x20 || c == 0x7f || (c >= 0xc0 && c < 0xf0)) {
      bytes += 6;  // a control character, or the first byte of a character up to U+FFFF
    } else if (c >= 0xf0) {
      bytes += 12;  // the first byte of a character beyond U+FFFF: two escaped surrogates
    } else if (c < 0x80) {
      bytes += 1;
    }  // a continuation byte adds nothing of its own
  }
  // The compact size plus one for the space is a floor, so the estimate holds even where the
  // compact writer spends more on a path than the count above. As an example of the count, "a/é"
  // takes 4 for the shell, 1 for "a", 1 for "/" and 6 for the first byte of "é", which is 12; its
  // second byte adds nothing.
  return std::max(bytes, listed_bytes(std::string(path)) + 1);
}

json::Value count_value(std::size_t n) { return json::Value(static_cast<std::uint64_t>(n)); }

// How many paths, from the first, a JSON array of `budget` bytes holds; the
// budget keeps what they leave.
std::size_t paths_that_fit(const std::vector<std::string>& paths, std::size_t& budget) {
  std::size_t count = 0;
  for (const std::string& path : paths) {
    const std::size_t bytes = listed_bytes(path);
    // Stops at the first path that does not fit, even when a later, shorter one would, so the
    // result is an unbroken start of the list. With paths of 10, 20 and 5 bytes and a budget of
    // 25, the first is taken, the second needs more than the 15 left, and the count is 1 with 15
    // still in the budget.
    if (bytes > budget) break;
    budget -= bytes;
    ++count;
  }
  return count;
}

// The paths, from the first, whose JSON array fits `budget` bytes; the
// budget keeps what they leave.
json::Value cut_path_list(const std::vector<std::string>& paths, std::size_t& budget) {
  // The array's brackets are not charged here: a caller that measures its bare form has counted
  // them already as an empty list. The budget is changed in place, so lists cut one after another
  // share it.
  const std::size_t count = paths_that_fit(paths, budget);
  json::Array out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(json::Value(paths[i]));
  return json::Value(std::move(out));
}

ApplyListTotals list_totals(const projects::ApplyReport& report) {
  // The values are given by position: applied, conflicts, skipped, remaining. A change in the
  // order of the members must be made here too, as four counts of one type would swap without a
  // compile error.
  return {report.applied.size(), report.conflicts.size(), report.skipped.size(), report.remaining.size()};
}

}  // namespace

// Shortens a report to what an entry can show, so that the whole report need not be kept. The
// report is taken by value because its lists are cut in place and then moved into the head.
ApplyReportHead apply_report_head(projects::ApplyReport report, std::size_t room) {
  ApplyReportHead head;
  // The totals must be counted before the loop below shortens the lists, as the full lengths
  // cannot be recovered afterwards.
  head.totals = list_totals(report);
  for (std::vector<std::string>* list : {&report.applied, &report.conflicts, &report.skipped, &report.remaining}) {
    // Every list gets the full room here, unlike in cut_apply_lists, where they share one budget.
    // How much of it a list will get is not known until an answer is built, so each keeps as long
    // a start as it could be given when the others are empty.
    std::size_t left = room;
    list->resize(paths_that_fit(*list, left));
  }
  head.report = std::move(report);
  return head;
}

CutApplyLists cut_apply_lists(const projects::ApplyReport& report, std::size_t& left) {
  // For a report whose lists are still whole: their present lengths are the totals. A report
  // shortened by apply_report_head needs the other overload, with the totals kept in its head.
  return cut_apply_lists(report, list_totals(report), left);
}

CutApplyLists cut_apply_lists(const projects::ApplyReport& report, const ApplyListTotals& whole, std::size_t& left) {
  CutApplyLists out;
  // What asks something of the user comes first, what no request chose last.
  out.conflicts = cut_path_list(report.conflicts, left);
  out.remaining = cut_path_list(report.remaining, left);
  out.applied = cut_path_list(report.applied, left);
  out.skipped = cut_path_list(report.skipped, left);
  json::Object totals;
  totals.push_back("applied", count_value(whole.applied));
  totals.push_back("conflicts", count_value(whole.conflicts));
  totals.push_back("skipped", count_value(whole.skipped));
  totals.push_back("remaining", count_value(whole.remaining));
  out.totals = json::Value(std::move(totals));
  return out;
}

// Tells whether an entry may be offered for removal: its copy has landed or is ready, its agent
// exists and is not busy, its desktop is the active one, and its task no longer needs the files.
// It reads the entry's copy, binding and idle flag, so these must be filled in before the call.
bool project_entry_removable(const ProjectEntry& entry, const domain::AppState& state) {
  if (!entry.copy || std::holds_alternative<projects::Backing::Legacy>(entry.copy->backing.v)) return false;
  const projects::CopyStatus s = entry.copy->status;
  const bool landed = s == projects::CopyStatus::Applied || s == projects::CopyStatus::Collected;
  if (!landed && s != projects::CopyStatus::Ready) return false;
  const domain::Agent* agent = state.agent(entry.binding.agent);
  if (agent == nullptr || domain::is_busy(agent->status)) return false;
  if (entry.binding.desktop != state.active_desktop) return false;
  // A binding without a task and one whose task the state no longer holds both give null here and
  // are treated alike below.
  const domain::Task* task = entry.binding.task ? state.task(*entry.binding.task) : nullptr;
  bool settled = false;
  if (task == nullptr) {
    // With no task to tell how the work ended, the copy's own status must: an applied or collected
    // copy is settled, a copy that is merely ready is not.
    settled = landed;
  } else if (!task->work) {
    // Cancelling a task settles even a copy that is still ready. The other endings need a landed
    // copy: a failed task with a ready copy stays, since its changes were not taken over, while
    // the same task with an applied copy can go.
    settled = task->status == domain::TaskStatus::Cancelled ||
              (landed && (task->status == domain::TaskStatus::Completed || task->status == domain::TaskStatus::Failed ||
                          task->status == domain::TaskStatus::Interrupted));
  } else {
    // For a task with work the phase alone decides, whatever the task's status says; landed plays
    // no part in this branch.
    settled = std::holds_alternative<domain::WorkPhase::Delivered>(task->work->phase.v) ||
              std::holds_alternative<domain::WorkPhase::Cancelled>(task->work->phase.v);
  }
  return settled && entry.idle;
}

namespace {

using json::Value;

template <class T>
[[nodiscard]] std::expected<Value, AppError> value_or_null(const std::optional<T>& record) {
  // An absent record becomes JSON null and is not an error, so the member is still present in the
  // answer.
  if (!record) return Value();
  return to_value(*record);
}

// The error of a report names the further uncertain paths of a group; a
// longer one is cut.
constexpr std::size_t kReportErrorLimit = 16384;

// An answer built by `make` with the lists it holds cut to what the answer
// limit leaves beside everything else.
template <class Make>
[[nodiscard]] std::expected<Value, AppError> fitted_answer(Make make) {
  // The first call has no room for lists, so its size is that of everything else, totals and empty
  // brackets included. If that is 3,000 bytes of a limit of 10,000, the second call may spend
  // 7,000 on lists. As `make` runs twice, it must not use up what it captures.
  auto bare = make(std::size_t{0});
  if (!bare) return bare;
  const std::size_t used = json::to_text(*bare).size();
  // The comparison comes before the subtraction because the sizes are unsigned: a bare form above
  // the limit would otherwise wrap to a huge budget.
  return make(used < kAnswerLimit ? kAnswerLimit - used : 0);
}

// The copy store's refusal that the owner is shown as its own sentence,
// without the prefix of its kind; any other copy store error as it displays.
AppError owner_copy_error(const projects::StoreError& error, std::string_view sentence) {
  // Both the kind and the exact text must match, so the sentence passed in has to stay equal to
  // the one the copy store writes; after a change on one side the error would be shown with its
  // prefix again.
  if (error.kind() == projects::StoreErrorKind::State && error.text() == sentence) return refusal(sentence);
  return copy_store_error(error);
}

// A NUL would cut a path short at the first system call; such a path names
// something else than what was asked for.
bool holds_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool is_directory(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
  // read gives false, the same as a file.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Value available_value(const AvailableFolder& folder) {
  json::Object object;
  object.push_back("id", Value(folder.id.to_string()));
  object.push_back("desktop", Value(folder.desktop.to_string()));
  object.push_back("name", Value(folder.name));
  object.push_back("path", Value(folder.path));
  return Value(std::move(object));
}

}  // namespace

[[nodiscard]] std::expected<ShownApply, projects::StoreError> read_shown_apply(const projects::CopyStore& copies,
                                                                 const std::string& copy_id) {
  // The stamp is taken first: a report read after it can only be newer than
  // what it stamps, so a change between the two is read at the next view.
  auto stamp = projects::last_apply_stamp(copies, copy_id);
  if (!stamp) return std::unexpected(stamp.error());
  auto report = projects::last_apply_report(copies, copy_id);
  if (!report) return std::unexpected(report.error());
  std::optional<ApplyReportHead> head;
  // A copy without a recorded apply gives an empty head beside its stamp. Keeping that pair too
  // lets shown_last_apply answer "none" without reading the journals again.
  if (*report) head = apply_report_head(std::move(**report), kEntryListRoom);
  return ShownApply{std::move(*stamp), std::move(head)};
}

namespace {

// The copy's last apply as its entry shows it, read from its journals again
// only when they changed since the view last read them.
[[nodiscard]] std::expected<std::optional<ApplyReportHead>, projects::StoreError> shown_last_apply(
    ProjectStoreGuard& locked, const std::string& copy_id) {
  auto stamp = projects::last_apply_stamp(locked.copies(), copy_id);
  if (!stamp) return std::unexpected(stamp.error());
  const auto& shown = locked.shown_applies();
  // An equal stamp means that the head kept earlier still describes the journals. The head may be
  // empty, which is returned as it is.
  if (auto it = shown.find(copy_id); it != shown.end() && it->second.stamp == *stamp) return it->second.head;
  auto read = read_shown_apply(locked.copies(), copy_id);
  if (!read) return std::unexpected(read.error());
  // The head is copied out before the next line moves the whole record into the kept ones; the
  // other way round, it would be read from a moved-from object.
  std::optional<ApplyReportHead> head = read->head;
  keep_shown_apply(locked, copy_id, std::move(*read));
  return head;
}

// One entry of the projects view, under the store lock.
[[nodiscard]] std::expected<ProjectEntry, AppError> build_entry(ProjectStore& store, ProjectStoreGuard& locked, host::Host& host,
                                                  const domain::AppState& state, ProjectBinding binding,
                                                  bool current) {
  // Builds the entry step by step, each step relying on the earlier ones: the copy comes first,
  // then idle, then what is looked up for idle entries, and the removable flag after the binding
  // is in place. An unreadable copy or apply report becomes the entry's problem, so that one
  // damaged copy does not take the whole view with it.
  ProjectEntry entry;
  entry.current = current;
  entry.problem = binding.error;
  const Uuid agent = binding.agent;
  if (binding.copy_id) {
    // An apply in hand shows as applying, with its counts so far, and
    // otherwise as the copy was when it began: its records are being
    // written, so none of them is read.
    const auto in_hand = locked.applying().find(*binding.copy_id);
    if (in_hand != locked.applying().end()) {
      // Works on a copy of the record kept with the running apply, so the status and the cleared
      // error set below change what is shown and not the record itself.
      projects::WorkingCopy copy = in_hand->second.copy;
      copy.status = projects::CopyStatus::Applying;
      copy.last_error.reset();
      refresh_binding_from_copy(binding, copy);
      entry.copy = std::move(copy);
      entry.applying = in_hand->second.counts;
      entry.last_merge = in_hand->second.last_merge;
      const auto& shown = locked.shown_applies();
      // Takes the head already kept, without comparing stamps, since a comparison would touch the
      // journals being written. If none was kept, the entry shows no last apply for now.
      if (auto it = shown.find(*binding.copy_id); it != shown.end()) entry.last_apply = it->second.head;
    } else if (auto copy = projects::read_working_copy(locked.copies(), *binding.copy_id)) {
      refresh_binding_from_copy(binding, *copy);
      entry.copy = std::move(*copy);
      auto applied = shown_last_apply(locked, *binding.copy_id);
      if (applied) {
        entry.last_apply = std::move(*applied);
      } else {
        entry.problem = applied.error().display();
      }
      auto merged = projects::merge_status(locked.copies(), *binding.copy_id);
      // Unlike the two failures handled as a problem of the entry, a failed merge status ends the
      // call with an error, and projects_view then fails as a whole.
      if (!merged) return std::unexpected(copy_store_error(merged.error()));
      entry.last_merge = std::move(*merged);
    } else {
      // The entry keeps an empty copy, so the later steps that need one are skipped and
      // project_entry_removable answers false.
      entry.problem = copy.error().display();
    }
  }
  // Idle means that nothing is known to be using the files: no apply in hand, no deletion, no run,
  // no terminal, and an agent that passes its check. The checks stop at the first that fails, and
  // the steps below depend on the result.
  entry.idle = !entry.applying && !locked.deleting().contains(agent) && !host::run_table_of(host).has_entry(agent) &&
               check_associated_agent(host, binding).has_value() && agent_has_no_terminals(store, agent);
  if (entry.idle && entry.copy && entry.copy->status == projects::CopyStatus::Ready &&
      !std::holds_alternative<projects::Backing::Legacy>(entry.copy->backing.v)) {
    // A failed count leaves changed_files empty, which is sent as null and so differs from a count
    // of zero.
    if (auto changed = projects::count_workspace_changes(locked.copies(), entry.copy->id)) entry.changed_files = *changed;
  }
  if (entry.idle && current && entry.copy &&
      std::holds_alternative<BindingOrigin::IndependentFolder>(binding.origin.v)) {
    auto replaced = projects::workspace_replaced(locked.copies(), entry.copy->id);
    // An error from the check counts as "not replaced", so reconnecting is offered just when the
    // replacement was established. The next line then overwrites an earlier problem with the
    // sentence that asks for it.
    entry.reconnectable = replaced && *replaced;
    if (entry.reconnectable) entry.problem = std::string(kNeedsReconnect);
  }
  entry.binding = std::move(binding);
  // Must follow the move above: the function reads the agent, desktop and task from entry.binding,
  // which is empty until then.
  entry.removable = project_entry_removable(entry, state);
  auto& usage = locked.disk_usage();
  // A size measured while the agent could still change its files is stale.
  if (!entry.idle) usage.erase(entry.binding.id);
  if (auto it = usage.find(entry.binding.id); it != usage.end()) {
    // This flag separates a size not yet measured from a measured zero, such as the one that
    // discard records for a copy it has emptied.
    entry.size_checked = true;
    entry.disk_bytes = it->second;
  }
  return entry;
}

}  // namespace

// Builds one page of a desktop's projects in two stages. Under the store lock it gathers folders,
// bindings and the page's entries; after the lock is let go it lists the agents and fits the
// result to the answer limit, which needs nothing more from the store.
[[nodiscard]] FolderAnswer projects_view(ProjectStore& store, host::Host& host, const Uuid& desktop, std::uint64_t offset) {
  std::map<Uuid, AvailableFolder> direct;
  std::set<Uuid> bound;
  json::Array folders;
  std::vector<ProjectEntry> entries;
  std::size_t total = 0;
  {
    auto locked = store.lock();
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->desktop(desktop) == nullptr) return std::unexpected(refusal(kDesktopNoLongerExists));
    for (const domain::Agent& agent : state->agents) {
      if (agent.desktop != desktop) continue;
      auto folder = direct_folder_of_agent(locked->db(), agent.id);
      if (!folder) return std::unexpected(std::move(folder.error()));
      if (!*folder) continue;
      auto record = folder_record_by_id(locked->db(), **folder);
      if (!record) return std::unexpected(std::move(record.error()));
      // A folder id whose record is gone is passed over, so the agent then counts as having no
      // direct folder.
      if (*record) direct.emplace(agent.id, AvailableFolder{(*record)->id, (*record)->desktop, (*record)->name, (*record)->path});
    }
    auto available = available_folders_of_desktop(locked->db(), desktop);
    if (!available) return std::unexpected(std::move(available.error()));
    for (const AvailableFolder& folder : *available) folders.push_back(available_value(folder));
    auto rows = list_bindings(locked->db());
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::pair<ProjectBinding, bool>> here;
    for (auto& row : *rows) {
      // Agents with a current binding are collected before the desktop filter, from all rows, so a
      // current binding on another desktop also makes an agent unavailable below. The row must be
      // read here, before it may be moved into `here`.
      if (row.second) bound.insert(row.first.agent);
      if (row.first.desktop == desktop) here.push_back(std::move(row));
    }
    std::ranges::stable_sort(here, [](const auto& a, const auto& b) {
      // Current bindings come first, then order by id. With no other input to the order, the same
      // rows give the same sequence on each request, which is what lets an offset from one page
      // continue on the next.
      if (a.second != b.second) return a.second;
      return a.first.id < b.first.id;
    });
    total = here.size();
    // An offset equal to the total is accepted and gives an empty page. Comparing before the cast
    // below also guarantees that the offset fits std::size_t.
    if (offset > total) return std::unexpected(refusal(kInvalidProjectsOffset));
    // Only the page's entries are read: each one reads its copy's records.
    const std::size_t start = static_cast<std::size_t>(offset);
    for (std::size_t i = start; i < std::min(total, start + kProjectsPage); ++i) {
      auto entry = build_entry(store, *locked, host, *state, std::move(here[i].first), here[i].second);
      if (!entry) return std::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
    }
  }

  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  json::Array agents;
  for (const domain::Agent& agent : state->agents) {
    if (agent.desktop != desktop) continue;
    // An agent that fails any of these tests is still listed, with available set to false. The
    // maps come from the locked stage above, while the agent itself comes from the state loaded
    // just now.
    const bool available = !agent.parent && agent.role != domain::AgentRole::Main && !agent.task &&
                           !domain::is_busy(agent.status) && !host::run_table_of(host).has_entry(agent.id) &&
                           !agent_was_opened(*state, agent.id) && !direct.contains(agent.id) &&
                           !bound.contains(agent.id);
    json::Object item;
    item.push_back("id", Value(agent.id.to_string()));
    item.push_back("name", Value(agent.name));
    item.push_back("available", Value(available));
    agents.push_back(Value(std::move(item)));
  }
  json::Object direct_object;
  for (const auto& [agent, folder] : direct) direct_object.push_back(agent.to_string(), available_value(folder));
  const std::size_t start = static_cast<std::size_t>(offset);
  const auto page = [&](json::Array entry_values) {
    // The next offset follows from the number of entries handed in, not from the page size, as the
    // byte limit may have shortened the page. The captured members are copied into each answer
    // because this runs twice: once empty, to be measured, and once for the result.
    const std::size_t next = start + entry_values.size();
    json::Object answer;
    answer.push_back("desktop", Value(desktop.to_string()));
    answer.push_back("folders", folders);
    answer.push_back("direct_folders", direct_object);
    answer.push_back("agents", agents);
    answer.push_back("entries", Value(std::move(entry_values)));
    answer.push_back("total_entries", count_value(total));
    answer.push_back("next_offset", next < total ? count_value(next) : Value());
    return Value(std::move(answer));
  };
  // The page keeps the entries whose bare form fits beside the rest (one at
  // least, so that every page moves on); their applies' and merges' lists
  // then share what the limit leaves, each entry an equal part, and at most
  // the start of each list: a view that shows every entry is not made to
  // carry the whole report of one large apply.
  std::size_t used = json::to_text(page({})).size();
  std::size_t count = 0;
  for (const ProjectEntry& entry : entries) {
    auto bare = project_entry_object(entry, 0);
    if (!bare) return std::unexpected(std::move(bare.error()));
    // The extra byte is the comma between entries. The entry is measured with a list budget of 0,
    // the same form that the final pass extends with lists.
    const std::size_t bytes = json::to_text(*bare).size() + 1;
    // The first entry is taken whatever its size; without that, an oversized one would return the
    // same next_offset again and again and the client would never get past it.
    if (count > 0 && used + bytes > kAnswerLimit) break;
    used += bytes;
    ++count;
  }
  const std::size_t share =
      count == 0 || used >= kAnswerLimit ? 0 : std::min(kEntryListRoom, (kAnswerLimit - used) / count);
  json::Array entry_values;
  for (std::size_t i = 0; i < count; ++i) {
    auto value = project_entry_object(entries[i], share);
    if (!value) return value;
    entry_values.push_back(std::move(*value));
  }
  return page(std::move(entry_values));
}

// Serves a page of a binding's review, either made anew or read back as frozen. Later pages must
// be asked for without refresh, so that their offsets count in the same list of changes as the
// first page.
[[nodiscard]] FolderAnswer review_page(ProjectStore& store, host::Host& host, const std::string& binding_id, bool refresh,
                   std::uint64_t offset) {
  projects::Review review;
  if (refresh) {
    // An offset was counted in an earlier review and would point at some other change in a new
    // one, so a refresh has to begin at zero.
    if (offset != 0) return std::unexpected(refusal(kRefreshFirstPage));
    auto made = review_binding(store, host, binding_id);
    if (!made) return std::unexpected(std::move(made.error()));
    review = std::move(*made);
  } else {
    auto locked = store.lock();
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto binding = binding_by_id(locked->db(), binding_id);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    if (state->desktop(binding->desktop) == nullptr) return std::unexpected(refusal(kAssociatedDesktopGone));
    // The review is looked up by the id in the copy's record and not by one from the client, so
    // this branch serves the review that the copy currently names.
    auto copy = checked_binding_copy(locked->db(), locked->copies(), *binding);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (!copy->review_id) return std::unexpected(refusal(kNoFrozenReview));
    auto frozen = projects::read_review(locked->copies(), copy->id, *copy->review_id);
    if (!frozen) return std::unexpected(copy_store_error(frozen.error()));
    review = std::move(*frozen);
  }
  const std::size_t total = review.changes.size();
  if (offset > total) return std::unexpected(refusal(kInvalidReviewOffset));
  const std::size_t start = static_cast<std::size_t>(offset);
  // The check above keeps this subtraction from wrapping. With a page size of 20 and 45 changes,
  // offset 40 gives 5 changes and a null next_offset, and offset 45 gives none.
  const std::size_t length = std::min(kReviewPage, total - start);
  std::vector<projects::Change> page(review.changes.begin() + static_cast<std::ptrdiff_t>(start),
                                     review.changes.begin() + static_cast<std::ptrdiff_t>(start + length));
  // Diffs are cut after the page is chosen, so the work is limited to the changes that are sent.
  // The page holds copies, since the review's own list is replaced by it on the next line.
  for (projects::Change& change : page) change.diff = text::cut_with_more_marker(change.diff, kDiffLimit);
  review.changes = std::move(page);
  auto value = to_value(review);
  if (!value) return value;
  json::Object answer;
  answer.push_back("review", std::move(*value));
  answer.push_back("total_changes", Value(static_cast<std::uint64_t>(total)));
  answer.push_back("next_offset", start + length < total ? Value(static_cast<std::uint64_t>(start + length)) : Value());
  return Value(std::move(answer));
}

[[nodiscard]] FolderAnswer file_contents(ProjectStore& store, const std::string& binding_id, const std::string& review_id,
                     const std::string& path) {
  if (holds_nul(path)) return std::unexpected(refusal(kPathHoldsNul));
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto binding = binding_by_id(locked->db(), binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto copy = checked_binding_copy(locked->db(), locked->copies(), *binding);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto file = projects::read_review_file(locked->copies(), copy->id, review_id, path);
  if (!file) return std::unexpected(owner_copy_error(file.error(), kPathNotInReview));
  json::Object answer;
  // The read succeeded but gave no contents. The null text tells this apart from an empty file,
  // whose text is an empty string; both have 0 bytes.
  if (!*file) {
    answer.push_back("text", Value());
    answer.push_back("bytes", Value(0));
    answer.push_back("binary", Value(false));
    answer.push_back("truncated", Value(false));
    return Value(std::move(answer));
  }
  const std::string& bytes = **file;
  // A NUL is valid UTF-8, so it needs its own test; many binary files would pass as text without
  // it.
  const bool text = os::is_valid_utf8(bytes) && bytes.find('\0') == std::string::npos;
  answer.push_back("binary", Value(!text));
  // The cut falls on a character boundary, so the text can be a few bytes shorter than the limit.
  // A client should compare against the full size sent as "bytes" and rely on "truncated", which
  // is also set for a long binary file that sends no text.
  answer.push_back("text", text ? Value(text::cut_at_char_boundary(bytes, kContentsLimit)) : Value());
  answer.push_back("bytes", Value(static_cast<std::uint64_t>(bytes.size())));
  answer.push_back("truncated", Value(bytes.size() > kContentsLimit));
  return Value(std::move(answer));
}

// Works in two calls. Without `expected` it inspects the folder and returns what reconnecting
// would rest on; the client sends that record back as `expected`, and the copy store then
// reconnects against it or refuses if the folder has changed in between.
[[nodiscard]] FolderAnswer reconnect(ProjectStore& store, host::Host& host, const std::string& binding_id,
                 const std::optional<projects::WorkspaceReconnection>& expected) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto binding = binding_by_id(locked->db(), binding_id);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // The claim is a local that lasts until the function returns, so it covers both the checks below
  // and the reconnection itself.
  auto claim = claim_binding_agent(store, host, *binding, kStopBeforeReconnect);
  if (!claim) return std::unexpected(std::move(claim.error()));
  if (locked->deleting().contains(binding->agent)) return std::unexpected(refusal(kFilesBeingDeleted));
  auto current = current_binding_of_agent(locked->db(), binding->agent);
  if (!current) return std::unexpected(std::move(current.error()));
  // The binding was found by an id the client may have held for a while. It has to be still the
  // agent's current one and ready, or the reconnection would act on a workspace the agent no
  // longer uses.
  if (!*current || (*current)->id != binding->id || (*current)->status != BindingStatus::Ready) {
    return std::unexpected(refusal(kWorkspaceChanged));
  }
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  if (binding->desktop != state->active_desktop) return std::unexpected(refusal(kDesktopSelectionChanged));
  if (state->agent(binding->agent) == nullptr) return std::unexpected(refusal(kAssociatedAgentUnavailable));
  if (auto paths = check_binding_paths(*binding, locked->paths()); !paths) return std::unexpected(std::move(paths.error()));
  if (!binding->copy_id) return std::unexpected(refusal(kCopyUnavailable));
  if (expected) {
    if (auto done = projects::reconnect_copy(locked->copies(), *binding->copy_id, *expected); !done) {
      // The owner checks the folder again and confirms anew.
      return std::unexpected(owner_copy_error(done.error(), kFolderChangedAfterConfirmation));
    }
    return to_value(*expected);
  }
  auto prepared = projects::inspect_reconnection(locked->copies(), *binding->copy_id);
  if (!prepared) return std::unexpected(copy_store_error(prepared.error()));
  return to_value(*prepared);
}

[[nodiscard]] FolderAnswer discard(ProjectStore& store, host::Host& host, const std::string& binding_id) {
  // Both are declared outside the locked block because they must outlive the lock: the removal is
  // finished after it, and the claim has to last until then.
  std::optional<host::LaunchReservation> claim;
  projects::PendingDeletion removal;
  {
    auto locked = store.lock();
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto binding = binding_by_id(locked->db(), binding_id);
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (binding->copy_id) {
      // Tested before anything is claimed or moved, as an apply in hand is still working with this
      // copy.
      if (auto free = check_no_apply_in_hand(*locked, *binding->copy_id); !free) {
        return std::unexpected(std::move(free.error()));
      }
    }
    auto claimed = claim_binding_agent(store, host, *binding, kStopAgentForFiles);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    claim = std::move(*claimed);
    auto copy = checked_binding_copy(locked->db(), locked->copies(), *binding);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (std::holds_alternative<projects::Backing::Legacy>(copy->backing.v)) {
      return std::unexpected(refusal(kLegacyHistoryOnly));
    }
    auto begun = projects::begin_discard_workspace(locked->copies(), copy->id);
    if (!begun) return std::unexpected(copy_store_error(begun.error()));
    removal = std::move(*begun);
    // Set while the lock is still held, so a view built right after it shows zero bytes and not
    // the size measured before the discard.
    locked->disk_usage()[binding->id] = 0;
  }
  // The copy is Discarded already; its files, moved aside, go with the
  // store let go (and, should this not end, with the copy's deletion). The
  // agent's claim keeps it from starting on them meanwhile.
  store.pace_folder_work("discard");
  // An error here reports that the files could not be removed; it does not undo the discard, which
  // was recorded in the block above.
  if (auto removed = projects::finish_private_deletion(std::move(removal)); !removed) {
    return std::unexpected(copy_store_error(removed.error()));
  }
  json::Object answer;
  answer.push_back("discarded", Value(true));
  return Value(std::move(answer));
}

// Registers a folder for a desktop, or refreshes the record it already has there. The checks on
// the file system come first, without the store lock, and the lock is taken when the records are
// read and written.
[[nodiscard]] FolderAnswer register_folder(ProjectStore& store, host::Host& host, const Uuid& desktop, const std::string& folder_path) {
  if (holds_nul(folder_path)) return std::unexpected(refusal(kPathHoldsNul));
  // Records are looked up by the resolved path, so two spellings of one folder, for instance
  // through a link, lead to the same record.
  const auto path = os::canonical_path(folder_path);
  if (!path) return std::unexpected(refusal(kSelectedFolderUnavailable));
  if (!is_directory(*path)) return std::unexpected(refusal(kChooseFolderNotFile));
  auto identity = open_folder_identity(*path);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const auto parts = os::path_components(*path);
  // The root has no components and thus no last one to take a name from; parts.back() on the next
  // line needs this check.
  if (parts.empty()) return std::unexpected(refusal(kBelowRoot));
  const std::string name = os::utf8_lossy(parts.back());
  auto overlap = paths_overlap(*path, store.paths().data_dir);
  if (!overlap) return std::unexpected(std::move(overlap.error()));
  if (*overlap) return std::unexpected(refusal(kOutsideAppData));

  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  if (state->desktop(desktop) == nullptr) return std::unexpected(refusal(kDesktopGone));
  auto existing = folder_record_by_path(locked->db(), desktop, *path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  FolderRecord record;
  if (*existing) {
    record = std::move(**existing);
    // The path alone does not prove that this is the same folder, since it may have been deleted
    // and made again. Device, inode and volume must agree as well before the record is returned
    // without a write.
    const bool same = record.device == identity->device && record.inode == identity->inode &&
                      record.volume == identity->volume;
    if (!record.removed && same) return available_value({record.id, record.desktop, record.name, record.path});
  } else {
    auto all = list_folder_records(locked->db());
    if (!all) return std::unexpected(std::move(all.error()));
    // The limit applies to new rows only. A removed or replaced folder reuses its record and id,
    // so it can be registered again even when the table is full.
    if (all->size() >= kFolderRowLimit) return std::unexpected(refusal_of(kFolderLimit, kFolderRowLimit));
    record.id = new_id();
    record.desktop = desktop;
    record.path = *path;
  }
  record.name = name;
  record.device = identity->device;
  record.inode = identity->inode;
  record.volume = identity->volume;
  record.removed = false;
  if (auto written = upsert_folder_record(locked->db(), record); !written) return std::unexpected(std::move(written.error()));
  return available_value({record.id, record.desktop, record.name, record.path});
}

[[nodiscard]] FolderAnswer remove_folder(ProjectStore& store, host::Host& host, const Uuid& folder) {
  auto locked = store.lock();
  if (!locked) return std::unexpected(std::move(locked.error()));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  auto record = folder_record_by_id(locked->db(), folder);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::unexpected(refusal(kFolderNotRegisteredHere));
  if (!(*record)->removed) {
    (*record)->removed = true;
    if (auto written = upsert_folder_record(locked->db(), **record); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  json::Object answer;
  answer.push_back("removed", Value(true));
  return Value(std::move(answer));
}

[[nodiscard]] FolderAnswer prepare_workspace(ProjectStore& store, host::Host& host, const Uuid& agent_id, const Uuid& folder,
                          bool direct) {
  // The desktop is taken from the agent's own record and not from the request, so the folder is
  // prepared for the desktop the agent is on.
  Uuid desktop;
  {
    auto state = host::load_app_state(host);
    if (!state) return std::unexpected(std::move(state.error()));
    const domain::Agent* agent = state->agent(agent_id);
    if (agent == nullptr) return std::unexpected(refusal(domain::kAgentGone));
    desktop = agent->desktop;
  }
  const domain::Principal user = domain::Principal::user();
  // The request is made in the user's name. With `direct` the agent is given the folder itself and
  // the answer just confirms it; otherwise a launch copy is prepared and its binding is the
  // answer.
  if (direct) {
    if (auto chosen = choose_direct_folder(store, host, user, desktop, agent_id, folder); !chosen) {
      return std::unexpected(std::move(chosen.error()));
    }
    json::Object answer;
    answer.push_back("direct", Value(true));
    return Value(std::move(answer));
  }
  auto binding = prepare_launch_copy(store, host, user, desktop, agent_id, folder);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return to_value(*binding);
}

namespace {

// One directory offered for choice. The key is the lowercased name and serves the sorting alone;
// it is not part of the answer.
struct BrowseEntry {
  std::string name;
  std::string path;
  std::string key;
};

}  // namespace

[[nodiscard]] FolderAnswer browse(const ProjectStore& store, const std::string& folder_path, std::uint64_t offset) {
  if (holds_nul(folder_path)) return std::unexpected(refusal(kPathHoldsNul));
  if (!folder_path.starts_with('/')) return std::unexpected(refusal(kAbsoluteFolder));
  const auto path = os::canonical_path(folder_path);
  if (!path) return std::unexpected(refusal(kVmFolderUnavailable));
  // The resolved path must be the one asked for, so a path that leads through a link or ".." is
  // refused, not silently followed. The directory shown is then the one that was named.
  if (!os::same_path(*path, folder_path) || !is_directory(*path)) return std::unexpected(refusal(kRealFolder));
  const std::string& data = store.paths().data_dir.native();
  // The application's own data directory and what lies in it cannot be browsed; the loop below
  // also leaves it out when its parent is listed.
  if (os::path_within(*path, data)) return std::unexpected(refusal(kPrivateStateNotProject));

  int fd;
  do {
    // O_DIRECTORY makes the open fail if the path has stopped being a directory since the check
    // above, and a call interrupted by a signal is tried again.
    fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(sys_error("open", *path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // close may change errno, so the reason for the failure is saved first. The descriptor still
    // belongs to this function here, because fdopendir did not take it over.
    const int err = errno;
    ::close(fd);
    return std::unexpected(sys_error("opendir", *path, err));
  }
  // closedir also closes the descriptor, so from here on each return releases both, and a separate
  // close would be a second one.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<BrowseEntry> entries;
  std::size_t read = 0;
  while (true) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call is what makes the test below tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(sys_error("readdir", *path, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts files as well as directories, before the stat call, so the limit bounds the work done
    // and not just the length of the result.
    if (++read > kBrowseEntryLimit) return std::unexpected(refusal(kTooManyEntries));
    struct stat st{};
    // Links are not followed, so a link to a directory is not listed. This agrees with the check
    // above, which would refuse to open it.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(sys_error("fstatat", *path + "/" + std::string(name), errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    // The root already ends in a slash: "/" and "srv" give "/srv", while "/srv" and "data" give
    // "/srv/data". Without the distinction, entries of the root would begin with two slashes.
    const std::string prefix = *path == "/" ? "/" : *path + "/";
    if (os::path_within(prefix + std::string(name), data)) continue;
    // A name that is not text is shown with replacement characters.
    std::string shown = os::utf8_lossy(name);
    std::string key = domain::unicode_lower(shown);
    entries.push_back({shown, prefix + shown, std::move(key)});
  }
  // Sorting by the lowercased key puts "apps" before "Build". Names with equal keys stay in the
  // order in which the directory gave them.
  std::ranges::stable_sort(entries, {}, &BrowseEntry::key);
  if (offset > entries.size()) return std::unexpected(refusal(kInvalidFolderOffset));
  const std::size_t start = static_cast<std::size_t>(offset);
  const std::size_t length = std::min(kBrowsePage, entries.size() - start);
  json::Array page;
  for (std::size_t i = start; i < start + length; ++i) {
    json::Object item;
    item.push_back("name", Value(entries[i].name));
    item.push_back("path", Value(entries[i].path));
    page.push_back(Value(std::move(item)));
  }
  json::Object answer;
  answer.push_back("path", Value(*path));
  // At the root the parent is null, which tells a client that there is no further step up.
  answer.push_back("parent", *path == "/" ? Value() : Value(std::filesystem::path(*path).parent_path().native()));
  answer.push_back("entries", Value(std::move(page)));
  answer.push_back("next_offset",
                   start + length < entries.size() ? Value(static_cast<std::uint64_t>(start + length)) : Value());
  return Value(std::move(answer));
}


[[nodiscard]] FolderAnswer apply(ProjectStore& store, host::Host& host, const std::string& binding_id, const std::string& review_id,
             const std::vector<std::string>& paths) {
  // The upper bound is the same page size that apply_paths uses, so a page from there can be sent
  // back here as it is.
  if (paths.empty() || paths.size() > kApplyPathsPage) return std::unexpected(refusal(kApplyPathCount));
  if (std::any_of(paths.begin(), paths.end(), holds_nul)) return std::unexpected(refusal(kPathHoldsNul));
  auto report = apply_binding(store, host, binding_id, review_id, paths);
  if (!report) return std::unexpected(std::move(report.error()));
  // The apply has run once by now; only the formatting is repeated inside fitted_answer, and it
  // reads the report without changing it.
  return fitted_answer([&](std::size_t budget) { return apply_report_value(*report, budget); });
}

namespace {

// The report's object, its lists cut to what `left` holds, which keeps what
// they leave; `whole` gives each list's length.
[[nodiscard]] std::expected<Value, AppError> apply_report_object(const projects::ApplyReport& report,
                                                                 const ApplyListTotals& whole, std::size_t& left) {
  // The report is rebuilt member by member, leaving out the four lists, so long lists are not
  // converted just to be thrown away. A new member of the report has to be copied here to reach
  // the answer.
  projects::ApplyReport shown;
  shown.copy_id = report.copy_id;
  shown.review_id = report.review_id;
  shown.outcome = report.outcome;
  shown.uncertain = report.uncertain;
  if (report.error) shown.error = text::cut_with_more_marker(*report.error, kReportErrorLimit);
  auto value = to_value(shown);
  if (!value) return value;
  json::Object& object = value->as_object();
  CutApplyLists lists = cut_apply_lists(report, whole, left);
  // The converted object already has these names with empty arrays, so they are replaced; "totals"
  // is not one of the report's members and is added.
  object.insert_or_assign("applied", std::move(lists.applied));
  object.insert_or_assign("conflicts", std::move(lists.conflicts));
  object.insert_or_assign("skipped", std::move(lists.skipped));
  object.insert_or_assign("remaining", std::move(lists.remaining));
  object.push_back("totals", std::move(lists.totals));
  return value;
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> apply_report_value(const projects::ApplyReport& report,
                                                        std::size_t list_budget) {
  // Needs a report with whole lists, as its totals are counted from them. The budget is a copy, so
  // what the lists leave does not reach the caller.
  return apply_report_object(report, list_totals(report), list_budget);
}

[[nodiscard]] FolderAnswer apply_paths(ProjectStore& store, const std::string& binding_id, const std::string& list,
                         std::uint64_t offset) {
  using Paths = std::vector<std::string> projects::ApplyReport::*;
  // Ties each name a client may ask for to the member that holds the list. The names are those of
  // the "totals" object, so a client can ask for the rest of any list it saw cut.
  static constexpr std::pair<std::string_view, Paths> kLists[] = {
      {"applied", &projects::ApplyReport::applied},
      {"conflicts", &projects::ApplyReport::conflicts},
      {"skipped", &projects::ApplyReport::skipped},
      {"remaining", &projects::ApplyReport::remaining},
  };
  const auto named = std::ranges::find(kLists, std::string_view(list), &std::pair<std::string_view, Paths>::first);
  if (named == std::end(kLists)) return std::unexpected(refusal(kUnknownApplyList));
  std::optional<projects::ApplyReport> report;
  {
    auto locked = store.lock();
    if (!locked) return std::unexpected(std::move(locked.error()));
    auto binding = binding_by_id(locked->db(), binding_id);
    if (!binding) return std::unexpected(std::move(binding.error()));
    auto copy = checked_binding_copy(locked->db(), locked->copies(), *binding);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // The journals of an apply in hand are still being written.
    if (auto free = check_no_apply_in_hand(*locked, copy->id); !free) return std::unexpected(std::move(free.error()));
    auto last = projects::last_apply_report(locked->copies(), copy->id);
    if (!last) return std::unexpected(copy_store_error(last.error()));
    report = std::move(*last);
  }
  if (!report) return std::unexpected(refusal(kNoApplyRecorded));
  // The report was moved out of the locked block, so this reference and the paging below need no
  // lock. named->second picks the member that belongs to the requested list.
  const std::vector<std::string>& paths = (*report).*(named->second);
  if (offset > paths.size()) return std::unexpected(refusal(kInvalidApplyListOffset));
  const std::size_t start = static_cast<std::size_t>(offset);
  // A page is sent back as the paths of one apply request, so it takes what
  // that request leaves beside its other members (far less than the answer
  // limit leaves beside this answer's), also when the client writes a space
  // after each colon and comma and escapes every character outside printable
  // ASCII, as Python's json.dumps does by default.
  json::Object request;
  request.push_back("operation", Value("project_apply"));
  request.push_back("binding", Value(binding_id));
  request.push_back("review", Value(report->review_id));
  request.push_back("paths", Value(json::Array{}));
  // Four members have four colons and three commas between them, so a client that writes a space
  // after each adds seven bytes; eight covers them with one to spare.
  constexpr std::size_t kSpacedShell = 8;
  const std::size_t shell = json::to_text(Value(std::move(request))).size() + kSpacedShell;
  std::size_t left = shell < kApplyRequestLimit ? kApplyRequestLimit - shell : 0;
  json::Array page;
  std::size_t next = start;
  while (next < paths.size() && next - start < kApplyPathsPage) {
    const std::size_t bytes = escaped_listed_bytes(paths[next]);
    // A page ends at whichever comes first, the byte budget or the path count, and `next` then
    // points at the first path not sent. A path is measured in its escaped form, although the
    // answer itself may carry it in a shorter one.
    if (bytes > left) break;
    left -= bytes;
    page.push_back(Value(paths[next]));
    ++next;
  }
  json::Object answer;
  answer.push_back("list", Value(std::string(named->first)));
  answer.push_back("paths", Value(std::move(page)));
  answer.push_back("total", count_value(paths.size()));
  answer.push_back("next_offset", next < paths.size() ? count_value(next) : Value());
  return Value(std::move(answer));
}

[[nodiscard]] FolderAnswer save_branch(ProjectStore& store, host::Host& host, const std::string& binding_id, const std::string& review_id) {
  auto report = save_binding_branch(store, host, binding_id, review_id);
  if (!report) return std::unexpected(std::move(report.error()));
  return to_value(*report);
}

namespace {

// A merge report as the view shows it: its lists and its review's changes
// (each diff cut as in a review page) cut to what `budget` leaves, with
// their totals; the whole review is read through its child's binding.
[[nodiscard]] std::expected<Value, AppError> merge_report_value(const projects::MergeReport& report, std::size_t& budget) {
  // The lists are emptied before the conversion, so `value` holds just the fixed part. That part
  // is not charged to the budget: the caller has measured it in the bare form, where the budget is
  // 0.
  projects::MergeReport shown = report;
  shown.applied.clear();
  shown.conflicts.clear();
  if (shown.review) shown.review->changes.clear();
  auto value = to_value(shown);
  if (!value) return value;
  json::Object& object = value->as_object();
  object.insert_or_assign("applied", cut_path_list(report.applied, budget));
  object.insert_or_assign("conflicts", cut_path_list(report.conflicts, budget));
  if (report.review) {
    json::Array changes;
    for (const projects::Change& whole : report.review->changes) {
      projects::Change change = whole;
      change.diff = text::cut_with_more_marker(change.diff, kDiffLimit);
      auto item = to_value(change);
      if (!item) return item;
      const std::size_t bytes = json::to_text(*item).size() + 1;
      // Stops at the first change that does not fit, as with paths. Applied and conflicts were
      // served before, so the changes get what those lists left, and with a budget of 0 none is
      // added.
      if (bytes > budget) break;
      budget -= bytes;
      changes.push_back(std::move(*item));
    }
    // The changes belong inside the nested review object, so they replace its empty array there
    // and not a member of the report.
    if (Value* review = object.find("review"); review != nullptr && review->is_object()) {
      review->as_object().insert_or_assign("changes", Value(std::move(changes)));
    }
  }
  json::Object totals;
  totals.push_back("applied", count_value(report.applied.size()));
  totals.push_back("conflicts", count_value(report.conflicts.size()));
  // Counted from the untouched report and not from what was sent, so a client can tell that a list
  // was cut.
  totals.push_back("changes", count_value(report.review ? report.review->changes.size() : 0));
  object.push_back("totals", Value(std::move(totals)));
  return value;
}

}  // namespace

[[nodiscard]] std::expected<json::Value, AppError> project_entry_object(const ProjectEntry& entry,
                                                          std::size_t list_budget) {
  // A copy is taken because the goal and the error are shortened for display; the entry itself
  // stays as it is, which matters since projects_view calls this twice for one entry. With a list
  // budget of 0 the result is the bare form that the first call measures.
  ProjectBinding binding = entry.binding;
  binding.goal = text::cut_with_more_marker(binding.goal, kGoalLimit);
  if (binding.error) binding.error = text::cut_with_more_marker(*binding.error, kProblemLimit);
  auto binding_value = to_value(binding);
  if (!binding_value) return binding_value;
  auto copy = value_or_null(entry.copy);
  if (!copy) return copy;
  // The apply's lists come first; the merge has what they leave.
  std::size_t left = list_budget;
  std::expected<Value, AppError> last_apply = Value();
  // The report here is a head whose lists are already shortened, so the totals kept with it are
  // passed on; counting its lists would give numbers that are too small.
  if (entry.last_apply) last_apply = apply_report_object(entry.last_apply->report, entry.last_apply->totals, left);
  if (!last_apply) return last_apply;
  std::expected<Value, AppError> last_merge = Value();
  if (entry.last_merge) last_merge = merge_report_value(*entry.last_merge, left);
  if (!last_merge) return last_merge;
  const auto number = [](const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(); };
  json::Object object;
  object.push_back("binding", std::move(*binding_value));
  object.push_back("current", Value(entry.current));
  object.push_back("copy", std::move(*copy));
  object.push_back("last_apply", std::move(*last_apply));
  if (entry.applying) {
    json::Object applying;
    applying.push_back("applied", count_value(entry.applying->applied));
    applying.push_back("selected", count_value(entry.applying->selected));
    object.push_back("applying", Value(std::move(applying)));
  } else {
    // An explicit null keeps the member present when no apply is running, so a client can read the
    // same members from each entry.
    object.push_back("applying", Value());
  }
  object.push_back("last_merge", std::move(*last_merge));
  object.push_back("problem",
                   entry.problem ? Value(text::cut_with_more_marker(*entry.problem, kProblemLimit)) : Value());
  object.push_back("changed_files", number(entry.changed_files));
  object.push_back("disk_bytes", number(entry.disk_bytes));
  object.push_back("size_checked", Value(entry.size_checked));
  object.push_back("removable", Value(entry.removable));
  object.push_back("idle", Value(entry.idle));
  object.push_back("reconnectable", Value(entry.reconnectable));
  return Value(std::move(object));
}

void keep_bindings_in(std::vector<ProjectBinding>& bindings, const std::set<std::string>& ids) {
  // Erases in place and leaves the remaining bindings in their order. With an empty set of ids,
  // nothing is kept.
  std::erase_if(bindings, [&](const ProjectBinding& b) { return !ids.contains(b.id); });
}

}  // namespace zintu::host_projects
