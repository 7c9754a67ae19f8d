#pragma once
// A queue of messages between threads: any number of senders, one receiver.
// A send never waits: it is refused when the queue holds its capacity, or
// once the receiver has closed the queue. The receiver takes the next
// message, waiting at most a given time, or everything queued at once; with
// counted senders (MessageSender) it also learns of its end, once the last
// of them is gone and nothing is queued. Closing refuses later sends and
// drops what is queued, outside the lock, so that what a dropped message
// holds (a reply sender, a terminal) may act as it goes.
//
// The threads' form of zintu/async/channel.h's bounded queue: that one wakes
// a waiting task through its waker, this one a thread blocked in
// receive_for(). Any thread may use either end.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zintu::os {

enum class QueueSend : std::uint8_t { Sent, Full, Closed };

template <class T>
class MessageQueue {
 public:
  explicit MessageQueue(std::size_t capacity = std::numeric_limits<std::size_t>::max()) : capacity_(capacity) {}
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  //! Queues `item` unless the queue is full or closed; a refused item stays
  //! with the caller, untouched.
  QueueSend try_send(T&& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return QueueSend::Closed;
      if (items_.size() >= capacity_) return QueueSend::Full;
      items_.push_back(std::move(item));
    }
    ready_.notify_all();
    return QueueSend::Sent;
  }

  //! The next message, waiting at most `wait` for one (or for the end);
  //! none when the wait ends with nothing queued.
  std::optional<T> receive_for(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, wait, [this] { return !items_.empty() || ended_locked(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  //! Everything queued, oldest first.
  std::vector<T> take_all() {
    std::lock_guard lock(mu_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }

  //! Whether counted senders were made, all of them are gone and nothing is
  //! queued: nothing will come any more.
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_locked();
  }

  //! Refuses later sends and drops what is queued (destroyed after the lock
  //! is let go, on this thread).
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(items_);
    }
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  template <class U>
  friend class MessageSender;

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
    counted_ = true;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      --senders_;
    }
    ready_.notify_all();
  }
  bool ended_locked() const { return counted_ && senders_ == 0 && items_.empty(); }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;  // a message was queued, or the last sender went
  std::deque<T> items_;            // guarded by mu_
  std::size_t senders_ = 0;        // guarded by mu_
  bool counted_ = false;           // guarded by mu_; a MessageSender was made
  bool closed_ = false;            // guarded by mu_
};

//! A counted sending end of a queue; copies count too. The receiver's end
//! comes once every one is gone.
template <class T>
class MessageSender {
 public:
  explicit MessageSender(std::shared_ptr<MessageQueue<T>> queue) : queue_(std::move(queue)) { queue_->add_sender(); }
  MessageSender(const MessageSender& other) : MessageSender(other.queue_) {}
  MessageSender& operator=(const MessageSender&) = delete;
  ~MessageSender() { queue_->drop_sender(); }

  QueueSend try_send(T&& item) const { return queue_->try_send(std::move(item)); }
  const std::shared_ptr<MessageQueue<T>>& queue() const { return queue_; }

 private:
  std::shared_ptr<MessageQueue<T>> queue_;
};

}  // namespace zintu::os
