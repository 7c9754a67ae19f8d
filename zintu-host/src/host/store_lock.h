#pragma once
// The store lock: the event store connection behind the host's one mutex,
// and the store's own thread that runs every commit given to it. The
// connection exists only inside this lock.
//
// Thread contract: any thread may call lock() and run(); the lock's own
// thread is started by the constructor and joined by the destructor, which
// must not run while a run() is in progress. Lock order: the store lock
// before the pending-effect queue's lock or the operation-result table's
// lock (host.h gives the whole order).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <mutex>
#include <thread>
#include <vector>

#include "host/poison_mutex.h"
#include "zintu/error/app_error.h"
#include "zintu/os/worker_thread.h"
#include "zintu/store/store.h"

namespace zintu::host {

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

}  // namespace zintu::host
