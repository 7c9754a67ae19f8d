/*
 * Holds the names of the workflow roles, checks that a workflow preset fits its role, and
 * describes the configuration types to the JSON codec. One table, kRoleNames, serves the lookups
 * in both directions and the JSON names of WorkflowRole, so the three cannot drift apart. The JSON
 * descriptions give only the shape of a preset; the rules about role, panel size and member IDs
 * live in validate_workflow_preset, which has to be called separately.
 */
#include "zintu/domain/config.h"

#include <array>
#include <set>

#include "zintu/json/codec.h"

namespace zintu::domain {

namespace {

// Indexed by the numeric value of WorkflowRole, so the order must follow the enum. The array size
// comes from kWorkflowRoleCount: too many names fail to compile, but too few compile and leave
// blank entries at the end, so a new role and its name have to be added together.
constexpr std::array<std::string_view, kWorkflowRoleCount> kRoleNames = {
    "feature",         "refactoring",          "bug-fix",
    "perf-issue",      "hillclimb",            "judgment-prose",
    "hardest-tasks",   "how-explorer",         "how-explainer",
    "why-synthesizer", "reflect-tooling",      "reflect-judgment",
    "swarm-workers",   "no-comments-reviewer", "blast-radius-reviewer",
    "review-reviewer", "how-critics",          "why-investigators",
    "arena-runners",   "arena-cross-judge-pool", "architect-runners",
    "interrogate-reviewers",
};

// The error text in validate_workflow_preset spells this limit out as 1..=4, so both must change
// together.
constexpr std::size_t kMostPanelMembers = 4;

}  // namespace

// The role must be a real enumerator, since the index is not checked. The returned view points at
// a string literal and stays valid for the life of the program.
std::string_view workflow_role_name(WorkflowRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

// Compares exactly, including case and hyphens: "bug-fix" is found at index 2 and becomes the role
// with value 2, while "Bug-Fix" gives nullopt.
std::optional<WorkflowRole> workflow_role_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRoleNames.size(); ++i) {
    if (kRoleNames[i] == name) return static_cast<WorkflowRole>(i);
  }
  return std::nullopt;
}

// Order counts, because this is plain vector equality: the same members listed in another order
// compare as different.
bool workflow_members_eq(const std::vector<WorkflowMember>& a, const std::vector<WorkflowMember>& b) { return a == b; }

// Checks the shape first, then the panel contents, and reports the first rule broken. A preset for
// a non-panel role passes as soon as it is not a panel; its config is not looked at here.
[[nodiscard]] std::expected<void, AppError> validate_workflow_preset(WorkflowRole role, const WorkflowPreset& preset) {
  const auto* panel = std::get_if<WorkflowPreset::Panel>(&preset.v);
  if (!is_panel_role(role)) {
    if (panel) return std::unexpected(AppError::from_text("workflow preset has the wrong single/panel shape"));
    return {};
  }
  // From here on the role needs a panel. This test must come before the size check, which
  // dereferences the pointer.
  if (!panel) return std::unexpected(AppError::from_text("workflow preset has the wrong single/panel shape"));
  if (panel->members.empty() || panel->members.size() > kMostPanelMembers) {
    return std::unexpected(AppError::from_text("workflow panel requires 1..=4 members"));
  }
  // Member IDs must be unique within one panel. For IDs A, B, A the third insert finds A already
  // present, returns false in second, and the preset is rejected. The nil test runs first, so two
  // nil IDs are reported as nil and not as a duplicate.
  std::set<Uuid> seen;
  for (const WorkflowMember& m : panel->members) {
    if (m.id.is_nil()) return std::unexpected(AppError::from_text("workflow member ID must not be nil"));
    if (!seen.insert(m.id).second) return std::unexpected(AppError::from_text("duplicate workflow member ID"));
  }
  return {};
}

// ----- JSON descriptions -----

