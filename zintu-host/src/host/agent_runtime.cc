/*
 * Turns the agent effects of committed commands into run threads, cancellations and queued
 * notices, and keeps the live state those runs share. A start passes through a run slot, a run
 * mark, a process-table entry and a fresh status record before its thread is created, so whatever
 * the thread looks up already exists. Cancellation and shutdown reach a run through its table
 * entry: they set a flag first and then signal the provider if one is attached. Form answers and
 * permission decisions start nothing themselves; they become keyed notices in the follow-up state.
 * Lookups copy a record or a shared pointer out under the lock, so callers work on it after the
 * lock is released.
 */
#include "host/agent_runtime.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "host/messages.h"
#include "zintu/json/codec.h"
#include "zintu/os/utf8.h"
#include "zintu/supervisor/supervisor.h"

namespace zintu::host {
namespace {

// The marker takes 61 bytes, so text cut at 16,384 - 61 = 16,323 bytes plus the marker just fits
// the limit. The assertion below stops the build when the limit or the marker's length changes
// without this figure being looked at again.
constexpr std::size_t kNoticeCut = kNoticeBytes - kNoticeTruncated.size();
static_assert(kNoticeCut == 16323);


using commands::Effect;
using commands::RunOutcome;

AppError run_failure(std::string_view text) { return AppError::from_text(std::string(text)); }

// How long the shutdown waits for the run threads, whose processes it has
// just killed, and for a follow-up pass under way, to report and end.
constexpr std::chrono::seconds kRunThreadsShutdownWait{5};

// "zintu-agent-" and the start of the agent identifier, as much of it as the
// 15 bytes of a Linux thread name hold.
std::string run_thread_name(const Uuid& agent) { return "zintu-agent-" + agent.to_string(); }

std::string_view permission_name(domain::Permission permission) {
  switch (permission) {
    case domain::Permission::ReadOnly:
      return "ReadOnly";
    case domain::Permission::Workspace:
      return "Workspace";
    case domain::Permission::FullAccess:
      return "FullAccess";
  }
  // A value that matches no case above is named as ReadOnly.
  return "ReadOnly";
}

}  // namespace

// ----- live processes -----

void LiveProcess::set_previous(std::shared_ptr<LiveProcess> earlier) {
  std::lock_guard held(end_mu_);
  previous_ = std::move(earlier);
}

std::shared_ptr<LiveProcess> LiveProcess::take_previous() {
  std::lock_guard held(end_mu_);
  // Taking the pointer out also ends this process's share in the earlier one, so finished runs
  // don't keep each other alive in a growing chain. A second call gives null.
  return std::exchange(previous_, nullptr);
}

void LiveProcess::mark_ended() {
  {
    std::lock_guard held(end_mu_);
    ended_ = true;
  }
  // The flag is set under the mutex, so a waiter either sees it on its next check or is already
  // waiting when this wakes it. Every waiter is woken, not just one.
  end_cv_.notify_all();
}

// Sleeps in slices so that `stop` is asked regularly even when nothing signals. With a bound of
// 120 ms and no signal the waits are about 50, 50 and 20 ms, then the result is false. A process
// that has already ended gives true without asking `stop`, even with a bound of zero. `stop` runs
// with end_mu_ held, so it must not call this process's set_previous, take_previous or mark_ended.
bool LiveProcess::wait_ended(std::chrono::milliseconds bound, const std::function<bool()>& stop) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::unique_lock held(end_mu_);
  while (!ended_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || stop()) return false;
    end_cv_.wait_for(held, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), until - now));
  }
  return true;
}

// ----- live run status -----

void LiveRunStatus::append_log(std::string line) {
  // Room is made before the append, so the log never exceeds its limit: with 32 lines held, the
  // 33rd pushes out the first.
  if (log.size() >= kLogLines) log.pop_front();
  log.push_back(std::move(line));
}

void finish_run_log(LiveRunStatus& status, RunOutcome outcome) {
  // The first outcome wins. A record closed as cancelled stays "Stopped" when a later caller
  // reports a failure, and no second closing line is logged.
  if (status.phase == LiveRunStatus::Phase::Closed) return;
  const auto open_state =
      outcome == RunOutcome::Cancelled ? ToolActivity::State::Stopped : ToolActivity::State::Unfinished;
  for (ToolActivity& activity : status.tool_activities) {
    // Only calls still running change; those that completed or failed keep their own result. With
    // one completed and one running call, a cancelled run ends with Completed and Stopped, a
    // failed run with Completed and Unfinished.
    if (activity.state == ToolActivity::State::Running) activity.state = open_state;
  }
  status.phase = LiveRunStatus::Phase::Closed;
  switch (outcome) {
    case RunOutcome::Completed:
      status.append_log("Finished");
      break;
    case RunOutcome::Failed:
      status.append_log("Couldn't finish");
      break;
    case RunOutcome::Cancelled:
      status.append_log("Stopped");
      break;
  }
}

