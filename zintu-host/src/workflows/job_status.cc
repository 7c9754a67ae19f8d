/*
 * Builds the JSON records that a parent agent sees of its workflow jobs. jobs_of_parent picks the
 * jobs; workflow_job_statuses reads the live sources for each job up to a limit and passes them to
 * workflow_job_status, which joins them with the job's task and work phase. job_result_id decides
 * which result is current, and both the acknowledged flag and the archive check depend on it. The
 * job pointers refer to the caller's jobs, which must outlive them.
 */
#include "workflows/job_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "host/agent_runtime.h"
#include "host/handle.h"
#include "host_projects/lookups.h"
#include "zintu/domain/rules.h"
#include "zintu/json/codec.h"
#include "zintu/os/utf8.h"

namespace zintu::workflows {

namespace {

// These limits count bytes, so text in multi-byte characters keeps fewer characters than the
// number suggests.
constexpr std::size_t kGoalBytes = 1024;
constexpr std::size_t kSummaryBytes = 8192;
constexpr std::size_t kErrorBytes = 2048;

// With "€€€" and a limit of 7, the third character would end at byte 9, so the cut falls back to
// byte 6 and keeps two.
std::string cut(std::string_view text, std::size_t most) { return std::string(text.substr(0, os::utf8_floor(text, most))); }

// An absent text becomes null rather than "", so a reader can tell it from a text that is present
// but empty.
json::Value cut_or_null(const std::optional<std::string>& text, std::size_t most) {
  return text ? json::Value(cut(*text, most)) : json::Value();
}

json::Value uuid_or_null(const std::optional<Uuid>& id) { return id ? json::Value(id->to_string()) : json::Value(); }

// A value that cannot be encoded becomes null and its error is dropped; the rest of the record is
// still built.
template <class T>
json::Value value_of(const T& v) {
  auto value = json::to_value(v);
  return value ? std::move(*value) : json::Value();
}

struct PhaseView {
  // Refers to a string literal in phase_view, so it needs no owner; the texts below are copies.
  std::string_view name;
  std::optional<std::string> summary;
  std::optional<std::string> error;
};

PhaseView phase_view(const domain::Task& task, const domain::WorkPhase& phase) {
  using P = domain::WorkPhase;
  return std::visit(
      [&](const auto& p) -> PhaseView {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::Open>) {
          // An open phase carries no summary of its own, so the task's result stands in for it.
          return {"open", task.result, std::nullopt};
        } else if constexpr (std::is_same_v<T, P::Returning>) {
          return {"returning", p.work.summary, std::nullopt};
        } else if constexpr (std::is_same_v<T, P::Delivered>) {
          return {"delivered", p.work.summary, std::nullopt};
        } else if constexpr (std::is_same_v<T, P::Blocked>) {
          return {"blocked", p.request.summary, p.reason};
        } else {
          // Everything not matched above lands here, so a further phase type needs its own branch
          // or it would be shown as cancelled.
          return {"cancelled", std::nullopt, std::nullopt};
        }
      },
      phase.v);
}

// Gives one of three shapes: an object with "error" when reading failed, null when there is no
// collection, else "outcome" and "summary".
json::Value collection_value(const CollectionReport& report) {
  if (!report) {
    json::Object out;
    out.push_back("error", json::Value(cut(report.error().message(), kErrorBytes)));
    return json::Value(std::move(out));
  }
  if (!*report) return json::Value();
  json::Object out;
  out.push_back("outcome", json::Value(projects::apply_outcome_name((*report)->first)));
  out.push_back("summary", json::Value(cut((*report)->second, kSummaryBytes)));
  return json::Value(std::move(out));
}

}  // namespace

std::vector<const domain::WorkflowJob*> jobs_of_parent(std::span<const domain::WorkflowJob> jobs, const Uuid& parent,
                                                       const std::optional<Uuid>& task) {
  std::vector<const domain::WorkflowJob*> out;
  // Walks from the back, which yields newest first as long as jobs are stored in the order they
  // were made.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
    if (it->parent == parent && (!task || it->task == *task)) out.push_back(&*it);
  }
  return out;
}

