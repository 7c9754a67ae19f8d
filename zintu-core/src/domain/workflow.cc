/*
 * Holds a constexpr table of workflows with the roles each one uses, and answers lookups over it.
 * workflow_role_mapping() finds a row, which a caller can pass on to unselected_lead_roles(). The
 * table has static storage, so row pointers and the span from compiled_workflows() stay valid
 * while the program runs. The last part describes WorkflowRouting and WorkflowJob to the JSON
 * codec.
 */
#include "zintu/domain/workflow.h"

#include <algorithm>

#include "zintu/json/codec.h"

namespace zintu::domain {

namespace {

using R = WorkflowRole;

constexpr R kZintuMode[] = {R::Feature, R::BugFix, R::Refactoring, R::PerfIssue, R::JudgmentProse, R::HardestTasks};
// Used by two rows, zintu-mode and managed-work, so an edit here changes both.
constexpr R kJudgmentProse[] = {R::JudgmentProse};
constexpr R kArchitect[] = {R::ArchitectRunners, R::ReviewReviewer, R::Feature};
constexpr R kReview[] = {R::ReviewReviewer};
constexpr R kInterrogate[] = {R::InterrogateReviewers};
constexpr R kSwarm[] = {R::SwarmWorkers};
constexpr R kArena[] = {R::ArenaRunners, R::ArenaCrossJudgePool};
constexpr R kTdd[] = {R::BugFix, R::ReviewReviewer};
constexpr R kBlastRadius[] = {R::BlastRadiusReviewer};
constexpr R kHow[] = {R::HowExplorer, R::HowExplainer};
constexpr R kWhy[] = {R::WhyInvestigators, R::WhySynthesizer};
constexpr R kTeach[] = {R::HowExplorer, R::HowExplainer, R::WhyInvestigators, R::WhySynthesizer};
constexpr R kReflect[] = {R::ReflectTooling, R::ReflectJudgment, R::JudgmentProse};
constexpr R kNoComments[] = {R::NoCommentsReviewer};
constexpr R kFigureItOut[] = {R::HardestTasks, R::Feature};
constexpr R kDebug[] = {R::HowExplorer, R::BugFix};
constexpr R kPrototype[] = {R::Feature};
constexpr R kRefactor[] = {R::Refactoring};
constexpr R kPerformance[] = {R::PerfIssue, R::Hillclimb};

// Names need to be unique, since the lookup stops at the first row that matches. Empty braces mean
// the row lists no roles in that column: bro has none in either, yet it is still a known workflow,
// unlike a name that is not in the table.
constexpr CompiledWorkflow kTable[] = {
    {"zintu-mode", "Zintu mode", kZintuMode, kJudgmentProse},
    {"managed-work", "Managed work", {}, kJudgmentProse},
    {"architect", "Architect", kArchitect, {}},
    {"review", "Review", kReview, {}},
    {"interrogate", "Interrogate", kInterrogate, {}},
    {"swarm", "Swarm", kSwarm, {}},
    {"arena", "Arena", kArena, {}},
    {"tdd", "TDD", kTdd, {}},
    {"blast-radius", "Blast radius", kBlastRadius, {}},
    {"how", "How", kHow, {}},
    {"why", "Why", kWhy, {}},
    {"teach", "Teach", kTeach, {}},
    {"bro", "Bro", {}, {}},
    {"recall", "Recall", {}, {}},
    {"reflect", "Reflect", kReflect, {}},
    {"automate-me", "Automate me", {}, {}},
    {"create-verification-skill", "Create verification skill", {}, {}},
    {"maintain-verification-skill", "Maintain verification skill", {}, {}},
    {"setup", "Setup", {}, {}},
    {"no-comments", "No comments", kNoComments, {}},
    {"unslop", "Unslop", {}, {}},
    {"technical-writing", "Technical writing", {}, {}},
    {"show-me-your-work", "Show me your work", {}, {}},
    {"figure-it-out", "Figure it out", kFigureItOut, {}},
    {"debug", "Debug", kDebug, {}},
    {"prototype", "Prototype", kPrototype, {}},
    {"refactor", "Refactor", kRefactor, {}},
    {"performance", "Performance", kPerformance, {}},
};
// Stops the build when a row is added or dropped until the count is changed too, so the table
// cannot grow or shrink unnoticed.
static_assert(std::size(kTable) == 28);

// Kept at namespace scope because unselected_lead_roles() returns a span over it; a local array
// would leave that span dangling.
constexpr AgentRole kWorkerOnly[] = {AgentRole::Worker};

}  // namespace

std::span<const CompiledWorkflow> compiled_workflows() { return kTable; }

// Compares names exactly, case included, so "tdd" and "TDD" are not interchangeable. Null means no
// row has the name, and callers must check for it before using the row.
const CompiledWorkflow* workflow_role_mapping(std::string_view name) {
  for (const CompiledWorkflow& row : kTable) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Gives either nothing or the worker role alone. Only row.shared decides: JudgmentProse in the
// row's other role list has no effect here.
std::span<const AgentRole> unselected_lead_roles(const CompiledWorkflow& row) {
  if (std::ranges::find(row.shared, WorkflowRole::JudgmentProse) == row.shared.end()) return {};
  return kWorkerOnly;
}

const json::Record& json_description(json::Tag<WorkflowRouting>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkflowRouting::request_fingerprint>("request_fingerprint"),
      json::field<&WorkflowRouting::model>("model"),
      json::field<&WorkflowRouting::workflow_confidence>("workflow_confidence"),
      json::field<&WorkflowRouting::selection_confidence>("selection_confidence"),
      json::field<&WorkflowRouting::selection>("selection"),
  };
  static constexpr json::Record kRecord = json::record("WorkflowRouting", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<WorkflowJob>) {
  // routing is the one field flagged as able to be missing, so a job without it can still be read.
  // command also serves outside JSON: AppState::job_outcome_marker() returns it for a job whose
  // task was cancelled.
  static constexpr json::Field kFields[] = {
      json::field<&WorkflowJob::command>("command"),
      json::field<&WorkflowJob::parent>("parent"),
      json::field<&WorkflowJob::task>("task"),
      json::field<&WorkflowJob::workflow>("workflow"),
      json::field<&WorkflowJob::install_name>("install_name"),
      json::field<&WorkflowJob::terminal>("terminal"),
      json::field<&WorkflowJob::acknowledged>("acknowledged"),
      json::field<&WorkflowJob::activation>("activation"),
      json::field<&WorkflowJob::snapshot_pending>("snapshot_pending"),
      json::field<&WorkflowJob::snapshot_binding>("snapshot_binding"),
      json::field<&WorkflowJob::routing>("routing", json::kDefault | json::kOmitEmpty),
  };
  static constexpr json::Record kRecord = json::record("WorkflowJob", kFields);
  return kRecord;
}

}  // namespace zintu::domain
