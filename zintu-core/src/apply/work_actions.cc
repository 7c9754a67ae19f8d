// The reducer's cases for tasks, delegation, work and workflow jobs.
//
// Five actions delegate: they build a child under a parent, hand it a new
// task, record the hand-off as a message and start the child; that shared
// core is `delegate_child`. A start is identified by the command that makes
// it: the child's run and its StartAgent effect carry the command identifier.

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apply/agents.h"
#include "apply/cases.h"
#include "zintu/access/access.h"
#include "zintu/apply/runtime.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/skill.h"
#include "zintu/domain/workflow.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

using commands::Action;
using domain::Agent;
using domain::AgentStatus;
using domain::AppState;
using domain::Principal;
using domain::Task;
using domain::TaskStatus;
using domain::TaskWork;
using domain::WorkflowJob;
using domain::WorkPhase;
using domain::WorkSource;
using domain::kMaxWorkflowJobs;

namespace {

// Limits for the activity summary an agent reports and for the binding text of a snapshot job.
constexpr std::size_t kActivityBound = 512;
constexpr std::size_t kSnapshotBindingBound = 256;
// Marks the path of a local skill that stands for a compiled workflow; the text after it selects
// the workflow.
constexpr std::string_view kBuiltinPrefix = "zintu-builtin:";

// What a delegation hands to the new child.
struct Delegation {
  // Name and goal are views into the action being applied, so this must not outlive it. The
  // callers build it in place as an argument. An empty `work` makes a plain task.
  Uuid parent;
  ChildSpec spec;
  std::string_view name;
  std::string_view goal;
  std::optional<TaskWork> work;
};

// Managed work begins in the open phase, the one phase from which ReturnWork accepts a return.
std::optional<TaskWork> open_work(WorkSource source) {
  return TaskWork{std::move(source), WorkPhase{WorkPhase::Open{}}};
}

// A work lead's helpers work on a fork of the lead's own task; anyone else's
// delegate gets a plain task.
std::optional<TaskWork> helper_work(const AppState& state, const Uuid& parent) {
  const Task* managed = domain::agent_managed_task(state, parent);
  if (managed == nullptr) return std::nullopt;
  return open_work(WorkSource{WorkSource::Fork{managed->id}});
}

// The kind is compared as well as the identifier, so a user or device cannot pass as the agent.
bool is_principal_agent(const Principal& principal, const Uuid& agent) {
  return principal.kind == Principal::Kind::Agent && principal.id == agent;
}

// Builds the child under the parent, gives it a new running task with the
// goal, records the goal as a message to the child and starts it.
[[nodiscard]] Outcome delegate_child(Case& c, const Delegation& d) {
  // The size limit on the goal applies to agents alone; a user's or device's goal is not limited
  // at this point.
  if (c.principal.kind == Principal::Kind::Agent) {
    if (auto valid = validation::validate_text(d.goal, kHandoffBound, true); !valid) {
      return std::unexpected(
          std::move(valid.error()).with_context("agent handoff exceeds 16 KiB; send a brief and source references"));
    }
  }
  auto child = create_child_agent(c.state, c.principal, d.parent, d.name, d.spec);
  if (!child) return std::unexpected(std::move(child.error()));
  // The child is still a local value here, so a refusal returns without adding it to the agents.
  if (auto ok = check_starts(c.state, d.parent, false, "delegation"); !ok) return ok;

  // The run takes the identifier of the command. The child and the effect must both carry it, as
  // CancelWork later sends the child's stored run with its request.
  const Uuid run = c.envelope.id;
  Task task;
  task.id = new_id();
  task.desktop = child->desktop;
  task.goal = std::string(d.goal);
  task.status = TaskStatus::Running;
  task.assigned_agent = child->id;
  task.work = d.work;
  child->task = task.id;
  child->run = run;
  child->status = AgentStatus::Running;
  // Copied because the task is moved into the state on the next line, while the receipt and the
  // effect still need the identifier.
  const Uuid task_id = task.id;
  c.state.tasks.push_back(std::move(task));

  // The message is addressed to a child that is not yet in the list of agents; it joins at the
  // end.
  const Uuid message =
      record_message(c.state, child->desktop, domain::MessageTarget{domain::MessageTarget::Agent{child->id}},
                     author_of(c.principal), std::string(d.goal));

  c.created(domain::EntityId::Kind::Agent, child->id);
  c.created(domain::EntityId::Kind::Task, task_id);
  c.created(domain::EntityId::Kind::Message, message);
  c.yield(commands::Effect::StartAgent{.agent = child->id, .task = task_id, .run = run, .prompt = std::string(d.goal)});
  // This comes last because the lines above still read the child, and the move empties it.
  c.state.agents.push_back(std::move(*child));
  return {};
}

// Where a StartWork or StartWorkflowWork takes its files from: any source but
// a current-copy snapshot, which only a workflow job can queue.
[[nodiscard]] Outcome check_start_source(const AppState& state, const Uuid& parent_id, const WorkSource& source) {
  // StartWorkflowJob does not use this check. It accepts snapshots, because it can leave the child
  // waiting until the files are there.
  if (std::holds_alternative<WorkSource::Snapshot>(source.v)) {
    return fail("current-copy snapshots require the workflow tool");
  }
  const Agent* parent = state.agent(parent_id);
  if (parent == nullptr) return fail("parent missing");
  return validation::validate_work_source(state, *parent, source);
}

// The job the parent started for the task; only its creator may act on it.
WorkflowJob* creators_job(AppState& state, const Uuid& parent, const Uuid& task) {
  // Both the task and the parent must match, so an unknown task and another agent's job both give
  // null and the callers answer them with one refusal. The pointer leads into the state's list and
  // must be used before that list changes.
  auto it = std::ranges::find_if(state.workflow_jobs,
                                 [&](const WorkflowJob& job) { return job.task == task && job.parent == parent; });
  return it == state.workflow_jobs.end() ? nullptr : &*it;
}

// The checks of a workflow job before anything is built: routing, the job
// limit, the installed workflow and its role, and the job's source.
[[nodiscard]] std::expected<const domain::CompiledWorkflow*, AppError> check_workflow_job(const Case& c,
                                                                            const Action::StartWorkflowJob& a) {
  const AppState& state = c.state;
  // Automatic routing adds conditions to those below: the parent itself must be asking, its
  // desktop must allow routing, and the selection in the request must be present and equal to the
  // one the routing arrived at.
  if (a.routing) {
    if (auto valid = validation::validate_workflow_routing(*a.routing); !valid) return std::unexpected(valid.error());
    if (!is_principal_agent(c.principal, a.parent)) return fail("automatic routing requires the originating agent");
    const domain::Desktop* desktop = state.desktop(state.agent(a.parent)->desktop);
    if (desktop == nullptr) return fail("desktop missing");
    if (!desktop->intelligence.automatic_worker_routing) return fail("automatic worker routing is disabled");
    if (!a.selection || !(*a.selection == a.routing->selection)) return fail("automatic routing selection mismatch");
  }
  // The limit counts the jobs held in the state, whatever their stage. With `kMaxWorkflowJobs`
  // stored, the next one is refused.
  if (state.workflow_jobs.size() >= kMaxWorkflowJobs) return fail("workflow job history limit reached");

  const domain::Skill* skill = domain::find_enabled_skill(state.skills, a.workflow);
  if (skill == nullptr) return fail("workflow is not enabled");
  // The installed name leads to an enabled skill, the skill to a local path, and the path without
  // its prefix to the compiled workflow. A path of "zintu-builtin:abc" looks up "abc"; a skill
  // with another source or prefix is refused.
  const auto* local = std::get_if<domain::SkillSource::Local>(&skill->source.v);
  if (local == nullptr || !local->path.starts_with(kBuiltinPrefix)) return fail("workflow is not built in");
  const domain::CompiledWorkflow* workflow =
      domain::workflow_role_mapping(std::string_view(local->path).substr(kBuiltinPrefix.size()));
  if (workflow == nullptr) return fail("unknown compiled workflow");

  // A selected role must be one of the workflow's own. Without a selection StartWorkflowJob builds
  // the lead as a Worker, so the workflow must accept a Worker as its unselected lead.
  if (a.selection) {
    if (std::ranges::find(workflow->roles, a.selection->role) == workflow->roles.end()) {
      return fail("role does not belong to this workflow");
    }
  } else if (std::ranges::find(domain::unselected_lead_roles(*workflow), domain::AgentRole::Worker) ==
             domain::unselected_lead_roles(*workflow).end()) {
    return fail("this workflow requires an approved role/member selection");
  }

  if (std::holds_alternative<WorkSource::Fork>(a.source.v)) return fail("use CurrentCopy for a workflow snapshot");
  const bool snapshot = std::holds_alternative<WorkSource::Snapshot>(a.source.v);
  // The binding and the snapshot source go together: a snapshot without a binding is refused, and
  // so is a binding with any other source.
  if (a.snapshot_binding.has_value() != snapshot) return fail("snapshot binding mismatch");
  if (auto valid = validation::validate_optional_text(a.snapshot_binding, kSnapshotBindingBound); !valid) {
    return std::unexpected(valid.error());
  }
  const Agent* parent = state.agent(a.parent);
  if (parent == nullptr) return fail("parent missing");
  if (auto valid = validation::validate_work_source(state, *parent, a.source); !valid) {
    return std::unexpected(valid.error());
  }
  return workflow;
}

// Every agent under the lead, the lead first, then level by level in state
// order. A parent cycle cannot repeat an agent.
std::vector<Uuid> subtree_breadth_first(const AppState& state, const Uuid& lead) {
  // Grouping the children by parent first avoids a search through all agents at each level. A
  // multimap keeps equal keys in insertion order, so siblings stay in state order.
  std::multimap<Uuid, Uuid> children;
  for (const Agent& agent : state.agents) {
    if (agent.parent) children.emplace(*agent.parent, agent.id);
  }
  std::vector<Uuid> order{lead};
  std::set<Uuid> seen{lead};
  // The vector is both the queue and the result, and it grows while the loop reads it. If A has
  // children B and C, and B has D, it goes from A to A, B, C and then A, B, C, D.
  for (std::size_t next = 0; next < order.size(); ++next) {
    auto [first, last] = children.equal_range(order[next]);
    for (auto it = first; it != last; ++it) {
      // An agent is appended only the first time it is seen. The lead is in the set from the
      // start, so a cycle leading back to it ends there.
      if (seen.insert(it->second).second) order.push_back(it->second);
    }
  }
  return order;
}

}  // namespace

