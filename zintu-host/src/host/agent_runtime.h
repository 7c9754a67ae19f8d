#pragma once
// The agent runtime: everything live about agent runs. It holds the run
// table (shared with command execution, at most 16 active agents), the live
// process of each supervised run, each agent's live run status, and the
// follow-up state from which idle agents are continued. The host loop hands
// it the agent effects of committed commands; at shutdown it refuses new
// runs and kills every live process group.
//
// The run thread's body, the completion of a run and the follow-up pass are
// given when the runtime is created: a runtime without a run body starts no
// runs (the host reports such starts as unsupported), one without a pass
// starts no follow-up worker.
//
// Thread contract: shared by reference counting; any thread may call any
// member. Each table has its own lock, held only for the lookup or change in
// hand. Where two are held the order is fixed: the follow-up lock before the
// run table's lock, the follow-up lock before the live status lock, the
// process table's lock before a live process's lock. It keeps no reference
// to the host; operations that need one take it as an argument.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/agent_runs.h"
#include "host/effect_queue.h"
#include "host/poison_mutex.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/domain/form.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/os/worker_thread.h"
#include "zintu/provider_start/lookup.h"

namespace zintu::providers {
class ProcessControl;
}

namespace zintu::host {

class Host;

inline constexpr std::string_view kContinuationQueueUnavailable = "Continuation queue is unavailable";
inline constexpr std::string_view kSupervisorUnavailable = "Agent supervisor unavailable";
inline constexpr std::string_view kAlreadyLive = "This agent already has a live process";
inline constexpr std::string_view kAlreadyStopped = "The agent process has already stopped";
inline constexpr std::string_view kOlderRun = "This cancellation belongs to an older run";
inline constexpr std::string_view kControlUnavailable = "Agent control unavailable";
inline constexpr std::string_view kPreparingWorkspace = "Preparing your workspace";

//! The process of one supervised run, shared by the process table, the
//! effect executor and the run thread.
struct LiveProcess {
  explicit LiveProcess(Uuid run) : run(run) {}
  //! The run that owns the process.
  const Uuid run;
  PoisonMutex mu;
  //! Empty until the run thread has started the provider.
  std::shared_ptr<providers::ProcessControl> process;  // guarded by mu
  //! Set by a cancellation and by shutdown; a run thread that sees it before
  //! it starts the provider does not start it.
  std::atomic<bool> cancel_requested{false};
  //! The journal of the acknowledgement of the command that began the run,
  //! left to the run until it has reported its start
  //! (AgentRuntime::leave_acknowledgement).
  std::mutex acknowledgement_mu;
  std::function<void()> acknowledgement;  // guarded by acknowledgement_mu
  bool acknowledgement_settled = false;    // guarded by acknowledgement_mu

  //! Set once the run has ended with its turn while its tool runs on (it is
  //! given a grace, then ended): a new run of the agent may take its place
  //! in the process table, and waits for its end.
  std::atomic<bool> turn_over{false};
  //! Records the agent's earlier run whose place this one took.
  void set_previous(std::shared_ptr<LiveProcess> earlier);
  //! The earlier run, taken: none when there was none.
  std::shared_ptr<LiveProcess> take_previous();
  //! Nothing of the run runs any more: wakes whoever waits for it.
  void mark_ended();
  //! Waits at most `bound` for mark_ended, less when `stop` says so first
  //! (asked every 50 ms); whether the run has ended.
  bool wait_ended(std::chrono::milliseconds bound, const std::function<bool()>& stop);

