#pragma once
// The host's one shared object. open_host() (executor/startup.h) builds it on the main thread
// from the data directory; `serve` then shares it by reference with every
// thread that needs it. Its members are reached only through their own lock
// or atomic operation. While a Host exists, its process holds the exclusive
// lock on the data directory's `instance.lock`.
//
// Lock order: the store lock first, then the pending-effect queue's lock or
// the operation-result table's lock, never those two together. A follow-up
// pass commits while it holds the agent runtime's follow-up and run table
// locks: those come before the store lock, so nothing may wait for them while
// it holds the store (the control endpoint only tries the run table there).
// Work given to the store lock's run() runs on the store's own thread while
// its caller waits, perhaps holding locks of its own that come before the
// store lock: the same order keeps that work from waiting for them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/agent_runtime.h"
#include "host/control_authority.h"
#include "host/agent_runs.h"
#include "host/command_hooks.h"
#include "host/effect_queue.h"
#include "host/evaluation_rates.h"
#include "host/live_event_log.h"
#include "host/operation_results.h"
#include "host/poison_mutex.h"
#include "host/sign_ins.h"
#include "native_panes/pane_registry.h"
#include "zintu/identities/broker.h"
#include "zintu/commands/runtime_event.h"
#include "zintu/error/app_error.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/worker_thread.h"
#include "zintu/store/store.h"

namespace zintu::account {
class AccountService;
}
namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::host_skills {
class SkillsService;
}
namespace zintu::connectors {
class Connectors;
}
namespace zintu::browser {
class BrowserSender;
}
namespace zintu::remote_service {
class RemoteService;
}

namespace zintu::host {

inline constexpr std::string_view kInstanceLockBusy = "Another Zintu instance is already using this data directory";

//! The event store connection behind the host's store lock. The connection
//! exists only inside this lock.
class StoreLock {
 public:
  //! Starts the thread of the store's own that runs every work given to
  //! run(); without it, run() gives "Zintu store is unavailable".
  explicit StoreLock(store::Store store);
  //! Stops and joins that thread; no run() may be in progress.
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  //! The held lock and the store it guards.
  struct Held {
    PoisonMutex::Guard guard;
    store::Store& store;
  };

  //! Waits for the lock; "Zintu store is unavailable" when a holder failed.
  [[nodiscard]] std::expected<Held, AppError> lock();

  //! Work on the store under the lock, in two steps, run on the store's own
  //! thread, not on the one that gives it.
  class Work {
   public:
    //! Makes its change: a commit of its own, or a savepoint of a group's
    //! transaction when the lock runs several works together.
    virtual void change(store::Store& store) = 0;
    //! Once the change is durable (its group committed), still under the
    //! lock: what records it outside the store.
    virtual void committed() = 0;
    //! The group's commit failed: nothing the change wrote is stored.
    virtual void lost(const AppError& error) = 0;
    //! Whether the work goes ahead of queued works that do not: commands,
    //! which a client waits for, before the runs' own reports.
    virtual bool goes_first() const { return false; }
    //! Whether its change may be undone before it is stored and made again
    //! later, from the start: the lock then lets a command that comes while a
    //! group of such works runs go before them once (see run()).
    virtual bool repeatable() const { return false; }

   protected:
    ~Work() = default;
  };

  //! Runs `work` with the lock held and waits for it; "Zintu store is
  //! unavailable" when a holder failed. The works of every thread are queued
  //! and run by the store's one thread, up to kGroup of them as one group of
  //! commits (store::CommitGroup): a busy store synchronises its file once for
  //! the group rather than once for each commit. All that a commit allocates
  //! (the state it changes, the snapshot's buffers) is made and let go on
  //! that one thread, so the allocator keeps it in one arena, however many
  //! threads give work; the others allocate in arenas of their own and do not
  //! wait for the store's. Works that go first (goes_first()) are queued
  //! ahead of the others, and a group begun with one holds no others. One
  //! that comes while a group of others runs waits only for the change in
  //! progress, or for the group's snapshot write, whichever runs: when every
  //! change the group made so far is repeatable() and was not undone before,
  //! the group is undone and those works go back behind it, so that the
  //! command commits alone, as on an idle store, and does not wait for the
  //! snapshot and disk synchronisation of the others; else it joins the group
  //! after the change in progress (or waits for the group's commit, once its
  //! snapshot is written), the others not yet run going back behind it, and
  //! the group's one commit stores it. A command waits for all of a group only
  //! once its disk synchronisation began, or when its works were undone once
  //! before. An exception thrown by the work fails the lock for good, as in
  //! lock(), and is thrown again on the thread that gave the work; the other
  //! works of its group are then not stored.
  [[nodiscard]] std::expected<void, AppError> run(Work& work);
  static constexpr std::size_t kGroup = 16;
  //! How many times at most a work's change is undone for works that go
  //! first: a steady flow of commands cannot hold the reports back longer.
  static constexpr int kGiveBacks = 1;
  //! The works given to run() and not taken yet (those queued while the
  //! store's thread waits for the lock included).
  std::size_t queued() {
    std::lock_guard queued(queue_mu_);
    return queue_.size();
  }