// Records a pending task and ties it to its assignee, if there is one. Nothing is started: no run
// is set and no effect is yielded.
[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateTask& a) {
  if (auto ok = access::authorize_desktop_access(c.state, c.principal, a.desktop); !ok) return ok;
  // Naming a workspace needs the local user, even when the principal has access to the desktop.
  if (a.workspace) {
    if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  }
  if (c.principal.kind == Principal::Kind::Agent && !a.assigned_agent) {
    return fail("agent tasks require an owned assignee");
  }
  // Made early because the assignee must point at the task before the task is stored.
  const Uuid task_id = new_id();
  if (a.assigned_agent) {
    // Passing true lets an agent assign work to agents below it, not just to itself.
    if (auto ok = access::authorize_agent_access(c.state, c.principal, *a.assigned_agent, true); !ok) return ok;
    Agent* assignee = c.state.agent(*a.assigned_agent);
    if (assignee->desktop != a.desktop) return fail("cross-desktop task assignment");
    if (domain::is_busy(assignee->status)) return fail("agent already active");
    if (domain::agent_managed_task(c.state, assignee->id) != nullptr) {
      return fail("a work lead keeps its dedicated task");
    }
    // A finished task, or one no longer in the state, may be replaced. One still active may not,
    // or the assignee would lose its pending work.
    if (assignee->task) {
      const Task* current = c.state.task(*assignee->task);
      if (current != nullptr && domain::is_active(current->status)) return fail("agent already has pending work");
    }
    // The last refusal is behind this line, so an assignee is not left pointing at a task that was
    // never stored.
    assignee->task = task_id;
  }
  c.state.tasks.push_back(Task{
      .id = task_id,
      .desktop = a.desktop,
      .goal = a.goal,
      .status = TaskStatus::Pending,
      .assigned_agent = a.assigned_agent,
      .result = std::nullopt,
      .workspace = a.workspace,
      .work = std::nullopt,
  });
  c.created(domain::EntityId::Kind::Task, task_id);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::Delegate& a) {
  // The work is chosen from the parent's state before the child is built: a fork if the parent
  // leads managed work, otherwise none. DelegateWorkflow differs only in passing a selection in
  // place of a role and configuration.
  return delegate_child(c, {a.parent, ChildRole{a.role, a.config}, a.name, a.goal, helper_work(c.state, a.parent)});
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::DelegateWorkflow& a) {
  return delegate_child(c, {a.parent, a.selection, a.name, a.goal, helper_work(c.state, a.parent)});
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::StartWork& a) {
  // The source is checked here because `delegate_child` stores the work as given and does not look
  // at where its files come from.
  if (auto ok = check_start_source(c.state, a.parent, a.source); !ok) return ok;
  return delegate_child(c, {a.parent, ChildRole{a.role, a.config}, a.name, a.goal, open_work(a.source)});
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::StartWorkflowWork& a) {
  if (auto ok = check_start_source(c.state, a.parent, a.source); !ok) return ok;
  return delegate_child(c, {a.parent, a.selection, a.name, a.goal, open_work(a.source)});
}

