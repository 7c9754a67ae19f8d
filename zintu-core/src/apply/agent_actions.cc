// The reducer's cases for agent actions, and the agent builders they share
// with the work actions.

#include <algorithm>
#include <string>
#include <utility>

#include "apply/agents.h"
#include "apply/cases.h"
#include "zintu/access/access.h"
#include "zintu/access/space_access.h"
#include "zintu/deletion/deletion.h"
#include "zintu/domain/rules.h"
#include "zintu/os/text.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

using commands::Action;
using domain::Agent;
using domain::AgentConfig;
using domain::AgentRole;
using domain::AppState;
using domain::Permission;
using domain::Principal;
using domain::WorkflowRole;
using domain::kMaxAncestors;
using domain::kMaxDirectChildren;

namespace {

// Upper bounds handed to `validate_text` for names, an agent's own notes and shared notes, then
// the number of shared entries one desktop may hold. Shared notes get half the room of private
// ones.
constexpr std::size_t kNameBound = 256;
constexpr std::size_t kNotesBound = 4096;
constexpr std::size_t kSharedNotesBound = 2048;
constexpr std::size_t kSharedNotesPerDesktop = 64;
// No agent has more than 8 ancestors, nor an agent more than 32 direct children.

// The name a person gave, trimmed; blank asks for the next free default name.
std::string chosen_name(const AppState& state, std::string_view name, bool keep_untrimmed) {
  // Blankness is judged on the trimmed text in both modes; the flag decides only which form is
  // returned. For "  Ada " the result is "Ada" when `keep_untrimmed` is false and "  Ada " when it
  // is true, while "   " yields the suggested name either way.
  std::string_view trimmed = os::trim_white_space(name);
  if (trimmed.empty()) return state.suggested_agent_name();
  return std::string(keep_untrimmed ? name : trimmed);
}

// Maps a workflow role to the agent role its child is given. The switch has no default, so each
// workflow role is placed by name; a value outside the listed ones falls through to Worker.
AgentRole agent_role_for(WorkflowRole role) {
  switch (role) {
    case WorkflowRole::HardestTasks:
    case WorkflowRole::ArchitectRunners:
      return AgentRole::Planner;
    case WorkflowRole::Feature:
    case WorkflowRole::Refactoring:
    case WorkflowRole::BugFix:
    case WorkflowRole::PerfIssue:
    case WorkflowRole::Hillclimb:
    case WorkflowRole::ArenaRunners:
      return AgentRole::Builder;
    case WorkflowRole::JudgmentProse:
    case WorkflowRole::ReflectJudgment:
    case WorkflowRole::NoCommentsReviewer:
    case WorkflowRole::BlastRadiusReviewer:
    case WorkflowRole::ReviewReviewer:
    case WorkflowRole::HowCritics:
    case WorkflowRole::ArenaCrossJudgePool:
    case WorkflowRole::InterrogateReviewers:
      return AgentRole::Reviewer;
    case WorkflowRole::HowExplorer:
    case WorkflowRole::HowExplainer:
    case WorkflowRole::WhySynthesizer:
    case WorkflowRole::ReflectTooling:
    case WorkflowRole::WhyInvestigators:
      return AgentRole::Researcher;
    case WorkflowRole::SwarmWorkers:
      return AgentRole::Worker;
  }
  return AgentRole::Worker;
}

// Records the identifier before the agent is moved into the list, because `agent` must not be read
// after the move. Callers reach this only once every check has passed, so a refused creation
// leaves neither an agent nor a receipt entry.
void insert_agent(Case& c, Agent agent) {
  c.created(domain::EntityId::Kind::Agent, agent.id);
  c.state.agents.push_back(std::move(agent));
}

// The configuration and role a child starts from, before the permission ceiling.
struct Base {
  // For a plain role this is the saved configuration, which an explicit one may later replace;
  // `role` and `workflow` are carried into the new agent unchanged.
  AgentConfig config;
  AgentRole role = AgentRole::Worker;
  std::optional<domain::WorkflowSelection> workflow;
};

// Turns the spec into a starting configuration. A workflow selection is resolved against the
// parent's configuration and is kept so that the agent can record it; a plain role reads the saved
// role settings and carries no workflow.
[[nodiscard]] std::expected<Base, AppError> child_base(const AppState& state, const Agent& parent, const ChildSpec& spec) {
  if (const auto* selection = std::get_if<domain::WorkflowSelection>(&spec)) {
    auto member = domain::resolve_workflow_selection(state, *selection, parent.config);
    if (!member) return std::unexpected(std::move(member.error()));
    return Base{member->config, agent_role_for(selection->role), *selection};
  }
  const auto& role = std::get<ChildRole>(spec);
  const domain::RoleConfigs& roles = state.settings.roles;
  switch (role.role) {
    case AgentRole::Main: return fail("only desktop creation can create a main agent");
    case AgentRole::Planner: return Base{roles.planner, role.role, std::nullopt};
    case AgentRole::Builder: return Base{roles.builder, role.role, std::nullopt};
    case AgentRole::Reviewer: return Base{roles.reviewer, role.role, std::nullopt};
    case AgentRole::Researcher: return Base{roles.researcher, role.role, std::nullopt};
    // The worker configuration is optional, unlike the other four, so a worker without a saved one
    // starts from its parent's configuration.
    case AgentRole::Worker: return Base{roles.worker.value_or(parent.config), role.role, std::nullopt};
  }
  // Reached only when the role holds a value that is not one of the cases above; it is refused in
  // the same way as Main.
  return fail("only desktop creation can create a main agent");
}

}  // namespace

