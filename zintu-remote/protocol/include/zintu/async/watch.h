#pragma once
// A single-value watch: the sender replaces the value, each receiver sees
// that it changed since it last looked (not every value in between) and that
// the sender is gone. Receivers may be copied; a copy has seen what its
// original had seen. Any thread may use either end.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zintu/async/waker.h"

namespace zintu::async {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WakerList wakers;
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

 private:
  std::shared_ptr<WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<WatchState<T>> state) : state_(std::move(state)) {}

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
  std::shared_ptr<WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace zintu::async
