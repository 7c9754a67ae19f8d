#pragma once
// The helper's main queue: tasks run one at a time, in the order posted, on
// the thread that calls run() (the main thread). Work items run on the same
// queue once their deadline has passed on the queue's clock and can be
// cancelled until then. post() and post_after() may be called from any
// thread; run() and run_ready() only from the main thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zintu::voice::platform {

//! The time that deadlines are measured on. The steady clock in the program;
//! tests replace it and call MainQueue::wake() after moving it on.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

//! A task waiting for its deadline. cancel() from any thread keeps it from
//! running if it has not started yet.
class WorkItem {
 public:
  void cancel() { cancelled_.store(true); }
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

class MainQueue {
 public:
  using Task = std::function<void()>;

  //! `clock` must outlive the queue.
  explicit MainQueue(const Clock& clock) : clock_(clock) {}

  //! Queues `task` behind every task queued before it.
  void post(Task task);
  //! Queues `task` once `delay` has passed; cancel the returned item to drop it.
  std::shared_ptr<WorkItem> post_after(std::chrono::nanoseconds delay, Task task);

  //! Runs tasks until stop(); the calling thread becomes the main thread.
  void run();
  //! Makes run() return after the task it is running.
  void stop();
  //! Runs the tasks ready now (due work items included) on the calling
  //! thread, which becomes the main thread; returns how many ran. For driving
  //! the queue by hand.
  std::size_t run_ready();
  //! Tells the queue that its clock moved on by other means than time passing.
  void wake();

  bool on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }
  const Clock& clock() const { return clock_; }

 private:
  struct Timer {
    std::shared_ptr<WorkItem> item;
    Task task;
  };
  // Moves the work items due now into tasks_. Needs mu_.
  void move_due_locked();

  const Clock& clock_;
  std::atomic<std::thread::id> main_thread_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;                                              // guarded by mu_
  std::multimap<std::pair<Clock::TimePoint, std::uint64_t>, Timer> timers_;  // guarded by mu_
  std::uint64_t timer_seq_ = 0;                                          // guarded by mu_
  bool stopped_ = false;                                                 // guarded by mu_
};

}  // namespace zintu::voice::platform
