/*
 * Keeps project bindings as rows that hold a JSON record beside the columns id, agent and current,
 * and ties them to the working copies of the copy store. A binding enters as its agent's current
 * one, earlier ones staying behind as history, and its record is rewritten as the copy's state
 * becomes known. Every read goes through one parser, which applies the same size limit as the
 * writer. When the table is full, a binding whose work is over can be removed together with its
 * copy. Opening the store settles the bindings whose preparation did not finish before anyone else
 * gets the store.
 */
#include "host_projects/bindings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "host/agent_runs.h"
#include "host/handle.h"
#include "host/reports.h"
#include "host/state.h"
#include "host_projects/folders.h"
#include "zintu/os/paths.h"
#include "zintu/os/utf8.h"
#include "zintu/projects/deletion.h"
#include "zintu/projects/landing.h"

namespace zintu::host_projects {
namespace {

// Reads column 0, so a query that uses it must select the record first.
[[nodiscard]] std::expected<std::string, AppError> read_text(const store::Row& row) { return row.text(0); }

// Parsing alone would admit other spellings of the same id. Ids are compared as text and used as
// directory names here, so the text must be the one to_string gives.
bool canonical_uuid(std::string_view text) {
  Uuid parsed;
  return uuid_refusal(text, &parsed).empty() && parsed.to_string() == text;
}

std::string joined(const std::filesystem::path& dir, std::string_view name) { return (dir / name).native(); }

// Whether `copy` was made for `binding`: same workspace and source, or a
// source that joined with the copy's working directory (relative to its
// workspace) gives the binding's source.
bool copy_matches(const projects::WorkingCopy& copy, const ProjectBinding& binding) {
  if (!os::same_path(copy.workspace, binding.workspace)) return false;
  if (os::same_path(copy.source, binding.source)) return true;
  // With the working directory inside the workspace, the workspace's components are a prefix of
  // the directory's, which the loop below counts on when it starts at their number.
  if (!os::path_within(copy.cwd, copy.workspace)) return false;
  const auto cwd = os::path_components(copy.cwd);
  // For source "/p", workspace "/w/1" and working directory "/w/1/sub/x", the loop appends "sub"
  // and "x" and compares "/p/sub/x" with the binding's source. This covers a binding made for a
  // folder inside a project whose copy was taken from the project's root.
  std::string inside = copy.source;
  for (std::size_t i = os::path_components(copy.workspace).size(); i < cwd.size(); ++i) {
    inside += '/';
    inside += cwd[i];
  }
  return os::same_path(inside, binding.source);
}

}  // namespace

std::string_view binding_status_name(BindingStatus status) {
  // Indexed by the enumerator's value, so the names must stay in the order of BindingStatus; the
  // list in the JSON description below needs the same order.
  static constexpr std::string_view kNames[] = {"Preparing", "Ready", "Failed", "Interrupted"};
  return kNames[static_cast<std::size_t>(status)];
}

const json::Enum& json_description(json::Tag<BindingStatus>) {
  static constexpr json::Variant kNames[] = {{"Preparing"}, {"Ready"}, {"Failed"}, {"Interrupted"}};
  static constexpr json::Enum kEnum = json::unit_enum<BindingStatus>("BindingStatus", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<BindingOrigin::NewFiles>) {
  static constexpr json::Field kFields[] = {json::field<&BindingOrigin::NewFiles::seed>("seed")};
  static constexpr json::Record kRecord =
      json::struct_variant_record("BindingOrigin::NewFiles", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<BindingOrigin>) {
  // The numbers are positions in the variant `v`. Reordering its alternatives without changing
  // them would read stored origins as another kind.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&BindingOrigin::v, 0>("LocalFolder"),
      json::unit_variant<&BindingOrigin::v, 1>("IndependentFolder"),
      json::struct_variant<&BindingOrigin::v, 2>("NewFiles"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&BindingOrigin::v>("BindingOrigin", kVariants);
  return kEnum;
}

const json::Record& json_description(json::Tag<ProjectBinding>) {
  using B = ProjectBinding;
  // These names are the stored format. kDefault lets a stored record lack the field; a field added
  // without it could make existing rows unreadable, and list_bindings fails as a whole on the
  // first such row.
  static constexpr json::Field kFields[] = {
      json::field<&B::id>("id"),
      json::field<&B::agent>("agent"),
      json::field<&B::desktop>("desktop"),
      json::field<&B::task>("task"),
      json::field<&B::copy_id>("copy_id"),
      json::field<&B::source>("source"),
      json::field<&B::workspace>("workspace"),
      json::field<&B::cwd>("cwd", json::kDefault),
      json::field<&B::branch>("branch", json::kDefault),
      json::field<&B::base>("base", json::kDefault),
      json::field<&B::backing>("backing", json::kDefault),
      json::field<&B::uses_lfs>("uses_lfs", json::kDefault),
      json::field<&B::elapsed_ms>("elapsed_ms", json::kDefault),
      json::field<&B::repo>("repo", json::kDefault),
      json::field<&B::goal>("goal"),
      json::field<&B::status>("status"),
      json::field<&B::error>("error"),
      // The last three may be left off the array form too.
      json::field<&B::parent_binding>("parent_binding", json::kDefault),
      json::field<&B::origin>("origin", json::kDefault),
      json::field<&B::folder>("folder", json::kDefault),
  };
  static constexpr json::Record kRecord = json::record("ProjectBinding", kFields);
  return kRecord;
}

[[nodiscard]] std::expected<std::string, AppError> write_binding_record(const ProjectBinding& binding) {
  std::string text = json::to_json(binding);
  // The limit is the one parse_binding_record applies, so a record too large to be read back is
  // refused before it reaches the table.
  if (text.size() > kRecordBound) return std::unexpected(refusal(kBindingTooLarge));
  return text;
}

[[nodiscard]] std::expected<ProjectBinding, AppError> parse_binding_record(std::string_view text) {
  if (text.size() > kRecordBound) return std::unexpected(refusal(kBindingTooLarge));
  auto binding = json::from_text<ProjectBinding>(text);
  if (!binding) return std::unexpected(std::move(binding.error()));
  // The absent copy id travels as a null pointer and is skipped. Text that is no UUID gives the
  // parser's own error, while a UUID in an unusual spelling gets the message paired with the
  // field.
  for (auto [value, message] : {std::pair<const std::string*, std::string_view>{&binding->id, kInvalidBindingId},
                                {binding->copy_id ? &*binding->copy_id : nullptr, kInvalidCopyId}}) {
    if (value == nullptr) continue;
    if (auto parsed = Uuid::parse(*value); !parsed) return std::unexpected(std::move(parsed.error()));
    if (!canonical_uuid(*value)) return std::unexpected(refusal(message));
  }
  return std::move(*binding);
}

[[nodiscard]] std::expected<ProjectBinding, AppError> binding_by_id(store::Connection& db, std::string_view id) {
  auto text = store::query_row(db, "SELECT record FROM bindings WHERE id=?1", {store::Text{id}}, read_text);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(refusal(kBindingGone));
  auto binding = parse_binding_record(**text);
  if (!binding) return binding;
  // The id is stored twice, in the column and inside the record; a row whose two ids differ is
  // refused rather than handed out under the wrong one.
  if (binding->id != id) return std::unexpected(refusal(kBindingIdentityMismatch));
  return binding;
}

[[nodiscard]] std::expected<std::optional<ProjectBinding>, AppError> current_binding_of_agent(store::Connection& db,
                                                                               const Uuid& agent) {
  const std::string key = agent.to_string();
  auto text =
      store::query_row(db, "SELECT record FROM bindings WHERE agent=?1 AND current=1", {store::Text{key}}, read_text);
  if (!text) return std::unexpected(std::move(text.error()));
  // An agent without a current binding is an ordinary result, an empty optional, unlike an unknown
  // id in binding_by_id.
  if (!*text) return std::optional<ProjectBinding>();
  auto binding = parse_binding_record(**text);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return std::optional<ProjectBinding>(std::move(*binding));
}

[[nodiscard]] std::expected<std::vector<std::pair<ProjectBinding, bool>>, AppError> list_bindings(store::Connection& db) {
  // Row order is normally the order of insertion, and updates leave it alone, so make_binding_room
  // meets older bindings first.
  auto stmt = store::Statement::prepare(db, "SELECT record, current FROM bindings ORDER BY rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<std::pair<ProjectBinding, bool>> rows;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row) return std::unexpected(std::move(has_row.error()));
    if (!*has_row) return rows;
    // Reached with one more row in hand: a table at exactly the limit is returned whole, and one
    // row beyond it is an error, not a shortened list.
    if (rows.size() == kBindingRowLimit) return std::unexpected(refusal(kBindingCountLimit));
    auto text = stmt->row().text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    auto current = stmt->row().integer(1);
    if (!current) return std::unexpected(std::move(current.error()));
    auto binding = parse_binding_record(*text);
    if (!binding) return std::unexpected(std::move(binding.error()));
    rows.emplace_back(std::move(*binding), *current == 1);
  }
}

namespace {

// Whether the binding's work is over, so that it may go to make room.
[[nodiscard]] std::expected<bool, AppError> work_is_over(ProjectStoreGuard& locked, const ProjectBinding& binding) {
  // A binding to new files is not removed to make room, whatever its status.
  if (std::holds_alternative<BindingOrigin::NewFiles>(binding.origin.v)) return false;
  if (!binding.copy_id) {
    struct stat st{};
    // Without a copy, the binding may go if it failed and its workspace does not exist. lstat also
    // sees a dangling link as present, and an error other than ENOENT, such as a refused
    // permission, proves nothing and keeps the binding. errno is read directly after the call that
    // sets it.
    return binding.status == BindingStatus::Failed && ::lstat(binding.workspace.c_str(), &st) != 0 && errno == ENOENT;
  }
  auto copy = projects::read_working_copy(locked.copies(), *binding.copy_id);
  if (!copy) return false;  // what cannot be read is left for the user to see
  // A copy recorded for another workspace is not this binding's to judge.
  if (copy->workspace != binding.workspace) return false;
  if (copy->status == projects::CopyStatus::Discarded || copy->status == projects::CopyStatus::Collected) return true;
  if (copy->status != projects::CopyStatus::Applied) return false;
  // Being applied is not enough: a missing or unreadable report, or one that leaves changes
  // unapplied, keeps the binding.
  auto last = projects::last_apply_report(locked.copies(), copy->id);
  if (!last || !*last) return false;
  return projects::leaves_nothing_unapplied(**last);
}

// Removes the binding's copy, its workspace and its row, under the lock.
[[nodiscard]] std::expected<void, AppError> prune_binding(ProjectStoreGuard& locked, const ProjectBinding& binding) {
  // The copy goes before the row. If its deletion fails, the row is still there to name the copy
  // and a later call can try again; the reverse order could leave a copy that no binding refers
  // to.
  if (binding.copy_id) {
    auto pending = projects::begin_delete_copy(locked.copies(), *binding.copy_id, locked.paths().project_work.native());
    if (!pending) return std::unexpected(copy_store_error(pending.error()));
    if (auto done = projects::finish_private_deletion(std::move(*pending)); !done) {
      return std::unexpected(copy_store_error(done.error()));
    }
  }
  auto deleted = store::execute(locked.db(), "DELETE FROM bindings WHERE id=?1", {store::Text{binding.id}});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  locked.disk_usage().erase(binding.id);
  return {};
}

}  // namespace

// Returns true when there is space for one more row, and false when the table is full and no
// binding may go. One removal is enough, since list_bindings fails on a table above the limit.
[[nodiscard]] std::expected<bool, AppError> make_binding_room(ProjectStore& store, ProjectStoreGuard& locked,
                                                             host::Host& host, const Uuid& for_agent) {
  auto rows = list_bindings(locked.db());
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->size() < kBindingRowLimit) return true;
  std::vector<ProjectBinding> all;
  all.reserve(rows->size());
  for (const auto& [binding, current] : *rows) all.push_back(binding);
  // History first, then an agent's current binding whose work is over (a
  // copy discarded or applied whole stays its agent's current one until it
  // is given a folder again): else every agent that once had a copy would
  // hold its place for good.
  for (const bool currents : {false, true}) {
    for (const auto& [binding, current] : *rows) {
      // A binding that another one names as its parent must stay: checked_binding_copy looks the
      // parent up by id and would fail for the child.
      if (current != currents || locked.deleting().contains(binding.agent) ||
          has_dependent_child_binding(all, {binding.id})) {
        continue;
      }
      auto over = work_is_over(locked, binding);
      if (!over) return std::unexpected(std::move(over.error()));
      if (!*over) continue;
      // An agent that runs or starts, or has a terminal open, may still be
      // in its workspace: its binding stays. The caller holds `for_agent`'s
      // claim already.
      std::optional<host::LaunchReservation> claim;
      // `claim` is declared outside this block so that the reservation lasts until the binding is
      // pruned. A refused claim is no error; the search goes on with the next row. History rows
      // need no claim.
      if (current && binding.agent != for_agent) {
        auto claimed = host::run_table_of(host).claim_or_refuse(binding.agent, "busy");
        if (!claimed) continue;
        claim = std::move(*claimed);
      }
      // Asked after the claim is taken, because the claim covers runs and starts while terminals
      // are tracked apart from it.
      if (current && !agent_has_no_terminals(store, binding.agent)) continue;
      if (auto pruned = prune_binding(locked, binding); !pruned) return std::unexpected(std::move(pruned.error()));
      return true;
    }
  }
  return false;
}

[[nodiscard]] std::expected<void, AppError> insert_current_binding(store::Connection& db, const ProjectBinding& binding) {
  const std::string agent = binding.agent.to_string();
  // One transaction covers both statements. Without it, a record refused for its size after the
  // UPDATE would leave the agent with no current binding.
  return in_transaction(db, [&]() -> std::expected<void, AppError> {
    // Has to come before the INSERT, or it would clear the new row's flag too. Changing no row is
    // fine: that is an agent's first binding.
    if (auto cleared = store::execute(db, "UPDATE bindings SET current=0 WHERE agent=?1", {store::Text{agent}});
        !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    auto text = write_binding_record(binding);
    if (!text) return std::unexpected(std::move(text.error()));
    auto inserted = store::execute(db, "INSERT INTO bindings(id, agent, current, record) VALUES (?1, ?2, 1, ?3)",
                                   {store::Text{binding.id}, store::Text{agent}, store::Text{*text}});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
}

[[nodiscard]] std::expected<void, AppError> update_binding_record(store::Connection& db, const ProjectBinding& binding) {
  auto text = write_binding_record(binding);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string agent = binding.agent.to_string();
  // `current` is left as it is, so a history row can be updated without becoming current again.
  // The agent is part of the condition: a record whose agent differs from the column changes no
  // row and is reported as disappeared.
  auto changed = store::execute(db, "UPDATE bindings SET record=?1 WHERE id=?2 AND agent=?3",
                                {store::Text{*text}, store::Text{binding.id}, store::Text{agent}});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return std::unexpected(refusal(kBindingDisappeared));
  return {};
}

[[nodiscard]] std::expected<void, AppError> check_binding_paths(const ProjectBinding& binding, const StorePaths& paths) {
  // The workspace is fixed by the id: the directory of that name below `project_work`.
  if (!os::same_path(joined(paths.project_work, binding.id), binding.workspace) || !binding.source.starts_with('/')) {
    return std::unexpected(refusal(kInvalidBindingPaths));
  }
  if (const auto* files = std::get_if<BindingOrigin::NewFiles>(&binding.origin.v)) {
    if (!os::same_path(joined(paths.seeds, files->seed.to_string()), binding.source)) {
      return std::unexpected(refusal(kInvalidNewFilesPaths));
    }
    // A binding without a parent must have the seed as its task, and an absent task counts as
    // different. One with a parent may have a task of its own while sharing the seed.
    if (!binding.parent_binding && binding.task != files->seed) return std::unexpected(refusal(kInvalidNewFilesPaths));
  } else {
    const std::string& data = paths.data_dir.native();
    // Tested in both directions: with data in "/d/z", a source "/d/z/a" lies inside it and a
    // source "/d" contains it, and both are refused.
    if (os::path_within(binding.source, data) || os::path_within(data, binding.source)) {
      return std::unexpected(refusal(kInvalidBindingPaths));
    }
    // An independent folder stands alone: no task, no parent, and the folder it was made for must
    // be recorded.
    if (std::holds_alternative<BindingOrigin::IndependentFolder>(binding.origin.v) &&
        (binding.task || binding.parent_binding || !binding.folder)) {
      return std::unexpected(refusal(kInvalidIndependentCopy));
    }
  }
  if (!os::absolute_plain_path(binding.source)) return std::unexpected(refusal(kSourceTraversal));
  return {};
}

[[nodiscard]] std::expected<projects::WorkingCopy, AppError> checked_binding_copy(store::Connection& db,
                                                                    const projects::CopyStore& copies,
                                                                    const ProjectBinding& binding) {
  if (!binding.copy_id) return std::unexpected(refusal(kCopyUnavailable));
  auto copy = projects::read_working_copy(copies, *binding.copy_id);
  if (!copy) return std::unexpected(copy_store_error(copy.error()));
  // Compared as exact text, unlike the path comparison in copy_matches. refresh_binding_from_copy
  // takes over the copy's source text, which makes this comparison hold afterwards.
  if (copy->workspace != binding.workspace || copy->source != binding.source) {
    return std::unexpected(refusal(kCopyProvenance));
  }
  std::optional<std::string> parent_copy;
  if (binding.parent_binding) {
    auto parent = binding_by_id(db, *binding.parent_binding);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!parent->copy_id) return std::unexpected(refusal(kParentCopyMissing));
    parent_copy = parent->copy_id;
  }
  auto fork_parent = projects::fork_parent_id(copies, copy->id);
  if (!fork_parent) return std::unexpected(copy_store_error(fork_parent.error()));
  // Two optionals are compared, so both may be empty. A forked copy whose binding names no parent
  // fails, as does a binding with a parent whose copy was not forked from that parent's copy.
  if (*fork_parent != parent_copy) return std::unexpected(refusal(kForkProvenance));
  return std::move(*copy);
}

// Changes the binding in memory; the caller has to store it. Status, error and workspace are left
// alone, so the caller also decides what the copy's state means for the binding.
void refresh_binding_from_copy(ProjectBinding& binding, const projects::WorkingCopy& copy) {
  binding.copy_id = copy.id;
  binding.source = copy.source;
  // An empty working directory means the top of the workspace.
  binding.cwd = copy.cwd.empty() ? copy.workspace : copy.cwd;
  binding.branch = copy.branch;
  binding.base = copy.base;
  binding.backing = copy.backing;
  binding.uses_lfs = copy.uses_lfs;
  binding.elapsed_ms = copy.elapsed_ms;
  binding.repo = copy.repo;
}

[[nodiscard]] std::expected<projects::WorkingCopy, AppError> keep_failed_copy_id(
    ProjectBinding& binding, std::expected<projects::WorkingCopy, projects::StoreError> prepared) {
  if (prepared) return std::move(*prepared);
  if (prepared.error().kind() == projects::StoreErrorKind::Preparation) {
    // A preparation may fail after its copy got an id. Keeping the id lets prune_binding delete
    // that copy later, provided the caller stores the binding.
    if (!prepared.error().copy_id().empty()) binding.copy_id = prepared.error().copy_id();
    // The callers say which preparation failed; the reason is what to show.
    return std::unexpected(AppError::from_text(prepared.error().text()));
  }
  return std::unexpected(copy_store_error(prepared.error()));
}

[[nodiscard]] std::expected<void, AppError> check_associated_agent(host::Host& host, const ProjectBinding& binding) {
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Agent* agent = state->agent(binding.agent);
  if (agent == nullptr) return std::unexpected(refusal(kAgentGone));
  if (agent->desktop != binding.desktop) return std::unexpected(refusal(kDesktopMismatch));
  // Cancelling counts as running, since the agent's run has not ended yet. The answer describes
  // the state as loaded by this call.
  if (agent->status == domain::AgentStatus::Running || agent->status == domain::AgentStatus::Cancelling) {
    return std::unexpected(refusal(kStopAgent));
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> allocate_task_workspace(host::Host& host, const ProjectBinding& binding) {
  if (!binding.task) return std::unexpected(refusal(kNoTask));
  auto state = host::load_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Task* task = state->task(*binding.task);
  if (task == nullptr) return std::unexpected(refusal(kTaskGone));
  // Both must match before anything is recorded, so a binding cannot give its workspace to a task
  // of another agent or desktop.
  if (task->assigned_agent != binding.agent || task->desktop != binding.desktop) {
    return std::unexpected(refusal(kTaskOwnership));
  }
  if (!os::is_valid_utf8(binding.workspace)) return std::unexpected(refusal(kInvalidWorkspace));
  // Calling this again for the same binding is harmless: the first call records the event, a later
  // one finds the same path and succeeds without a second event, and a different path is refused.
  if (!task->workspace) {
    return host::record_runtime_event(
        host, commands::RuntimeEvent{commands::RuntimeEvent::TaskWorkspaceAllocated{task->id, binding.workspace}});
  }
  if (*task->workspace != binding.workspace) return std::unexpected(refusal(kOtherTaskWorkspace));
  return {};
}

// Covers every binding passed in, history included if the caller lists it. The result has the form
// has_dependent_child_binding takes as `deleted`.
std::set<std::string> binding_ids_of_agents(const std::vector<ProjectBinding>& bindings, const std::set<Uuid>& agents) {
  std::set<std::string> ids;
  for (const ProjectBinding& b : bindings) {
    if (agents.contains(b.agent)) ids.insert(b.id);
  }
  return ids;
}

bool has_dependent_child_binding(const std::vector<ProjectBinding>& bindings, const std::set<std::string>& deleted) {
  return std::ranges::any_of(bindings, [&](const ProjectBinding& b) {
    // Children that are being deleted as well do not count: for parent P and child C, deleting {P}
    // gives true and deleting {P, C} gives false.
    return !deleted.contains(b.id) && b.parent_binding && deleted.contains(*b.parent_binding);
  });
}

bool seed_used_by_other_binding(const std::vector<ProjectBinding>& bindings, std::string_view id, const Uuid& seed) {
  return std::ranges::any_of(bindings, [&](const ProjectBinding& b) {
    const auto* files = std::get_if<BindingOrigin::NewFiles>(&b.origin.v);
    // The binding `id` is left out of the search, so the question can be asked while its own row
    // still exists. Bindings with a parent may share the seed, which is why others can still need
    // it.
    return b.id != id && files != nullptr && files->seed == seed;
  });
}

[[nodiscard]] std::expected<void, AppError> recover_bindings(ProjectStore& store) {
  auto guard = store.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto copies = projects::list_copies(guard->copies());
  if (!copies) return std::unexpected(copy_store_error(copies.error()));
  auto rows = list_bindings(guard->db());
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (auto& [binding, current] : *rows) {
    // Runs for each row, not just for unfinished ones, so a single binding with invalid paths
    // makes opening the store fail.
    if (auto checked = check_binding_paths(binding, guard->paths()); !checked) return checked;
    // Recovery runs before the store is handed out, so a binding still marked Preparing was left
    // by an earlier opening and nobody is working on it.
    if (binding.status != BindingStatus::Preparing) continue;
    auto copy = std::find_if(copies->begin(), copies->end(),
                             [&](const projects::WorkingCopy& c) { return copy_matches(c, binding); });
    if (copy != copies->end()) {
      refresh_binding_from_copy(binding, *copy);
      // A ready copy completes the binding if it has a task or is an independent folder. Otherwise
      // the binding is interrupted, but it keeps the copy's id and details taken over just above.
      if (copy->status == projects::CopyStatus::Ready &&
          (binding.task || std::holds_alternative<BindingOrigin::IndependentFolder>(binding.origin.v))) {
        binding.status = BindingStatus::Ready;
        binding.error.reset();
      } else {
        binding.status = BindingStatus::Interrupted;
        binding.error = std::string(kInterruptedAfterCopy);
      }
    } else {
      binding.status = BindingStatus::Interrupted;
      binding.error = std::string(kInterruptedBeforeCopy);
    }
    // Rows are stored one by one. If this fails part way, those already written are no longer
    // Preparing, and the next opening takes up the rest.
    if (auto updated = update_binding_record(guard->db(), binding); !updated) return updated;
  }
  return {};
}

[[nodiscard]] std::expected<std::unique_ptr<ProjectStore>, AppError> open_project_store(const std::filesystem::path& data_dir) {
  auto store = open_unrecovered_project_store(data_dir);
  if (!store) return store;
  // On failure the store is closed with its owner on return, so no caller gets one with unsettled
  // bindings.
  if (auto recovered = recover_bindings(**store); !recovered) return std::unexpected(std::move(recovered.error()));
  return store;
}

}  // namespace zintu::host_projects
