#pragma once
// Time for the asynchronous toolkit: a monotonic clock that tasks sleep on,
// either the steady clock with the runtime's timers or a clock that a test
// moves by hand, so that waits of seconds or minutes run at once. Sleeps and
// intervals are branches (waker.h) and can take part in races. Any thread
// may use a clock.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "zintu/async/waker.h"

namespace zintu::async {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  //! Wakes `waker` once `deadline` has come; dropping the handle gives up.
  virtual std::shared_ptr<void> wake_at(time_point deadline, const WakerRef& waker) = 0;

  //! `now() + d`, or the farthest time the clock holds when that overflows.
  time_point after(duration d) const;
};

//! The steady clock; its wake-ups are timers on `executor`.
class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<void> wake_at(time_point deadline, const WakerRef& waker) override;

 private:
  boost::asio::any_io_executor executor_;
};

//! A clock that stands still until advance() moves it.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point now() const override;
  std::shared_ptr<void> wake_at(time_point deadline, const WakerRef& waker) override;
  //! Moves the clock on and wakes every sleeper whose time has come.
  void advance(duration d);
  //! How many wake-ups are waiting for their time.
  std::size_t sleepers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

//! A branch ready once the clock reaches its deadline.
class Sleep {
 public:
  using Output = bool;
  Sleep(Clock& clock, Clock::time_point deadline) : clock_(&clock), deadline_(deadline) {}
  std::optional<bool> poll(const WakerRef& waker);

 private:
  Clock* clock_;
  Clock::time_point deadline_;
  std::shared_ptr<void> wake_;
  std::weak_ptr<Waker> armed_for_;
};

inline Sleep sleep_for(Clock& clock, Clock::duration d) { return Sleep(clock, clock.after(d)); }
boost::asio::awaitable<void> sleep(Clock& clock, Clock::duration d);

//! Ticks every `period` from its creation on, the first at once. Ticks that
//! fall due while nobody waits are skipped: a tick late by several periods
//! fires once, and the next one is the first of the schedule after it.
class Interval {
 public:
  Interval(Clock& clock, Clock::duration period);

  struct Tick {
    using Output = Clock::time_point;
    std::optional<Clock::time_point> poll(const WakerRef& waker);
    Interval* interval;
  };
  //! A branch giving the scheduled time of the tick that fired.
  Tick next_tick() { return Tick{this}; }
  boost::asio::awaitable<Clock::time_point> tick() { return wait_for(next_tick()); }

 private:
  Clock* clock_;
  Clock::duration period_;
  Clock::time_point next_;
  std::shared_ptr<void> wake_;
  std::weak_ptr<Waker> armed_for_;
};

}  // namespace zintu::async
