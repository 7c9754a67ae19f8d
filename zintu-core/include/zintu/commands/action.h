#pragma once
// Action: the closed vocabulary of changes a client can ask of the application
// state, 86 kinds, each carrying named fields. An action travels as the
// `action` of a CommandEnvelope; the reducer applies it, the access checks
// decide who may issue it and the validators bound its texts and lists.
// Building an action in memory cannot fail.
//
// The declaration order is part of the contract: it is the variant index the
// reducer switches on, the order of the JSON Schema's variants and the order of
// the names in the unknown-variant message. It is written once, in
// ZINTU_ACTION_LIST below, which orders Action::v and the JSON variant table.
//
// JSON form: {"RenameDesktop":{"desktop":…,"name":…}}, fields in declaration
// order. Optional fields that hold nothing are written as null, except
// `routing` of StartWorkflowJob, which is then left out; defaulted fields are
// always written, except an empty `overrides` of ShareSpace. Reading from text
// also takes the fields as an array in declaration order, whose defaulted
// fields may be missing at the end ("struct variant Action::SaveSharedMemory
// with 3 elements" names a short one); reading from a value takes only the
// object and names the body "struct variant".
//
// Plain values; every function here is pure and may be called from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zintu/commands/effect.h"
#include "zintu/domain/account.h"
#include "zintu/domain/agent.h"
#include "zintu/domain/config.h"
#include "zintu/domain/connector.h"
#include "zintu/domain/desktop.h"
#include "zintu/domain/device.h"
#include "zintu/domain/form.h"
#include "zintu/domain/people.h"
#include "zintu/domain/settings.h"
#include "zintu/domain/skill.h"
#include "zintu/domain/workflow.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/json/value.h"

// The 86 actions in declaration order. FIRST is applied to the first name and
// REST to every other, so that a comma-separated list can be made.
#define ZINTU_ACTION_LIST(FIRST, REST)                                                                              \
  FIRST(CreateDesktop)                                                                                              \
  REST(DeleteDesktop) REST(SwitchDesktop) REST(RenameDesktop) REST(SetDesktopColor) REST(SetDesktopAppearance)      \
  REST(SetDesktopIntelligence) REST(SetLocalComputerAccess) REST(SetDesktopLayout) REST(SetDesktopWallpaper)        \
  REST(UpdateProvider) REST(UpgradeProviderMajor) REST(UpdateSettings) REST(SetWorkflowPreset) REST(SaveMemory)     \
  REST(SaveSharedMemory) REST(SetAgentConfig) REST(SetAgentAccount) REST(RenameAgent) REST(DeleteAgent)             \
  REST(SetAgentArchived) REST(CreateIndependentAgent) REST(CreateDesktopAgent)                                      \
  REST(CreateIndependentAgentFromDefaults) REST(CreateAgent) REST(CreateTask) REST(Delegate) REST(DelegateWorkflow) \
  REST(CancelAgent) REST(SendMessage) REST(MessageAgent) REST(ReportActivity) REST(StartWork)                       \
  REST(StartWorkflowWork) REST(StartWorkflowJob) REST(AcknowledgeWorkflowJob) REST(ArchiveWorkflowJob)              \
  REST(ActivateWorkflowJob) REST(ReturnWork) REST(CancelWork) REST(CreateChannel) REST(SetChannelMembers)           \
  REST(PostChannel) REST(CreateTeam) REST(SetTeamMembers) REST(OpenDocument) REST(OpenWindow) REST(CloseWindow)     \
  REST(RenameWindow) REST(UpdateNote) REST(ArrangeWindow) REST(SwapWindows) REST(SetBrowserProfile)                 \
  REST(BrowserOperation) REST(CreateProfile) REST(RenameProfile) REST(DeleteProfile) REST(RequestForm)              \
  REST(UpdateForm) REST(AnswerForm) REST(RequestPermission) REST(ApprovePermission) REST(UpsertAccount)             \
  REST(RemoveAccount) REST(UpsertConnector) REST(CallConnector) REST(RemoveConnector) REST(UpsertSkill)             \
  REST(RemoveSkill) REST(UpsertDevice) REST(SetAccountHostBinding) REST(RevokeDevice) REST(RemoveDevice)            \
  REST(CreateSpace) REST(UpdateSpace) REST(SetSpaceLayout) REST(RemoveSpace) REST(ShareSpace) REST(UnshareSpace)    \
  REST(SetSpaceDefaultAccount) REST(CreateSpaceAgent) REST(SetAccountSharing) REST(AddPerson) REST(RenamePerson)    \
  REST(LinkDevice) REST(SetDesktopRole)

