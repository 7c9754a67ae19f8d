#include "zintu/supervisor/run_event.h"

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <vector>

namespace zintu::providers {
namespace detail {

// Not a zintu/os message queue: a burst of output changes hands whole, by a
// swap of vectors, and the records the receiver is done with go back to be
// destroyed on the sender's thread (a provider's output is the host's
// busiest queue; one lock and one wake-up per burst, not per record).
struct RunEventQueue {
  std::mutex mu;
  std::condition_variable cv;
  // A vector, so that a burst handed over whole changes hands by a swap:
  // no record is moved one by one on either side.
  std::vector<RunEvent> events;  // guarded by mu
  // Records the receiver is done with, left for the next batch's sender to
  // destroy on its own thread (see give_back()).
  std::vector<RunEvent> spent;   // guarded by mu
  int senders = 0;              // guarded by mu
  bool receiver_alive = true;   // guarded by mu
  // With a bound, a batch waits on `room` while this many records are queued.
  std::size_t backlog = 0;
  std::condition_variable room;
  int waiting_for_room = 0;     // guarded by mu
};

}  // namespace detail

RunEventSender::RunEventSender(std::shared_ptr<detail::RunEventQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mu);
  ++queue_->senders;
}

RunEventSender::RunEventSender(const RunEventSender& other) : RunEventSender(other.queue_) {}

RunEventSender& RunEventSender::operator=(const RunEventSender& other) {
  if (this != &other) {
    release();
    queue_ = other.queue_;
    std::lock_guard lock(queue_->mu);
    ++queue_->senders;
  }
  return *this;
}

RunEventSender::RunEventSender(RunEventSender&& other) noexcept : queue_(std::move(other.queue_)) {}

RunEventSender& RunEventSender::operator=(RunEventSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

RunEventSender::~RunEventSender() { release(); }

void RunEventSender::release() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu);
    --queue_->senders;
  }
  queue_->cv.notify_all();
  queue_.reset();
}

// The receiver waits only while the queue is empty: only the record that
// makes it non-empty needs to wake it.
std::optional<RunEvent> RunEventSender::send(RunEvent event) const {
  bool was_empty = false;
  {
    std::lock_guard lock(queue_->mu);
    if (!queue_->receiver_alive) return event;
    was_empty = queue_->events.empty();
    queue_->events.push_back(std::move(event));
  }
  if (was_empty) queue_->cv.notify_one();
  return std::nullopt;
}

bool RunEventSender::send_all(std::vector<RunEvent>& events, std::vector<RunEvent>* spent_out) const {
  if (spent_out != nullptr) spent_out->clear();
  if (events.empty()) return true;
  bool was_empty = false;
  // Destroyed after the lock is let go, on this thread, unless handed to the caller.
  std::vector<RunEvent> spent;
  {
    std::unique_lock lock(queue_->mu);
    if (queue_->backlog != 0 && queue_->events.size() >= queue_->backlog && queue_->receiver_alive) {
      ++queue_->waiting_for_room;
      queue_->room.wait(lock, [&] { return queue_->events.size() < queue_->backlog || !queue_->receiver_alive; });
      --queue_->waiting_for_room;
    }
    if (!queue_->receiver_alive) {
      spent.swap(queue_->spent);
      lock.unlock();
      events.clear();
      return false;
    }
    // The caller's emptied vector takes the spent records and leaves its
    // room to the queue: the vectors go round from batch to batch, none
    // freed and grown anew.
    if (spent_out != nullptr) {
      spent_out->swap(queue_->spent);
    } else {
      spent.swap(queue_->spent);
    }
    was_empty = queue_->events.empty();
    if (was_empty) {
      queue_->events.swap(events);
    } else {
      queue_->events.insert(queue_->events.end(), std::make_move_iterator(events.begin()),
                            std::make_move_iterator(events.end()));
    }
  }
  events.clear();
  if (was_empty) queue_->cv.notify_one();
  // The spent records go here; their room is kept for the next batch, so
  // that a stream of batches does not grow a new vector for each.
  spent.clear();
  if (spent.capacity() > events.capacity()) events.swap(spent);
  return true;
}