const json::Enum& json_description(json::Tag<Provider>) {
  // As with the other plain enums here, a name belongs to the enumerator at the same position.
  static constexpr json::Variant kNames[] = {{"Codex"},       {"Claude"},   {"Grok"},
                                             {"Antigravity"}, {"OpenCode"}, {"Cursor"}};
  static constexpr json::Enum kEnum = json::unit_enum<Provider>("Provider", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<Effort>) {
  static constexpr json::Variant kNames[] = {{"Default"}, {"None"},  {"Minimal"}, {"Low"},  {"Medium"},
                                             {"High"},    {"XHigh"}, {"Max"},     {"Ultra"}};
  static constexpr json::Enum kEnum = json::unit_enum<Effort>("Effort", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<Permission>) {
  static constexpr json::Variant kNames[] = {{"ReadOnly"}, {"Workspace"}, {"FullAccess"}};
  static constexpr json::Enum kEnum = json::unit_enum<Permission>("Permission", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<DesktopColor>) {
  static constexpr json::Variant kNames[] = {{"Mint"}, {"Blue"}, {"Violet"}, {"Rose"}, {"Amber"}, {"Gray"}};
  static constexpr json::Enum kEnum = json::unit_enum<DesktopColor>("DesktopColor", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<Appearance>) {
  static constexpr json::Variant kNames[] = {{"Light"}, {"Dark"}, {"System"}};
  static constexpr json::Enum kEnum = json::unit_enum<Appearance>("Appearance", kNames);
  return kEnum;
}

const json::Enum& json_description(json::Tag<Layout>) {
  static constexpr json::Variant kNames[] = {{"Tiled"}, {"Focus"}, {"Canvas"}, {"Dwindle"},
                                             {"MasterStack"}, {"Grid"}, {"Columns"}};
  static constexpr json::Enum kEnum = json::unit_enum<Layout>("Layout", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<AgentConfig>) {
  static constexpr json::Field kFields[] = {
      json::field<&AgentConfig::provider>("provider"),
      json::field<&AgentConfig::model>("model"),
      json::field<&AgentConfig::effort>("effort"),
      json::field<&AgentConfig::permission>("permission"),
      json::field<&AgentConfig::account>("account"),
  };
  static constexpr json::Record kRecord = json::record("AgentConfig", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<WorkflowRole>) {
  static constexpr json::Variant kNames[] = {
      {kRoleNames[0]},  {kRoleNames[1]},  {kRoleNames[2]},  {kRoleNames[3]},  {kRoleNames[4]},  {kRoleNames[5]},
      {kRoleNames[6]},  {kRoleNames[7]},  {kRoleNames[8]},  {kRoleNames[9]},  {kRoleNames[10]}, {kRoleNames[11]},
      {kRoleNames[12]}, {kRoleNames[13]}, {kRoleNames[14]}, {kRoleNames[15]}, {kRoleNames[16]}, {kRoleNames[17]},
      {kRoleNames[18]}, {kRoleNames[19]}, {kRoleNames[20]}, {kRoleNames[21]},
  };
  // Catches a role count that has changed without this hand-written list following it. The entries
  // above must also stay in index order, which the assertion does not check.
  static_assert(std::size(kNames) == kWorkflowRoleCount);
  static constexpr json::Enum kEnum = json::unit_enum<WorkflowRole>("WorkflowRole", kNames);
  return kEnum;
}

const json::Record& json_description(json::Tag<WorkflowSelection>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkflowSelection::role>("role"),
      json::field<&WorkflowSelection::member>("member"),
  };
  static constexpr json::Record kRecord = json::record("WorkflowSelection", kFields);
  return kRecord;
}

const json::Record& json_description(json::Tag<WorkflowMember>) {
  static constexpr json::Field kFields[] = {
      json::field<&WorkflowMember::id>("id"),
      json::field<&WorkflowMember::config>("config"),
  };
  static constexpr json::Record kRecord = json::record("WorkflowMember", kFields);
  return kRecord;
}

const json::Enum& json_description(json::Tag<WorkflowPreset>) {
  // The indexes are those of the alternatives in WorkflowPreset::v, the same variant that
  // validate_workflow_preset examines. Panel exposes its members vector directly, without a record
  // around it.
  static constexpr json::Variant kVariants[] = {
      json::newtype_variant<&WorkflowPreset::v, 0, &WorkflowPreset::Single::config>("Single"),
      json::newtype_variant<&WorkflowPreset::v, 1, &WorkflowPreset::Panel::members>("Panel"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&WorkflowPreset::v>("WorkflowPreset", kVariants);
  return kEnum;
}

const json::Enum& json_description(json::Tag<MessageAuthor>) {
  // User has no payload, while Agent and Remote carry one member each, id and device.
  static constexpr json::Variant kVariants[] = {
      json::unit_variant<&MessageAuthor::v, 0>("User"),
      json::newtype_variant<&MessageAuthor::v, 1, &MessageAuthor::Agent::id>("Agent"),
      json::newtype_variant<&MessageAuthor::v, 2, &MessageAuthor::Remote::device>("Remote"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&MessageAuthor::v>("MessageAuthor", kVariants);
  return kEnum;
}

}  // namespace zintu::domain
