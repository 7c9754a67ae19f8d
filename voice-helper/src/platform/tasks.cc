/*
 * Gives each task its own thread and keeps the threads in a list, each with a shared flag that its
 * thread sets once the task has returned. A new task first sweeps out the entries whose flag is
 * set.
 */
#include "platform/tasks.h"

#include "platform/threads.h"

namespace zintu::voice::platform {

ThreadTaskRunner::~ThreadTaskRunner() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  workers.clear();  // joins
}

void ThreadTaskRunner::run(std::function<void()> task) {
  std::list<Worker> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      // Taken before the splice, which moves the node `it` points at into the other list.
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    workers_.push_back(Worker{done, std::jthread([done, task = std::move(task)] {
                                name_thread("helper-task");
                                task();
                                done->store(true);
                              })});
  }
  finished.clear();  // joins threads that have ended, outside the lock
}

}  // namespace zintu::voice::platform
