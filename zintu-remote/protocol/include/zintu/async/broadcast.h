#pragma once
// A broadcast channel of bounded capacity. A send never waits: it hands the
// item to every current subscriber (none: the item is dropped, no error).
// A subscriber sees only the items sent after it subscribed, in order. The
// channel keeps the last `capacity` items; a subscriber that fell further
// behind is told how many it lost and goes on with the oldest item still
// held. Senders may be copied; the subscribers see the end once every sender
// is gone and they have read what is held. Any thread may use either end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "zintu/async/waker.h"

namespace zintu::async {

//! The subscriber lost this many items.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
//! Every sender is gone and everything held was read.
struct BroadcastEnded {
  friend bool operator==(const BroadcastEnded&, const BroadcastEnded&) = default;
};

template <class T>
using BroadcastItem = std::variant<T, Lagged, BroadcastEnded>;

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t c) : capacity(c) {}
  std::mutex mu;
  std::size_t capacity;
  //! Items held, the oldest first; `first` is the sequence number of the front.
  std::deque<T> held;
  std::uint64_t first = 0;
  std::size_t subscribers = 0;
  std::size_t senders = 1;
  WakerList wakers;

  std::uint64_t end() const { return first + held.size(); }
};

template <class T>
class BroadcastSubscriber {
 public:
  BroadcastSubscriber(std::shared_ptr<BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  BroadcastSubscriber(BroadcastSubscriber&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastSubscriber& operator=(BroadcastSubscriber&&) = delete;
  ~BroadcastSubscriber() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->subscribers;
  }

  struct Next {
    using Output = BroadcastItem<T>;
    std::optional<Output> poll(const WakerRef& waker) {
      BroadcastState<T>& s = *subscriber->state_;
      std::uint64_t& next = subscriber->next_;
      std::lock_guard lock(s.mu);
      if (next < s.first) {
        const std::uint64_t missed = s.first - next;
        next = s.first;
        return Output(Lagged{missed});
      }
      if (next < s.end()) {
        Output out(std::in_place_index<0>, s.held[static_cast<std::size_t>(next - s.first)]);
        ++next;
        return out;
      }
      if (s.senders == 0) return Output(BroadcastEnded{});
      s.wakers.add(waker);
      return std::nullopt;
    }
    BroadcastSubscriber* subscriber;
  };
  Next next() { return Next{this}; }
  boost::asio::awaitable<BroadcastItem<T>> receive() { return wait_for(next()); }

 private:
  std::shared_ptr<BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : state_(std::make_shared<BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake = state_->wakers.take();
    }
    wake_all(wake);
  }

  //! Hands `item` to the current subscribers; how many there are (0: dropped).
  std::size_t send(T item) {
    std::vector<WakerRef> wake;
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->subscribers;
      if (receivers == 0) return 0;
      state_->held.push_back(std::move(item));
      if (state_->held.size() > state_->capacity) {
        state_->held.pop_front();
        ++state_->first;
      }
      wake = state_->wakers.take();
    }
    wake_all(wake);
    return receivers;
  }

  //! How many subscribers there are now.
  std::size_t subscribers() const {
    std::lock_guard lock(state_->mu);
    return state_->subscribers;
  }

  //! A subscriber that sees the items sent from now on.
  BroadcastSubscriber<T> subscribe() {
    std::lock_guard lock(state_->mu);
    ++state_->subscribers;
    return BroadcastSubscriber<T>(state_, state_->end());
  }

 private:
  std::shared_ptr<BroadcastState<T>> state_;
};

}  // namespace zintu::async