// ----- the runtime -----

std::shared_ptr<AgentRuntime> AgentRuntime::create(std::shared_ptr<host::AgentRunTable> runs, RuntimeHooks hooks) {
  return std::shared_ptr<AgentRuntime>(new AgentRuntime(std::move(runs), std::move(hooks)));
}

AgentRuntime::~AgentRuntime() { shutdown(); }

std::optional<LiveRunStatus> AgentRuntime::live_run_record(const Uuid& agent) {
  auto guard = status_mu_.lock();
  if (!guard) return std::nullopt;
  auto it = statuses_.find(agent);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::optional<LiveRunStatus> AgentRuntime::live_run_status(const Uuid& agent) {
  auto record = live_run_record(agent);
  // The run identifier is cleared on the copy only; the stored record keeps it, because
  // update_run_status matches on it.
  if (record) record->run.reset();
  return record;
}

void AgentRuntime::begin_run_status(const Uuid& agent, const Uuid& run) {
  LiveRunStatus fresh;
  fresh.append_log(std::string(kPreparingWorkspace));
  fresh.run = run;
  // The whole record is replaced, so the log, notice and tool calls of an earlier run don't show
  // up under the new one.
  if (auto statuses = status_mu_.lock()) statuses_.insert_or_assign(agent, std::move(fresh));
  note_status_change();
}

void AgentRuntime::append_run_log_line(const Uuid& agent, std::string line) {
  // Indexing creates a record when the agent has none. Such a record has no `run`, so
  // update_run_status ignores it until begin_run_status replaces it.
  if (auto guard = status_mu_.lock()) statuses_[agent].append_log(std::move(line));
  note_status_change();
}

void AgentRuntime::set_status_note(const Uuid& agent, std::optional<std::string> text) {
  if (auto guard = status_mu_.lock()) statuses_[agent].notice = std::move(text);
  note_status_change();
}

void AgentRuntime::update_run_status(const Uuid& agent, const Uuid& run,
                                     const std::function<void(LiveRunStatus&)>& change) {
  {
    auto guard = status_mu_.lock();
    if (!guard) return;
    auto it = statuses_.find(agent);
    // Changes from a run that has since been replaced are dropped here. If the record describes
    // run B, a late update from run A alters nothing and advances no counter.
    if (it == statuses_.end() || it->second.run != run) return;
    // The callback runs with the status lock held, so it should only edit the record it is given
    // and not call the runtime's other status methods.
    change(it->second);
  }
  note_status_change();
}

void AgentRuntime::report_follow_up_failure(std::string_view text) {
  auto follow = follow_mu_.lock();
  if (!follow) return;
  const std::string bounded = bound_notice_text(text);
  for (const auto& [agent, notices] : follow_ups_.pending) {
    // Follow-up lock, then the live status lock.
    if (auto guard = status_mu_.lock()) statuses_[agent].notice = bounded;
    note_status_change();
  }
}

void AgentRuntime::forget_agent(const Uuid& agent) {
  // The follow-up lock is released at the end of this block, before the status lock is taken. If
  // it can't be had, the status record is still removed.
  if (auto held = lock_follow_ups()) {
    FollowUpState& follow = held->state;
    follow.pending.erase(agent);
    follow.wake.erase(agent);
    follow.stopped.erase(agent);
    follow.blocked.erase(agent);
    follow.run_marks.erase(agent);
    follow.delivered_keys.erase(agent);
  }
  {
    auto guard = status_mu_.lock();
    if (!guard) return;
    statuses_.erase(agent);
  }
  note_status_change();
}

std::optional<AgentRuntime::FollowUps> AgentRuntime::lock_follow_ups() {
  auto guard = follow_mu_.lock();
  if (!guard) return std::nullopt;
  // The guard moves into the result together with a reference to the state, so the reference may
  // be used only as long as that result lives.
  return FollowUps{std::move(*guard), follow_ups_};
}

void AgentRuntime::drop_non_notice_follow_ups(FollowUpState& state, const Uuid& agent) {
  auto it = state.pending.find(agent);
  if (it == state.pending.end()) return;
  // Removes the notices that do carry a peer revision, the reverse of the filter in start_run.
  // From one peer message and one form answer, the form answer remains.
  std::erase_if(it->second, [](const FollowUpNotice& notice) { return notice.peer_revision.has_value(); });
  // An agent without notices has no entry, so code that walks `pending` can take each key as an
  // agent with something waiting.
  if (it->second.empty()) state.pending.erase(it);
}

bool AgentRuntime::agent_run_state(const FollowUpState& state, const std::optional<Uuid>& current_run,
                                   const Uuid& agent) {
  auto it = state.run_marks.find(agent);
  if (it == state.run_marks.end()) return false;
  // A mark speaks only for its own run. With a mark of {true, run A}, a current run of A or none
  // gives true, and a current run of B gives false.
  if (current_run && *current_run != it->second.run) return false;
  return it->second.coordination_only;
}

std::shared_ptr<LiveProcess> AgentRuntime::live_process(const Uuid& agent) {
  auto guard = process_mu_.lock();
  if (!guard) return nullptr;
  auto it = processes_.find(agent);
  // The shared pointer keeps the process object valid for the caller even if its entry is removed
  // straight afterwards.
  return it == processes_.end() ? nullptr : it->second;
}

void AgentRuntime::remove_live_process(const Uuid& agent, const LiveProcess* process) {
  auto guard = process_mu_.lock();
  if (!guard) return;
  auto it = processes_.find(agent);
  // The pointer is compared because start_run may already have put a newer run in this agent's
  // place. The older run's thread, ending late, then leaves the newer entry alone.
  if (it != processes_.end() && it->second.get() == process) processes_.erase(it);
}

bool AgentRuntime::attach_process(LiveProcess& process, std::shared_ptr<providers::ProcessControl> control) {
  auto guard = process.mu.lock();
  // The flag is read under the same lock that cancel_run and shutdown take after setting it.
  // Either the flag is seen here and nothing is attached, or the control is stored first and the
  // canceller finds it under the lock. Reading the flag before locking would let a provider slip
  // past a cancellation.
  if (!guard || process.cancel_requested.load()) return false;
  process.process = std::move(control);
  return true;
}

bool AgentRuntime::leave_acknowledgement(const Uuid& run, std::function<void()> acknowledge) {
  std::shared_ptr<LiveProcess> process;
  {
    auto guard = process_mu_.lock();
    if (!guard) return false;
    // The table is keyed by agent, so the run has to be searched for; it holds at most 16 entries.
    // The table lock is released before the acknowledgement's own mutex is taken.
    for (const auto& [agent, live] : processes_) {
      if (live->run == run) {
        process = live;
        break;
      }
    }
  }
  if (!process) return false;
  std::lock_guard held(process->acknowledgement_mu);
  // One acknowledgement at most is accepted, and none after settling, since nobody would run it
  // then. On false the callback has not been stored.
  if (process->acknowledgement_settled || process->acknowledgement) return false;
  process->acknowledgement = std::move(acknowledge);
  return true;
}

void AgentRuntime::settle_acknowledgement(LiveProcess& process) {
  std::function<void()> acknowledge;
  {
    std::lock_guard held(process.acknowledgement_mu);
    process.acknowledgement_settled = true;
    // Taking the callback out under the mutex makes it run at most once, although both the run and
    // its thread call this method. It is invoked after the mutex is released, so its work holds up
    // no one waiting for that mutex.
    acknowledge = std::exchange(process.acknowledgement, nullptr);
  }
  if (acknowledge) acknowledge();
}

void AgentRuntime::record_follow_up_values(FollowUpValues values) {
  std::lock_guard lock(values_mu_);
  recorded_ = values;
}

FollowUpValues AgentRuntime::recorded_follow_up_values() {
  std::lock_guard lock(values_mu_);
  return recorded_;
}

void AgentRuntime::shutdown() {
  // Closing comes before the reserved slots are dropped and the processes are killed, so no new
  // run is let in behind the sweep.
  runs_->close();
  runs_->drop_reserved_runs();
  if (auto guard = process_mu_.lock()) {
    for (auto& [agent, process] : processes_) {
      // The flag is set before the process's lock is taken, so a run thread that has not attached
      // its provider yet is refused by attach_process instead of leaving one running after the
      // sweep.
      process->cancel_requested.store(true);
      // Process table, then the live process's own lock.
      if (auto held = process->mu.lock(); held && process->process) providers::kill_process_group(*process->process);
    }
  }
  // No lock is held here: a run thread takes the process table's as it ends.
  (void)run_threads_.join(kRunThreadsShutdownWait, "reporting the end of an agent run");
  (void)follow_up_threads_.join(kRunThreadsShutdownWait, "an automatic follow-up pass");
}

std::expected<void, AppError> AgentRuntime::start_follow_up_thread(std::function<void()> body) {
  return follow_up_threads_.start("zintu-followups", os::Overdue::Reap, std::move(body));
}

void AgentRuntime::poison_follow_ups_for_test() {
  if (auto guard = follow_mu_.lock()) guard->poison();
}
void AgentRuntime::poison_processes_for_test() {
  if (auto guard = process_mu_.lock()) guard->poison();
}
void AgentRuntime::poison_statuses_for_test() {
  if (auto guard = status_mu_.lock()) guard->poison();
}

// ----- effects -----

std::optional<AppError> AgentRuntime::start_run(const std::shared_ptr<AgentRuntime>& self,
                                                const std::weak_ptr<Host>& host, const host::PendingEffect& pending,
                                                const Uuid& agent, const Uuid& run, const std::string& prompt) {
  // A start by the user or a device is a fresh instruction: notices other
  // than peer messages are superseded, and the agent's marks are cleared.
  if (pending.principal.kind != domain::Principal::Kind::Agent) {
    if (auto follow = follow_mu_.lock()) {
      follow_ups_.wake.erase(agent);
      follow_ups_.blocked.erase(agent);
      follow_ups_.stopped.erase(agent);
      auto it = follow_ups_.pending.find(agent);
      if (it != follow_ups_.pending.end()) {
        // Only peer messages survive a fresh instruction. From a pending peer message, a form
        // answer and a work notice, just the peer message is left for the next follow-up.
        std::erase_if(it->second, [](const FollowUpNotice& notice) { return !notice.peer_revision.has_value(); });
        if (it->second.empty()) follow_ups_.pending.erase(it);
      }
    }
  }

  // Empty until a slot is held, so the failure path below can be used from any step and releases
  // only what was obtained.
  std::optional<host::RunGuard> guard;
  const auto failed = [&](AppError failure) -> std::optional<AppError> {
    // The slot is given back before the failure is reported, so the agent no longer counts as
    // occupied while the completion hook runs.
    if (guard) guard->release();
    if (hooks_.complete_run) {
      (void)hooks_.complete_run(*this, host, agent, run, RunOutcome::Failed, failure.message());
    }
    return failure;
  };

  auto reserved = runs_->take_reserved_run(agent, run);
  if (!reserved) return failed(std::move(reserved.error()));
  // A slot reserved earlier for this very run is taken over; without one, a new slot is reserved
  // here. Either way `guard` holds the slot from this point.
  if (*reserved) {
    guard = std::move(**reserved);
  } else {
    auto slot = runs_->reserve(agent, host::RunSlot{host::RunSlotKind::SupervisedRun, std::nullopt});
    if (!slot) return failed(std::move(slot.error()));
    guard = std::move(*slot);
  }

  {
    auto follow = follow_mu_.lock();
    if (!follow) return failed(run_failure(kContinuationQueueUnavailable));
    auto mark = follow_ups_.run_marks.find(agent);
    // The coordination flag is kept only when the mark was already made for this run. A mark of
    // {true, run A} stays as it is when A starts, but becomes {false, run B} when B starts.
    const bool keep = mark != follow_ups_.run_marks.end() && mark->second.run == run && mark->second.coordination_only;
    follow_ups_.run_marks[agent] = RunMark{keep, run};
    follow_ups_.blocked.erase(agent);
  }

  auto process = std::make_shared<LiveProcess>(run);
  {
    auto table = process_mu_.lock();
    if (!table) return failed(run_failure(kSupervisorUnavailable));
    if (auto it = processes_.find(agent); it != processes_.end()) {
      // A run that ended with its turn while its tool ends: the new run
      // takes its place and waits for it.
      if (!it->second->turn_over.load()) return failed(run_failure(kAlreadyLive));
      // The earlier process stays reachable through the new one, which can wait for it to end.
      // Removing its entry first also frees a place, so replacing a run is not refused when the
      // table was full.
      process->set_previous(it->second);
      processes_.erase(it);
    }
    if (processes_.size() >= host::kMaxActiveAgents) return failed(run_failure(host::kTooManyAgents));
    processes_.emplace(agent, process);
  }

  // The record must name this run before the thread exists. Otherwise the thread's first updates
  // would be dropped by update_run_status, or its progress would be wiped by this reset.
  begin_run_status(agent, run);

  // The thread holds all it uses (the runtime included): it may outlive the
  // runtime's wait for it at shutdown.
  auto started = run_threads_.start_named(
      run_thread_name(agent), os::Overdue::Reap,
      [body = hooks_.run_body, process, work = AgentRun{std::move(*guard), self, host, process, agent, prompt, run}]() mutable {
        body(std::move(work));
        // A body that ended before it reported its start, or that never
        // reports one, still journals what was left to it.
        settle_acknowledgement(*process);
      });
  if (!started) {
    // The guard moved into the failed closure and was released with it.
    guard.reset();
    // The entry was added before the thread was attempted, and no thread will remove it now. Left
    // in place, it would make the agent's next start fail as already live.
    remove_live_process(agent, process.get());
    return failed(std::move(started.error()));
  }
  return std::nullopt;
}

std::expected<void, AppError> AgentRuntime::cancel_run(const Uuid& agent, const Uuid& run) {
  std::shared_ptr<LiveProcess> process;
  {
    auto table = process_mu_.lock();
    if (!table) return std::unexpected(run_failure(kSupervisorUnavailable));
    auto it = processes_.find(agent);
    if (it == processes_.end()) return std::unexpected(run_failure(kAlreadyStopped));
    process = it->second;
  }
  // A late cancellation of run A must not stop run B, which has taken the agent's place. `run` is
  // constant, so it can be read without the process's lock.
  if (process->run != run) return std::unexpected(run_failure(kOlderRun));
  // Set even when no provider is attached yet: in that case there is nothing to interrupt below,
  // and this flag alone keeps the provider from being attached.
  process->cancel_requested.store(true);
  {
    auto held = process->mu.lock();
    if (!held) return std::unexpected(run_failure(kControlUnavailable));
    // Standard input is the supervisor's to close; it asks the provider to
    // stop and kills the group five seconds later when it has not.
    if (process->process) providers::interrupt_process(*process->process);
  }
  if (auto follow = follow_mu_.lock()) {
    // All waiting notices go, peer messages included, and the agent is marked as stopped, so what
    // was queued before the cancellation doesn't continue it. start_run clears the mark when a
    // principal other than an agent starts it again.
    follow_ups_.pending.erase(agent);
    follow_ups_.wake.erase(agent);
    follow_ups_.blocked.erase(agent);
    follow_ups_.stopped.insert(agent);
  }
  return {};
}

std::optional<std::expected<void, AppError>> execute_agent_effect(const std::shared_ptr<AgentRuntime>& runtime,
                                                                  const std::weak_ptr<Host>& host,
                                                                  const host::PendingEffect& pending) {
  using Result = std::optional<std::expected<void, AppError>>;
  const auto outcome = [](std::optional<AppError> failure) -> Result {
    // The nested result has three meanings: an empty optional is an effect not handled here, a
    // held error is a handled effect that failed, and a held value is success.
    if (failure) return std::expected<void, AppError>(std::unexpected(std::move(*failure)));
    return std::expected<void, AppError>();
  };
  return std::visit(
      [&](const auto& effect) -> Result {
        using E = std::decay_t<decltype(effect)>;
        if constexpr (std::is_same_v<E, Effect::StartAgent> || std::is_same_v<E, Effect::SendPrompt>) {
          if (!runtime->starts_runs()) return std::nullopt;
          return outcome(runtime->start_run(runtime, host, pending, effect.agent, effect.run, effect.prompt));
        } else if constexpr (std::is_same_v<E, Effect::CancelAgent>) {
          return runtime->cancel_run(effect.agent, effect.run);
        } else if constexpr (std::is_same_v<E, Effect::FormAnswered>) {
          // The command's identifier serves as the notice key, so carrying out the same effect
          // again adds no second notice while the first is pending or belongs to the last
          // delivery. Such a repeat still counts as handled.
          queue_host_notice(*runtime, effect.agent, pending.command,
                            form_answer_notice(form_answer_tool_result(effect.answer)));
          return std::expected<void, AppError>();
        } else if constexpr (std::is_same_v<E, Effect::PermissionResolved>) {
          queue_host_notice(*runtime, effect.agent, pending.command,
                            permission_notice(effect.permission, effect.approved));
          return std::expected<void, AppError>();
        } else {
          return std::nullopt;
        }
      },
      pending.effect.v);
}

[[nodiscard]] std::expected<std::string, AppError> form_answer_tool_result(const domain::FormAnswer& answer) {
  // The core writer cannot fail on a form answer: every value it holds has
  // a JSON form.
  return json::to_json(answer);
}

std::string form_answer_notice(const std::expected<std::string, AppError>& tool_result) {
  return fmt::format("The user answered the requested form. AG-UI tool result: {}",
                     tool_result ? *tool_result : std::string());
}

std::string permission_notice(domain::Permission permission, bool approved) {
  return fmt::format("The user {} the requested {} permission. Continue only within the current permission.",
                     approved ? "approved" : "declined", permission_name(permission));
}

bool append_notice(FollowUpState& state, const Uuid& agent, FollowUpNotice notice) {
  // Indexing creates an empty list for an agent that had none, which is why the duplicate path
  // below removes it again.
  std::vector<FollowUpNotice>& list = state.pending[agent];
  auto delivered = state.delivered_keys.find(agent);
  // Only the last delivery is remembered. If key K went out in the last follow-up, it is refused;
  // once a later delivery replaces that set, K would be accepted again.
  const bool seen = (delivered != state.delivered_keys.end() && delivered->second.contains(notice.key)) ||
                    std::ranges::any_of(list, [&](const FollowUpNotice& n) { return n.key == notice.key; });
  if (seen) {
    if (list.empty()) state.pending.erase(agent);
    return false;
  }
  list.push_back(std::move(notice));
  // New material gives a blocked agent a reason to be tried again; a refused duplicate doesn't get
  // this far and leaves it blocked.
  state.blocked.erase(agent);
  return true;
}

std::string bound_notice_text(std::string_view text) {
  if (text.size() <= kNoticeBytes) return std::string(text);
  // The cut moves back to a character boundary so that no UTF-8 sequence is split. If a three-byte
  // character covers bytes 16,322 to 16,324, the cut is at 16,322 and the result has 16,383 bytes
  // with the marker.
  std::string bounded(text.substr(0, os::utf8_floor(text, kNoticeCut)));
  bounded += kNoticeTruncated;
  return bounded;
}

bool queue_notice(AgentRuntime& runtime, const Uuid& agent, FollowUpNotice notice) {
  bool queued = false;
  if (auto held = runtime.lock_follow_ups()) queued = append_notice(held->state, agent, std::move(notice));
  // Counted after the follow-up lock is released, because counting also wakes the host loop, and
  // only for a notice that was really added.
  if (queued) runtime.count_queued_notice();
  return queued;
}

void queue_host_notice(AgentRuntime& runtime, const Uuid& agent, const Uuid& key, std::string_view text) {
  bool queued = false;
  if (auto held = runtime.lock_follow_ups()) {
    FollowUpNotice notice;
    notice.text = bound_notice_text(text);
    notice.key = key;
    auto mark = held->state.run_marks.find(agent);
    // The flag is read from the run mark under the same lock as the append, so the mark can't
    // change in between. An agent without a mark gets false.
    notice.coordination_only = mark != held->state.run_marks.end() && mark->second.coordination_only;
    queued = append_notice(held->state, agent, std::move(notice));
    // The wake entry lets the next pass serve the agent even if it was cancelled. A refused
    // duplicate doesn't wake it.
    if (queued) held->state.wake.insert(agent);
  }
  if (queued) runtime.count_queued_notice();
}

bool notice_differs_from_last(std::string_view text, const std::optional<LiveRunStatus>& status) {
  // The order of the tests matters: the status must exist before its log is read, and the log must
  // not be empty before its last line is.
  return !status || status->log.empty() || status->log.back() != text;
}

void mark_follow_up_items_delivered(FollowUpState& state, const Uuid& agent) {
  if (auto pending = state.pending.find(agent); pending != state.pending.end()) {
    std::set<Uuid> keys;
    // The keys are collected before the list is erased, since they are what lets append_notice
    // turn away a repeat of something just delivered.
    for (const FollowUpNotice& notice : pending->second) keys.insert(notice.key);
    state.delivered_keys[agent] = std::move(keys);
    state.pending.erase(pending);
  }
  state.wake.erase(agent);
}

}  // namespace zintu::host
