#pragma once
// Applies and reviews that may outlast the call that asked for them. An agent's apply of
// a large review takes longer than a control call may wait for its answer;
// it runs as a long run (host_projects/long_runs.h) on a thread of its own:
// the call answers the report, or how far the apply has come while it goes
// on, and a later call for the same job follows it. At the owner's stop
// each apply ends after the request it is in; what it leaves is remaining.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "host_projects/long_runs.h"
#include "zintu/project_records/records.h"

namespace zintu::host_projects {

//! How far an apply has come: paths of the review in the folder, paths
//! there once this apply ends, paths of the review.
struct ApplyProgress {
  std::size_t applied = 0;
  std::size_t selected = 0;
  std::size_t reviewed = 0;
};

class LongApplies : public LongRuns<projects::ApplyReport, ApplyProgress> {
 public:
  LongApplies() : LongRuns("zintu-apply", "applying a review to its folder") {}
};

//! Nothing to count while a review is made: git makes the snapshot whole.
struct ReviewProgress {};

//! An agent's review of a large job's result, which freezes every file of
//! it, runs the same way: a later call for the same job follows it and
//! answers the review it made. The review and the original folder, as
//! review_job_result answers them.
class LongReviews : public LongRuns<std::pair<projects::Review, std::optional<std::string>>, ReviewProgress> {
 public:
  LongReviews() : LongRuns("zintu-review", "freezing a review of a job's result") {}
};

}  // namespace zintu::host_projects
