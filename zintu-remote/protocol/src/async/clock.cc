/*
 * Wakes pollers at deadlines, by Asio timers or by a manually advanced time. Sleep and Interval
 * poll a clock: a due poll returns a value, an early one arms a wake and keeps its handle.
 * Dropping that handle cancels the wake, and clocks hold wakers weakly, so a waiter that is gone
 * is skipped.
 */
#include "zintu/async/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <vector>

namespace zintu::async {

namespace asio = boost::asio;

Clock::time_point Clock::after(duration d) const {
  const time_point start = now();
  // Compares against the remaining room, because start + d could overflow; such a deadline
  // saturates at the maximum.
  if (d > time_point::max() - start) return time_point::max();
  return start + d;
}

std::shared_ptr<void> SteadyClock::wake_at(time_point deadline, const WakerRef& waker) {
  auto timer = std::make_shared<asio::steady_timer>(executor_, deadline);
  timer->async_wait([w = std::weak_ptr<Waker>(waker)](const boost::system::error_code& error) {
    if (error) return;
    if (WakerRef waker = w.lock()) waker->wake();
  });
  // Dropping the handle cancels the timer on its executor, never beside its
  // own completion.
  return std::shared_ptr<void>(nullptr, [timer, executor = executor_](void*) {
    asio::post(executor, [timer] { timer->cancel(); });
  });
}

struct ManualClock::State {
  mutable std::mutex mu;
  time_point now{};
  std::uint64_t next_id = 0;
  std::multimap<time_point, std::pair<std::uint64_t, std::weak_ptr<Waker>>> sleepers;
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::shared_ptr<void> ManualClock::wake_at(time_point deadline, const WakerRef& waker) {
  std::unique_lock lock(state_->mu);
  if (deadline <= state_->now) {
    // The mutex is not recursive, so it is released first in case the wake calls back into this
    // clock.
    lock.unlock();
    waker->wake();
    return nullptr;
  }
  const std::uint64_t id = state_->next_id++;
  state_->sleepers.emplace(deadline, std::pair{id, std::weak_ptr<Waker>(waker)});
  return std::shared_ptr<void>(nullptr, [state = std::weak_ptr<State>(state_), deadline, id](void*) {
    auto s = state.lock();
    if (!s) return;
    std::lock_guard lock(s->mu);
    // Several sleepers can share a deadline; the id picks out this one. After advance has removed
    // it, nothing matches.
    auto [first, last] = s->sleepers.equal_range(deadline);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == id) {
        s->sleepers.erase(it);
        return;
      }
    }
  });
}

void ManualClock::advance(duration d) {
  // Due wakers are collected under the lock and woken after it, so they may read the clock or arm
  // again.
  std::vector<WakerRef> due;
  {
    std::lock_guard lock(state_->mu);
    state_->now += d;
    auto end = state_->sleepers.upper_bound(state_->now);
    for (auto it = state_->sleepers.begin(); it != end; ++it) {
      if (WakerRef waker = it->second.second.lock()) due.push_back(std::move(waker));
    }
    state_->sleepers.erase(state_->sleepers.begin(), end);
  }
  wake_all(due);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size();
}

std::optional<bool> Sleep::poll(const WakerRef& waker) {
  if (clock_->now() >= deadline_) return true;
  // Repeated polls with the same live waker keep the existing wake; a different waker replaces it,
  // which drops the old handle.
  if (armed_for_.lock() != waker) {
    wake_ = clock_->wake_at(deadline_, waker);
    armed_for_ = waker;
  }
  return std::nullopt;
}

asio::awaitable<void> sleep(Clock& clock, Clock::duration d) {
  // Named, not a temporary beside the co_await, which g++ 12 may destroy twice.
  Sleep until = sleep_for(clock, d);
  (void)co_await wait_for(std::move(until));
}

// The first tick is due at once, since next_ starts at the current time.
Interval::Interval(Clock& clock, Clock::duration period)
    : clock_(&clock), period_(period), next_(clock.now()) {}

std::optional<Clock::time_point> Interval::Tick::poll(const WakerRef& waker) {
  Interval& i = *interval;
  const Clock::time_point now = i.clock_->now();
  if (now >= i.next_) {
    const Clock::time_point fired = i.next_;
    i.next_ += i.period_;
    // Skips missed ticks but keeps the phase: with next_ 10, period 5 and now 23, it returns 10,
    // steps to 15, then adds (8 / 5 + 1) * 5 = 10, giving 25.
    if (i.next_ <= now) i.next_ += ((now - i.next_) / i.period_ + 1) * i.period_;
    i.wake_.reset();
    i.armed_for_.reset();
    return fired;
  }
  if (i.armed_for_.lock() != waker) {
    i.wake_ = i.clock_->wake_at(i.next_, waker);
    i.armed_for_ = waker;
  }
  return std::nullopt;
}

}  // namespace zintu::async
