/*
 * Runs submitted jobs on threads started on demand and reused, the mutex guarding queue, idle
 * count and stop flag; destruction discards jobs not yet begun.
 */
#include "zintu/async/blocking_pool.h"

namespace zintu::async {

BlockingPool::~BlockingPool() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  (void)threads_.join(os::kDropWait, "a blocking call");
}

// With one idle thread, a first job just notifies it; a second queued before it wakes makes 2 > 1
// and starts another.
void BlockingPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(job));
  // Every job queued beyond the idle threads gets a thread of its own.
  if (jobs_.size() > idle_) {
    (void)threads_.start("zintu-blocking", os::Overdue::Wait, [this] { work(); });
  } else {
    ready_.notify_one();
  }
}

std::size_t BlockingPool::threads() const { return threads_.running(); }

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return;
    if (jobs_.empty()) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      continue;
    }
    std::move_only_function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures while unlocked, so their destructors may call submit.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace zintu::async
