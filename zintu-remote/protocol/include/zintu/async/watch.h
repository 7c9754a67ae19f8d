#pragma once
// A single-value watch: the sender replaces the value, each receiver sees
// that it changed since it last looked (not every value in between) and that
// the sender is gone; the sender sees when every receiver is gone. Receivers
// may be copied; a copy has seen what its original had seen. Any thread may
// use either end.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "zintu/async/waker.h"

namespace zintu::async {

template <class T>
class WatchReceiver;

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 1;
  WakerList wakers;
  //! The sender's wait for the last receiver to go.
  WakerList sender_wakers;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (!state_) return;
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      wake = state_->wakers.take();
    }
    wake_all(wake);
  }

  void send(T value) {
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->value = std::move(value);
      ++state_->version;
      wake = state_->wakers.take();
    }
    wake_all(wake);
  }

  T current() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  //! A further receiver, which has seen the current value.
  WatchReceiver<T> subscribe();

  //! A branch ready once no receiver is left.
  struct ReceiversGone {
    using Output = bool;
    std::optional<bool> poll(const WakerRef& waker) {
      std::lock_guard lock(state->mu);
      if (state->receivers == 0) return true;
      state->sender_wakers.add(waker);
      return std::nullopt;
    }
    std::shared_ptr<WatchState<T>> state;
  };
  ReceiversGone receivers_gone() const { return ReceiversGone{state_}; }

 private:
  std::shared_ptr<WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  //! The first receiver of a new state (counted there already).
  explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver&) = delete;
  WatchReceiver& operator=(WatchReceiver&&) = delete;
  ~WatchReceiver() {
    if (!state_) return;
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->receivers == 0) wake = state_->sender_wakers.take();
    }
    wake_all(wake);
  }

  //! The current value, marked as seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }
  T current() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  //! A branch: true once the value changed since it was last seen (marking
  //! it seen), false once the sender is gone with nothing new.
  struct Changed {
    using Output = bool;
    std::optional<bool> poll(const WakerRef& waker) {
      std::lock_guard lock(receiver->state_->mu);
      if (receiver->state_->version != receiver->seen_) {
        receiver->seen_ = receiver->state_->version;
        return true;
      }
      if (receiver->state_->sender_gone) return false;
      receiver->state_->wakers.add(waker);
      return std::nullopt;
    }
    WatchReceiver* receiver;
  };
  Changed changes() { return Changed{this}; }
  boost::asio::awaitable<bool> changed() { return wait_for(changes()); }

 private:
  friend class WatchSender<T>;
  // A receiver already counted in the state, having seen `seen`.
  WatchReceiver(std::shared_ptr<WatchState<T>> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() {
  std::uint64_t version;
  {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    version = state_->version;
  }
  WatchReceiver<T> receiver(state_, version);
  return receiver;
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace zintu::async