// Builds the agent without asking who wants it, so callers do their own access checks first.
// `parent`, `space` and `workflow` are not set here, which is what makes the result top-level; a
// caller that wants a space sets it afterwards.
[[nodiscard]] std::expected<Agent, AppError> create_independent_agent(const AppState& state, const Uuid& desktop,
                                                        std::string_view name, const AgentConfig& config) {
  if (state.desktop(desktop) == nullptr) return fail("desktop missing");
  if (auto valid = validation::validate_agent_config(state, config); !valid) return std::unexpected(valid.error());
  // The bound applies to the name after trimming, so surrounding blanks do not count against it. A
  // suggested name passes through the same check as a typed one.
  std::string chosen = chosen_name(state, name, false);
  if (auto valid = validation::validate_text(chosen, kNameBound, true); !valid) return std::unexpected(valid.error());
  Agent agent;
  agent.id = new_id();
  agent.desktop = desktop;
  agent.name = std::move(chosen);
  agent.config = config;
  agent.role = AgentRole::Worker;
  agent.status = domain::AgentStatus::Idle;
  return agent;
}

// Works in stages: who may create under this parent, which configuration results, whether that
// configuration is allowed, and whether the tree has room. The state is const throughout, so a
// failure at any stage changes nothing.
[[nodiscard]] std::expected<Agent, AppError> create_child_agent(const AppState& state, const Principal& principal,
                                                  const Uuid& parent_id, std::string_view name, const ChildSpec& spec) {
  const Agent* parent = state.agent(parent_id);
  if (parent == nullptr) return fail("agent does not exist");
  if (auto ok = access::authorize_desktop_access(state, principal, parent->desktop); !ok) {
    return std::unexpected(ok.error());
  }
  // An agent may create children directly under itself only, not under its own children or
  // siblings. Users and devices may name any parent on a desktop they have access to.
  if (principal.kind == Principal::Kind::Agent && principal.id != parent_id) return fail("agent ownership denied");

  // Runs even when the spec brings its own configuration, because the role still comes from here
  // and a Main role has to be refused in that case too.
  auto base = child_base(state, *parent, spec);
  if (!base) return std::unexpected(std::move(base.error()));
  // A child never gets more than Workspace, and never more than its parent.
  const Permission ceiling =
      parent->config.permission == Permission::ReadOnly ? Permission::ReadOnly : Permission::Workspace;
  // Relies on `Permission` being ordered from least to most, so that `min` picks the narrower one.
  // A saved role with FullAccess becomes Workspace under a Workspace or FullAccess parent, and
  // ReadOnly under a ReadOnly parent.
  base->config.permission = std::min(base->config.permission, ceiling);
  const auto* role = std::get_if<ChildRole>(&spec);
  const bool explicit_config = role != nullptr && role->config.has_value();
  const AgentConfig effective = explicit_config ? *role->config : base->config;
  // A saved configuration above the ceiling is lowered silently, but an explicit one is refused,
  // so the requester learns that the child would not get what was asked for. Even a FullAccess
  // parent cannot pass FullAccess on: its ceiling is Workspace.
  if (explicit_config && effective.permission > ceiling) {
    return fail("child permission exceeds delegation authority; approve separately");
  }
  // Agents and devices may vary other settings freely while provider and account stay the
  // parent's. Once either differs, the whole configuration must equal the base, and that base
  // already has its permission lowered: if the saved role says FullAccess, the matching explicit
  // request says Workspace. Without an explicit configuration the two are equal and the check
  // passes.
  if (principal.kind != Principal::Kind::User) {
    const bool keeps_parent = effective.provider == parent->config.provider && effective.account == parent->config.account;
    if (!keeps_parent && effective != base->config) {
      return fail("provider/account change must match the saved role configuration");
    }
  }
  if (auto valid = validation::validate_agent_config(state, effective); !valid) return std::unexpected(valid.error());

  // Counts the ancestors of the parent; the new child will have one more. With a limit of 8, a
  // parent with 7 ancestors passes and its child has 8, while a parent with 8 is refused on the
  // last step. The count also ends the walk if parent links ever formed a loop.
  int ancestors = 0;
  for (const Agent* at = parent; at->parent;) {
    const Agent* up = state.agent(*at->parent);
    if (up == nullptr) return fail("parent missing");
    if (++ancestors >= kMaxAncestors) return fail("delegation depth exceeded");
    at = up;
  }
  // Counts direct children only, and counts archived ones too, since they stay in `agents`. With a
  // limit of 32, the 32nd child is accepted and the 33rd refused.
  const auto children = std::count_if(state.agents.begin(), state.agents.end(),
                                      [&](const Agent& a) { return a.parent == parent_id; });
  if (static_cast<std::size_t>(children) >= kMaxDirectChildren) return fail(std::string(domain::kDirectChildLimitReached));

  Agent agent;
  agent.id = new_id();
  // Desktop and space come from the parent, so a child always starts out where its parent is,
  // whatever the principal's own place.
  agent.desktop = parent->desktop;
  agent.space = parent->space;
  agent.parent = parent_id;
  agent.name = chosen_name(state, name, true);
  agent.config = effective;
  agent.workflow = base->workflow;
  agent.role = base->role;
  agent.status = domain::AgentStatus::Idle;
  return agent;
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SaveMemory& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.agent, false); !ok) return ok;
  if (auto valid = validation::validate_text(a.notes, kNotesBound, false); !valid) return valid;
  // Indexing creates the record on the first save. Both checks come before it, so a refused save
  // does not leave an empty record behind. The stored revision is that of the state at the time of
  // saving.
  domain::AgentMemory& memory = c.state.agent_memories[a.agent];
  memory.notes = a.notes;
  memory.notes_revision = c.state.revision;
  return {};
}

