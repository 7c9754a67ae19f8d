#pragma once
// A reply channel of one slot: a worker answers a queued message through its
// ReplySender, the thread that queued the message waits on the slot. A
// sender dropped without answering (its message was dropped with its queue)
// tells the waiter at once that no answer will come. Any thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zintu::os {

template <class T>
class ReplySlot {
 public:
  //! The answer, or none when the sender went without one or `timeout` passed.
  std::optional<T> wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return value_.has_value() || abandoned_; });
    return value_;
  }

  void put(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_ || abandoned_) return;
      value_ = std::move(value);
    }
    cv_.notify_all();
  }

  void abandon() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // guarded by mu_
  bool abandoned_ = false;  // guarded by mu_
};

//! The answering end: answers once; dropped unanswered, it abandons the slot.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&& other) noexcept : slot_(std::move(other.slot_)) {}
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      release();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ReplySender() { release(); }

  //! A receiver that has gone away is ignored.
  void send(T value) {
    if (!slot_) return;
    slot_->put(std::move(value));
    slot_.reset();
  }

 private:
  void release() {
    if (slot_) slot_->abandon();
    slot_.reset();
  }
  std::shared_ptr<ReplySlot<T>> slot_;
};

//! A new slot and its sender.
template <class T>
std::pair<std::shared_ptr<ReplySlot<T>>, ReplySender<T>> reply_channel() {
  auto slot = std::make_shared<ReplySlot<T>>();
  return {slot, ReplySender<T>(slot)};
}

}  // namespace zintu::os
