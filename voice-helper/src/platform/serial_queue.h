#pragma once
// A labelled serial queue: tasks run one at a time, in the order queued, on
// the queue's own thread. async() and sync() may be called from any thread but
// the queue's own. The destructor runs what is queued, then joins the thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/threads.h"

namespace zintu::voice::platform {

class SerialQueue {
 public:
  using Task = std::function<void()>;

  SerialQueue(std::string label, ThreadName thread_name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  //! Queues `task` behind every task queued before it.
  void async(Task task);
  //! Queues an empty task and waits until it has run, so that every task
  //! queued before the call has run.
  void sync();

  const std::string& label() const { return label_; }

 private:
  void run(std::stop_token stop);

  const std::string label_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Task> tasks_;  // guarded by mu_
  std::jthread thread_;     // last: joined before the state it uses goes
};

}  // namespace zintu::voice::platform
