/*
 * Hands tasks to one worker thread through a deque under a mutex, and runs each with the mutex
 * released so that others can be queued meanwhile.
 */
#include "platform/serial_queue.h"

#include <future>

namespace zintu::voice::platform {

SerialQueue::SerialQueue(std::string label, ThreadName thread_name) : label_(std::move(label)) {
  thread_ = std::jthread([this, thread_name](std::stop_token stop) {
    name_thread(thread_name);
    run(stop);
  });
}

SerialQueue::~SerialQueue() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SerialQueue::sync() {
  std::promise<void> done;
  auto ran = done.get_future();
  async([&done] { done.set_value(); });
  // On the queue's own thread this wait would never end, as the task that fulfils the promise
  // could not start.
  ran.wait();
}

void SerialQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Stopping still runs what was queued: nothing written is lost.
    cv_.wait(lock, stop, [this] { return !tasks_.empty(); });
    // Empty here only after a stop request; otherwise the wait ends with a task queued.
    if (tasks_.empty()) return;
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace zintu::voice::platform