namespace zintu::commands {

inline constexpr std::size_t kActionCount = 86;

//! One action. UUID fields name entities of the kind the field says (a
//! `desktop` is a desktop's identifier); `name` fields that are empty ask for
//! a suggested name.
struct Action {
  // ----- desktops -----
  struct CreateDesktop {
    std::string name;
  };
  //! Deletes an idle desktop with its saved private data.
  struct DeleteDesktop {
    Uuid desktop;
  };
  struct SwitchDesktop {
    Uuid desktop;
  };
  struct RenameDesktop {
    Uuid desktop;
    std::string name;
  };
  struct SetDesktopColor {
    Uuid desktop;
    domain::DesktopColor color = domain::DesktopColor::Mint;
  };
  struct SetDesktopAppearance {
    Uuid desktop;
    domain::Appearance appearance = domain::Appearance::Light;
  };
  //! Replaces the desktop's intelligence feature switches.
  struct SetDesktopIntelligence {
    Uuid desktop;
    domain::IntelligencePolicy policy;
  };
  struct SetLocalComputerAccess {
    Uuid desktop;
    bool enabled = false;
  };
  struct SetDesktopLayout {
    Uuid desktop;
    domain::Layout layout = domain::Layout::Tiled;
  };
  //! Sets, or clears when none, the desktop's wallpaper.
  struct SetDesktopWallpaper {
    Uuid desktop;
    std::optional<std::string> wallpaper;
  };

  // ----- host settings and provider tools -----
  struct UpdateProvider {
    domain::Provider provider = domain::Provider::Codex;
  };
  struct UpgradeProviderMajor {
    domain::Provider provider = domain::Provider::Codex;
  };
  //! Replaces the host settings, except the saved workflow presets.
  struct UpdateSettings {
    domain::Settings settings;
  };
  //! Sets (or clears, when `preset` is none) the preset of one workflow role,
  //! provided the saved preset is still `expected`.
  struct SetWorkflowPreset {
    domain::WorkflowRole role = domain::WorkflowRole::Feature;
    std::optional<domain::WorkflowPreset> expected;
    std::optional<domain::WorkflowPreset> preset;
  };

  // ----- memory -----
  //! Overwrites the agent's durable notes.
  struct SaveMemory {
    Uuid agent;
    std::string notes;
  };
  //! Replaces the agent's published notes, when given only if still at `expected_revision`.
  struct SaveSharedMemory {
    Uuid agent;
    std::string notes;
    std::optional<std::uint64_t> expected_revision;
  };

  // ----- agents -----
  struct SetAgentConfig {
    Uuid agent;
    domain::AgentConfig config;
  };
  //! Changes the agent's provider account, provided its provider and account
  //! are still the expected ones.
  struct SetAgentAccount {
    Uuid agent;
    domain::Provider expected_provider = domain::Provider::Codex;
    std::optional<Uuid> expected_account;
    std::optional<Uuid> account;
  };
  struct RenameAgent {
    Uuid agent;
    std::string name;
  };
  //! Deletes a finished agent with the agents below it and their saved data.
  struct DeleteAgent {
    Uuid agent;
  };
  struct SetAgentArchived {
    Uuid agent;
    bool archived = false;
  };
  struct CreateIndependentAgent {
    Uuid desktop;
    std::string name;
    domain::AgentConfig config;
  };
  //! As CreateIndependentAgent, configured with the desktop launcher's authority.
  struct CreateDesktopAgent {
    Uuid desktop;
    std::string name;
    domain::AgentConfig config;
  };
  //! An independent agent that takes the host's defaults for new agents.
  struct CreateIndependentAgentFromDefaults {
    Uuid desktop;
    std::string name;
  };
  //! An agent in a role, optionally the child of `parent`.
  struct CreateAgent {
    Uuid desktop;
    std::optional<Uuid> parent;
    domain::AgentRole role = domain::AgentRole::Main;
    std::string name;
    std::optional<domain::AgentConfig> config;
  };

