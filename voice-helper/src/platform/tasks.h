#pragma once
// Asynchronous tasks off the main queue. run() may be called from any thread.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace zintu::voice::platform {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  //! Starts `task` on a thread other than the main thread.
  virtual void run(std::function<void()> task) = 0;
};

//! One "helper-task" thread per task; finished threads are joined when the
//! next task starts and all of them when the runner goes.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ~ThreadTaskRunner() override;
  void run(std::function<void()> task) override;

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_
};

}  // namespace zintu::voice::platform