// Publishes, replaces or clears the one shared entry an agent can have. The caller states the
// revision it last saw, so two writers cannot silently overwrite each other.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SaveSharedMemory& a) {
  if (auto ok = access::authorize_agent_ownership(c.state, c.principal, a.agent, a.notes); !ok) return ok;
  // Empty notes are the request to clear the entry, so the last argument is false for them and
  // true for any other text.
  if (auto valid = validation::validate_text(a.notes, kSharedNotesBound, !a.notes.empty()); !valid) return valid;
  auto existing = c.state.shared_memories.find(a.agent);
  const std::optional<std::uint64_t> current =
      existing == c.state.shared_memories.end() ? std::nullopt : std::optional(existing->second.revision);
  // Both sides are optional. With an entry at revision 12, a command expecting 11 or expecting no
  // entry is refused; with no entry stored, only a command that expects none goes on.
  if (a.expected_revision != current) return fail("shared notes changed; reload their current revision");
  // Clearing ends here because it needs neither the agent's desktop nor room under the limit.
  // Clearing when nothing is stored succeeds and changes nothing.
  if (a.notes.empty()) {
    c.state.shared_memories.erase(a.agent);
    return {};
  }
  const Agent* agent = c.state.agent(a.agent);
  if (agent == nullptr) return fail("agent missing");
  // The limit is for new entries only. With 64 entries on the desktop an existing one can still be
  // replaced, while a 65th is refused.
  if (!current) {
    const auto on_desktop = std::count_if(c.state.shared_memories.begin(), c.state.shared_memories.end(),
                                          [&](const auto& entry) { return entry.second.desktop == agent->desktop; });
    if (static_cast<std::size_t>(on_desktop) >= kSharedNotesPerDesktop) {
      return fail("shared desktop notes limit reached; clear an entry before publishing another");
    }
  }
  // Replaces the whole entry, including author and desktop. The revision stored here is the value
  // the next writer has to send as `expected_revision`.
  c.state.shared_memories.insert_or_assign(a.agent, domain::SharedMemory{
                                                        .agent = a.agent,
                                                        .desktop = agent->desktop,
                                                        .author = author_of(c.principal),
                                                        .revision = c.state.revision,
                                                        .notes = a.notes,
                                                    });
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetAgentConfig& a) {
  Agent* agent = c.state.agent(a.agent);
  if (agent == nullptr) return fail("agent missing");
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, agent->desktop); !ok) return ok;
  // A reference to the live configuration, not a copy: it shows the old values only until the
  // assignment at the end, so every comparison with `now` has to come before that.
  const AgentConfig& now = agent->config;
  // A principal without settings management may still lower the permission or change other
  // settings, but may not raise the permission or switch provider or account.
  if (!access::require_settings_management(c.state, c.principal)) {
    if (a.config.permission > now.permission || a.config.provider != now.provider || a.config.account != now.account) {
      return fail("device config change requires local user or explicit permission approval");
    }
  }
  // Full access is granted only by someone who may approve permissions on the
  // agent's desktop, as when an agent is created with it.
  if (a.config.permission == Permission::FullAccess && now.permission != Permission::FullAccess) {
    if (auto ok = access::authorize_permission_approval(c.state, c.principal, agent->desktop); !ok) return ok;
  }
  // A busy agent is refused because its thread and provider session may be dropped below while its
  // work still depends on them.
  if (domain::is_busy(agent->status)) return fail("cannot reconfigure an active agent");
  if (auto valid = validation::validate_agent_config(c.state, a.config); !valid) return valid;
  // Thread, session and workflow belong to the old configuration, so any difference drops them.
  // Saving an identical configuration keeps them, and the agent can carry on its conversation.
  if (a.config != now) {
    agent->thread.reset();
    agent->provider_session.reset();
    agent->workflow.reset();
  }
  agent->config = a.config;
  return {};
}

