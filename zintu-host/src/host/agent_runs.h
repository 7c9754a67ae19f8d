#pragma once
// The run table: which agents hold a run slot. An agent is active while it
// has a slot, and it has at most one: a supervised provider run, a provider
// terminal, a run reserved for a command just committed, or a launch claim
// that command execution holds while a command may disturb the agent (an
// archive, an account change) so that no run of it starts until the command
// has committed. New runs and terminals are refused while 16 slots are held;
// a launch claim is granted regardless (it counts against later slots).
//
// The table also keeps the agent runtime's counters: `generation` (advanced
// after any slot or live status change) and `released_runs` (advanced when a
// slot other than a launch claim is released), and its closing flag.
//
// Thread contract: any thread may call any member; a guard may be released
// on any thread. The table must outlive its guards (they hold a shared
// reference to it). The table's lock is held only for the lookup or change in
// hand; callers that hold the follow-up lock may take it, never the reverse.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/loop_wake.h"
#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host {

//! At most this many slots of runs and terminals.
inline constexpr std::size_t kMaxActiveAgents = 16;

//! How long a message or a terminal waits for the slot of a terminal whose
//! window was closed: its tool is killed with the window, and the slot goes
//! once the tool has ended and its session server stopped (seconds at most).
inline constexpr std::chrono::seconds kClosedTerminalWait{10};

inline constexpr std::string_view kShuttingDown = "Zintu is shutting down";
inline constexpr std::string_view kAgentAlreadyActive =
    "This agent already has a supervised process or provider TUI; close it first";
inline constexpr std::string_view kTooManyAgents = "The maximum of 16 active agents has been reached";

enum class RunSlotKind : std::uint8_t { SupervisedRun = 0, ProviderTui = 1, ReservedRun = 2, LaunchClaim = 3 };

struct RunSlot {
  RunSlotKind kind = RunSlotKind::SupervisedRun;
  //! The run a `ReservedRun` is kept for; none for the other kinds.
  std::optional<Uuid> run;
  friend bool operator==(const RunSlot&, const RunSlot&) = default;
};

class AgentRunTable;

//! The proof that its holder owns an agent's slot. Releasing an armed guard
//! (dropping it, or release()) removes the slot; a moved-from guard is unarmed.
class RunGuard {
 public:
  RunGuard(std::shared_ptr<AgentRunTable> table, Uuid agent);
  RunGuard(RunGuard&& other) noexcept = default;
  RunGuard& operator=(RunGuard&& other) noexcept;
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard();

  const Uuid& agent() const { return agent_; }
  bool armed() const { return table_ != nullptr; }
  //! drop_run_guard: removes the slot now; nothing for an unarmed guard.
  void release();
  //! Leaves the slot in place and the guard unarmed: whoever the slot was
  //! changed for takes it over.
  void disarm() { table_.reset(); }

 private:
  std::shared_ptr<AgentRunTable> table_;
  Uuid agent_;
};

//! What command execution and the folder services hold while they work.
using LaunchReservation = RunGuard;

class AgentRunTable : public std::enable_shared_from_this<AgentRunTable> {
 public:
  //! claim_agent_launch: a launch claim for `agent`; none when the table is
  //! closing or the agent already has a slot; "Agent launch ownership
  //! unavailable" when the lock failed. Not bound by the limit of 16.
  [[nodiscard]] std::expected<std::optional<RunGuard>, AppError> claim(const Uuid& agent);
  //! `claim`, with "none" turned into the caller's refusal `busy`.
  [[nodiscard]] std::expected<RunGuard, AppError> claim_or_refuse(const Uuid& agent, std::string_view busy);

  //! reserve_agent_run: a slot of the given kind. Refusals, in this order:
  //! the lock failed, the table is closing, the agent has a slot, 16 slots
  //! are held.
  [[nodiscard]] std::expected<RunGuard, AppError> reserve(const Uuid& agent, RunSlot slot);

  //! A start's takeover of its own reservation: when `agent` holds a
  //! `ReservedRun` for exactly `run`, it becomes a `SupervisedRun` and its
  //! guard is returned; none otherwise. Fails when the lock failed or the
  //! table is closing.
  [[nodiscard]] std::expected<std::optional<RunGuard>, AppError> take_reserved_run(const Uuid& agent, const Uuid& run);

