#pragma once
// The rules several commands share: when an agent may be removed, what
// deleting an agent or a desktop takes with it, when a workflow job may be
// archived, when managed work accepts new starts, how a workflow selection
// resolves to a configured member, which provider account an agent uses, and
// what a paired device may do on a desktop.
// (`AppState::suggested_agent_name` is declared with the state and built here
// too; a new desktop and the initial state are made with the spaces, in
// zintu/spaces/spaces.h.)
//
// Nothing here changes the state. Every refusal carries its fixed message.
// Pure functions of their arguments; any thread may call them on its own state.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/entity_id.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::json {
class Value;
class SchemaGenerator;
}  // namespace zintu::json

namespace zintu::domain {

//! Ancestors an agent may have (delegation depth).
inline constexpr int kMaxAncestors = 8;
//! Children one agent may have at once.
inline constexpr std::size_t kMaxDirectChildren = 32;
//! The refusal of one child more: archived children count too, so it names
//! the way to make room.
inline constexpr std::string_view kDirectChildLimitReached =
    "direct child limit reached: an agent has at most 32 child agents, archived ones included; the user makes room "
    "for another by deleting finished ones (DeleteAgent)";
//! Workflow jobs the state keeps at most, finished ones included.
inline constexpr std::size_t kMaxWorkflowJobs = 4096;

// ----- removal, deletion, archiving -----

//! None when the agent may be removed, else the first refusal: "Agent no longer
//! exists", "The desktop's main agent stays in Activity", "The space's main
//! agent stays in Activity", "Stop this agent before removing it", "Resolve
//! this agent's pending requests before removing it", "Finish or cancel this
//! agent's work before removing it".
std::optional<std::string> check_agent_removable(const AppState& state, Uuid agent);

//! The agent and all its descendants, when every one of them may be removed
//! and its tasks' work is settled. A refusal of one of them reads "{name}:
//! {refusal}".
[[nodiscard]] std::expected<std::set<Uuid>, AppError> plan_agent_deletion(const AppState& state, Uuid agent);

//! The agents deleted with the desktop (its own, and those of agent deletions
//! still pending on it), when nothing on the desktop is running or unfinished.
[[nodiscard]] std::expected<std::set<Uuid>, AppError> plan_desktop_deletion(const AppState& state, Uuid desktop);

//! The job's lead agent, when the job's delivered result `result` was
//! acknowledged and the lead may be archived; else the first refusal.
[[nodiscard]] std::expected<Uuid, AppError> check_workflow_job_archivable(const WorkflowJob& job, const AppState& state,
                                                            Uuid result);

//! None when a new start under the agent may proceed: the agent has no managed
//! work, or its work is open, or it was delivered from a fresh or folder
//! source and `allow_delivered` is set. Else "delivered subtask is sealed;
//! delegate fresh work instead" or "work is {phase} and accepts no new starts".
std::optional<std::string> check_work_accepts_starts(const AppState& state, Uuid agent, bool allow_delivered);

//! The phase's name in refusals: "open", "returning", "delivered", "blocked" or "cancelled".
std::string_view work_phase_name(const WorkPhase& phase);

// ----- workflow selections -----

//! One configured member of a workflow role.
struct ResolvedWorkflowMember {
  AgentConfig config;
  //! The panel member; none for single roles and roles without a fixed member.
  std::optional<Uuid> member;
  WorkflowRole role = WorkflowRole::Feature;
  //! True when the configuration came from the role defaults, false from a saved preset.
  bool from_defaults = false;

  friend bool operator==(const ResolvedWorkflowMember&, const ResolvedWorkflowMember&) = default;
};

//! The members of the role: from the saved preset (which must pass its
//! structural check) or from the role's default configuration. `base` is the
//! configuration of the agent asking: no member gets more permission than it,
//! and none gets FullAccess.
[[nodiscard]] std::expected<std::vector<ResolvedWorkflowMember>, AppError> role_preset_members(const Settings& settings,
                                                                                 WorkflowRole role,
                                                                                 const AgentConfig& base);

//! The one member the selection names. Failures come under the context
//! "workflow {role} member {id|none}"; a selection that names no current member
//! fails with "selection does not name a current role/member".
[[nodiscard]] std::expected<ResolvedWorkflowMember, AppError> resolve_workflow_selection(const AppState& state,
                                                                           const WorkflowSelection& selection,
                                                                           const AgentConfig& base);

// ----- accounts and providers -----

//! The agent's configured account, else its space's default account for its
//! provider, if any.
std::optional<Uuid> agent_effective_account(const AppState& state, const Agent& agent);
//! Whether a running or cancelling agent uses the account.
bool account_in_use(const AppState& state, Uuid account);
//! Whether an agent configured for the provider is running or cancelling, or
//! owns a provider terminal window.
bool provider_in_use(const AppState& state, Provider provider);

//! Whether the agent owns a provider terminal window (other than `except`):
//! the terminal's tool takes the agent's messages and posts, and holds the
//! agent while it runs.
bool owns_provider_terminal(const AppState& state, Uuid agent, std::optional<Uuid> except = std::nullopt);

// ----- device rights on one desktop (a revoked device has none) -----

bool device_has_desktop_grant(const Device& device, Uuid desktop);
bool device_can_control(const Device& device, Uuid desktop);
bool device_can_approve_permissions(const Device& device, Uuid desktop);
bool device_can_configure_agents(const Device& device, Uuid desktop);

//! The schema of an identifier, as the generator writes it for a Uuid member:
//! a string of format "uuid". For tool arguments that take an identifier.
json::Value uuid_json_schema(json::SchemaGenerator& generator);

}  // namespace zintu::domain
