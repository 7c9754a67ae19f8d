#pragma once
// The wake-up at the heart of the asynchronous toolkit. A task that waits
// polls what it waits for (a branch); a branch that is not ready registers
// the task's Waker with its source and the task suspends until a source
// wakes it, then polls again. Sources hold their wakers weakly: a waker that
// is gone is skipped.
//
// A branch B has `using Output = …;` and `std::optional<Output> poll(const
// WakerRef&)`, and may have `void abandon()`, called when a race chose
// another branch (a semaphore acquire gives back its place or its permits).
//
// Wakers are shared between threads; wake() may be called from any thread,
// and the waiting task resumes on its own executor.

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zintu::async {

class Waker {
 public:
  //! Wakes the waiting task, or the next wait() when none waits yet.
  void wake();
  //! Forgets a wake-up not yet waited for; before a task polls again.
  void reset();
  //! Completes once woken since the last reset().
  boost::asio::awaitable<void> wait();
  //! Whether a task is suspended in wait() and not yet woken.
  bool waiting();

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct PendingHandler final : Pending {
    explicit PendingHandler(Handler h) : handler(std::move(h)) {}
    void resume() override { boost::asio::post(std::move(handler)); }
    Handler handler;
  };

  std::mutex mu_;
  bool woken_ = false;
  std::unique_ptr<Pending> pending_;
};

using WakerRef = std::shared_ptr<Waker>;

//! The wakers registered with one source; guarded by the source's lock.
class WakerList {
 public:
  //! Registers `waker` once.
  void add(const WakerRef& waker);
  //! Takes every registered waker; wake them after the source's lock is released.
  std::vector<WakerRef> take();

 private:
  std::vector<std::weak_ptr<Waker>> wakers_;
};

//! Wakes each of `wakers`.
void wake_all(const std::vector<WakerRef>& wakers);

//! Waits until `branch` is ready and returns its output.
template <class Branch>
boost::asio::awaitable<typename Branch::Output> wait_for(Branch branch) {
  auto waker = std::make_shared<Waker>();
  for (;;) {
    waker->reset();
    if (std::optional<typename Branch::Output> out = branch.poll(waker)) co_return std::move(*out);
    co_await waker->wait();
  }
}

inline boost::asio::awaitable<void> Waker::wait() {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        std::unique_lock lock(mu_);
        if (woken_) {
          lock.unlock();
          boost::asio::post(std::move(handler));
          return;
        }
        pending_ = std::make_unique<PendingHandler<decltype(handler)>>(std::move(handler));
      },
      boost::asio::use_awaitable);
}

}  // namespace zintu::async