// Builds the lead through the shared delegation, which starts it at once, and then takes the start
// back if the files must be copied first. The job is recorded last, when its task is known.
[[nodiscard]] Outcome apply_case(Case& c, const Action::StartWorkflowJob& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.parent, false); !ok) return ok;
  auto workflow = check_workflow_job(c, a);
  if (!workflow) return std::unexpected(std::move(workflow.error()));

  ChildSpec spec = ChildRole{domain::AgentRole::Worker, std::nullopt};
  if (a.selection) spec = *a.selection;
  if (auto ok = delegate_child(c, {a.parent, std::move(spec), a.name, a.goal, open_work(a.source)}); !ok) return ok;

  // `delegate_child` returns no identifiers, so the new task is read from the receipt. This takes
  // the first task listed there, so no other task may be recorded before the delegation.
  auto created_task = std::ranges::find_if(
      c.receipt.created, [](const domain::EntityId& entity) { return entity.kind() == domain::EntityId::Kind::Task; });
  if (created_task == c.receipt.created.end()) return fail("workflow job task missing");
  const Uuid task_id = created_task->id();

  const bool snapshot = std::holds_alternative<WorkSource::Snapshot>(a.source.v);
  if (snapshot) {
    // The lead waits until the host has copied the files; ActivateWorkflowJob starts it.
    Task* task = c.state.task(task_id);
    Agent* lead = task->assigned_agent ? c.state.agent(*task->assigned_agent) : nullptr;
    if (lead == nullptr) return fail("workflow child missing");
    // Idle, without a run and with a pending task is the state ActivateWorkflowJob expects; it
    // refuses a busy lead or a task that is already running.
    lead->status = AgentStatus::Idle;
    lead->run.reset();
    task->status = TaskStatus::Pending;
    // Removes the StartAgent effect the delegation yielded, so the lead does not start before its
    // files exist. The child, the task and the message stay recorded.
    c.receipt.effects.clear();
  }

  // The activation is a fresh identifier, distinct from the command that made the job. The creator
  // must send it as the identifier of the activating command if the job waits for a snapshot.
  c.state.workflow_jobs.push_back(WorkflowJob{
      .command = c.envelope.id,
      .parent = a.parent,
      .task = task_id,
      .workflow = std::string((*workflow)->name),
      .install_name = a.workflow,
      .terminal = a.terminal,
      .acknowledged = std::nullopt,
      .activation = new_id(),
      .snapshot_pending = snapshot,
      .snapshot_binding = a.snapshot_binding,
      .routing = a.routing,
  });
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::AcknowledgeWorkflowJob& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.parent, false); !ok) return ok;
  WorkflowJob* job = creators_job(c.state, a.parent, a.task);
  if (job == nullptr) return fail("workflow job belongs to another agent");
  // The caller sends the marker of the outcome it has seen. If the job has moved on since, the
  // markers differ and the acknowledgement is refused, so an outcome the caller has not seen is
  // not confirmed.
  if (c.state.job_outcome_marker(*job) != a.result) return fail("workflow result changed or is not ready");
  job->acknowledged = a.result;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::ArchiveWorkflowJob& a) {
  // Stricter than acknowledging: the parent agent itself must ask, so a user or device with access
  // to that agent is refused too.
  if (!is_principal_agent(c.principal, a.parent))
    return fail("Only the originating agent can archive its workflow job");
  const WorkflowJob* job = creators_job(c.state, a.parent, a.task);
  if (job == nullptr) return fail("Workflow job belongs to another agent");
  auto lead = domain::check_workflow_job_archivable(*job, c.state, a.result);
  if (!lead) return std::unexpected(std::move(lead.error()));
  // Archiving only adds the lead to a set. The agent, its task and the job remain in the state,
  // and ReportActivity refuses the lead from then on.
  c.state.archived_agent_ids.insert(*lead);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::ActivateWorkflowJob& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.parent, false); !ok) return ok;
  WorkflowJob* job = creators_job(c.state, a.parent, a.task);
  if (job == nullptr) return fail("workflow job belongs to another agent");
  // The activation identifier is the command identifier the creator must use,
  // so a repeated or stale activation cannot start the lead twice.
  if (!job->snapshot_pending || job->activation != c.envelope.id) return fail("workflow snapshot activation changed");
  Task* task = c.state.task(a.task);
  if (task == nullptr) return fail("workflow task missing");
  // The task must have a workspace by now, which the delegation does not set. CancelWork leaves a
  // queued job with a cancelled task and cancelled work, so such a job cannot be started here.
  if (task->status != TaskStatus::Pending || !task->workspace || !task->work || !task->work->phase.is_open()) {
    return fail("workflow snapshot is not ready");
  }
  Agent* lead = task->assigned_agent ? c.state.agent(*task->assigned_agent) : nullptr;
  if (lead == nullptr) return fail("workflow child missing");
  if (domain::is_busy(lead->status)) return fail("workflow child is busy");

  lead->status = AgentStatus::Running;
  // The lead runs under the activation's identifier, not under that of the command that created
  // the job, because the first run was taken back.
  lead->run = c.envelope.id;
  task->status = TaskStatus::Running;
  // Clearing the flag makes a repeated activation fail the check above, even with the right
  // identifier.
  job->snapshot_pending = false;
  c.yield(
      commands::Effect::StartAgent{.agent = lead->id, .task = task->id, .run = c.envelope.id, .prompt = task->goal});
  return {};
}