// Changes only the account. Every check works on the old agent or on a copy, and the agent itself
// is written after the last one.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SetAgentAccount& a) {
  Agent* agent = c.state.agent(a.agent);
  if (agent == nullptr) return fail("agent missing");
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, agent->desktop); !ok) return ok;
  if (auto ok = access::authorize_agent_settings(c.state, c.principal, a.agent); !ok) return ok;
  if (c.state.archived_agent_ids.contains(a.agent)) return fail("Restore this agent before changing accounts");
  // The command names the provider and account its sender saw. If either has changed since, the
  // choice was made from an outdated list and is refused.
  if (a.expected_provider != agent->config.provider || a.expected_account != agent->config.account) {
    return fail("The agent's provider account changed; reopen the account picker");
  }
  if (domain::is_busy(agent->status)) {
    return fail("Stop this agent and wait for its work to finish before changing accounts");
  }
  // The new account is tried in a copy, so the configuration is validated as a whole without
  // touching the agent.
  AgentConfig changed = agent->config;
  changed.account = a.account;
  if (auto valid = validation::validate_agent_config(c.state, changed); !valid) return valid;
  if (a.account) {
    for (const domain::Account& account : c.state.accounts) {
      if (account.id == *a.account && account.access == domain::AccountAccess::Managed) {
        return fail("Managed provider accounts are not available yet");
      }
    }
  }
  // Picking the account already in use succeeds without effect, which keeps the thread and session
  // that a real change drops below.
  if (a.account == agent->config.account) return {};
  agent->config.account = a.account;
  // The conversation was held under the previous account, so its thread, session and session scope
  // go with it. Unlike a full configuration change, this leaves `workflow` in place.
  agent->thread.reset();
  agent->provider_session.reset();
  agent->provider_session_scope.reset();
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RenameAgent& a) {
  Agent* agent = c.state.agent(a.agent);
  if (agent == nullptr) return fail("agent missing");
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, agent->desktop); !ok) return ok;
  // Looks through all desktops, not just the agent's own, for one that has it as main agent.
  for (const domain::Desktop& desktop : c.state.desktops) {
    if (desktop.main_agent == a.agent) return fail("the desktop main agent keeps its name");
  }
  const std::string_view name = os::trim_white_space(a.name);
  if (auto valid = validation::validate_text(name, kNameBound, true); !valid) return valid;
  // Keeps the old name while storing the new one, because the windows below are recognised by the
  // old name.
  const std::string old_name = std::exchange(agent->name, std::string(name));
  for (std::size_t i = 0; i < c.state.windows.size(); ++i) {
    const domain::Window& window = c.state.windows[i];
    // Only chat windows still titled with the old name follow the rename. When "Ada" becomes "Bo",
    // a chat titled "Ada" turns into "Bo" and one titled "Plans" keeps its title.
    if (window.owner == a.agent && window.kind == domain::WindowKind::Chat && window.title == old_name) {
      c.state.windows.edit(i).title = agent->name;
    }
  }
  return {};
}