  // ----- tasks, delegation and work -----
  struct CreateTask {
    Uuid desktop;
    std::string goal;
    std::optional<Uuid> assigned_agent;
    std::optional<std::string> workspace;
  };
  //! The parent agent hands a goal to a new child agent in a role.
  struct Delegate {
    Uuid parent;
    domain::AgentRole role = domain::AgentRole::Main;
    std::string name;
    std::string goal;
    std::optional<domain::AgentConfig> config;
  };
  struct DelegateWorkflow {
    Uuid parent;
    domain::WorkflowSelection selection;
    std::string name;
    std::string goal;
  };
  //! Cancels the agent's current run.
  struct CancelAgent {
    Uuid agent;
  };
  //! A message to an agent that starts its next run.
  struct SendMessage {
    Uuid agent;
    std::string body;
  };
  //! A peer message to an agent, stored without starting a run.
  struct MessageAgent {
    Uuid agent;
    std::string body;
  };
  //! Replaces the agent's short activity line.
  struct ReportActivity {
    Uuid agent;
    std::string summary;
  };
  //! A separate piece of managed work led by a new lead agent.
  struct StartWork {
    Uuid parent;
    domain::AgentRole role = domain::AgentRole::Main;
    std::string name;
    std::string goal;
    domain::WorkSource source;
    std::optional<domain::AgentConfig> config;
  };
  struct StartWorkflowWork {
    Uuid parent;
    domain::WorkflowSelection selection;
    std::string name;
    std::string goal;
    domain::WorkSource source;
  };
  //! Starts a job of the workflow named `workflow`.
  struct StartWorkflowJob {
    Uuid parent;
    std::string workflow;
    std::optional<domain::WorkflowSelection> selection;
    std::string name;
    std::string goal;
    domain::WorkSource source;
    bool terminal = false;
    std::optional<std::string> snapshot_binding;
    std::optional<domain::WorkflowRouting> routing;
  };
  //! `result` is the outcome marker of the job being acknowledged.
  struct AcknowledgeWorkflowJob {
    Uuid parent;
    Uuid task;
    Uuid result;
  };
  //! Moves a delivered, acknowledged job to the archive; its saved work stays.
  struct ArchiveWorkflowJob {
    Uuid parent;
    Uuid task;
    Uuid result;
  };
  struct ActivateWorkflowJob {
    Uuid parent;
    Uuid task;
  };
  //! The lead of a piece of work reports its outcome while its run goes on.
  struct ReturnWork {
    Uuid task;
    std::string summary;
  };
  //! Ends a managed subtree of work, cancelling its running processes.
  struct CancelWork {
    Uuid task;
  };

  // ----- channels and teams -----
  struct CreateChannel {
    Uuid desktop;
    std::string name;
    std::vector<Uuid> members;
  };
  struct SetChannelMembers {
    Uuid channel;
    std::vector<Uuid> members;
  };
  struct PostChannel {
    Uuid channel;
    std::string body;
  };
  struct CreateTeam {
    Uuid desktop;
    std::string name;
    std::vector<Uuid> members;
  };
  struct SetTeamMembers {
    Uuid team;
    std::vector<Uuid> members;
  };

  // ----- documents, windows and browser profiles -----
  struct OpenDocument {
    Uuid desktop;
    domain::DocumentReference document;
  };
  //! A window of a kind at a placement, optionally owned by an agent and, for
  //! a browser window, bound to a profile.
  struct OpenWindow {
    Uuid desktop;
    domain::WindowKind kind = domain::WindowKind::Chat;
    std::string title;
    domain::Placement placement;
    std::optional<Uuid> owner;
    std::optional<Uuid> profile;
  };
  struct CloseWindow {
    Uuid window;
  };
  struct RenameWindow {
    Uuid window;
    std::string title;
  };
  //! Replaces the text of a note window.
  struct UpdateNote {
    Uuid window;
    std::string body;
  };
  struct ArrangeWindow {
    Uuid window;
    domain::Placement placement;
  };
  //! Exchanges the two windows' places in the window order (placements stay).
  struct SwapWindows {
    Uuid window;
    Uuid target;
  };
  struct SetBrowserProfile {
    Uuid window;
    Uuid profile;
  };
  struct BrowserOperation {
    Uuid window;
    commands::BrowserOperation operation;
  };
  struct CreateProfile {
    Uuid desktop;
    std::string name;
    std::optional<Uuid> owner;
  };
  struct RenameProfile {
    Uuid profile;
    std::string name;
  };
  struct DeleteProfile {
    Uuid profile;
  };

  // ----- forms and permission requests -----
  struct RequestForm {
    Uuid agent;
    std::string title;
    std::vector<domain::FormField> fields;
  };
  //! Replaces a pending form's title and fields, provided it is still at `expected_revision`.
  struct UpdateForm {
    Uuid form;
    std::uint64_t expected_revision = 0;
    std::string title;
    std::vector<domain::FormField> fields;
  };
  //! Answers a form (field name to value), provided it is still at `expected_revision`.
  struct AnswerForm {
    Uuid form;
    std::uint64_t expected_revision = 0;
    std::map<std::string, std::string> answers;
  };
  //! An agent asks for a permission level; the request is held as a form.
  struct RequestPermission {
    Uuid agent;
    domain::Permission permission = domain::Permission::ReadOnly;
    std::string reason;
  };
  struct ApprovePermission {
    Uuid form;
    std::uint64_t expected_revision = 0;
    bool approve = false;
  };

