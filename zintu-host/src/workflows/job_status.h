#pragma once
// What the workflow tool shows a parent agent of its jobs: the filter that
// picks its jobs, newest first, and one bounded status record per job,
// joining the job, its task and work phase, its current result, the latest
// collection of the lead's private copy, whether it can be archived, and the
// error of the lead's live run.
//
// Building a record changes nothing. The pure form takes the live sources as
// values; the host form reads them, each under its own lock for one call, on
// the caller's thread, which holds no lock.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zintu/domain/state.h"
#include "zintu/domain/workflow.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"
#include "zintu/project_records/records.h"

namespace zintu::host {
class Host;
}

namespace zintu::host_projects {
class ProjectStore;
}

namespace zintu::workflows {

inline constexpr std::string_view kResultNotReady = "Workflow result is not ready";
//! The status operation's page.
inline constexpr std::size_t kStatusRecords = 32;

//! The parent's jobs (and only those of `task` when given), newest first.
std::vector<const domain::WorkflowJob*> jobs_of_parent(std::span<const domain::WorkflowJob> jobs, const Uuid& parent,
                                                       const std::optional<Uuid>& task);

//! The job's current result: the delivering run, the blocked request's run,
//! the job's own id once cancelled; none while open or returning.
std::optional<Uuid> job_result_id(const domain::AppState& state, const domain::WorkflowJob& job);

//! The latest collection of a lead's private copy: none, an outcome with its
//! summary, or the error reading it gave.
using CollectionReport = std::expected<std::optional<std::pair<projects::ApplyOutcome, std::string>>, AppError>;

//! What the record shows of the live sources.
struct JobLiveSources {
  CollectionReport collection = std::optional<std::pair<projects::ApplyOutcome, std::string>>{};
  //! The error text of the lead's live run, when it has one.
  std::optional<std::string> activity_error;
};

//! The status record of one job of `state`: "id", "task", "agent",
//! "workflow", "goal", "status", "phase", "summary", "error", "result",
//! "acknowledged", "collection", "archived", "archive_available",
//! "archive_blocker", "terminal_delivery", "snapshot_pending", "routing",
//! "activity_error", every text cut at a character boundary. A job whose task
//! is missing or has no work cannot occur in a valid state; it gives an
//! internal error rather than a record.
[[nodiscard]] std::expected<json::Value, AppError> workflow_job_status(const domain::AppState& state,
                                                         const domain::WorkflowJob& job,
                                                         const JobLiveSources& live);

//! The records of the first `limit` jobs, in the given order, with the live
//! sources read for `parent` from the host's project folders (none without
//! them) and agent runtime.
[[nodiscard]] std::expected<json::Array, AppError> workflow_job_statuses(host::Host& host, host_projects::ProjectStore* projects,
                                                           const domain::AppState& state,
                                                           const Uuid& parent,
                                                           std::span<const domain::WorkflowJob* const> jobs,
                                                           std::size_t limit);

}  // namespace zintu::workflows