// Asks for the local user, where renaming and archiving also admit a device. The removal itself is
// left to the deletion module, which is given the receipt as well.
[[nodiscard]] Outcome apply_case(Case& c, const Action::DeleteAgent& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  return deletion::delete_agent(c.state, a.agent, c.receipt);
}

// The archived mark is a separate set of identifiers; the agent stays in `agents` with all its
// data.
[[nodiscard]] Outcome apply_case(Case& c, const Action::SetAgentArchived& a) {
  const Agent* agent = c.state.agent(a.agent);
  if (agent == nullptr) return fail("agent missing");
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, agent->desktop); !ok) return ok;
  // Restoring skips the removability rule, as it takes nothing away. Restoring an agent that is
  // not archived succeeds and changes nothing.
  if (!a.archived) {
    c.state.archived_agent_ids.erase(a.agent);
    return {};
  }
  // A value here is the reason for refusing, and no value means the agent may be archived.
  if (auto refusal = domain::check_agent_removable(c.state, a.agent)) return fail(std::move(*refusal));
  c.state.archived_agent_ids.insert(a.agent);
  return {};
}

// Authorizes against the requested configuration as well as the desktop, before anything is built
// from it.
[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateIndependentAgent& a) {
  if (auto ok = access::authorize_settings_or_configuration(c.state, c.principal, a.desktop, a.config); !ok) return ok;
  auto agent = create_independent_agent(c.state, a.desktop, a.name, a.config);
  if (!agent) return std::unexpected(std::move(agent.error()));
  insert_agent(c, std::move(*agent));
  return {};
}

