#pragma once
// Threads with an owner. A WorkerThread is one named std::jthread held by the
// component that starts it: the body gets the thread's stop token, and the
// owner's stop asks it to stop and joins it within a bound. A thread is never
// detached and never destroyed while it runs. When the bound passes, the
// owner logs which thread it leaves behind and what it was doing, and then
// either waits on (a body that uses its owner's state: the thread must end
// before that state goes) or hands the thread to the process's keeper (a
// body that holds what it uses by value or shared ownership). The keeper
// joins each thread it holds once it has ended, and at the process's exit
// asks them all to stop and joins them within kExitWait; a thread still
// running then is logged and ends with the process.
//
// A WorkerGroup holds many threads of one owner (one per connection, per
// effect, per session to close) and joins them together within one bound.
//
// A WorkerThread belongs to one thread at a time, as any value does;
// request_stop(), finished() and wait() may be called from any thread. A
// WorkerGroup and keep_until_exit may be used from any thread. A thread that
// drops its own WorkerThread (its owner went with the last reference the
// thread held) hands itself to the keeper instead of joining itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/os/threads.h"

namespace zintu::os {

//! What becomes of a thread still running when its owner's bound passes.
enum class Overdue : std::uint8_t {
  //! Its body uses what its owner holds (`this`, a reference): the owner
  //! logs that it still waits, and waits on.
  Wait,
  //! Its body holds all it uses by value or shared ownership: it is logged
  //! and handed to the process's keeper, and the owner goes on.
  Reap,
};

//! How long a WorkerThread or WorkerGroup dropped without a stop of its
//! owner's waits for its threads (after asking them to stop).
inline constexpr std::chrono::milliseconds kDropWait{2000};
//! How long the keeper waits at the process's exit for every thread it holds.
inline constexpr std::chrono::milliseconds kExitWait{5000};

namespace detail {
struct WorkerEnd;
}  // namespace detail

//! What a thread runs; it gets the thread's stop token.
using WorkerBody = std::move_only_function<void(std::stop_token)>;

class WorkerThread {
 public:
  //! No thread.
  WorkerThread() = default;
  WorkerThread(WorkerThread&&) noexcept = default;
  //! Stops the thread held before as the destructor does.
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  //! Asks the thread to stop and joins it as stop(kDropWait) does.
  ~WorkerThread();

  //! Starts `body` on a new thread named `name`; a body that takes no stop
  //! token is given none. The failure says the thread could not be made.
  template <class Body>
  [[nodiscard]] static std::expected<WorkerThread, AppError> start(ThreadName name, Overdue overdue, Body&& body) {
    return launch(name.c_str(), overdue, wrap(std::forward<Body>(body)));
  }
  //! The same for a name made at run time, cut to the 15 bytes Linux keeps
  //! (the caller keeps such names distinct within them).
  template <class Body>
  [[nodiscard]] static std::expected<WorkerThread, AppError> start_named(std::string name, Overdue overdue, Body&& body) {
    return launch(std::move(name), overdue, wrap(std::forward<Body>(body)));
  }

  //! Whether a thread is held (started, not yet joined or handed over).
  bool holds() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  //! Whether the body has returned and what it held is let go; true when
  //! no thread is held.
  bool finished() const;
  //! Asks the body to stop through its stop token.
  void request_stop();
  //! Waits at most `bound` for the body to end; whether it did. The thread
  //! stays held.
  bool wait(std::chrono::milliseconds bound) const;
  //! Waits at most `bound` for the body to end and joins it. Past the bound
  //! it logs the thread's name and `doing` and then waits on (Overdue::Wait)
  //! or hands the thread to the keeper (Overdue::Reap). Whether the thread
  //! ended within the bound; no thread is held afterwards.
  bool join(std::chrono::milliseconds bound, std::string_view doing = {}) {
    return join_until(std::chrono::steady_clock::now() + bound, bound, doing);
  }
  //! request_stop(), then join().
  bool stop(std::chrono::milliseconds bound, std::string_view doing = {}) {
    request_stop();
    return join(bound, doing);
  }