std::optional<Uuid> job_result_id(const domain::AppState& state, const domain::WorkflowJob& job) {
  const domain::Task* task = state.task(job.task);
  if (task == nullptr || !task->work) return std::nullopt;
  using P = domain::WorkPhase;
  const auto& phase = task->work->phase.v;
  if (const auto* d = std::get_if<P::Delivered>(&phase)) return d->work.run;
  if (const auto* b = std::get_if<P::Blocked>(&phase)) return b->request.run;
  // A cancelled job has no delivering run, so its own command id serves as the result to
  // acknowledge and archive.
  if (std::holds_alternative<P::Cancelled>(phase)) return job.command;
  return std::nullopt;
}

[[nodiscard]] std::expected<json::Value, AppError> workflow_job_status(const domain::AppState& state,
                                                         const domain::WorkflowJob& job,
                                                         const JobLiveSources& live) {
  const domain::Task* task = state.task(job.task);
  if (task == nullptr || !task->work) {
    return fail(fmt::format("Internal error: workflow job {} has no task with work", job.command.to_string()));
  }
  const std::optional<Uuid> result = job_result_id(state, job);
  const PhaseView phase = phase_view(*task, task->work->phase);
  // A task without an assigned agent counts as not archived.
  const bool archived = task->assigned_agent && state.archived_agent_ids.contains(*task->assigned_agent);
  std::optional<std::string> blocker;
  // The archive check needs a result id, so the missing result is tested first and gives its own
  // message.
  if (!result) {
    blocker = std::string(kResultNotReady);
  } else if (auto ok = domain::check_workflow_job_archivable(job, state, *result); !ok) {
    blocker = ok.error().message();
  }

  json::Object out;
  out.push_back("id", json::Value(job.command.to_string()));
  out.push_back("task", json::Value(task->id.to_string()));
  out.push_back("agent", uuid_or_null(task->assigned_agent));
  out.push_back("workflow", json::Value(job.install_name));
  out.push_back("goal", json::Value(cut(task->goal, kGoalBytes)));
  out.push_back("status", value_of(task->status));
  out.push_back("phase", json::Value(phase.name));
  out.push_back("summary", cut_or_null(phase.summary, kSummaryBytes));
  out.push_back("error", cut_or_null(phase.error, kErrorBytes));
  out.push_back("result", uuid_or_null(result));
  // An acknowledgement counts for the current result only: if run A was acknowledged and run B is
  // now current, this is false again.
  out.push_back("acknowledged", json::Value(result && job.acknowledged && *job.acknowledged == *result));
  out.push_back("collection", collection_value(live.collection));
  out.push_back("archived", json::Value(archived));
  // An archived job is not available even without a blocker, so false here can come with a null
  // "archive_blocker".
  out.push_back("archive_available", json::Value(!archived && !blocker));
  out.push_back("archive_blocker", blocker ? json::Value(*blocker) : json::Value());
  out.push_back("terminal_delivery", json::Value(job.terminal));
  out.push_back("snapshot_pending", json::Value(job.snapshot_pending));
  out.push_back("routing", job.routing ? value_of(*job.routing) : json::Value());
  out.push_back("activity_error", cut_or_null(live.activity_error, kErrorBytes));
  return json::Value(std::move(out));
}

[[nodiscard]] std::expected<json::Array, AppError> workflow_job_statuses(host::Host& host, host_projects::ProjectStore* projects,
                                                           const domain::AppState& state,
                                                           const Uuid& parent,
                                                           std::span<const domain::WorkflowJob* const> jobs,
                                                           std::size_t limit) {
  json::Array out;
  // span::first requires a count within the span, hence the min: 3 jobs with a limit of 32 give
  // first(3).
  for (const domain::WorkflowJob* job : jobs.first(std::min(jobs.size(), limit))) {
    // Made anew for each job, so one lead's collection or error cannot show up in the next record.
    // Its default collection means none.
    JobLiveSources live;
    if (projects != nullptr) {
      // A failed read is stored, not returned; it appears as that record's "collection" error and
      // the other jobs are still listed.
      live.collection = host_projects::workflow_child_merge_outcome(*projects, host, parent, job->task);
    }
    const domain::Task* task = state.task(job->task);
    if (const auto& agents = host::agent_runtime_of(host); task && task->assigned_agent && agents) {
      if (auto run = agents->live_run_status(*task->assigned_agent)) live.activity_error = run->notice;
    }
    auto record = workflow_job_status(state, *job, live);
    // Unlike a failed live source, a job without a task or work ends the whole call, and the
    // records built so far are dropped.
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace zintu::workflows
