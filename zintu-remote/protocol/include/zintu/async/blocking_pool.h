#pragma once
// The pool for blocking work: plain calls that may block for long (the
// host's operations) run here, never on the runtime's worker threads. A call
// never waits for another to finish: when no thread is idle the pool starts
// one ("zintu-blocking"), so a call that holds a permit always has its
// thread. Threads stay for later calls until the pool is destroyed, which
// waits for the calls running and drops those not started. A thread that
// cannot be made leaves its call queued for the next thread that is free.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "zintu/async/channel.h"
#include "zintu/os/worker_thread.h"

namespace zintu::async {

class BlockingPool {
 public:
  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  //! Runs `job` on a pool thread.
  void submit(std::move_only_function<void()> job);

  //! Runs `call` on a pool thread and waits for its result; nothing when
  //! the call threw or was dropped unstarted.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<std::optional<R>> run(F call) {
    auto [reply, result] = reply_channel<R>();
    submit([call = std::move(call), reply = std::move(reply)]() mutable {
      try {
        reply.send(call());
      } catch (...) {
        // The reply goes unsent: the caller sees the call failed.
      }
    });
    co_return co_await result.receive();
  }

  //! Threads started so far.
  std::size_t threads() const;

 private:
  void work();

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;  // guarded by mu_
  std::size_t idle_ = 0;                              // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  os::WorkerGroup threads_;  // each uses the pool: joined before it goes
};

}  // namespace zintu::async
