#include "host/store_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>

#include <algorithm>
#include <system_error>

#include "host/messages.h"
#include "zintu/os/threads.h"
#include "zintu/os/worker_thread.h"

namespace zintu::host {
namespace {

// A waiting thread sleeps on its job's word. The store thread's wake-up may
// come after the waiter saw the word set and left (the word is gone by
// then): a futex wake only names an address, so a stray one is harmless.
void wait_until_done(std::atomic<int>& done) {
  while (done.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&done), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

void set_done(std::atomic<int>& done) {
  done.store(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<int*>(&done), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

StoreLock::StoreLock(store::Store store) : store_(std::move(store)) {
  // Left without a thread (none could be made): run() tells every caller the
  // store is unavailable.
  if (auto thread = os::WorkerThread::start("zintu-store", os::Overdue::Wait, [this] { serve(); })) {
    thread_ = std::move(*thread);
  }
}

StoreLock::~StoreLock() {
  {
    std::lock_guard queued(queue_mu_);
    stopping_ = true;
  }
  queued_cv_.notify_one();
  (void)thread_.join(os::kDropWait, "committing the works queued before the stop");
}

std::expected<StoreLock::Held, AppError> StoreLock::lock() {
  auto guard = mu_.lock();
  if (!guard) return std::unexpected(AppError::from_text(std::string(kStoreUnavailable)));
  return Held{std::move(*guard), store_};
}

std::expected<void, AppError> StoreLock::run(Work& work) {
  if (!thread_.holds()) return std::unexpected(AppError::from_text(std::string(kStoreUnavailable)));
  Job job(work);
  {
    std::lock_guard queued(queue_mu_);
    if (job.first) {
      queue_.insert(std::find_if(queue_.begin(), queue_.end(), [](const Job* j) { return !j->first; }), &job);
    } else {
      queue_.push_back(&job);
    }
  }
  queued_cv_.notify_one();
  wait_until_done(job.done);
  if (job.thrown) std::rethrow_exception(job.thrown);
  if (job.unavailable) return std::unexpected(AppError::from_text(std::string(kStoreUnavailable)));
  return {};
}

void StoreLock::serve() {
  for (;;) {
    {
      std::unique_lock queued(queue_mu_);
      queued_cv_.wait(queued, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
    }
    run_next_group();
  }
}

void StoreLock::run_next_group() {
  std::optional<PoisonMutex::Guard> guard = mu_.lock();
  std::vector<Job*> jobs;
  {
    // Taken once the lock is held, so that works that go first and come
    // while a holder of lock() keeps it still go before the others.
    std::lock_guard queued(queue_mu_);
    const auto firsts = static_cast<std::size_t>(
        std::find_if(queue_.begin(), queue_.end(), [](const Job* j) { return !j->first; }) - queue_.begin());
    // A group begun with a work that goes first holds only such works: their
    // callers wait for the group's commit, not for the reports behind them.
    const std::size_t take = std::min(firsts > 0 ? firsts : queue_.size(), kGroup);
    jobs.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (!guard || !run_group(jobs, *guard)) {
    for (Job* job : jobs) {
      if (!job->thrown && !job->settled) job->unavailable = true;
    }
  }
  guard.reset();
  for (Job* job : jobs) set_done(job->done);
}

bool StoreLock::run_group(std::vector<Job*>& jobs, PoisonMutex::Guard& guard) {
  if (mu_.failed()) return false;
  // Runs `step` on a job; an exception fails the lock and is kept for the
  // job's thread.
  const auto guarded = [&guard](Job* job, auto step) {
    try {
      step(*job);
      return true;
    } catch (...) {
      job->thrown = std::current_exception();
      guard.poison();
      return false;
    }
  };
  // Without a group each change commits on its own. A report alone still
  // makes one, so that a command coming meanwhile can join it.
  std::optional<store::CommitGroup> group;
  const auto begin_group = [this, &jobs, &group] {
    group.reset();
    if (jobs.size() == 1 && jobs.front()->first) return;
    if (auto begun = store::CommitGroup::begin(store_)) group.emplace(std::move(*begun));
  };
  begin_group();
  std::expected<void, AppError> committed;
  for (std::size_t i = 0;;) {
    for (; i < jobs.size();) {
      if (!group) {
        if (!guarded(jobs[i], [this](Job& j) {
              j.work->change(store_);
              j.work->committed();
              j.settled = true;
            })) {
          return false;
        }
        ++i;
        continue;
      }
      // A failure rolls the group back (its destructor): nothing of it is stored.
      if (!guarded(jobs[i], [this](Job& j) { j.work->change(store_); })) return false;
      if (give_back_to_first(jobs, i + 1, *group)) {
        begin_group();
        i = 0;
        continue;
      }
      take_in_first(jobs, i + 1);
      ++i;
    }
    if (!group) return true;
    // The group's snapshot is written before its commit, which then only
    // waits for the disk: a command that came meanwhile still goes first.
    committed = group->write_snapshot();
    if (committed && give_back_to_first(jobs, jobs.size(), *group)) {
      begin_group();
      i = 0;
      continue;
    }
    break;
  }
  if (committed) committed = group->commit();
  for (Job* job : jobs) {
    const bool ok = guarded(job, [&committed](Job& j) {
      if (committed) {
        j.work->committed();
      } else {
        j.work->lost(committed.error());
      }
      j.settled = true;
    });
    if (!ok) return false;
  }
  return true;
}

bool StoreLock::give_back_to_first(std::vector<Job*>& jobs, std::size_t next, store::CommitGroup& group) {
  for (std::size_t i = 0; i < next; ++i) {
    if (jobs[i]->first || jobs[i]->given_back >= kGiveBacks || !jobs[i]->work->repeatable()) return false;
  }
  if (!group.restores()) return false;
  {
    std::lock_guard queued(queue_mu_);
    if (queue_.empty() || !queue_.front()->first) return false;
  }
  // Only the store's thread takes jobs from the queue: the ones that go
  // first are still at its front once the group is undone.
  group.rollback();
  std::lock_guard queued(queue_mu_);
  std::vector<Job*> back = std::move(jobs);
  const auto firsts = std::find_if(queue_.begin(), queue_.end(), [](const Job* j) { return !j->first; });
  const auto taken = queue_.begin() + static_cast<std::ptrdiff_t>(
                                          std::min(kGroup, static_cast<std::size_t>(firsts - queue_.begin())));
  jobs.assign(queue_.begin(), taken);
  queue_.erase(queue_.begin(), taken);
  for (std::size_t i = 0; i < next; ++i) ++back[i]->given_back;
  const auto others = std::find_if(queue_.begin(), queue_.end(), [](const Job* j) { return !j->first; });
  queue_.insert(others, back.begin(), back.end());
  return true;
}

void StoreLock::take_in_first(std::vector<Job*>& jobs, std::size_t next) {
  if (next < jobs.size() && jobs[next]->first) return;
  std::lock_guard queued(queue_mu_);
  if (queue_.empty() || !queue_.front()->first) return;
  // The works that go first, as many as the group has room for once the
  // others not yet run leave it; those go back ahead of the queued others.
  const auto firsts = std::find_if(queue_.begin(), queue_.end(), [](const Job* j) { return !j->first; });
  std::vector<Job*> rest(jobs.begin() + static_cast<std::ptrdiff_t>(next), jobs.end());
  jobs.resize(next);
  const std::size_t room = kGroup > next ? kGroup - next : 0;
  const auto taken = queue_.begin() + static_cast<std::ptrdiff_t>(
                                          std::min(room, static_cast<std::size_t>(firsts - queue_.begin())));
  jobs.insert(jobs.end(), queue_.begin(), taken);
  queue_.erase(queue_.begin(), taken);
  const auto others = std::find_if(queue_.begin(), queue_.end(), [](const Job* j) { return !j->first; });
  queue_.insert(others, rest.begin(), rest.end());
}

}  // namespace zintu::host
