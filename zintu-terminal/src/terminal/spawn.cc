/*
 * Starts child processes with posix_spawn, on the calling thread or on one background thread
 * shared by the whole process. Spawn settings go into an attribute object and an ordered list of
 * file actions; the first error code skips the remaining steps and is returned. For long-lived
 * children the caller queues a pointer to a job on its own stack and sleeps until the background
 * thread has stored the result under the shared mutex.
 */
#include "terminal/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace zintu::terminal {
namespace {

// The result points into the strings of v, so v must outlive it unchanged. posix_spawn finds the
// end of argv and envp by the closing nullptr.
std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::expected<pid_t, int> spawn_process(const SpawnRequest& req) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(rc);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (req.new_session) flags |= POSIX_SPAWN_SETSID;
  if (req.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0 && req.new_process_group) rc = posix_spawnattr_setpgroup(&attr, 0);
  // Opened after setsid, a terminal becomes the child's controlling terminal.
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, req.stdio_path.c_str(), O_RDWR, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, 0, 2);
  // Descriptors another library opened without close-on-exec stay behind too.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // File actions run in the order they were added, so a relative stdio_path is opened before the
  // child changes directory.
  if (rc == 0 && req.cwd) rc = posix_spawn_file_actions_addchdir_np(&actions, req.cwd->c_str());
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> argv = pointers(req.argv);
    std::vector<char*> envp = pointers(req.envp);
    rc = posix_spawn(&pid, req.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace zintu::terminal

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zintu::terminal {
namespace {

// Starts children for every thread of the process; joined at exit.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  std::expected<pid_t, int> run(const SpawnRequest& req) {
    Job job{&req};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    // Callers and the worker wait on the same condition variable, so waking just one waiter could
    // pick another caller and leave the job unserved.
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    const SpawnRequest* req;
    std::expected<pid_t, int> result = std::unexpected(0);
    bool done = false;
  };

  Spawner() {
    thread_ = std::jthread([this](std::stop_token st) {
      pthread_setname_np(pthread_self(), "zintu-spawner");
      loop(st);
    });
  }

  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    // A stop request ends the loop once the queue is empty; jobs already queued are still started.
    while (cv_.wait(lock, st, [this] { return !jobs_.empty(); })) {
      Job* job = jobs_.front();
      jobs_.pop_front();
      // Spawning happens unlocked so that other callers can queue meanwhile. The job stays valid
      // because its owner cannot return before done is set.
      lock.unlock();
      auto result = spawn_process(*job->req);
      lock.lock();
      job->result = result;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Job*> jobs_;  // guarded by mu_
  std::jthread thread_;    // last: joined before the queue goes
};

}  // namespace

std::expected<pid_t, int> spawn_long_lived(const SpawnRequest& req) { return Spawner::instance().run(req); }

}  // namespace zintu::terminal
