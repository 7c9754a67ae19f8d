/*
 * Carries out one follow-up pass over the host's agents. In order, a pass starts pending snapshot
 * jobs, hands returned work back, drops the notices of agents whose own work is closed, collects
 * the children named in a lead's work notices, and sends the lead one message made of its settled
 * notices. Steps read const snapshots of the state that are loaded again after changes, and what
 * is not ready is left for a later pass. Locks are taken in the order follow-up state, run table,
 * live status. A returned error ends the pass.
 */
#include "agents/continuation.h"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "agents/follow_ups.h"
#include "host/execute.h"
#include "host/handle.h"
#include "host/reports.h"
#include "host/state.h"
#include "host_projects/lookups.h"
#include "host_projects/work.h"
#include "zintu/domain/rules.h"
#include "zintu/os/utf8.h"
#include "zintu/project_records/records.h"

namespace zintu::agents {
namespace {

using commands::Action;
using commands::CommandEnvelope;
using commands::RuntimeEvent;
using domain::AgentStatus;
using domain::AppState;
using host_projects::HandBackOutcome;
using projects::ApplyOutcome;

using SharedState = std::shared_ptr<const AppState>;
using Outcome = std::expected<HandBackOutcome, AppError>;

AppError continuation_error(std::string_view text) { return AppError::from_text(std::string(text)); }

bool busy(const domain::Agent& agent) {
  return agent.status == AgentStatus::Running || agent.status == AgentStatus::Cancelling;
}

// Appends `line` to the agent's status log unless it is already the last line.
void log_once(host::AgentRuntime& runtime, const Uuid& agent, std::string line) {
  // Passes repeat, so a hand-back that keeps waiting for the same reason would otherwise add the
  // same line each time.
  if (host::notice_differs_from_last(line, runtime.live_run_status(agent))) {
    runtime.append_run_log_line(agent, std::move(line));
  }
}

// The pending list of `agent`, or null.
std::vector<host::FollowUpNotice>* pending_list(host::FollowUpState& state, const Uuid& agent) {
  auto it = state.pending.find(agent);
  return it == state.pending.end() ? nullptr : &it->second;
}

// The pointer leads into the pending map, so the caller must hold the follow-up lock and let go of
// the pointer before the list changes.
host::FollowUpNotice* pending_notice(host::FollowUpState& state, const Uuid& agent, const Uuid& key) {
  std::vector<host::FollowUpNotice>* list = pending_list(state, agent);
  if (list == nullptr) return nullptr;
  auto it = std::ranges::find_if(*list, [&](const host::FollowUpNotice& n) { return n.key == key; });
  return it == list->end() ? nullptr : &*it;
}

// Replaces the text of the lead's notice `key`, when it is still pending,
// and makes it a text notice.
void settle_notice(host::AgentRuntime& runtime, const Uuid& lead, const Uuid& key, std::string_view text) {
  auto held = runtime.lock_follow_ups();
  if (!held) return;
  // Looked up again by key because the callers come here without holding the lock, and the notice
  // may have gone in the meantime.
  if (host::FollowUpNotice* notice = pending_notice(held->state, lead, key)) {
    notice->text = host::bound_notice_text(text);
    // start_continuation holds back a lead while any of its notices has `work`, so this reset is
    // what lets the notice go out in a message.
    notice->work.reset();
  }
}

// ----- snapshot handoffs -----

// One activation, with both launch claims held: the job agent's private copy
// checked, the activation committed and the agent's claim turned into the
// reservation of the run it starts; the error that stopped it.
std::optional<AppError> activate_job(host::AgentRuntime& runtime, host::Host& host, FollowUpProjects& projects,
                                     const domain::WorkflowJob& job, const Uuid& job_agent,
                                     host::RunGuard& agent_guard) {
  // Checked before anything is committed, so a job whose agent has no private copy is not
  // activated.
  auto copy = projects.private_copy_path(host, job_agent);
  if (!copy) return std::move(copy.error());
  if (!*copy) return continuation_error(kSnapshotWorkspaceUnavailable);
  // Held from before the command until the run is reserved, so no other thread can change the run
  // table between the two.
  auto table = runtime.runs().lock();
  if (!table) return std::move(table.error());
  // The job's stored activation identifier serves as the command's identifier, so a repeated
  // attempt sends the same one and can be answered as a replay instead of activating the job
  // twice.
  CommandEnvelope envelope{job.activation, Action{Action::ActivateWorkflowJob{.parent = job.parent, .task = job.task}}};
  auto receipt = host::execute_command(host, domain::Principal::agent(job.parent), std::move(envelope));
  if (!receipt) return std::move(receipt.error());
  // For a replayed receipt nothing is reserved and the guard stays armed, so the claim is released
  // when the caller lets go of it.
  if (!receipt->replayed) {
    // The claim becomes the reservation of the run the activation starts.
    table->reserve_run(job_agent, job.activation);
    agent_guard.disarm();
  }
  return std::nullopt;
}

[[nodiscard]] std::expected<void, AppError> snapshot_handoffs(host::AgentRuntime& runtime, host::Host& host,
                                                FollowUpProjects& projects, const AppState& state) {
  for (const domain::WorkflowJob& job : state.workflow_jobs) {
    if (!job.snapshot_pending) continue;
    const domain::Task* task = state.task(job.task);
    if (task == nullptr || task->status != domain::TaskStatus::Pending || !task->work || !task->work->phase.is_open() ||
        !task->assigned_agent) {
      continue;
    }
    const Uuid job_agent = *task->assigned_agent;
    if (!projects.workspace_change_allowed(host, job.parent)) continue;
    // Both agents are claimed before the activation, the parent first. A claim has three results:
    // an error ends the pass, an empty one means the slot is taken and the job waits, and a guard
    // holds the slot until it is destroyed.
    auto parent_claim = runtime.runs().claim(job.parent);
    if (!parent_claim) return std::unexpected(std::move(parent_claim.error()));
    if (!*parent_claim) continue;
    auto agent_claim = runtime.runs().claim(job_agent);
    if (!agent_claim) return std::unexpected(std::move(agent_claim.error()));
    if (!*agent_claim) continue;
    const domain::Agent* parent = state.agent(job.parent);
    if (parent == nullptr || busy(*parent)) continue;
    // A failure concerns this job alone, so it becomes a note on the job's agent and the loop goes
    // on.
    if (std::optional<AppError> stopped = activate_job(runtime, host, projects, job, job_agent, **agent_claim)) {
      runtime.set_status_note(job_agent, "Snapshot handoff needs attention: " + stopped->message());
    }
    // The job agent's guard goes first (a disarmed one releases nothing),
    // then the parent's.
    agent_claim->reset();
  }
  return {};
}

// ----- work deliveries -----

bool forked_or_snapshot(const domain::TaskWork& work) {
  return std::holds_alternative<domain::WorkSource::Fork>(work.source.v) ||
         std::holds_alternative<domain::WorkSource::Snapshot>(work.source.v);
}

// Gives the returned work of a task in the Returning phase, and nothing for a task without work or
// in another phase. The result is a copy, so deliver_work can compare its run with state loaded
// later.
std::optional<domain::WorkReturn> returning(const domain::Task& task) {
  if (!task.work) return std::nullopt;
  const auto* phase = std::get_if<domain::WorkPhase::Returning>(&task.work->phase.v);
  if (phase == nullptr) return std::nullopt;
  return phase->work;
}

// One hand-back, with the child's launch claim held; an error aborts the pass.
[[nodiscard]] std::expected<void, AppError> deliver_work(host::AgentRuntime& runtime, host::Host& host, FollowUpProjects& projects,
                                           const domain::Task& task, const Uuid& child_id,
                                           const domain::WorkReturn& work) {
  Outcome outcome = projects.hand_back_work(host, task.id, work.run);
  // The state may have changed during the hand-back, so the task is read afresh. If it is gone,
  // has left the Returning phase or returns another run, the outcome is out of date and is neither
  // recorded nor reported.
  auto reloaded = host::shared_app_state(host);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  const AppState& state = **reloaded;
  const domain::Task* now = state.task(task.id);
  if (now == nullptr) return {};
  const std::optional<domain::WorkReturn> still = returning(*now);
  if (!still || still->run != work.run) return {};

  std::string report = fmt::format("Work {} ({}) returned its result.\n{}\n", task.id.to_string(), task.goal,
                                   work.summary);
  // Decides the second half: when set, the delivery is recorded as blocked with this reason, and
  // when empty, as delivered.
  std::optional<std::string> stopped;
  if (!outcome) {
    stopped = host_projects::error_chain(outcome.error());
  } else if (std::holds_alternative<HandBackOutcome::Done>(outcome->v)) {
    report += "Its files remain in its own work folder. Follow up with the work lead when more detail or changes are "
              "needed.\n";
  } else if (const auto* waiting = std::get_if<HandBackOutcome::Waiting>(&outcome->v)) {
    // No event is recorded here, so a task still in the Returning phase is tried again by a later
    // pass.
    log_once(runtime, child_id, "Waiting to hand back work: " + waiting->text);
    return {};
  } else {
    const projects::MergeReport& merged = std::get<HandBackOutcome::Collected>(outcome->v).report;
    if (projects::is_finished(merged.outcome)) {
      report += projects::format_apply_summary(merged);
      report += "\nThe subtask files have been collected into your private work folder. Preserve any reported "
                "conflicts.\n";
    } else {
      stopped = projects::format_apply_summary(merged);
    }
  }

  const domain::Agent* child = state.agent(child_id);
  const std::optional<Uuid> parent = child != nullptr ? child->parent : std::nullopt;
  // Worked out in a block of its own so that the follow-up lock is released before the event is
  // recorded and the notice queued. Without a parent it stays false.
  bool coordination_only = false;
  {
    auto held = runtime.lock_follow_ups();
    if (!held) return std::unexpected(continuation_error(host::kContinuationQueueUnavailable));
    if (parent) {
      const domain::Agent* lead = state.agent(*parent);
      coordination_only =
          host::AgentRuntime::agent_run_state(held->state, lead != nullptr ? lead->run : std::nullopt, *parent);
    }
  }

  if (stopped) {
    const std::string reason = host::bound_notice_text(*stopped);
    auto recorded = host::record_runtime_event(
        host, RuntimeEvent{RuntimeEvent::WorkDeliveryBlocked{.task = task.id, .run = work.run, .reason = reason}});
    // The event is recorded before the lead is told. If that fails, the lead gets no notice of an
    // outcome that could not be recorded.
    if (!recorded) {
      note_handoff_unrecorded(runtime, child_id, recorded.error());
      return {};
    }
    note_handoff_stopped(runtime, child_id, reason);
    report = fmt::format(
        "Work {} ({}) needs inspection. Its handoff stopped: {}. No successful delivery is recorded. Other work can "
        "continue.",
        task.id.to_string(), task.goal, reason);
  } else {
    auto recorded =
        host::record_runtime_event(host, RuntimeEvent{RuntimeEvent::WorkDelivered{.task = task.id, .run = work.run}});
    if (!recorded) {
      note_handoff_changed(runtime, child_id, recorded.error());
      return {};
    }
    runtime.append_run_log_line(child_id, "Work handed back");
  }
  // The notice carries no `work`, so it needs no settling before it can go out. Nothing is queued
  // for a child without a parent or one whose job is already terminal.
  if (parent && !task_job_is_terminal(state, child_id)) {
    host::queue_notice(
        runtime, *parent,
        host::FollowUpNotice{
            .text = host::bound_notice_text(report), .key = work.run, .coordination_only = coordination_only});
  }
  return {};
}

[[nodiscard]] std::expected<void, AppError> work_deliveries(host::AgentRuntime& runtime, host::Host& host,
                                              FollowUpProjects& projects) {
  auto loaded = host::shared_app_state(host);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const AppState& state = **loaded;
  // The loop walks the snapshot taken before the first delivery. It stays valid because it is
  // const and kept alive by `loaded`, and deliver_work checks the task against fresh state.
  for (const domain::Task& task : state.tasks) {
    const std::optional<domain::WorkReturn> work = returning(task);
    if (!work || !task.assigned_agent) continue;
    const domain::Agent* child = state.agent(*task.assigned_agent);
    if (child == nullptr || runtime.closing() || runtime.run_table_has_entry(child->id) || busy(*child)) continue;
    // Forked and snapshot work also waits while the parent has an entry in the run table; work
    // from other sources does not.
    if (forked_or_snapshot(*task.work) && child->parent && runtime.run_table_has_entry(*child->parent)) continue;
    // The run table can change between the checks above and this point, so the claim decides. It
    // is held until the end of this turn and so covers the whole delivery.
    auto claim = runtime.runs().claim(child->id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (!*claim) continue;
    if (auto delivered = deliver_work(runtime, host, projects, task, child->id, *work); !delivered) return delivered;
  }
  return {};
}

// ----- pausing and collecting -----

[[nodiscard]] std::expected<std::vector<PendingEntry>, AppError> pause_and_collect(host::AgentRuntime& runtime,
                                                                     const AppState& state) {
  auto held = runtime.lock_follow_ups();
  if (!held) return std::unexpected(continuation_error(host::kContinuationQueueUnavailable));
  host::FollowUpState& follow = held->state;
  for (auto it = follow.pending.begin(); it != follow.pending.end();) {
    // A copy, since the erase below destroys the key that a reference would point to.
    const Uuid agent = it->first;
    const domain::Task* managed = domain::agent_managed_task(state, agent);
    // Notices are kept for an agent without managed work and while its work is open. Once the work
    // is closed, both the notices and the wake entry go, and the agent gets the paused note.
    if (managed == nullptr || !managed->work || managed->work->phase.is_open()) {
      ++it;
      continue;
    }
    it = follow.pending.erase(it);
    follow.wake.erase(agent);
    // Follow-up lock, then the live status lock.
    runtime.set_status_note(agent, std::string(kFollowUpPaused));
  }
  return collect_pending(follow, state);
}

// ----- settling a lead's work notices -----

void settle_cancelled(host::AgentRuntime& runtime, const AppState& state, const Uuid& lead,
                      const host::FollowUpNotice& notice) {
  const domain::Agent* child = state.agent(notice.work->child);
  // A child that is still running or cancelling leaves the notice as it is, with its `work`, for a
  // later pass.
  if (child != nullptr && busy(*child)) return;
  settle_notice(runtime, lead, notice.key,
                fmt::format("Work by agent {} was cancelled. Its files were not handed back. Continue the remaining "
                            "work or report the cancellation.",
                            notice.work->child.to_string()));
}

void settle_finished(host::AgentRuntime& runtime, host::Host& host, FollowUpProjects& projects, const Uuid& lead,
                     const host::FollowUpNotice& notice) {
  const host::WorkNotice& work = *notice.work;
  {
    // A first look under the lock: a blocked lead, or a notice already gone, needs no collecting.
    // The lock is released before the folder work, which is why settle_notice looks the notice up
    // again.
    auto held = runtime.lock_follow_ups();
    if (!held) return;
    if (held->state.blocked.contains(lead) || pending_notice(held->state, lead, notice.key) == nullptr) return;
  }
  if (runtime.closing()) return;
  const std::string child = work.child.to_string();
  std::string text = fmt::format("Worker {} finished run {} with {}. Its attributed result is in your context.\n",
                                 child, work.child_run.to_string(),
                                 work.outcome == host::WorkNotice::Outcome::Completed ? "Completed" : "Failed");
  Outcome outcome = projects.collect_child_work(host, work.child);
  if (!outcome) {
    fail_notice(runtime, lead, notice.key,
                fmt::format("Could not collect child {}: {}. Automatic continuation stopped; inspect the child's task "
                            "and folder result.",
                            child, host_projects::error_chain(outcome.error())));
    return;
  }
  if (std::holds_alternative<HandBackOutcome::Done>(outcome->v)) {
    text += "Continue the user's task using the attributed result.";
  } else if (const auto* waiting = std::get_if<HandBackOutcome::Waiting>(&outcome->v)) {
    // The notice keeps its `work`, so the lead is not started and a later pass asks again.
    log_once(runtime, lead, fmt::format("Waiting to collect child {}: {}", child, waiting->text));
    return;
  } else {
    const projects::MergeReport& merged = std::get<HandBackOutcome::Collected>(outcome->v).report;
    // A merge report can also describe a merge that did not finish. That is treated like an error,
    // with the report's summary as the reason.
    if (!projects::is_finished(merged.outcome)) {
      fail_notice(runtime, lead, notice.key,
                  fmt::format("Automatic continuation stopped after child {}. {}", child,
                              projects::format_apply_summary(merged)));
      return;
    }
    text += projects::format_apply_summary(merged);
    text += "\nContinue in your private folder. Preserve unresolved conflicts; original-source application still "
            "requires local reviewed approval.";
  }
  settle_notice(runtime, lead, notice.key, text);
}

void settle_work_notices(host::AgentRuntime& runtime, host::Host& host, FollowUpProjects& projects,
                         const AppState& state, const PendingEntry& entry) {
  for (const host::FollowUpNotice& notice : entry.second) {
    if (!notice.work || runtime.run_table_has_entry(notice.work->child)) continue;
    if (notice.work->outcome == host::WorkNotice::Outcome::Cancelled) {
      settle_cancelled(runtime, state, entry.first, notice);
    } else {
      settle_finished(runtime, host, projects, entry.first, notice);
    }
  }
}

// ----- the continuation -----

[[nodiscard]] std::expected<void, AppError> start_continuation(host::AgentRuntime& runtime, host::Host& host, const Uuid& lead) {
  // Held to the end of the function, so the notices put into the prompt are the ones marked as
  // delivered below.
  auto held = runtime.lock_follow_ups();
  if (!held) return std::unexpected(continuation_error(host::kContinuationQueueUnavailable));
  host::FollowUpState& follow = held->state;
  if (std::vector<host::FollowUpNotice>* list = pending_list(follow, lead);
      list != nullptr &&
      std::ranges::any_of(*list, [](const host::FollowUpNotice& n) { return n.peer_revision.has_value(); })) {
    auto loaded = host::shared_app_state(host);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    const AppState& state = **loaded;
    if (state.archived_agent_ids.contains(lead) || state.agent(lead) == nullptr || domain::owns_provider_terminal(state, lead)) {
      host::AgentRuntime::drop_non_notice_follow_ups(follow, lead);
    }
  }
  if (follow.blocked.contains(lead) || follow.stopped.contains(lead)) return {};
  // Fetched anew, because the drop above may have changed or removed the list.
  const std::vector<host::FollowUpNotice>* batch = pending_list(follow, lead);
  // One unsettled work notice holds back the whole batch, so the lead gets the results together
  // and not a message for each child.
  if (batch == nullptr || batch->empty() ||
      std::ranges::any_of(*batch, [](const host::FollowUpNotice& n) { return n.work.has_value(); })) {
    return {};
  }
  std::string prompt = compose_continuation_prompt(*batch);

  auto table = runtime.runs().lock();
  if (!table) return std::unexpected(std::move(table.error()));
  // Returning here marks nothing as delivered, so the batch stays pending for a later pass.
  if (runtime.closing() || table->has_entry(lead) || table->size() >= host::kMaxActiveAgents) return {};
  CommandEnvelope envelope = CommandEnvelope::create(Action{Action::SendMessage{.agent = lead, .body = std::move(prompt)}});
  const Uuid run = envelope.id;
  auto receipt = host::execute_command(host, domain::Principal::agent(lead), std::move(envelope));
  if (!receipt) {
    note_follow_up_not_queued(runtime, lead, receipt.error());
    return {};
  }
  // The table lock taken above is still held, so the free slot and the limit checked there still
  // hold when the run is reserved.
  table->reserve_run(lead, run);
  // One ordinary notice makes the whole run an ordinary one. This is worked out before the items
  // are marked delivered, which acts on the follow-up state that `batch` points into.
  const bool coordination_only =
      std::ranges::all_of(*batch, [](const host::FollowUpNotice& n) { return n.coordination_only; });
  follow.run_marks[lead] = host::RunMark{coordination_only, run};
  host::mark_follow_up_items_delivered(follow, lead);
  // Follow-up lock, run table lock, then the live status lock.
  clear_status_note(runtime, lead);
  return {};
}

// The host's project store through its folder services.
class HostProjects final : public FollowUpProjects {
 public:
  // The store may be null: the counter is then 0, workspace changes are refused, and the folder
  // operations return an error instead of using it.
  explicit HostProjects(std::shared_ptr<host_projects::ProjectStore> projects) : projects_(std::move(projects)) {}
  std::uint64_t change_counter() override { return projects_ ? projects_->change_counter() : 0; }
  bool workspace_change_allowed(host::Host& host, const Uuid& agent) override {
    return projects_ && host_projects::workspace_change_allowed(*projects_, host, agent);
  }
  std::expected<std::optional<std::string>, AppError> private_copy_path(host::Host& host, const Uuid& agent) override {
    if (!projects_) return std::unexpected(continuation_error(host_projects::kFolderServiceUnavailable));
    return host_projects::private_copy_path(*projects_, host, agent);
  }
  Outcome hand_back_work(host::Host& host, const Uuid& task, const Uuid& run) override {
    if (!projects_) return std::unexpected(continuation_error(host_projects::kFolderServiceUnavailable));
    return host_projects::hand_back_work(*projects_, host, task, run);
  }
  Outcome collect_child_work(host::Host& host, const Uuid& child) override {
    if (!projects_) return std::unexpected(continuation_error(host_projects::kFolderServiceUnavailable));
    return host_projects::collect_delegated_folder_locked(*projects_, host, child);
  }

 private:
  const std::shared_ptr<host_projects::ProjectStore> projects_;
};

}  // namespace

std::unique_ptr<FollowUpProjects> host_follow_up_projects(std::shared_ptr<host_projects::ProjectStore> projects) {
  return std::make_unique<HostProjects>(std::move(projects));
}

std::string compose_continuation_prompt(const std::vector<host::FollowUpNotice>& batch) {
  std::size_t total = 0;
  for (const host::FollowUpNotice& notice : batch) {
    // One byte more for the newline that follows each text. The sum stops at the largest size_t
    // instead of wrapping, so a huge batch cannot pass for a small one.
    const std::size_t add = notice.text.size() + 1;
    total = total > std::numeric_limits<std::size_t>::max() - add ? std::numeric_limits<std::size_t>::max()
                                                                  : total + add;
  }
  std::string prompt;
  // An empty batch has a total of 0 and ends here with an empty prompt, so the division further
  // down does not meet a size of zero.
  if (total <= kContinuationPromptBytes) {
    prompt.reserve(total);
    for (const host::FollowUpNotice& notice : batch) {
      prompt += notice.text;
      prompt += '\n';
    }
    return prompt;
  }

  std::string marker(kShortenedFollowUp);
  // The lowest peer revision in the batch. With revisions 7 and 5 the marker says to read after 4,
  // so that 5 itself is included; 0 stays 0 because the unsigned value would wrap.
  std::optional<std::uint64_t> earliest;
  for (const host::FollowUpNotice& notice : batch) {
    if (notice.peer_revision && (!earliest || *notice.peer_revision < *earliest)) earliest = notice.peer_revision;
  }
  if (earliest) {
    marker += fmt::format(
        " Read every peer request with zintu_team after {}, following next_cursor while has_more; answer requests with "
        "MessageAgent, without acknowledgement loops.",
        *earliest == 0 ? 0 : *earliest - 1);
  }
  marker += "]\n";
  const std::size_t room = kContinuationPromptBytes - marker.size();
  // More notices than bytes would make the share 0 and let `share - 1` wrap, so the marker goes
  // out alone.
  if (batch.size() > room) return marker;
  // Equal parts, with one byte of each kept for the newline. With a room of 1000 and 3 notices the
  // share is 333: up to 332 bytes of text each and 999 in all, which leaves the marker its place.
  // A short text does not pass its unused bytes on.
  const std::size_t share = room / batch.size();
  for (const host::FollowUpNotice& notice : batch) {
    prompt += notice.text.substr(0, os::utf8_floor(notice.text, share - 1));
    prompt += '\n';
  }
  prompt += marker;
  return prompt;
}

[[nodiscard]] std::expected<void, AppError> process_follow_ups(const std::shared_ptr<host::AgentRuntime>& runtime, host::Host& host,
                                                 FollowUpProjects& projects) {
  if (runtime->closing()) return {};
  // Taken before the steps run, so the values are those the pass starts from and not the result of
  // its own changes.
  runtime->record_follow_up_values(current_follow_up_values(*runtime, host, projects.change_counter()));
  {
    auto loaded = host::shared_app_state(host);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    if (auto handed = snapshot_handoffs(*runtime, host, projects, **loaded); !handed) return handed;
  }
  if (auto delivered = work_deliveries(*runtime, host, projects); !delivered) return delivered;

  // Loaded again, since the steps before may have activated jobs and recorded deliveries.
  auto loaded = host::shared_app_state(host);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto collected = pause_and_collect(*runtime, **loaded);
  if (!collected) return std::unexpected(std::move(collected.error()));
  for (const PendingEntry& entry : *collected) {
    // A lead that holds a slot is left for a later pass altogether.
    if (runtime->run_table_has_entry(entry.first)) continue;
    // Settling comes first: notices that become text here can go out in the message started right
    // after, in the same pass.
    settle_work_notices(*runtime, host, projects, **loaded, entry);
    if (auto started = start_continuation(*runtime, host, entry.first); !started) return started;
  }
  return {};
}

std::function<std::expected<void, AppError>(const std::shared_ptr<host::AgentRuntime>&, host::Host&)>
host_follow_up_pass(std::shared_ptr<host_projects::ProjectStore> projects) {
  // One set of folder services for every pass; the passes run one at a time.
  std::shared_ptr<FollowUpProjects> services = host_follow_up_projects(std::move(projects));
  // The lambda holds a share of the services, so they live as long as the returned function or a
  // copy of it.
  return [services](const std::shared_ptr<host::AgentRuntime>& runtime, host::Host& host) {
    return process_follow_ups(runtime, host, *services);
  };
}

}  // namespace zintu::agents