 private:
  std::mutex end_mu_;
  std::condition_variable end_cv_;
  bool ended_ = false;                    // guarded by end_mu_
  std::shared_ptr<LiveProcess> previous_;  // guarded by end_mu_
};

//! One tool call of a run, as viewers see it.
struct ToolActivity {
  enum class State : std::uint8_t { Running = 0, Completed = 1, Failed = 2, Stopped = 3, Unfinished = 4 };
  std::string call;
  std::string phrase;
  State state = State::Running;
  friend bool operator==(const ToolActivity&, const ToolActivity&) = default;
};

struct ContextUsage {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> size;
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

//! The status of an agent's latest run, read by viewers and the control
//! endpoint. A fresh record has everything empty or zero.
struct LiveRunStatus {
  static constexpr std::size_t kLogLines = 32;
  static constexpr std::size_t kToolActivities = 32;
  enum class Phase : std::uint8_t { Fresh = 0, ProviderStarting = 1, Working = 2, Closed = 3 };

  //! At most 32 lines, oldest first.
  std::deque<std::string> log;
  std::optional<std::string> notice;
  Phase phase = Phase::Fresh;
  //! The run the record describes.
  std::optional<Uuid> run;
  std::optional<ContextUsage> context_usage;
  std::string live_activity;
  std::uint64_t live_activity_revision = 0;
  //! At most 32, in the order they started.
  std::deque<ToolActivity> tool_activities;
  std::uint32_t compactions = 0;

  //! Appends `line`, dropping the oldest when 32 are held.
  void append_log(std::string line);
  friend bool operator==(const LiveRunStatus&, const LiveRunStatus&) = default;
};

//! Closes the record's run log once: tool calls still running become
//! stopped (a cancelled run) or unfinished, the phase becomes closed and
//! "Finished", "Couldn't finish" or "Stopped" is logged. A closed record is
//! left as it is.
void finish_run_log(LiveRunStatus& status, commands::RunOutcome outcome);

//! The delegated work a work notice reports on.
struct WorkNotice {
  enum class Outcome : std::uint8_t { Completed = 0, Failed = 1, Cancelled = 2 };
  Outcome outcome = Outcome::Completed;
  Uuid child;
  //! The child's run, or the cancelling command when the child had none.
  Uuid child_run;
  friend bool operator==(const WorkNotice&, const WorkNotice&) = default;
};

//! One pending notice for an agent's next follow-up.
struct FollowUpNotice {
  //! Present on peer-message notices only: the message's revision.
  std::optional<std::uint64_t> peer_revision;
  //! At most 16,384 bytes; empty for work notices.
  std::string text;
  //! Never twice pending for one agent, never again once delivered.
  Uuid key;
  bool coordination_only = false;
  std::optional<WorkNotice> work;
  friend bool operator==(const FollowUpNotice&, const FollowUpNotice&) = default;
};

//! The run the last follow-up of an agent started, and whether it was made
//! only of coordination notices.
struct RunMark {
  bool coordination_only = false;
  Uuid run;
  friend bool operator==(const RunMark&, const RunMark&) = default;
};

//! What the follow-up lock guards.
struct FollowUpState {
  //! Each agent's notices in arrival order; an entry only while not empty.
  std::map<Uuid, std::vector<FollowUpNotice>> pending;
  //! Served by the next pass even when cancelled.
  std::set<Uuid> wake;
  //! Cancelled: no peer notices, not continued until the user prompts it.
  std::set<Uuid> stopped;
  //! Its only notice failed: skipped until a new notice arrives.
  std::set<Uuid> blocked;
  std::map<Uuid, RunMark> run_marks;
  //! The keys of the notices each agent's last committed follow-up delivered.
  std::map<Uuid, std::set<Uuid>> delivered_keys;
};

class AgentRuntime;

//! Everything a run thread receives for one supervised run.
struct AgentRun {
  host::RunGuard guard;
  std::shared_ptr<AgentRuntime> runtime;
  std::weak_ptr<Host> host;
  std::shared_ptr<LiveProcess> process;
  Uuid agent;
  std::string prompt;
  Uuid run;
};

//! The parts of the runtime that other components supply.
struct RuntimeHooks {
  //! The body of a run thread: runs the provider and completes the run. It
  //! removes its own process-table entry when the run ends
  //! (AgentRuntime::remove_live_process).
  std::function<void(AgentRun)> run_body;
  //! Completes a run that never reached its thread, with its outcome and
  //! result text.
  std::function<std::expected<void, AppError>(AgentRuntime&, const std::weak_ptr<Host>&, const Uuid& agent,
                                              const Uuid& run, commands::RunOutcome, std::string result)>
      complete_run;
  //! One automatic follow-up pass.
  std::function<std::expected<void, AppError>(const std::shared_ptr<AgentRuntime>&, Host&)> follow_up_pass;
  //! Where each provider's executable is, when not found the usual way.
  providers::ExecutableOverrides provider_executables;
  //! How soon a run tries again to renew a credential whose renewal failed
  //! but may still succeed.
  std::chrono::milliseconds renewal_retry = std::chrono::seconds(10);
  //! How long a run's tool may keep retrying a failing model service, with
  //! nothing else to show, before the run is stopped as failed (at its next
  //! retry once that long has passed).
  std::chrono::milliseconds retrying_limit = std::chrono::seconds(30);
  //! The bytes the host may still write on the file system holding a path,
  //! none when it cannot be told; empty: the file system is asked.
  std::function<std::optional<std::uint64_t>(const std::string& path)> space_left;
};

//! The four values a follow-up pass records when it begins; the worker is
//! started only when one of them moved since.
struct FollowUpValues {
  std::uint64_t host_changes = 0;
  std::uint64_t released_runs = 0;
  std::uint64_t project_changes = 0;
  std::uint64_t queued_notices = 0;
  friend bool operator==(const FollowUpValues&, const FollowUpValues&) = default;
};

class AgentRuntime {
 public:
  //! A runtime over the host's run table.
  static std::shared_ptr<AgentRuntime> create(std::shared_ptr<host::AgentRunTable> runs, RuntimeHooks hooks);
  //! Shuts the runtime down when the last reference goes.
  ~AgentRuntime();
  AgentRuntime(const AgentRuntime&) = delete;
  AgentRuntime& operator=(const AgentRuntime&) = delete;