  //! The table under its lock, for a caller that checks slots, commits a
  //! command and reserves the run it starts with no slot changing in between.
  //! No guard of this table may be released while it is held.
  class Locked {
   public:
    bool has_entry(const Uuid& agent) const { return table_->slots_.contains(agent); }
    std::size_t size() const { return table_->slots_.size(); }
    //! Makes the agent's slot (its launch claim, or a new one) a
    //! `ReservedRun` for `run`, which the run's start takes over.
    void reserve_run(const Uuid& agent, const Uuid& run);
    //! Releases `guard`'s slot as dropping it would, but under this lock, so
    //! that the change committed under it and the free slot are seen
    //! together; the guard is left unarmed. Nothing for an unarmed guard.
    void release(RunGuard& guard);

   private:
    friend class AgentRunTable;
    Locked(PoisonMutex::Guard guard, AgentRunTable* table) : guard_(std::move(guard)), table_(table) {}
    PoisonMutex::Guard guard_;
    AgentRunTable* table_;
  };
  //! Takes the lock; "Agent launch ownership unavailable" when a holder failed.
  [[nodiscard]] std::expected<Locked, AppError> lock();

  //! Whether the agent has any slot; true also when the lock failed, so that
  //! a caller never treats an agent of a broken table as idle.
  bool has_entry(const Uuid& agent);
  //! Whether the agent's slot is a provider terminal; true when the lock failed.
  bool has_provider_tui(const Uuid& agent);
  //! Whether a provider terminal owns the agent: false while closing or when
  //! the lock failed.
  bool active_agent_flag(const Uuid& agent);
  //! The same answer without waiting: none when the lock is held by another
  //! thread or failed.
  std::optional<bool> try_provider_tui(const Uuid& agent);
  //! The agent's slot, when it has one and the lock is usable.
  std::optional<RunSlot> slot(const Uuid& agent);
  //! Slots held; 0 when the lock failed.
  std::size_t size();

  //! Keeps the agent's free slot for `run`, which its start takes over
  //! (the slot stays when the guard is disarmed); none when the agent has a
  //! slot, 16 are held or the table is closing.
  [[nodiscard]] std::expected<std::optional<RunGuard>, AppError> reserve_for_run(const Uuid& agent, const Uuid& run);
  //! Gives back the slot kept for `run` when that run will not start.
  void release_reserved_run(const Uuid& agent, const Uuid& run) { (void)take_reserved_run(agent, run); }

  //! Waits, at most `limit`, while the agent still holds `held`: for a
  //! caller that found the agent taken by a terminal whose window is closed,
  //! whose slot goes once its tool has ended. Whether the agent's slot went
  //! or changed meanwhile (false when time ran out or the lock failed).
  bool wait_while_held(const Uuid& agent, const RunSlot& held, std::chrono::milliseconds limit);

  //! Refuses every later slot; slots already held stay.
  void close() { closing_.store(true); }
  bool closing() const { return closing_.load(); }
  //! Shutdown: removes every `ReservedRun` slot (nothing when the lock failed).
  void drop_reserved_runs();

  std::uint64_t generation() const { return generation_.load(); }
  void advance_generation() {
    generation_.fetch_add(1);
    wake_host_loop();
  }
  //! A live run status changed: counted, without waking the host loop, which
  //! has nothing to do for it (a streaming run changes its status per line).
  void note_status_change() { generation_.fetch_add(1); }
  std::uint64_t released_runs() const { return released_runs_.load(); }

  //! Marks the table's lock failed, as a holder that ended abnormally would.
  //! For tests of the fallbacks.
  void poison_for_test();

 private:
  friend class RunGuard;
  void remove(const Uuid& agent);
  //! Removes the agent's slot; whether it was a run's (not a launch claim).
  bool erase_slot(const Uuid& agent);

  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> released_runs_{0};
  PoisonMutex mu_;
  std::map<Uuid, RunSlot> slots_;  // guarded by mu_
  //! Told of every slot that goes or changes kind (under mu_).
  std::condition_variable changed_;
};

}  // namespace zintu::host