// Moves open work to the returning phase; it does not mark the work delivered or end the lead's
// run. The checks go from the task to its lead, the run, the phase and the summary, and the phase
// is written last.
[[nodiscard]] Outcome apply_case(Case& c, const Action::ReturnWork& a) {
  Task* task = c.state.task(a.task);
  if (task == nullptr) return fail("task missing");
  if (!task->work) return fail("task is not managed work");
  if (!task->assigned_agent) return fail("work has no lead");
  const Uuid lead_id = *task->assigned_agent;
  if (!is_principal_agent(c.principal, lead_id)) return fail("only the work lead can return its work");
  const Agent* lead = c.state.agent(lead_id);
  if (lead == nullptr) return fail("agent missing");
  // The lead may have moved to another task, so being assigned is not enough; its own record must
  // point back at this one.
  if (lead->task != a.task) return fail("work is not the lead's current task");
  // A lead that is being cancelled is no longer Running and cannot return, even though it still
  // has a run.
  if (lead->status != AgentStatus::Running || !lead->run) {
    return fail("returning requires the lead's current uncancelled run");
  }
  // A second return is refused as well, since the first one has left the open phase.
  if (!task->work->phase.is_open()) {
    return fail("work is " + std::string(domain::work_phase_name(task->work->phase)) + " and cannot return");
  }
  if (auto valid = validation::validate_text(a.summary, kHandoffBound, true); !valid) {
    return std::unexpected(std::move(valid.error()).with_context("work summary exceeds the 16 KiB handoff budget"));
  }
  if (auto ready = check_return_preconditions(c.state, lead_id); !ready) return ready;
  // The run is stored with the summary, so the return stays tied to the run that made it.
  task->work->phase = WorkPhase{WorkPhase::Returning{domain::WorkReturn{*lead->run, a.summary}}};
  return {};
}