  host::AgentRunTable& runs() { return *runs_; }
  const RuntimeHooks& hooks() const { return hooks_; }
  //! Whether this runtime can start supervised runs at all.
  bool starts_runs() const { return static_cast<bool>(hooks_.run_body); }
  bool closing() const { return runs_->closing(); }

  // ----- queries; none fails -----
  bool run_table_has_provider_tui(const Uuid& agent) { return runs_->has_provider_tui(agent); }
  bool run_table_has_entry(const Uuid& agent) { return runs_->has_entry(agent); }
  bool active_agent_flag(const Uuid& agent) { return runs_->active_agent_flag(agent); }
  //! A copy of the agent's record without its `run`; none when it has none
  //! or the lock failed.
  std::optional<LiveRunStatus> live_run_status(const Uuid& agent);
  //! The whole record, `run` included.
  std::optional<LiveRunStatus> live_run_record(const Uuid& agent);

  // ----- live status -----
  //! Replaces the agent's record with a fresh one for `run`, its log holding
  //! "Preparing your workspace".
  void begin_run_status(const Uuid& agent, const Uuid& run);
  //! Appends a log line to the agent's record, creating a fresh one.
  void append_run_log_line(const Uuid& agent, std::string line);
  //! Replaces the agent's `notice` (none clears it), creating a fresh record.
  void set_status_note(const Uuid& agent, std::optional<std::string> text);
  //! Runs `change` on the agent's record when it exists and describes `run`;
  //! advances `generation` only then.
  void update_run_status(const Uuid& agent, const Uuid& run, const std::function<void(LiveRunStatus&)>& change);
  //! Sets the failure text as the notice of every agent with pending notices.
  void report_follow_up_failure(std::string_view text);
  //! Drops the agent's live status record and its follow-up state (its
  //! pending notices, marks and delivered keys), for an agent that was
  //! deleted. Takes the two locks one after the other.
  void forget_agent(const Uuid& agent);