// Builds the same agent as the case above; the two differ only in the access check they ask for.
[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateDesktopAgent& a) {
  if (auto ok = access::authorize_agent_configuration(c.state, c.principal, a.desktop, a.config); !ok) return ok;
  auto agent = create_independent_agent(c.state, a.desktop, a.name, a.config);
  if (!agent) return std::unexpected(std::move(agent.error()));
  insert_agent(c, std::move(*agent));
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateIndependentAgentFromDefaults& a) {
  if (auto ok = access::authorize_user_or_device(c.state, c.principal, a.desktop); !ok) return ok;
  const domain::Settings& settings = c.state.settings;
  // Uses the saved worker configuration, or the main configuration when no worker one is saved.
  const AgentConfig defaults = settings.roles.worker.value_or(settings.main_config);
  // The sender did not choose this configuration, so FullAccess could arrive through the defaults
  // unnoticed. A device therefore needs the right to control and approve on this desktop before it
  // can create such an agent; the user does not go through this check.
  if (c.principal.kind == Principal::Kind::Device && defaults.permission == Permission::FullAccess &&
      !domain::device_can_control_and_approve(c.state.devices, c.principal.id, a.desktop)) {
    return fail("host permission approval required for FullAccess defaults");
  }
  auto agent = create_independent_agent(c.state, a.desktop, a.name, defaults);
  if (!agent) return std::unexpected(std::move(agent.error()));
  insert_agent(c, std::move(*agent));
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateAgent& a) {
  if (auto ok = access::authorize_desktop_access(c.state, c.principal, a.desktop); !ok) return ok;
  Uuid parent_id;
  // An explicit parent wins. Without one, an agent becomes the parent itself, and a user or device
  // gets the desktop's main agent as parent.
  if (a.parent) {
    parent_id = *a.parent;
  } else if (c.principal.kind == Principal::Kind::Agent) {
    parent_id = c.principal.id;
  } else {
    const domain::Desktop* desktop = c.state.desktop(a.desktop);
    if (desktop == nullptr) return fail("desktop missing");
    parent_id = desktop->main_agent;
  }
  const Agent* parent = c.state.agent(parent_id);
  if (parent == nullptr) return fail("parent missing");
  // Access was checked for `a.desktop`, so a parent on another desktop is refused rather than
  // moving the creation there.
  if (parent->desktop != a.desktop) return fail("cross-desktop parent");
  auto agent = create_child_agent(c.state, c.principal, parent_id, a.name, ChildRole{a.role, a.config});
  if (!agent) return std::unexpected(std::move(agent.error()));
  // Asks whether the parent's work accepts a new start. It runs after the child is built but
  // before it is inserted, so a refusal leaves no agent behind.
  if (auto ok = check_starts(c.state, parent_id, false, "delegation"); !ok) return ok;
  insert_agent(c, std::move(*agent));
  return {};
}

// Cancelling takes two steps: the state is marked here, and the effect asks the host to stop the
// run.
[[nodiscard]] Outcome apply_case(Case& c, const Action::CancelAgent& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.agent, true); !ok) return ok;
  Agent* agent = c.state.agent(a.agent);
  if (!domain::is_busy(agent->status)) return fail("agent is not running");
  if (!agent->run) return fail("agent has no active run");
  agent->status = domain::AgentStatus::Cancelling;
  // The effect carries the run identifier as well as the agent, so it names the particular run to
  // stop. `run` stays set on the agent.
  c.yield(commands::Effect::CancelAgent{.agent = a.agent, .run = *agent->run});
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateSpaceAgent& a) {
  const domain::Space* space = c.state.space(a.space);
  if (space == nullptr) return fail("Space is unavailable");
  // Without a configuration the host's New agent defaults apply, but not their
  // account: the commit's provider account step settles which account the
  // agent bills to in this space.
  AgentConfig config;
  if (a.config) {
    config = *a.config;
  } else {
    const domain::Settings& settings = c.state.settings;
    config = settings.roles.worker.value_or(settings.main_config);
    config.account.reset();
  }
  // Checked once the configuration is settled, so FullAccess needs approval whether it was sent or
  // came from the defaults.
  if (config.permission == Permission::FullAccess &&
      !access::principal_space_access(c.state, c.principal, space->id).has(domain::SpaceCapability::ApprovePermissions)) {
    return fail("Full access needs permission approval in \u201c" + space->name + "\u201d");
  }
  // The builder knows only the desktop, so the space is added to the finished agent before it is
  // inserted.
  auto agent = create_independent_agent(c.state, space->desktop, a.name, config);
  if (!agent) return std::unexpected(std::move(agent.error()));
  // An agent of the desktop's default space names no space: it belongs there
  // by default.
  if (!space->default_) agent->space = space->id;
  insert_agent(c, std::move(*agent));
  return {};
}

}  // namespace zintu::apply