  // ----- accounts, connectors, skills and devices -----
  //! Adds a provider account, or replaces the one with the same identifier.
  struct UpsertAccount {
    domain::Account account;
  };
  struct RemoveAccount {
    Uuid account;
  };
  struct UpsertConnector {
    domain::Connector connector;
  };
  //! An agent calls `tool` of an outside MCP server; `arguments` is passed on
  //! unchanged, null included.
  struct CallConnector {
    Uuid agent;
    Uuid connector;
    std::string tool;
    json::Value arguments;
  };
  struct RemoveConnector {
    Uuid connector;
  };
  struct UpsertSkill {
    domain::Skill skill;
  };
  struct RemoveSkill {
    Uuid skill;
  };
  struct UpsertDevice {
    domain::Device device;
  };
  //! Sets, or clears when none, the host's binding to the account service.
  struct SetAccountHostBinding {
    std::optional<domain::AccountHostBinding> binding;
  };
  struct RevokeDevice {
    Uuid device;
  };
  struct RemoveDevice {
    Uuid device;
  };

  // ----- spaces and people -----
  struct CreateSpace {
    Uuid desktop;
    std::string name;
    domain::DesktopColor color = domain::DesktopColor::Mint;
  };
  struct UpdateSpace {
    Uuid space;
    std::string name;
    domain::DesktopColor color = domain::DesktopColor::Mint;
  };
  struct SetSpaceLayout {
    Uuid space;
    domain::Layout layout = domain::Layout::Tiled;
  };
  //! Deletes an idle space (never a default one) with its agents' saved data.
  struct RemoveSpace {
    Uuid space;
  };
  //! Gives a person a role in a space, with capability overrides.
  struct ShareSpace {
    Uuid space;
    Uuid person;
    domain::SpaceRole role = domain::SpaceRole::Owner;
    std::map<domain::SpaceCapability, bool> overrides;
  };
  struct UnshareSpace {
    Uuid space;
    Uuid person;
  };
  //! Sets, or clears when none, the account of one provider that the space's
  //! agents use when they name none.
  struct SetSpaceDefaultAccount {
    Uuid space;
    domain::Provider provider = domain::Provider::Codex;
    std::optional<Uuid> account;
  };
  //! An independent agent inside a space; without `config`, the host's defaults.
  struct CreateSpaceAgent {
    Uuid space;
    std::string name;
    std::optional<domain::AgentConfig> config;
  };
  //! Decides who may use a provider account (set by its owner).
  struct SetAccountSharing {
    Uuid account;
    domain::AccountScope scope;
  };
  struct AddPerson {
    Uuid desktop;
    std::string name;
  };
  struct RenamePerson {
    Uuid person;
    std::string name;
  };
  //! Links a paired device to the person on whose behalf it acts.
  struct LinkDevice {
    Uuid device;
    Uuid person;
  };
  //! Gives a person a desktop role, or takes it away when `role` is none.
  struct SetDesktopRole {
    Uuid desktop;
    Uuid person;
    std::optional<domain::DesktopRole> role;
    bool create_spaces = false;
  };

#define ZINTU_ACTION_FIRST(name) name
#define ZINTU_ACTION_REST(name) , name
  using Variant = std::variant<ZINTU_ACTION_LIST(ZINTU_ACTION_FIRST, ZINTU_ACTION_REST)>;
#undef ZINTU_ACTION_FIRST
#undef ZINTU_ACTION_REST
  Variant v;

  // Copying, moving, destroying and building an action are compiled once, in
  // action.cc: written inline, every file that passes an action around would
  // instantiate the 86-way visits of the variant again, which costs far more
  // compile time than anything else in such a file.

  //! An empty CreateDesktop, as the variant's first kind.
  Action();
  Action(const Action&);
  Action(Action&&) noexcept;
  Action& operator=(const Action&);
  Action& operator=(Action&&) noexcept;
  ~Action();
  Action(Variant variant);
#define ZINTU_ACTION_CONSTRUCTOR(name) Action(name kind);
  ZINTU_ACTION_LIST(ZINTU_ACTION_CONSTRUCTOR, ZINTU_ACTION_CONSTRUCTOR)
#undef ZINTU_ACTION_CONSTRUCTOR
};

//! The variant index (0 to 85) of the action named exactly `name`, or
//! "unknown variant `{}`, expected one of …" listing the 86 names in order.
[[nodiscard]] std::expected<std::size_t, AppError> action_variant_from_str(std::string_view name);

const json::Enum& json_description(json::Tag<Action>);
#define ZINTU_ACTION_DESCRIPTION(name) const json::Record& json_description(json::Tag<Action::name>);
ZINTU_ACTION_LIST(ZINTU_ACTION_DESCRIPTION, ZINTU_ACTION_DESCRIPTION)
#undef ZINTU_ACTION_DESCRIPTION

}  // namespace zintu::commands
