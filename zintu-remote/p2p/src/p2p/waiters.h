#pragma once
// Coroutines that wait for a change of state guarded by a mutex: they look at
// the state under the mutex and, when they must wait, register and suspend
// without it.

#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zintu::p2p::detail {

//! Coroutines suspended until the state they look at changes. wake() resumes
//! all of them on their own executors; each looks again.
class Waiters {
 public:
  std::uint64_t generation() const { return generation_; }
  template <class Handler>
  void add(Handler handler) {
    pending_.push_back(std::make_unique<PendingHandler<Handler>>(std::move(handler)));
  }
  void wake() {
    ++generation_;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& p : pending) p->fire();
  }

 private:
  struct Pending {
    virtual ~Pending() = default;
    virtual void fire() = 0;
  };
  template <class Handler>
  struct PendingHandler final : Pending {
    explicit PendingHandler(Handler h) : handler(std::move(h)) {}
    void fire() override {
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, std::move(handler));
    }
    Handler handler;
  };

  std::uint64_t generation_ = 0;
  std::vector<std::unique_ptr<Pending>> pending_;
};

//! Suspends until `waiters` is woken after the generation `seen` (read under
//! `mu` when the caller last looked at the state); at once when it already was.
boost::asio::awaitable<void> wait_after(std::mutex& mu, Waiters& waiters, std::uint64_t seen);

}  // namespace zintu::p2p::detail