 private:
  friend void keep_until_exit(WorkerThread thread);
  friend class WorkerGroup;

  // join(), waiting until `deadline`; `bound` is what the log names.
  bool join_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound,
                  std::string_view doing);

  template <class Body>
  static WorkerBody wrap(Body&& body) {
    if constexpr (std::is_invocable_v<std::decay_t<Body>&, std::stop_token>) {
      return WorkerBody(std::forward<Body>(body));
    } else {
      return WorkerBody([b = std::forward<Body>(body)](std::stop_token) mutable { b(); });
    }
  }
  [[nodiscard]] static std::expected<WorkerThread, AppError> launch(std::string name, Overdue overdue, WorkerBody body);

  std::string name_;
  Overdue overdue_ = Overdue::Wait;
  std::shared_ptr<detail::WorkerEnd> end_;
  std::jthread thread_;
};

//! The threads of one owner. Starting one first joins those that have
//! ended, so that the group holds only threads still running or about to end.
class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  //! Asks every thread to stop and joins them as stop(kDropWait) does.
  ~WorkerGroup();

  //! WorkerThread::start, the thread kept in the group.
  template <class Body>
  [[nodiscard]] std::expected<void, AppError> start(ThreadName name, Overdue overdue, Body&& body) {
    auto started = WorkerThread::start(name, overdue, std::forward<Body>(body));
    if (!started) return std::unexpected(std::move(started.error()));
    add(std::move(*started));
    return {};
  }
  //! WorkerThread::start_named, the thread kept in the group.
  template <class Body>
  [[nodiscard]] std::expected<void, AppError> start_named(std::string name, Overdue overdue, Body&& body) {
    auto started = WorkerThread::start_named(std::move(name), overdue, std::forward<Body>(body));
    if (!started) return std::unexpected(std::move(started.error()));
    add(std::move(*started));
    return {};
  }

  //! Holds `thread`, started elsewhere, as one of the group's.
  void adopt(WorkerThread thread) { add(std::move(thread)); }
  //! How many of its threads have not ended yet.
  std::size_t running() const;
  //! Asks every thread to stop.
  void request_stop();
  //! Waits for every thread held now, all within `bound` from now, and
  //! joins each as WorkerThread::join does. How many had not ended when the
  //! bound passed (0: all ended in time).
  std::size_t join(std::chrono::milliseconds bound, std::string_view doing = {}) {
    return join_until(std::chrono::steady_clock::now() + bound, bound, doing);
  }
  //! The same, waiting until `deadline`, which ends the `bound` the log
  //! names (for an owner that spent part of its bound waiting already).
  std::size_t join_until(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds bound,
                         std::string_view doing = {});
  //! Hands every thread it holds to the process's keeper (keep_until_exit),
  //! for an owner that is done with them without waiting.
  void hand_to_keeper();
  //! request_stop(), then join().
  std::size_t stop(std::chrono::milliseconds bound, std::string_view doing = {}) {
    request_stop();
    return join(bound, doing);
  }

 private:
  void add(WorkerThread thread);

  mutable std::mutex mu_;
  std::vector<WorkerThread> threads_;  // guarded by mu_
};

//! Hands `thread` to the process's keeper, which joins it once it has ended
//! (whenever a thread is handed over, and at the latest at exit). At the
//! process's exit the keeper asks every thread it holds to stop and waits for
//! them, all within kExitWait; one still running then is logged and left to
//! end with the process, never destroyed while it runs. For the threads an
//! owner could not wait for, and for threads that serve the whole process.
void keep_until_exit(WorkerThread thread);

//! Where the notes about threads left behind go: a line each, to standard
//! error until a program sets its own log. `log` must be callable from any
//! thread until the process ends.
void set_thread_log(void (*log)(std::string_view line));

}  // namespace zintu::os
