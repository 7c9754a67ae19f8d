#pragma once
// The small shared vocabulary of the application state: providers and agent
// configuration, the look of a desktop, workflow roles with their presets and
// selections, and who wrote a message. Each type has one JSON description
// (json_description) that drives reading from text, reading from a value and
// writing.
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/json/uuid.h"

namespace zintu::domain {

//! The provider tool that runs an agent.
enum class Provider : std::uint8_t { Codex, Claude, Grok, Antigravity, OpenCode, Cursor };

//! Reasoning effort asked of the provider. `None` is a variant, not JSON null.
enum class Effort : std::uint8_t { Default, None, Minimal, Low, Medium, High, XHigh, Max, Ultra };

//! How much an agent may do on the machine; each grants more than the one before,
//! so the enumerators compare in that order.
enum class Permission : std::uint8_t { ReadOnly, Workspace, FullAccess };

//! Accent colour of a desktop, a space or a person; used in turn, modulo 6.
enum class DesktopColor : std::uint8_t { Mint, Blue, Violet, Rose, Amber, Gray };

enum class Appearance : std::uint8_t { Light, Dark, System };

//! How the windows of a desktop or space are arranged.
enum class Layout : std::uint8_t { Tiled, Focus, Canvas, Dwindle, MasterStack, Grid, Columns };

//! Provider, model, effort, permission and account of an agent. An absent
//! `account` means the space's default account for the provider, if any.
struct AgentConfig {
  Provider provider = Provider::Codex;
  std::optional<std::string> model;
  Effort effort = Effort::Default;
  Permission permission = Permission::ReadOnly;
  std::optional<Uuid> account;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

//! The 22 workflow roles. The first 16 are single roles, the last 6 panel roles;
//! maps keyed by role are ordered by this declaration order.
enum class WorkflowRole : std::uint8_t {
  Feature,
  Refactoring,
  BugFix,
  PerfIssue,
  Hillclimb,
  JudgmentProse,
  HardestTasks,
  HowExplorer,
  HowExplainer,
  WhySynthesizer,
  ReflectTooling,
  ReflectJudgment,
  SwarmWorkers,
  NoCommentsReviewer,
  BlastRadiusReviewer,
  ReviewReviewer,
  HowCritics,
  WhyInvestigators,
  ArenaRunners,
  ArenaCrossJudgePool,
  ArchitectRunners,
  InterrogateReviewers,
};
inline constexpr int kWorkflowRoleCount = 22;

//! The role's name ("bug-fix"): its JSON text and its display text in messages.
std::string_view workflow_role_name(WorkflowRole role);
//! The role named exactly `name` (case and hyphens matter), or none.
std::optional<WorkflowRole> workflow_role_from_name(std::string_view name);
//! Whether the role takes a panel of members rather than one configuration.
constexpr bool is_panel_role(WorkflowRole role) { return static_cast<int>(role) >= 16; }

//! The role, and for a panel role the member, that a new agent is asked to take.
struct WorkflowSelection {
  WorkflowRole role = WorkflowRole::Feature;
  std::optional<Uuid> member;

  friend bool operator==(const WorkflowSelection&, const WorkflowSelection&) = default;
};

//! One member of a panel. Without a configuration the member takes its role's
//! default configuration when the role's members are resolved.
struct WorkflowMember {
  Uuid id;
  std::optional<AgentConfig> config;

  friend bool operator==(const WorkflowMember&, const WorkflowMember&) = default;
};

//! What the user saved for one role: one configuration (single role) or a panel.
struct WorkflowPreset {
  struct Single {
    AgentConfig config;
    friend bool operator==(const Single&, const Single&) = default;
  };
  struct Panel {
    std::vector<WorkflowMember> members;
    friend bool operator==(const Panel&, const Panel&) = default;
  };
  std::variant<Single, Panel> v;

  friend bool operator==(const WorkflowPreset&, const WorkflowPreset&) = default;
};

//! Whether two member lists are equal position by position.
bool workflow_members_eq(const std::vector<WorkflowMember>& a, const std::vector<WorkflowMember>& b);

//! The structural check of a preset for a role: shape, panel size 1..=4, member
//! identifiers non-nil and distinct. Configurations are not looked at. Fails with
//! one of "workflow preset has the wrong single/panel shape", "workflow panel
//! requires 1..=4 members", "workflow member ID must not be nil", "duplicate
//! workflow member ID".
[[nodiscard]] std::expected<void, AppError> validate_workflow_preset(WorkflowRole role, const WorkflowPreset& preset);

//! Who wrote a message: the local user, an agent, or a paired device.
struct MessageAuthor {
  struct User {
    friend bool operator==(const User&, const User&) = default;
  };
  struct Agent {
    Uuid id;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct Remote {
    Uuid device;
    friend bool operator==(const Remote&, const Remote&) = default;
  };
  std::variant<User, Agent, Remote> v;

  friend bool operator==(const MessageAuthor&, const MessageAuthor&) = default;
};

const json::Enum& json_description(json::Tag<Provider>);
const json::Enum& json_description(json::Tag<Effort>);
const json::Enum& json_description(json::Tag<Permission>);
const json::Enum& json_description(json::Tag<DesktopColor>);
const json::Enum& json_description(json::Tag<Appearance>);
const json::Enum& json_description(json::Tag<Layout>);
const json::Record& json_description(json::Tag<AgentConfig>);
const json::Enum& json_description(json::Tag<WorkflowRole>);
const json::Record& json_description(json::Tag<WorkflowSelection>);
const json::Record& json_description(json::Tag<WorkflowMember>);
const json::Enum& json_description(json::Tag<WorkflowPreset>);
const json::Enum& json_description(json::Tag<MessageAuthor>);

}  // namespace zintu::domain