RunEventReceiver& RunEventReceiver::operator=(RunEventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    taken_ = std::move(other.taken_);
  }
  return *this;
}

RunEventReceiver::~RunEventReceiver() { release(); }

void RunEventReceiver::release() {
  if (!queue_) return;
  std::vector<RunEvent> dropped;
  std::vector<RunEvent> spent;
  {
    std::lock_guard lock(queue_->mu);
    queue_->receiver_alive = false;
    dropped.swap(queue_->events);
    spent.swap(queue_->spent);
  }
  queue_->room.notify_all();
  taken_.clear();
  taken_at_ = 0;
  queue_.reset();
}

std::optional<RunEvent> RunEventReceiver::next_taken() {
  if (taken_at_ == taken_.size()) {
    taken_.clear();
    taken_at_ = 0;
    return std::nullopt;
  }
  return std::move(taken_[taken_at_++]);
}

void RunEventReceiver::take_queued() {
  taken_.clear();
  taken_at_ = 0;
  taken_.swap(queue_->events);
  if (queue_->waiting_for_room > 0) queue_->room.notify_all();
}

std::optional<RunEvent> RunEventReceiver::recv() {
  if (auto event = next_taken()) return event;
  {
    std::unique_lock lock(queue_->mu);
    queue_->cv.wait(lock, [&] { return !queue_->events.empty() || queue_->senders == 0; });
    take_queued();
  }
  return next_taken();
}

RunEventReceiver::Received RunEventReceiver::recv_for(std::chrono::milliseconds limit) {
  if (auto event = next_taken()) return {Status::Event, std::move(event)};
  {
    std::unique_lock lock(queue_->mu);
    const bool ready =
        queue_->cv.wait_for(lock, limit, [&] { return !queue_->events.empty() || queue_->senders == 0; });
    if (!ready) return {Status::Timeout, std::nullopt};
    take_queued();
  }
  if (auto event = next_taken()) return {Status::Event, std::move(event)};
  return {Status::Closed, std::nullopt};
}

void RunEventReceiver::give_back(std::vector<RunEvent>& spent) {
  if (spent.empty()) return;
  {
    std::lock_guard lock(queue_->mu);
    if (queue_->senders > 0) {
      if (queue_->spent.empty()) {
        queue_->spent.swap(spent);
      } else {
        queue_->spent.insert(queue_->spent.end(), std::make_move_iterator(spent.begin()),
                             std::make_move_iterator(spent.end()));
      }
    }
  }
  spent.clear();
}

RunEventReceiver::Status RunEventReceiver::recv_all_for(std::chrono::milliseconds limit, std::vector<RunEvent>& out) {
  if (taken_at_ < taken_.size()) {
    out.insert(out.end(), std::make_move_iterator(taken_.begin() + static_cast<std::ptrdiff_t>(taken_at_)),
               std::make_move_iterator(taken_.end()));
    taken_.clear();
    taken_at_ = 0;
    return Status::Event;
  }
  std::unique_lock lock(queue_->mu);
  const bool ready =
      queue_->cv.wait_for(lock, limit, [&] { return !queue_->events.empty() || queue_->senders == 0; });
  if (!ready) return Status::Timeout;
  if (queue_->events.empty()) return Status::Closed;
  if (out.empty()) {
    out.swap(queue_->events);
  } else {
    out.insert(out.end(), std::make_move_iterator(queue_->events.begin()),
               std::make_move_iterator(queue_->events.end()));
  }
  // What the caller's vector held goes back to the queue: the two vectors
  // keep their room from burst to burst.
  queue_->events.clear();
  if (queue_->waiting_for_room > 0) queue_->room.notify_all();
  return Status::Event;
}

RunEventChannel RunEventChannel::create(std::size_t backlog) {
  auto queue = std::make_shared<detail::RunEventQueue>();
  queue->backlog = backlog;
  return RunEventChannel{RunEventSender(queue), RunEventReceiver(queue)};
}

bool send_run_event(const RunEventSender& sender, RunEvent event) { return !sender.send(std::move(event)); }

}  // namespace zintu::providers
