/*
 * Decides what may be done with agents, desktops, workflow jobs, accounts and devices, reading the
 * state without changing it. Checks return a refusal text or an error, and plans return the agent
 * ids to delete, leaving the caller to act. check_agent_removable is shared: deleting an agent
 * tree applies it to the planned agents and archiving a job applies it to the lead. Workflow
 * members come from a saved preset or the role's default, with permissions capped by the asking
 * agent. An answer holds only for the state passed in, so a changed state needs a new check.
 */
#include "zintu/domain/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "zintu/domain/names.h"
#include "zintu/domain/predicates.h"
#include "zintu/json/codec.h"
#include "zintu/json/schema.h"
#include "zintu/os/text.h"

namespace zintu::domain {

namespace {

// The order is the order in which names are offered, so the first suggestion with no agents is
// Hermes.
constexpr std::array<std::string_view, 12> kAgentNames = {"Hermes", "Athena", "Apollo", "Iris",   "Atlas", "Nyx",
                                                          "Clio",   "Themis", "Eos",    "Selene", "Echo",  "Orion"};

// Null means that the task has no work attached, which callers must tell apart from work in some
// phase.
const WorkPhase* work_phase_of(const Task& task) { return task.work ? &task.work->phase : nullptr; }

// The member every panel role uses when it has no saved preset.
std::optional<Uuid> fixed_member(WorkflowRole role) {
  if (!is_panel_role(role)) return std::nullopt;
  Uuid id;
  id.bytes = {0x71, 0x8e, 0xa8, 0xb1, 0x0c, 0x98, 0x4a, 0xb8, 0x8b, 0x55, 0, 0, 0, 0, 0, 0};
  // The last byte comes from the role's numeric value, giving each panel role its own stable id.
  // Moving roles within the enum would change these ids, and selections that hold an old one would
  // no longer resolve.
  id.bytes[15] = static_cast<std::uint8_t>(static_cast<int>(role) - 15);
  return id;
}

// The role's default configuration; swarm workers without a saved worker
// configuration work like the agent that asks.
const AgentConfig& role_default(const Settings& settings, WorkflowRole role, const AgentConfig& base) {
  using R = WorkflowRole;
  switch (role) {
    case R::Feature:
    case R::Refactoring:
    case R::BugFix:
    case R::PerfIssue:
    case R::Hillclimb:
    case R::ArenaRunners:
      return settings.roles.builder;
    case R::JudgmentProse:
    case R::ReflectJudgment:
    case R::NoCommentsReviewer:
    case R::BlastRadiusReviewer:
    case R::ReviewReviewer:
    case R::HowCritics:
    case R::ArenaCrossJudgePool:
    case R::InterrogateReviewers:
      return settings.roles.reviewer;
    case R::HardestTasks:
    case R::ArchitectRunners:
      return settings.roles.planner;
    case R::HowExplorer:
    case R::HowExplainer:
    case R::WhySynthesizer:
    case R::ReflectTooling:
    case R::WhyInvestigators:
      return settings.roles.researcher;
    case R::SwarmWorkers:
      return settings.roles.worker ? *settings.roles.worker : base;
  }
  return base;
}

// No member gets more than the agent asking, and none gets full access.
AgentConfig capped(AgentConfig config, const AgentConfig& base) {
  // Relies on ReadOnly being the lowest Permission. A read-only agent asking for a Workspace
  // member gets ReadOnly, and a Workspace agent gets Workspace even if the member's configuration
  // asks for more. The other settings stay as configured.
  const Permission lower = std::min(base.permission, config.permission);
  config.permission = lower == Permission::ReadOnly ? Permission::ReadOnly : Permission::Workspace;
  return config;
}

bool agent_uses_account(const AppState& state, const Agent& agent, Uuid account) {
  // An agent without an effective account compares unequal to every account.
  return agent_effective_account(state, agent) == account;
}

}  // namespace

// ----- names -----

std::string AppState::suggested_agent_name() const {
  std::vector<std::string> taken;
  for (const Agent& agent : agents) {
    if (archived_agent_ids.contains(agent.id)) continue;
    taken.push_back(unicode_lower(os::trim_white_space(agent.name)));
  }
  for (std::string_view name : kAgentNames) {
    if (is_name_free(taken, name)) return std::string(name);
  }
  // Each round of numbered names offers twelve more, so the rounds end before
  // the agents do.
  for (std::size_t n = 2;; ++n) {
    for (std::string_view name : kAgentNames) {
      std::string candidate = fmt::format("{} {}", name, n);
      if (is_name_free(taken, candidate)) return candidate;
    }
  }
}

// ----- removal, deletion, archiving -----

std::optional<std::string> check_agent_removable(const AppState& state, Uuid agent_id) {
  const Agent* agent = state.agent(agent_id);
  if (agent == nullptr) return std::string(kAgentGone);
  if (std::ranges::any_of(state.desktops, [&](const Desktop& d) { return d.main_agent == agent_id; })) {
    return "The desktop's main agent stays in Activity";
  }
  if (std::ranges::any_of(state.spaces, [&](const Space& s) { return s.main_agent == agent_id; })) {
    return "The space's main agent stays in Activity";
  }
  if (is_busy(agent->status)) return "Stop this agent before removing it";
  if (std::ranges::any_of(state.forms, [&](const Form& f) {
        return f.requester == agent_id && f.status == FormStatus::Pending;
      })) {
    return "Resolve this agent's pending requests before removing it";
  }
  if (std::ranges::any_of(state.tasks, [&](const Task& t) {
        if (t.assigned_agent != agent_id) return false;
        const WorkPhase* phase = work_phase_of(t);
        // Open work blocks removal even when the task's own status is no longer active, so both
        // have to be tested.
        return is_active(t.status) || (phase != nullptr && phase->is_open());
      })) {
    return "Finish or cancel this agent's work before removing it";
  }
  return std::nullopt;
}

// Plans the deletion of an agent with all its descendants. It is all or nothing: one agent that
// cannot be removed refuses the whole plan, and the error names that agent.
[[nodiscard]] std::expected<std::set<Uuid>, AppError> plan_agent_deletion(const AppState& state, Uuid agent_id) {
  if (state.agent(agent_id) == nullptr) return fail(kAgentGone);
  std::set<Uuid> plan = {agent_id};
  // Repeats until a pass adds nobody, since a child may be listed before its parent. With a
  // grandchild listed before the child, the first pass adds the child, the second the grandchild,
  // and the third ends the loop. Ids are inserted once, so even a cycle of parents comes to an
  // end.
  for (bool grew = true; grew;) {
    grew = false;
    for (const Agent& agent : state.agents) {
      if (agent.parent && plan.contains(*agent.parent) && plan.insert(agent.id).second) grew = true;
    }
  }
  for (Uuid id : plan) {
    if (std::optional<std::string> refusal = check_agent_removable(state, id)) {
      // The lookup cannot be null, as the ids in the plan were all found in this state above.
      return fail(fmt::format("{}: {}", state.agent(id)->name, *refusal));
    }
    // Stricter than the removal check, which asks only whether work is open: work that is no
    // longer open but not yet settled also blocks deletion.
    const bool unsettled = std::ranges::any_of(state.tasks, [&](const Task& t) {
      return t.assigned_agent == id && t.work && !t.work->phase.is_settled();
    });
    if (unsettled) return fail("Finish collecting or cancel this agent's work before deleting it");
  }
  return plan;
}

// Unlike agent deletion, this does not go through check_agent_removable, whose main agent rule
// would refuse the desktop's own main agent. Busy agents, pending forms and unsettled work are
// tested for the desktop as a whole.
[[nodiscard]] std::expected<std::set<Uuid>, AppError> plan_desktop_deletion(const AppState& state, Uuid desktop) {
  if (state.desktop(desktop) == nullptr) return fail("Desktop no longer exists");
  std::set<Uuid> plan;
  for (const Agent& agent : state.agents) {
    if (agent.desktop != desktop) continue;
    if (is_busy(agent.status)) return fail(fmt::format("Stop {} before deleting this desktop", agent.name));
    plan.insert(agent.id);
  }
  if (std::ranges::any_of(state.forms, [&](const Form& f) {
        return f.desktop == desktop && f.status == FormStatus::Pending;
      })) {
    return fail("Resolve this desktop's pending requests before deleting it");
  }
  if (std::ranges::any_of(state.tasks, [&](const Task& t) {
        return t.desktop == desktop && (is_active(t.status) || (t.work && !t.work->phase.is_settled()));
      })) {
    return fail("Finish collecting or cancel this desktop's work before deleting it");
  }
  // Agents of deletions still pending on this desktop join the plan by their recorded ids, without
  // a lookup in the agent list; the set absorbs those already planned.
  for (const auto& [id, deletion] : state.pending_agent_deletions) {
    if (deletion.desktop == desktop) plan.insert(deletion.agents.begin(), deletion.agents.end());
  }
  return plan;
}

// Returns the id of the lead agent to archive. The result argument is the run the caller believes
// was delivered, so a request based on an older delivery is refused.
[[nodiscard]] std::expected<Uuid, AppError> check_workflow_job_archivable(const WorkflowJob& job, const AppState& state,
                                                            Uuid result) {
  const Task* task = state.task(job.task);
  if (task == nullptr) return fail("Workflow task is unavailable");
  // Stays null when there is no work or it is in another phase, and the next test must reject null
  // before reading the run.
  const auto* delivered = task->work ? std::get_if<WorkPhase::Delivered>(&task->work->phase.v) : nullptr;
  if (job.snapshot_pending || delivered == nullptr || delivered->work.run != result) {
    return fail("Workflow files must finish delivery before archiving");
  }
  // The acknowledgement has to name this very run; one given for an earlier delivery does not
  // count.
  if (job.acknowledged != delivered->work.run) {
    return fail("Read and acknowledge the current workflow result before archiving");
  }
  const Agent* lead = task->assigned_agent ? state.agent(*task->assigned_agent) : nullptr;
  if (lead == nullptr) return fail("Workflow lead is unavailable");
  const Agent* creator = state.agent(job.parent);
  if (creator == nullptr) return fail("Workflow creator is unavailable");
  // The stored links must still agree: the lead is a child of the creator, on the same desktop and
  // assigned to this job's task. The first comparison rules out an agent that leads its own job.
  if (lead->id == creator->id || lead->parent != creator->id || lead->desktop != creator->desktop ||
      lead->task != job.task) {
    return fail("Workflow lead ownership changed");
  }
  if (state.archived_agent_ids.contains(creator->id)) {
    return fail("Restore the workflow creator before archiving its jobs");
  }
  // A completed status alone is not enough, as the lead must also have no run attached.
  if (task->status != TaskStatus::Completed || lead->status != AgentStatus::Completed || lead->run) {
    return fail("The workflow lead must finish its run before archiving");
  }
  if (std::optional<std::string> refusal = check_agent_removable(state, lead->id)) return fail(*refusal);
  // The removal check does not look at windows, so open terminals of the lead are tested here.
  if (std::ranges::any_of(state.windows, [&](const Window& w) {
        return w.owner == lead->id && (w.kind == WindowKind::Terminal || w.kind == WindowKind::ProviderTerminal);
      })) {
    return fail("Close the workflow lead's terminals before archiving");
  }
  if (std::ranges::any_of(state.agents, [&](const Agent& a) { return a.parent == lead->id && is_busy(a.status); })) {
    return fail("Wait for the workflow lead's children to finish before archiving");
  }
  return lead->id;
}

// Nothing returned means that starts are accepted. This includes an unknown agent, an agent
// without a task and a task without work, since there is no phase that could forbid them.
std::optional<std::string> check_work_accepts_starts(const AppState& state, Uuid agent_id, bool allow_delivered) {
  const Agent* agent = state.agent(agent_id);
  if (agent == nullptr || !agent->task) return std::nullopt;
  const Task* task = state.task(*agent->task);
  if (task == nullptr || !task->work) return std::nullopt;
  const WorkPhase& phase = task->work->phase;
  if (phase.is_open()) return std::nullopt;
  if (std::holds_alternative<WorkPhase::Delivered>(phase.v)) {
    const auto& source = task->work->source.v;
    // Comes before allow_delivered is considered, so delivered work from a fork or snapshot stays
    // closed even when the caller allows delivered work. From other sources it accepts starts with
    // that flag set.
    if (std::holds_alternative<WorkSource::Fork>(source) || std::holds_alternative<WorkSource::Snapshot>(source)) {
      return "delivered subtask is sealed; delegate fresh work instead";
    }
    if (allow_delivered) return std::nullopt;
  }
  return fmt::format("work is {} and accepts no new starts", work_phase_name(phase));
}

std::string_view work_phase_name(const WorkPhase& phase) {
  // Indexed by the position of the alternative in the phase variant, so a new or moved alternative
  // needs the same change here.
  static constexpr std::string_view kNames[] = {"open", "returning", "delivered", "blocked", "cancelled"};
  return kNames[phase.v.index()];
}

// ----- workflow selections -----

[[nodiscard]] std::expected<std::vector<ResolvedWorkflowMember>, AppError> role_preset_members(const Settings& settings,
                                                                                 WorkflowRole role,
                                                                                 const AgentConfig& base) {
  const WorkflowPreset* preset = nullptr;
  if (settings.workflow_presets) {
    auto it = settings.workflow_presets->find(role);
    if (it != settings.workflow_presets->end()) preset = &it->second;
  }
  // Without a saved preset the role has a single member on its default configuration: a fixed id
  // for a panel role, no id for the rest. The final true marks a configuration taken from the role
  // default, as it does for panel members below.
  if (preset == nullptr) {
    return std::vector<ResolvedWorkflowMember>{
        {capped(role_default(settings, role, base), base), fixed_member(role), role, true}};
  }
  // The preset is validated before it is used, so an invalid one gives an error and no partial
  // list of members.
  if (auto checked = validate_workflow_preset(role, *preset); !checked) return std::unexpected(checked.error());
  std::vector<ResolvedWorkflowMember> members;
  if (const auto* single = std::get_if<WorkflowPreset::Single>(&preset->v)) {
    members.push_back({capped(single->config, base), std::nullopt, role, false});
    return members;
  }
  for (const WorkflowMember& m : std::get<WorkflowPreset::Panel>(preset->v).members) {
    if (m.config) {
      members.push_back({capped(*m.config, base), m.id, role, false});
    } else {
      members.push_back({capped(role_default(settings, role, base), base), m.id, role, true});
    }
  }
  return members;
}

[[nodiscard]] std::expected<ResolvedWorkflowMember, AppError> resolve_workflow_selection(const AppState& state,
                                                                           const WorkflowSelection& selection,
                                                                           const AgentConfig& base) {
  auto members = role_preset_members(state.settings, selection.role, base);
  if (!members) return std::unexpected(with_selection_context(std::move(members.error()), selection));
  for (ResolvedWorkflowMember& m : *members) {
    // Both sides may be empty, so a selection without a member matches a role that has a single
    // unnamed member. An id left over from an earlier panel matches nothing and ends in the error
    // below.
    if (m.member == selection.member) return std::move(m);
  }
  return std::unexpected(
      with_selection_context(AppError::from_text("selection does not name a current role/member"), selection));
}

// ----- accounts and providers -----

std::optional<Uuid> agent_effective_account(const AppState& state, const Agent& agent) {
  if (agent.config.account) return agent.config.account;
  const Space* space = agent.space ? state.space(*agent.space) : state.default_space(agent.desktop);
  if (space == nullptr) return std::nullopt;
  auto it = space->default_accounts.find(agent.config.provider);
  if (it == space->default_accounts.end()) return std::nullopt;
  return it->second;
}

// Only busy agents count, including those that reach the account through a space default.
bool account_in_use(const AppState& state, Uuid account) {
  return std::ranges::any_of(state.agents, [&](const Agent& agent) {
    return is_busy(agent.status) && agent_uses_account(state, agent, account);
  });
}

bool provider_in_use(const AppState& state, Provider provider) {
  return std::ranges::any_of(state.agents, [&](const Agent& agent) {
    // An open provider terminal counts as use even while its agent is not busy.
    return agent.config.provider == provider && (is_busy(agent.status) || owns_provider_terminal(state, agent.id));
  });
}

bool owns_provider_terminal(const AppState& state, Uuid agent, std::optional<Uuid> except) {
  return std::ranges::any_of(state.windows, [&](const Window& w) {
    // With except empty the last comparison holds for every window, so none is left out. A caller
    // passing a window id asks whether another such terminal exists.
    return w.owner == agent && w.kind == WindowKind::ProviderTerminal && w.id != except;
  });
}

// ----- device rights -----

namespace {

bool some_grant(const Device& device, Uuid desktop, bool DeviceGrant::*flag) {
  // A null flag asks for a grant on the desktop of whatever kind, and a member pointer asks for
  // one with that flag set.
  return std::ranges::any_of(device.grants,
                             [&](const DeviceGrant& g) { return g.desktop == desktop && (flag == nullptr || g.*flag); });
}

}  // namespace

bool device_has_desktop_grant(const Device& device, Uuid desktop) {
  if (device.revoked) return false;
  return device.access.all_desktops || some_grant(device, desktop, nullptr);
}

bool device_can_control(const Device& device, Uuid desktop) {
  if (device.revoked) return false;
  // With all_desktops set the device-wide flag decides alone, and grants for single desktops are
  // not consulted.
  if (device.access.all_desktops) return device.access.control;
  return some_grant(device, desktop, &DeviceGrant::control);
}

bool device_can_approve_permissions(const Device& device, Uuid desktop) {
  if (device.revoked) return false;
  if (device.access.all_desktops) return device.access.control && device.access.approve_permissions;
  // Approval needs control as well; a grant that only allows approving is not enough.
  return some_grant(device, desktop, &DeviceGrant::control) &&
         some_grant(device, desktop, &DeviceGrant::approve_permissions);
}

bool device_can_configure_agents(const Device& device, Uuid desktop) {
  if (device.revoked) return false;
  if (device.access.all_desktops) {
    // Here a grant still matters under all_desktops: a device with device-wide control but without
    // Manage can configure agents on those desktops whose grant allows it.
    return device.access.control && (device.access.settings == SettingsAccess::Manage ||
                                      some_grant(device, desktop, &DeviceGrant::configure_agents));
  }
  return some_grant(device, desktop, &DeviceGrant::control) &&
         some_grant(device, desktop, &DeviceGrant::configure_agents);
}

json::Value uuid_json_schema(json::SchemaGenerator& generator) {
  return generator.schema_or_reference(json::kOps<Uuid>);
}

}  // namespace zintu::domain