 private:
  // One thread's work waiting in the queue; lives on that thread's stack.
  struct Job {
    explicit Job(Work& work) : work(&work), first(work.goes_first()) {}
    Work* work;
    bool first;
    std::atomic<int> done{0};  // set last by the store's thread
    bool settled = false;  // its committed() or lost() ran
    int given_back = 0;  // how many times its change was undone for works that go first
    bool unavailable = false;
    std::exception_ptr thrown;
  };
  // The store's thread: runs the queue's groups until stopped with the queue empty.
  void serve();
  // Takes one group from the front of the queue once the lock is held, runs
  // it and tells the threads that gave its works.
  void run_next_group();
  // Runs one group; false when the lock failed. Jobs it gives back to the
  // queue unrun are dropped from `jobs`.
  bool run_group(std::vector<Job*>& jobs, PoisonMutex::Guard& guard);
  // Jobs that go first and wait in the queue while the group runs others
  // join it from `next` on; the others of `jobs` from there are given back.
  void take_in_first(std::vector<Job*>& jobs, std::size_t next);
  // When jobs that go first wait and the changes of jobs[0, next) may be
  // undone (none goes first, each is repeatable and was not given back
  // before, the group restores its start): undoes `group` and makes `jobs`
  // the waiting jobs that go first, every job of `jobs` going back behind
  // them. False, with nothing done, otherwise.
  bool give_back_to_first(std::vector<Job*>& jobs, std::size_t next, store::CommitGroup& group);

  PoisonMutex mu_;
  store::Store store_;  // guarded by mu_
  std::mutex queue_mu_;
  std::condition_variable queued_cv_;  // a job was queued, or the thread is to stop
  std::deque<Job*> queue_;  // guarded by queue_mu_; the jobs that go first before the others
  bool stopping_ = false;   // guarded by queue_mu_
  os::WorkerThread thread_;  // started last, by the constructor
};

//! One finished run, as the ring of recent completions keeps it.
struct FinishedRun {
  Uuid agent;
  Uuid run;
  commands::RunOutcome outcome = commands::RunOutcome::Completed;
  std::optional<std::string> result;
};

//! The runs that finished most recently, oldest first, at most 128.
class CompletionRing {
 public:
  static constexpr std::size_t kCapacity = 128;
  //! Appends, dropping the oldest when full; "Completion queue is
  //! unavailable" when the ring's lock failed.
  [[nodiscard]] std::expected<void, AppError> push(FinishedRun run);
  //! A copy of the records, oldest first; empty when the lock failed.
  std::deque<FinishedRun> snapshot();
  //! Drops the records of the agent's runs.
  void forget_agent(const Uuid& agent);

 private:
  PoisonMutex mu_;
  std::deque<FinishedRun> runs_;  // guarded by mu_
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(std::filesystem::path data_dir, UniqueFd instance_lock, store::Store store,
       std::shared_ptr<host_projects::ProjectStore> projects, agents::RuntimeHooks hooks = {})
      : instance_lock_(std::move(instance_lock)),
        data_dir(std::move(data_dir)),
        agents(agents::AgentRuntime::create(runs, std::move(hooks))),
        store(std::move(store)),
        projects(std::move(projects)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

 private:
  // Declared first so that it is closed last: the lock is released only after
  // everything else of the host is gone.
  UniqueFd instance_lock_;

 public:
  //! The data directory: absolute, canonical, mode 0700. Every file the host
  //! owns lives below it.
  const std::filesystem::path data_dir;
  //! The agents that are starting or running.
  const std::shared_ptr<AgentRunTable> runs = std::make_shared<AgentRunTable>();
  //! The agent runtime over `runs`, with the run body and follow-up pass
  //! given to open_host.
  const std::shared_ptr<agents::AgentRuntime> agents;
  //! The event store, behind the store lock.
  StoreLock store;
  //! The state the store last committed, for readers that need not wait for
  //! the store lock (set by open_host; none reads through the lock).
  std::shared_ptr<const store::PublishedState> published_state;
  //! The project folders: registered folders, bindings and private copies.
  const std::shared_ptr<host_projects::ProjectStore> projects;
  //! Effects of committed commands, waiting for the host loop.
  PendingEffects pending_effects;
  //! The AG-UI events of the agents' current runs.
  LiveEventLogs live_event_logs;
  //! The last 128 finished runs.
  CompletionRing recent_runtime_events;
  //! The live results of committed commands that yield effects.
  OperationResults operation_results;
  //! The control endpoint's grants and address.
  control::ControlAuthority authority;
  //! The admission of intelligence evaluations, per desktop.
  EvaluationRateTable evaluation_rates;
  //! The sign-ins in progress and their network client.
  SignIns sign_ins;
  //! The native pane registry: the remote state's own (set by open_host);
  //! a host without a remote service keeps this one.
  std::shared_ptr<native_panes::NativePanes> native_panes = std::make_shared<native_panes::NativePanes>();
  //! The provider identities of the data directory (set by open_host).
  std::shared_ptr<identities::IdentityBroker> identities;
  //! The skills component (set by open_host).
  std::shared_ptr<host_skills::SkillsService> skills;
  //! The account component: the saved session and intelligence access (set by open_host).
  std::shared_ptr<account::AccountService> account;
  //! The connections to outside MCP servers and their consent state (set by open_host).
  std::shared_ptr<connectors::Connectors> connectors;
  //! The sending end of the browser worker's queue (set by `serve` before
  //! the owner socket and the host loop start; none when no worker runs).
  std::shared_ptr<browser::BrowserSender> browser;
  //! The remote service: paired devices and the viewer side (set by
  //! open_host; its thread is started by `serve`).
  std::shared_ptr<remote_service::RemoteService> remote;
  //! What command execution calls of the features (set by open_host).
  CommandHooks command_hooks;
  //! The account device rules (set by open_host).
  AccountGuards account_guards;
  //! Incremented whenever the stored state changes; the host loop compares it
  //! with the value it last saw.
  std::atomic<std::uint64_t> change_counter{0};
};

//! Drops what the host keeps in memory of a deleted agent's runs: its live
//! event log, its recent completions (their results), its live run status
//! and its follow-up state. The agent then reads as one that never ran.
void forget_deleted_agent(Host& host, const Uuid& agent);

}  // namespace zintu::host
