#pragma once
// Channels between tasks. A bounded queue has many senders and one
// receiver; a send never waits: it reports that the queue is full or that
// the receiver is gone. The receiver reads items in order, and the end once
// every sender is gone and the queue is drained. A reply channel carries one
// value; its sender can tell that the receiver stopped waiting. Any thread
// may use either end.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "zintu/async/waker.h"

namespace zintu::async {

enum class SendResult : std::uint8_t { Sent, Full, Closed };

template <class T>
class QueueReceiver;

template <class T>
struct QueueState {
  explicit QueueState(std::size_t c) : capacity(c) {}
  std::mutex mu;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  WakerList wakers;
};

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (!state_) return;
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake = state_->wakers.take();
    }
    wake_all(wake);
  }

  //! Queues `item` unless the queue is full or its receiver is gone.
  SendResult try_send(T item) {
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone) return SendResult::Closed;
      if (state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(item));
      wake = state_->wakers.take();
    }
    wake_all(wake);
    return SendResult::Sent;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

  //! What try_send would answer now, without queuing anything (a sender
  //! that serialises its own sends may then count on the room).
  SendResult can_send() const {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_gone) return SendResult::Closed;
    if (state_->items.size() >= state_->capacity) return SendResult::Full;
    return SendResult::Sent;
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() { close(); }

  //! Refuses further sends; queued items can still be read.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
  }

  //! A branch giving the next item, or nothing at the end.
  struct Next {
    using Output = std::optional<T>;
    std::optional<Output> poll(const WakerRef& waker) {
      std::lock_guard lock(state->mu);
      if (!state->items.empty()) {
        T item = std::move(state->items.front());
        state->items.pop_front();
        return Output(std::move(item));
      }
      if (state->senders == 0 || state->receiver_gone) return Output();
      state->wakers.add(waker);
      return std::nullopt;
    }
    std::shared_ptr<QueueState<T>> state;
  };
  Next next() { return Next{state_}; }
  boost::asio::awaitable<std::optional<T>> receive() { return wait_for(next()); }

  //! The next item without waiting, if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

//! A queue holding at most `capacity` items.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

template <class T>
struct ReplyState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WakerList receiver;
  WakerList sender;
};

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender() { finish(std::nullopt); }

  //! Hands over the value; false when the receiver had stopped waiting.
  bool send(T value) { return finish(std::move(value)); }
  bool receiver_gone() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_gone;
  }

  //! A branch ready once the receiver stopped waiting.
  struct ReceiverGone {
    using Output = bool;
    std::optional<bool> poll(const WakerRef& waker) {
      std::lock_guard lock(state->mu);
      if (state->receiver_gone) return true;
      state->sender.add(waker);
      return std::nullopt;
    }
    std::shared_ptr<ReplyState<T>> state;
  };
  ReceiverGone on_receiver_gone() const { return ReceiverGone{state_}; }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    std::vector<WakerRef> wake;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->sender_gone) return false;
      state_->sender_gone = true;
      if (!state_->receiver_gone && value) {
        state_->value = std::move(value);
        delivered = true;
      }
      wake = state_->receiver.take();
    }
    wake_all(wake);
    return delivered;
  }

  std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() { close(); }

  //! Stops waiting; the sender sees it.
  void close() {
    if (!state_) return;
    std::vector<WakerRef> wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone) return;
      state_->receiver_gone = true;
      wake = state_->sender.take();
    }
    wake_all(wake);
  }

  //! A branch giving the value, or nothing when the sender went without one.
  struct Value {
    using Output = std::optional<T>;
    std::optional<Output> poll(const WakerRef& waker) {
      std::lock_guard lock(state->mu);
      if (state->value) {
        Output out(std::move(*state->value));
        state->value.reset();
        return out;
      }
      // The empty value made in place: one moved in from a temporary copies
      // its unset payload, which an optimising g++ takes for a read of it.
      if (state->sender_gone) return std::optional<Output>(std::in_place);
      state->receiver.add(waker);
      return std::nullopt;
    }
    std::shared_ptr<ReplyState<T>> state;
  };
  Value value() { return Value{state_}; }
  boost::asio::awaitable<std::optional<T>> receive() { return wait_for(value()); }

 private:
  std::shared_ptr<ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto state = std::make_shared<ReplyState<T>>();
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace zintu::async
