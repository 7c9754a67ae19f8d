/*
 * Tasks and timers share one mutex: posting adds to either and wakes the loop, which moves the
 * timers that are due behind the tasks already waiting, then runs the front task with the mutex
 * released. A running task may therefore post more work or stop the loop. With no task ready,
 * run() sleeps until the earliest deadline or a notification, while run_ready() returns.
 */
#include "platform/main_queue.h"

namespace zintu::voice::platform {

void MainQueue::post(Task task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

std::shared_ptr<WorkItem> MainQueue::post_after(std::chrono::nanoseconds delay, Task task) {
  auto item = std::make_shared<WorkItem>();
  {
    std::lock_guard lock(mu_);
    const auto deadline = clock_.now() + std::chrono::duration_cast<Clock::TimePoint::duration>(delay);
    // Equal deadlines are ordered by the sequence number, so they run as posted.
    timers_.emplace(std::make_pair(deadline, timer_seq_++), Timer{item, std::move(task)});
  }
  cv_.notify_one();
  return item;
}

void MainQueue::move_due_locked() {
  const auto now = clock_.now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    Timer timer = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    if (timer.item->cancelled()) continue;
    tasks_.push_back([item = std::move(timer.item), task = std::move(timer.task)] {
      // Checked again because the item can be cancelled while it waits behind other tasks.
      if (!item->cancelled()) task();
    });
  }
}

void MainQueue::run() {
  main_thread_.store(std::this_thread::get_id());
  std::unique_lock lock(mu_);
  while (!stopped_) {
    move_due_locked();
    if (tasks_.empty()) {
      if (timers_.empty()) {
        cv_.wait(lock);
      } else {
        // The clock may be a replaced one: wait the distance on it, in real time.
        const auto distance = timers_.begin()->first.first - clock_.now();
        cv_.wait_for(lock, distance);
      }
      continue;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

std::size_t MainQueue::run_ready() {
  main_thread_.store(std::this_thread::get_id());
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu_);
      move_due_locked();
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

// Taking the mutex, with nothing to change, keeps the notification from falling between run()
// reading the clock and starting to wait, where it would be lost.
void MainQueue::wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

}  // namespace zintu::voice::platform
