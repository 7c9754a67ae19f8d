/*
 * Counts spawned coroutines and lets others wait until the tracker is closed and the count is
 * zero. spawn() raises the count, a guard inside the task lowers it, and both the drop to zero and
 * close() wake the waiters. A woken waiter tests both conditions again, as either event may come
 * first.
 */
#include "zintu/async/tracker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "zintu/async/race.h"

namespace zintu::async {

struct TrackerState {
  mutable std::mutex mu;
  bool closed = false;
  std::size_t running = 0;
  WakerList wakers;

  void ended() {
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(mu);
      // Waiters are woken at zero even while the tracker is open; their poll then registers again,
      // since take() emptied the list.
      if (--running == 0) wake = wakers.take();
    }
    wake_all(wake);
  }
};

namespace {

// Counts the task as ended however its frame goes: finished, failed, or
// destroyed with its runtime.
struct Ended {
  std::shared_ptr<TrackerState> state;
  ~Ended() { state->ended(); }
};

boost::asio::awaitable<void> tracked(std::shared_ptr<TrackerState> state, boost::asio::awaitable<void> task) {
  Ended guard{std::move(state)};
  co_await std::move(task);
}

}  // namespace

TaskTracker::TaskTracker() : state_(std::make_shared<TrackerState>()) {}

bool TaskTracker::spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    // Counted under the lock that checked `closed` and before the task starts, so a waiter cannot
    // see a closed tracker at zero while this task is on its way.
    ++state_->running;
  }
  boost::asio::co_spawn(executor, tracked(state_, std::move(task)), boost::asio::detached);
  return true;
}

void TaskTracker::close() {
  std::vector<WakerRef> wake;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    wake = state_->wakers.take();
  }
  wake_all(wake);
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t TaskTracker::size() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::optional<bool> TaskTracker::Empty::poll(const WakerRef& waker) {
  std::lock_guard lock(state->mu);
  if (state->closed && state->running == 0) return true;
  state->wakers.add(waker);
  return std::nullopt;
}

boost::asio::awaitable<void> TaskTracker::wait() const {
  // Named, not a temporary beside the co_await, which g++ 12 may destroy twice.
  Empty empty = on_empty();
  (void)co_await wait_for(std::move(empty));
}

boost::asio::awaitable<bool> TaskTracker::wait_within(Clock::duration limit, Clock& clock) const {
  Empty empty = on_empty();
  Sleep deadline = sleep_for(clock, limit);
  auto out = co_await race(RaceOrder::Fixed, std::move(empty), std::move(deadline));
  // Index 0 is the empty branch: true means drained, false that the limit passed first. Tasks
  // still running then are not stopped.
  co_return out.index() == 0;
}

}  // namespace zintu::async
