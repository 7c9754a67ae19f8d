/*
 * Hands out counted permits in first-come order. An acquire that cannot be served at once queues a
 * waiter; returned permits go to the front of that queue, and the waiter's next poll turns its
 * grant into a Permit. The queue, the free count and the closed flag share one mutex. Wakers are
 * collected under it but woken after it is released, since a resumed poll locks it again.
 */
#include "zintu/async/semaphore.h"

#include <vector>

#include "zintu/async/race.h"

namespace zintu::async {

// Shared by the queue and the Acquire that made it. Once granted or failed it is out of the queue,
// and the Acquire reads the outcome at its next poll.
struct SemaphoreWaiter {
  std::size_t count = 0;
  bool granted = false;
  bool failed = false;
  std::weak_ptr<Waker> waker;
};

struct SemaphoreState {
  mutable std::mutex mu;
  std::size_t permits = 0;
  bool closed = false;
  std::list<std::shared_ptr<SemaphoreWaiter>> waiters;

  // Grants free permits to the waiters in order (lock held); their wakers
  // are woken after the lock is released.
  void grant(std::vector<WakerRef>& wake) {
    // Only the front waiter is weighed, so a large request is not overtaken: with 2 permits free
    // and waiters for 3 and then 1, neither is granted; with 4 free, both are.
    while (!waiters.empty() && waiters.front()->count <= permits) {
      SemaphoreWaiter& w = *waiters.front();
      permits -= w.count;
      w.granted = true;
      if (WakerRef waker = w.waker.lock()) wake.push_back(std::move(waker));
      waiters.pop_front();
    }
  }

  void give_back(std::size_t count) {
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(mu);
      permits += count;
      grant(wake);
    }
    wake_all(wake);
  }
};

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permits held so far go back before the new ones are taken over. The moved-from state_ is
    // null, so a later release of `other` does nothing.
    release();
    state_ = std::move(other.state_);
    count_ = other.count_;
  }
  return *this;
}

void Permit::release() {
  if (!state_) return;
  state_->give_back(count_);
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<SemaphoreState>()) { state_->permits = permits; }

std::optional<Permit> Semaphore::try_acquire(std::size_t count) {
  std::lock_guard lock(state_->mu);
  // Enough free permits do not suffice: while others queue, this fails rather than jump ahead of
  // them.
  if (state_->closed || !state_->waiters.empty() || state_->permits < count) return std::nullopt;
  state_->permits -= count;
  return Permit(state_, count);
}

boost::asio::awaitable<std::expected<Permit, AcquireError>> Semaphore::acquire(std::size_t count) {
  return wait_for(acquiring(count));
}

boost::asio::awaitable<std::expected<Permit, AcquireError>> Semaphore::acquire_within(std::size_t count,
                                                                                     Clock::duration limit,
                                                                                     Clock& clock) {
  // The branches are named: g++ 12 may destroy a temporary beside a co_await twice.
  Acquire permits = acquiring(count);
  Sleep deadline = sleep_for(clock, limit);
  auto out = co_await race(RaceOrder::Fixed, std::move(permits), std::move(deadline));
  if (out.index() == 1) co_return std::unexpected(AcquireError::TimedOut);
  co_return std::move(std::get<0>(out));
}

void Semaphore::close() {
  std::vector<WakerRef> wake;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (const auto& w : state_->waiters) {
      w->failed = true;
      if (WakerRef waker = w->waker.lock()) wake.push_back(std::move(waker));
    }
    state_->waiters.clear();
  }
  wake_all(wake);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->permits;
}

std::optional<Semaphore::Acquire::Output> Semaphore::Acquire::poll(const WakerRef& waker) {
  std::lock_guard lock(state_->mu);
  if (waiter_) {
    // grant() has already deducted the permits, so the Permit is built without touching the count.
    // close() cannot fail a granted waiter, because that waiter has left the list.
    if (waiter_->granted) {
      waiter_.reset();
      return Output(Permit(state_, count_));
    }
    if (waiter_->failed) {
      waiter_.reset();
      return Output(std::unexpected(AcquireError::Closed));
    }
    waiter_->waker = waker;
    return std::nullopt;
  }
  if (state_->closed) return Output(std::unexpected(AcquireError::Closed));
  if (state_->waiters.empty() && state_->permits >= count_) {
    state_->permits -= count_;
    return Output(Permit(state_, count_));
  }
  waiter_ = std::make_shared<SemaphoreWaiter>();
  waiter_->count = count_;
  waiter_->waker = waker;
  state_->waiters.push_back(waiter_);
  return std::nullopt;
}

void Semaphore::Acquire::abandon() {
  if (!waiter_ || !state_) return;
  std::vector<WakerRef> wake;
  {
    std::lock_guard lock(state_->mu);
    if (waiter_->granted) {
      // Granted but not yet collected: no Permit exists that would return these permits, so they
      // are added back here.
      state_->permits += count_;
    } else {
      state_->waiters.remove(waiter_);
    }
    waiter_.reset();
    // The place given up may let the next waiters through.
    state_->grant(wake);
  }
  wake_all(wake);
}

}  // namespace zintu::async