// Cancels the work of the lead and of the agents below it. Busy agents are asked to stop and
// queued jobs end at once. A running lead with an idle helper gives one CancelAgent effect, while
// the open work of both becomes cancelled.
[[nodiscard]] Outcome apply_case(Case& c, const Action::CancelWork& a) {
  const Task* task = c.state.task(a.task);
  if (task == nullptr) return fail("task missing");
  if (!task->work) return fail("task is not managed work");
  if (!task->assigned_agent) return fail("work has no lead");
  const Uuid lead = *task->assigned_agent;
  if (auto ok = access::authorize_agent_access(c.state, c.principal, lead, true); !ok) return ok;
  // Work that is still returning can be cancelled; only delivered work is final.
  if (std::holds_alternative<WorkPhase::Delivered>(task->work->phase.v)) {
    return fail("delivered work cannot be cancelled");
  }

  // The order is worked out once, before any change. The loop changes statuses and phases but no
  // parent links, so the list stays right.
  for (const Uuid& id : subtree_breadth_first(c.state, lead)) {
    Agent& agent = *c.state.agent(id);
    if (domain::is_busy(agent.status)) {
      if (!agent.run) return fail("active agent has no run");
      // The agent is marked as cancelling, not cancelled, because its run still has to be stopped
      // through the effect.
      agent.status = AgentStatus::Cancelling;
      c.yield(commands::Effect::CancelAgent{.agent = id, .run = *agent.run});
    }
    if (!agent.task) continue;
    Task* own = c.state.task(*agent.task);
    if (own == nullptr) return fail("task missing");
    // Delivered work further down keeps its phase, by the same rule that protects the lead's.
    // Plain tasks have no phase to change.
    if (own->work && !std::holds_alternative<WorkPhase::Delivered>(own->work->phase.v)) {
      own->work->phase = WorkPhase{WorkPhase::Cancelled{}};
    }
    // A queued job never started its lead: cancelling it ends it outright.
    auto queued = std::ranges::find_if(
        c.state.workflow_jobs, [&](const WorkflowJob& job) { return job.task == own->id && job.snapshot_pending; });
    if (queued != c.state.workflow_jobs.end()) {
      // Clearing the flag also blocks a late activation. Task and agent get their final status
      // here because there is no run whose end could set it.
      queued->snapshot_pending = false;
      own->status = TaskStatus::Cancelled;
      agent.status = AgentStatus::Cancelled;
    }
  }
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::ReportActivity& a) {
  if (!is_principal_agent(c.principal, a.agent)) return fail("only an agent can report its own activity");
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.agent, false); !ok) return ok;
  // Archived agents stay in the state, so they have to be refused by name in the archive set.
  if (c.state.archived_agent_ids.contains(a.agent)) return fail("agent is archived");
  if (auto valid = validation::validate_text(a.summary, kActivityBound, true); !valid) return valid;
  // Replaces the previous activity and stamps it with the state's current revision, which shows
  // how recent the report is.
  c.state.agent(a.agent)->activity = domain::AgentActivity{a.summary, c.state.revision};
  return {};
}

}  // namespace zintu::apply
