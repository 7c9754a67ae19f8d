#pragma once
// Work on the project folders that may outlast the call that asked for it
// (an agent's apply of a large review, the removal of a deleted agent's
// many private copies): it runs on a thread of its own, and the call waits
// for it only up to a bound, then answers its result, or how far the work
// has come while it goes on. A later call for the same key follows the work
// that runs (or takes the result of one that ended since) instead of
// starting another.
//
// Any thread may call the members, several at once. stop() (and the
// owner's destruction) asks every run to stop at its next check and waits
// for them: a run uses the project store and the host, which must outlive
// this table.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "zintu/error/app_error.h"
#include "zintu/os/threads.h"
#include "zintu/os/worker_thread.h"

namespace zintu::host_projects {

//! How long a call waits for its work before it answers how far it came;
//! below the 15 s the control client waits for any answer.
inline constexpr std::chrono::milliseconds kLongRunAnswerWait{10000};
//! A call that comes once the table is stopping.
inline constexpr std::string_view kLongRunClosing = "Zintu is closing";

template <class Value, class Progress_>
class LongRuns {
 public:
  using Progress = Progress_;
  using Result = std::expected<Value, AppError>;
  using Report = std::function<void(Progress)>;
  //! The work itself: stops at its next check when asked, tells its progress.
  using Work = std::function<Result(std::stop_token, Report)>;
  //! The result of the work when it ended within the wait; else its progress.
  struct Outcome {
    std::optional<Result> ended;
    Progress progress;
  };

  //! Threads named `thread`; `doing` names their work in the stop's log.
  LongRuns(os::ThreadName thread, std::string_view doing) : thread_(thread), doing_(doing) {}
  LongRuns(const LongRuns&) = delete;
  LongRuns& operator=(const LongRuns&) = delete;
  ~LongRuns() { stop(); }

  //! For tests: how long a call waits.
  void set_answer_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mu_);
    wait_ = wait;
  }

  //! For tests: called on the run's thread with each progress it tells,
  //! before the progress is recorded, and the run's stop token; it may hold
  //! the run there (until that token asks it to stop) to catch it midway.
  using Pace = std::function<void(const Progress&, const std::stop_token&)>;
  void set_pace(Pace pace) {
    std::lock_guard lock(mu_);
    pace_ = std::move(pace);
  }

  //! Starts `work` as the run of `key` unless one of `key` runs or ended
  //! unanswered, then waits for it up to the answer wait. An ended run's
  //! result is answered once.
  [[nodiscard]] Outcome run_or_follow(const std::string& key, Work work) { return begin(key, std::move(work), false); }

  //! Starts `work` as the run of `key`, in place of one of `key` that ended
  //! unanswered, its progress `initial` until it tells another, and waits
  //! for it as run_or_follow does: for work that its caller has already
  //! checked no run of `key` still does. `wait` false leaves it to run with
  //! nobody waiting for it.
  [[nodiscard]] Outcome start(const std::string& key, Work work, Progress initial, bool wait = true) {
    return begin(key, std::move(work), true, wait, std::move(initial));
  }

  //! The progress of the run of `key` while it goes on; none when no run of
  //! `key` is held or it ended.
  [[nodiscard]] std::optional<Progress> running(const std::string& key) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mu_);
      auto found = runs_.find(key);
      if (found == runs_.end()) return std::nullopt;
      run = found->second;
    }
    std::lock_guard hold(run->mu);
    if (run->result) return std::nullopt;
    return run->progress;
  }

  //! Asks every run to stop at its next check and waits for them; later
  //! calls are answered "Zintu is closing". Idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    (void)threads_.stop(os::kDropWait, doing_);
  }

 private:
  struct Run {
    std::mutex mu;
    std::condition_variable changed;
    Progress progress{};           // guarded by mu
    std::optional<Result> result;  // guarded by mu; set once the work returned
  };

  [[nodiscard]] Outcome begin(const std::string& key, Work work, bool replace, bool wait_for_it = true,
                              Progress initial = {}) {
    std::shared_ptr<Run> run;
    std::chrono::milliseconds wait{};
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Outcome{Result(std::unexpected(AppError::from_text(std::string(kLongRunClosing)))), {}};
      wait = wait_for_it ? wait_ : std::chrono::milliseconds(0);
      auto found = runs_.find(key);
      if (found != runs_.end() && replace) {
        std::lock_guard hold(found->second->mu);
        if (found->second->result) {
          runs_.erase(found);
          found = runs_.end();
        }
      }
      if (found != runs_.end()) {
        run = found->second;
      } else {
        run = std::make_shared<Run>();
        run->progress = std::move(initial);
        auto started = threads_.start(thread_, os::Overdue::Wait, [run, work = std::move(work),
                                                                   pace = pace_](std::stop_token stop) {
          Result result = work(stop, [&run, &pace, &stop](Progress p) {
            if (pace) pace(p, stop);
            std::lock_guard hold(run->mu);
            run->progress = std::move(p);
          });
          {
            std::lock_guard hold(run->mu);
            run->result = std::move(result);
          }
          run->changed.notify_all();
        });
        if (!started) return Outcome{Result(std::unexpected(std::move(started.error()))), {}};
        runs_.emplace(key, run);
      }
    }
    Outcome out;
    {
      std::unique_lock hold(run->mu);
      run->changed.wait_for(hold, wait, [&] { return run->result.has_value(); });
      out.progress = run->progress;
      if (run->result) out.ended = *run->result;
    }
    if (out.ended) {
      std::lock_guard lock(mu_);
      if (auto found = runs_.find(key); found != runs_.end() && found->second == run) runs_.erase(found);
    }
    return out;
  }

  const os::ThreadName thread_;
  const std::string doing_;
  std::mutex mu_;
  std::chrono::milliseconds wait_ = kLongRunAnswerWait;  // guarded by mu_
  Pace pace_;                                            // guarded by mu_
  std::map<std::string, std::shared_ptr<Run>> runs_;     // guarded by mu_
  bool stopping_ = false;                                // guarded by mu_
  // Last, so that its threads end before the table they write goes.
  os::WorkerGroup threads_;
};

}  // namespace zintu::host_projects
