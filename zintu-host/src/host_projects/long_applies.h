#pragma once
// Applies that may outlast the call that asked for them. An agent's apply of
// a large review takes longer than a control call may wait for its answer;
// it runs on a thread of its own, and the call waits for it only up to a
// bound: the call then answers the report, or how far the apply has come
// while it goes on. A later call for the same job follows the apply that
// runs (or takes the report of one that ended since) instead of starting
// another.
//
// Any thread may call run_or_follow, several at once. The owner's
// destruction asks every apply to stop between two of its requests and waits
// for them: an apply uses the project store and the host, which must outlive
// this table.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/os/worker_thread.h"
#include "zintu/project_records/records.h"

namespace zintu::host_projects {

//! How long a call waits for an apply before it answers how far it came;
//! below the 15 s the control client waits for any answer.
inline constexpr std::chrono::milliseconds kApplyAnswerWait{10000};
//! A call that comes once the table is stopping.
inline constexpr std::string_view kApplyClosing = "Zintu is closing";

class LongApplies {
 public:
  //! How far an apply has come: paths of the review in the folder, paths
  //! there once this apply ends, paths of the review.
  struct Progress {
    std::size_t applied = 0;
    std::size_t selected = 0;
    std::size_t reviewed = 0;
  };
  using Result = std::expected<projects::ApplyReport, AppError>;
  using Report = std::function<void(Progress)>;
  //! The apply itself: stops between requests when asked, tells its progress.
  using Work = std::function<Result(std::stop_token, Report)>;
  //! The report of the apply when it ended within the wait; else its progress.
  struct Outcome {
    std::optional<Result> ended;
    Progress progress;
  };

  LongApplies() = default;
  LongApplies(const LongApplies&) = delete;
  LongApplies& operator=(const LongApplies&) = delete;
  ~LongApplies();

  //! For tests: how long a call waits.
  void set_answer_wait(std::chrono::milliseconds wait);

  //! Starts `work` as the apply of `key` unless one of `key` runs or ended
  //! unanswered, then waits for it up to the answer wait. An ended apply's
  //! report is answered once.
  [[nodiscard]] Outcome run_or_follow(const std::string& key, Work work);

 private:
  struct Run {
    std::mutex mu;
    std::condition_variable changed;
    Progress progress;             // guarded by mu
    std::optional<Result> result;  // guarded by mu; set once the work returned
  };

  std::mutex mu_;
  std::chrono::milliseconds wait_ = kApplyAnswerWait;  // guarded by mu_
  std::map<std::string, std::shared_ptr<Run>> runs_;   // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  // Last, so that its threads end before the table they write goes.
  os::WorkerGroup threads_;
};

}  // namespace zintu::host_projects
