#include "zintu/os/worker_thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "zintu/format.h"

namespace zintu::os {

namespace detail {

// The end of one body, told by its thread once the body has returned and
// what it held is let go.
struct WorkerEnd {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  void finish() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [this] { return done; });
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [this] { return done; });
  }
  bool ended() {
    std::lock_guard lock(mu);
    return done;
  }
};

}  // namespace detail

namespace {

void log_to_stderr(std::string_view line) {
  const std::string text = fmt::format("zintu: {}\n", line);
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

std::atomic<void (*)(std::string_view)> g_log{&log_to_stderr};

void note(std::string_view line) { g_log.load()(line); }

std::string doing_part(std::string_view doing) { return doing.empty() ? std::string() : fmt::format(" ({})", doing); }

// One thread the keeper holds.
struct Kept {
  std::string name;
  std::shared_ptr<detail::WorkerEnd> end;
  std::jthread thread;
};

// The process's keeper. Made on first use and never destroyed, so that a
// thread it holds is never destroyed while it runs, even by the exit; its
// exit step (at_exit) joins what it can.
class Keeper {
 public:
  static Keeper& instance() {
    static Keeper* const keeper = [] {
      auto* made = new Keeper;
      std::atexit([] { Keeper::instance().at_exit(); });
      return made;
    }();
    return *keeper;
  }

  void adopt(Kept kept) {
    std::vector<Kept> ended;
    bool exiting = false;
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard lock(mu_);
      exiting = exiting_;
      deadline = exit_deadline_;
      // The threads that have ended since are joined now, off the lock.
      for (auto it = kept_.begin(); it != kept_.end();) {
        if (it->end->ended() && it->thread.get_id() != std::this_thread::get_id()) {
          ended.push_back(std::move(*it));
          it = kept_.erase(it);
        } else {
          ++it;
        }
      }
      if (!exiting) kept_.push_back(std::move(kept));
    }
    for (Kept& k : ended) k.thread.join();
    // Handed over while the process exits (by a static object's end): waited
    // for here, within what is left of the exit's wait.
    if (exiting) {
      std::vector<Kept> late;
      late.push_back(std::move(kept));
      finish(std::move(late), deadline);
    }
  }

 private:
  Keeper() = default;

  void at_exit() {
    std::vector<Kept> all;
    std::chrono::steady_clock::time_point deadline;
    {
      std::lock_guard lock(mu_);
      exiting_ = true;
      exit_deadline_ = std::chrono::steady_clock::now() + kExitWait;
      deadline = exit_deadline_;
      all.swap(kept_);
    }
    finish(std::move(all), deadline);
  }

  // Asks every thread of `all` to stop, joins those that end by `deadline`
  // and keeps the others, logged, for good.
  void finish(std::vector<Kept> all, std::chrono::steady_clock::time_point deadline) {
    for (Kept& k : all) k.thread.request_stop();
    for (Kept& k : all) {
      if (k.thread.get_id() != std::this_thread::get_id() && k.end->wait_until(deadline)) {
        k.thread.join();
        continue;
      }
      note(fmt::format("Thread {} was still running when the process exited; it ends with the process", k.name));
      std::lock_guard lock(mu_);
      left_.push_back(std::move(k));
    }
  }

  std::mutex mu_;
  std::vector<Kept> kept_;  // guarded by mu_
  std::vector<Kept> left_;  // guarded by mu_; running at exit, never destroyed
  bool exiting_ = false;    // guarded by mu_
  std::chrono::steady_clock::time_point exit_deadline_;  // guarded by mu_; set with exiting_
};

}  // namespace

std::expected<WorkerThread, AppError> WorkerThread::launch(std::string name, Overdue overdue, WorkerBody body) {
  WorkerThread worker;
  worker.name_ = std::move(name);
  worker.overdue_ = overdue;
  worker.end_ = std::make_shared<detail::WorkerEnd>();
  std::string kernel_name = worker.name_.substr(0, 15);
  try {
    worker.thread_ = std::jthread([end = worker.end_, kernel_name = std::move(kernel_name),
                                   body = std::move(body)](std::stop_token stop) mutable {
      ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
      body(std::move(stop));
      // What the body held goes before its end is told: an owner that has
      // joined may count on it.
      body = nullptr;
      end->finish();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::wrap(os_failure(e.code().value()),
                                          fmt::format("The thread {} could not start", worker.name_)));
  }
  return worker;
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    if (holds()) (void)stop(kDropWait, "replaced by another thread");
    name_ = std::move(other.name_);
    overdue_ = other.overdue_;
    end_ = std::move(other.end_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WorkerThread::~WorkerThread() {
  if (holds()) (void)stop(kDropWait, "its owner went");
}

bool WorkerThread::finished() const { return !holds() || end_->ended(); }

void WorkerThread::request_stop() {
  if (holds()) thread_.request_stop();
}

bool WorkerThread::wait(std::chrono::milliseconds bound) const { return !holds() || end_->wait(bound); }

bool WorkerThread::join_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound,
                              std::string_view doing) {
  if (!holds()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Its own owner went on this very thread: it cannot join itself.
    keep_until_exit(std::move(*this));
    return false;
  }
  if (end_->wait_until(deadline)) {
    thread_.join();
    return true;
  }
  if (overdue_ == Overdue::Wait) {
    note(fmt::format("Thread {} has not ended after {} ms{}; waiting on, since it uses its owner's state", name_,
                     bound.count(), doing_part(doing)));
    thread_.join();
    note(fmt::format("Thread {} has ended", name_));
    return false;
  }
  note(fmt::format("Thread {} has not ended after {} ms{}; left running until it ends or the process exits", name_,
                   bound.count(), doing_part(doing)));
  keep_until_exit(std::move(*this));
  return false;
}

WorkerGroup::~WorkerGroup() { (void)stop(kDropWait, "its owner went"); }

void WorkerGroup::add(WorkerThread thread) {
  std::vector<WorkerThread> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back(std::move(thread));
  }
  // Joined off the lock; each has ended, so none waits.
  for (WorkerThread& t : ended) (void)t.join(kDropWait);
}

std::size_t WorkerGroup::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const WorkerThread& t : threads_) n += t.finished() ? 0 : 1;
  return n;
}

void WorkerGroup::request_stop() {
  std::lock_guard lock(mu_);
  for (WorkerThread& t : threads_) t.request_stop();
}

std::size_t WorkerGroup::join_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound,
                                    std::string_view doing) {
  std::vector<WorkerThread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  std::size_t late = 0;
  for (WorkerThread& t : all) {
    if (!t.join_until(deadline, bound, doing)) ++late;
  }
  return late;
}

void WorkerGroup::hand_to_keeper() {
  std::vector<WorkerThread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (WorkerThread& t : all) keep_until_exit(std::move(t));
}

void keep_until_exit(WorkerThread thread) {
  if (!thread.holds()) return;
  Keeper::instance().adopt(Kept{std::move(thread.name_), std::move(thread.end_), std::move(thread.thread_)});
}

void set_thread_log(void (*log)(std::string_view line)) { g_log.store(log != nullptr ? log : &log_to_stderr); }

}  // namespace zintu::os