  // ----- follow-up state -----
  struct FollowUps {
    PoisonMutex::Guard guard;
    FollowUpState& state;
  };
  //! The follow-up lock and what it guards; none when the lock failed.
  std::optional<FollowUps> lock_follow_ups();
  //! With the follow-up lock held: removes the agent's peer-message notices.
  static void drop_non_notice_follow_ups(FollowUpState& state, const Uuid& agent);
  //! With the follow-up lock held: the agent's mark flag, false when the
  //! agent's current run (`current_run`) is set and is not the mark's run.
  static bool agent_run_state(const FollowUpState& state, const std::optional<Uuid>& current_run, const Uuid& agent);

  // ----- live processes -----
  //! The agent's live process; none when it has none or the lock failed.
  std::shared_ptr<LiveProcess> live_process(const Uuid& agent);
  //! Removes the agent's entry when it is still `process`; a run thread calls
  //! it when its run ends.
  void remove_live_process(const Uuid& agent, const LiveProcess* process);
  //! Gives `process` its provider unless a cancellation came first: false,
  //! and nothing stored, when `cancel_requested` is set or its lock failed.
  static bool attach_process(LiveProcess& process, std::shared_ptr<providers::ProcessControl> control);
  //! Leaves `acknowledge`, the journal of the acknowledgement of a command's
  //! effects, to the live run `run` (the run a start of that command began)
  //! until it has reported its start: its start acknowledges those effects,
  //! so the acknowledgement then stores nothing, and the run's launch does
  //! not wait behind a commit of its own. False, with nothing left, when no
  //! such run is live or it has settled already.
  bool leave_acknowledgement(const Uuid& run, std::function<void()> acknowledge);
  //! Runs what was left to `process`, if anything, and takes nothing more:
  //! a run calls it once its start is reported, and its thread when its
  //! body returns, however it ended.
  static void settle_acknowledgement(LiveProcess& process);

  // ----- counters -----
  std::uint64_t generation() const { return runs_->generation(); }
  void advance_generation() { runs_->advance_generation(); }
  void note_status_change() { runs_->note_status_change(); }
  std::uint64_t queued_notices() const { return queued_notices_.load(); }
  void count_queued_notice() {
    queued_notices_.fetch_add(1);
    host::wake_host_loop();
  }
  //! Whether a follow-up worker thread exists.
  std::atomic<bool> worker_running{false};
  //! Starts the follow-up worker's thread ("zintu-followups") with `body`,
  //! held by the runtime and joined by shutdown(); the thread's failure.
  [[nodiscard]] std::expected<void, AppError> start_follow_up_thread(std::function<void()> body);
  //! Recorded by a pass as it begins.
  void record_follow_up_values(FollowUpValues values);
  FollowUpValues recorded_follow_up_values();

  //! shutdown_agent_runtime: sets `closing`, drops reserved slots and kills
  //! the process group of every live run, then joins the run threads and a
  //! follow-up worker, within 5 seconds (those still running then are left
  //! to the process's keeper). Entries stay for their threads.
  void shutdown();

  //! Marks a lock failed, as a holder that ended abnormally would; for the
  //! tests of the fallbacks.
  void poison_follow_ups_for_test();
  void poison_processes_for_test();
  void poison_statuses_for_test();

 private:
  friend std::optional<std::expected<void, AppError>> execute_agent_effect(const std::shared_ptr<AgentRuntime>&,
                                                                           const std::weak_ptr<Host>&,
                                                                           const host::PendingEffect&);
  AgentRuntime(std::shared_ptr<host::AgentRunTable> runs, RuntimeHooks hooks)
      : runs_(std::move(runs)), hooks_(std::move(hooks)) {}
  std::optional<AppError> start_run(const std::shared_ptr<AgentRuntime>& self, const std::weak_ptr<Host>& host,
                                    const host::PendingEffect& pending, const Uuid& agent, const Uuid& run,
                                    const std::string& prompt);
  [[nodiscard]] std::expected<void, AppError> cancel_run(const Uuid& agent, const Uuid& run);

