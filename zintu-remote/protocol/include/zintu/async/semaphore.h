#pragma once
// A counting semaphore that serves its waiters in the order they came: a
// waiter is granted its permits only when every earlier waiter has been, and
// try_acquire does not pass a waiter. A permit gives its count back when
// dropped. Closing fails every waiter and every later acquire. Copies share
// the semaphore; any thread may use it.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "zintu/async/clock.h"
#include "zintu/async/waker.h"

namespace zintu::async {

struct SemaphoreState;

//! Held permits; given back when dropped.
class Permit {
 public:
  Permit(std::shared_ptr<SemaphoreState> state, std::size_t count) : state_(std::move(state)), count_(count) {}
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(other.count_) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  std::size_t count() const { return state_ ? count_ : 0; }

 private:
  void release();
  std::shared_ptr<SemaphoreState> state_;
  std::size_t count_ = 0;
};

enum class AcquireError : std::uint8_t { Closed, TimedOut };

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  //! `count` permits at once when they are free and nobody waits.
  std::optional<Permit> try_acquire(std::size_t count = 1);
  boost::asio::awaitable<std::expected<Permit, AcquireError>> acquire(std::size_t count = 1);
  //! As acquire, giving up once `limit` has passed on `clock`; at every
  //! wake-up the permits are tried before the time, so permits free at the
  //! first try are taken even with a zero limit.
  boost::asio::awaitable<std::expected<Permit, AcquireError>> acquire_within(std::size_t count,
                                                                            Clock::duration limit, Clock& clock);
  void close();
  std::size_t available() const;

  //! A branch: the permits once granted (in arrival order), or Closed. A
  //! branch dropped or abandoned before it was taken gives back its place
  //! in the queue, or the permits granted to it.
  class Acquire {
   public:
    using Output = std::expected<Permit, AcquireError>;
    Acquire(std::shared_ptr<SemaphoreState> state, std::size_t count) : state_(std::move(state)), count_(count) {}
    Acquire(Acquire&& other) noexcept
        : state_(std::move(other.state_)), count_(other.count_), waiter_(std::move(other.waiter_)) {}
    Acquire& operator=(Acquire&&) = delete;
    ~Acquire() { abandon(); }
    std::optional<Output> poll(const WakerRef& waker);
    void abandon();

   private:
    std::shared_ptr<SemaphoreState> state_;
    std::size_t count_;
    std::shared_ptr<struct SemaphoreWaiter> waiter_;
  };
  Acquire acquiring(std::size_t count = 1) const { return Acquire(state_, count); }

 private:
  std::shared_ptr<SemaphoreState> state_;
};

}  // namespace zintu::async
