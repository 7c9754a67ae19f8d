/*
 * Runs work on a thread per key while callers wait up to a bound, then answers its result or the
 * progress so far. `mu_` guards the table and a run's own mutex its progress and result, so
 * waiting on one run leaves the table free for other calls.
 */
#include "host_projects/long_applies.h"

#include <utility>

namespace zintu::host_projects {

LongApplies::~LongApplies() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Each apply ends after the request it is in; what it leaves is remaining.
  (void)threads_.stop(os::kDropWait, "applying a review to its folder");
}

void LongApplies::set_answer_wait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  wait_ = wait;
}

LongApplies::Outcome LongApplies::run_or_follow(const std::string& key, Work work) {
  std::shared_ptr<Run> run;
  std::chrono::milliseconds wait{};
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Outcome{Result(std::unexpected(AppError::from_text(std::string(kApplyClosing)))), {}};
    wait = wait_;
    // A follower's `work` is dropped; a run that ended after its callers stopped waiting answers
    // at once.
    if (auto found = runs_.find(key); found != runs_.end()) {
      run = found->second;
    } else {
      run = std::make_shared<Run>();
      auto started = threads_.start("zintu-apply", os::Overdue::Wait, [run, work = std::move(work)](std::stop_token stop) {
        Result result = work(stop, [&run](Progress p) {
          std::lock_guard hold(run->mu);
          run->progress = p;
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
    // Copied, not moved, since several callers may follow the same run.
    if (run->result) out.ended = *run->result;
  }
  if (out.ended) {
    std::lock_guard lock(mu_);
    // Another follower may have erased this run already and a later call started a new one under
    // `key`, which must stay.
    if (auto found = runs_.find(key); found != runs_.end() && found->second == run) runs_.erase(found);
  }
  return out;
}

}  // namespace zintu::host_projects