  const std::shared_ptr<host::AgentRunTable> runs_;
  const RuntimeHooks hooks_;
  std::atomic<std::uint64_t> queued_notices_{0};

  PoisonMutex follow_mu_;
  FollowUpState follow_ups_;  // guarded by follow_mu_

  std::mutex values_mu_;
  FollowUpValues recorded_;  // guarded by values_mu_

  PoisonMutex process_mu_;
  std::map<Uuid, std::shared_ptr<LiveProcess>> processes_;  // guarded by process_mu_, at most 16

  PoisonMutex status_mu_;
  std::map<Uuid, LiveRunStatus> statuses_;  // guarded by status_mu_

  // The run threads ("zintu-agent-…", one per supervised run) and the
  // follow-up worker. Each holds the runtime: the last reference may go on
  // one of them, which the groups allow for.
  os::WorkerGroup run_threads_;
  os::WorkerGroup follow_up_threads_;
};

//! Runs one of the five agent effects; none for any other effect (it goes
//! back to the host loop). A handled effect gives success or the error the
//! host records as the command's operation result.
std::optional<std::expected<void, AppError>> execute_agent_effect(const std::shared_ptr<AgentRuntime>& runtime,
                                                                  const std::weak_ptr<Host>& host,
                                                                  const host::PendingEffect& pending);

//! The AG-UI tool result of a form answer: its compact JSON text.
[[nodiscard]] std::expected<std::string, AppError> form_answer_tool_result(const domain::FormAnswer& answer);
//! The host notice of a form answer; an answer that could not be converted
//! leaves nothing after the final space.
std::string form_answer_notice(const std::expected<std::string, AppError>& tool_result);
//! The host notice of a permission decision.
std::string permission_notice(domain::Permission permission, bool approved);

inline constexpr std::size_t kNoticeBytes = 16384;
inline constexpr std::string_view kNoticeTruncated =
    "\n[Notice truncated; inspect task context and folder history.]";

//! `text` when it has at most 16,384 bytes; else cut at a character boundary
//! at or below byte 16,323 and followed by the truncation marker.
std::string bound_notice_text(std::string_view text);

//! Appends `notice` to the agent's list unless its key is pending for the
//! agent or was delivered by its last follow-up; a queued notice unblocks
//! the agent and counts in `queued_notices`. Whether it was queued; false
//! also when the follow-up lock failed.
bool queue_notice(AgentRuntime& runtime, const Uuid& agent, FollowUpNotice notice);

//! A host notice (connector decision, form answer, permission decision):
//! queued as queue_notice does, carrying the agent's run mark flag; a queued
//! one also wakes the agent.
void queue_host_notice(AgentRuntime& runtime, const Uuid& agent, const Uuid& key, std::string_view text);

//! Appends `notice` to the agent's list under the follow-up lock already
//! held, unless its key is pending for the agent or was delivered by its last
//! follow-up; an appended notice unblocks the agent. Whether it was appended.
bool append_notice(FollowUpState& state, const Uuid& agent, FollowUpNotice notice);

//! Whether a waiting text differs from the newest line of the agent's status
//! log (true when there is no status or its log is empty): the same waiting
//! line never stands twice in a row. Equal means byte for byte; a longer line
//! that begins with `text` differs.
bool notice_differs_from_last(std::string_view text, const std::optional<LiveRunStatus>& status);

//! After the agent's follow-up prompt was committed, under the follow-up
//! lock: its pending notices leave the queue and their keys become its
//! delivered set (replacing the set of an earlier delivery); without pending
//! notices the delivered set stays. The agent leaves the wake set either way.
void mark_follow_up_items_delivered(FollowUpState& state, const Uuid& agent);

}  // namespace zintu::host
