#pragma once
// How the access checks treat each kind of action, in one table over every
// action: which agent's provider account a command uses, whether it needs the
// right to manage settings, what a browser device must be allowed to
// configure, and how a replayed receipt is checked again. An action missing
// here stops the build.

#include <cstdint>

#include "zintu/commands/action_table.h"

namespace zintu::access::detail {

//! Whose provider account a command uses, to be checked before it commits.
enum class AccountUse : std::uint8_t {
  None,
  AgentConfig,           // the agent's new configuration
  AgentAccount,          // the agent's provider with the new account
  NewAgent,              // the new agent's configuration, in the desktop's default space
  NewAgentFromDefaults,  // the defaults for new agents, in the desktop's default space
  SpaceAgent,            // the configuration (or the defaults) in the named space
  MessagedAgent,         // the account of the agent a message starts
  TerminalWindow,        // the account of the agent a provider terminal window opens for
};

//! What a browser device needs the right to configure agents for.
enum class BrowserConfiguration : std::uint8_t {
  None,
  Agent,        // the agent's desktop
  NewAgent,     // the new agent's desktop, when a configuration is given
  ParentAgent,  // the parent agent's desktop, when a configuration is given
};

//! How a device's replayed receipt is authorised again.
enum class ReplayCheck : std::uint8_t {
  Scoped,                   // the receipt's desktop scope
  AgentSettings,            // the agent's settings
  SettingsOrConfiguration,  // settings, or configuring agents on the desktop
  AgentConfiguration,       // configuring agents on the desktop
  Settings,                 // managing settings
  Unscoped,                 // nothing more
  PermissionApproval,       // the scope, then approving permissions there
};

struct ActionAccess {
  AccountUse account = AccountUse::None;
  bool settings = false;
  BrowserConfiguration browser = BrowserConfiguration::None;
  ReplayCheck replay = ReplayCheck::Scoped;
};

struct ActionAccessOf {
  template <class A>
  static constexpr ActionAccess of() {
    using Ac = commands::Action;
    using U = AccountUse;
    using B = BrowserConfiguration;
    using R = ReplayCheck;
    if constexpr (commands::kActionIn<A, Ac::SetAgentConfig>) {
      return {U::AgentConfig, false, B::Agent, R::Scoped};
    } else if constexpr (commands::kActionIn<A, Ac::SetAgentAccount>) {
      return {U::AgentAccount, true, B::None, R::AgentSettings};
    } else if constexpr (commands::kActionIn<A, Ac::CreateIndependentAgent>) {
      return {U::NewAgent, false, B::None, R::SettingsOrConfiguration};
    } else if constexpr (commands::kActionIn<A, Ac::CreateDesktopAgent>) {
      return {U::NewAgent, false, B::None, R::AgentConfiguration};
    } else if constexpr (commands::kActionIn<A, Ac::CreateIndependentAgentFromDefaults>) {
      return {U::NewAgentFromDefaults, false, B::None, R::Scoped};
    } else if constexpr (commands::kActionIn<A, Ac::CreateSpaceAgent>) {
      return {U::SpaceAgent, false, B::None, R::Scoped};
    } else if constexpr (commands::kActionIn<A, Ac::SendMessage>) {
      return {U::MessagedAgent, false, B::None, R::Scoped};
    } else if constexpr (commands::kActionIn<A, Ac::OpenWindow>) {
      return {U::TerminalWindow, false, B::None, R::Scoped};
    } else if constexpr (commands::kActionIn<A, Ac::CreateAgent>) {
      return {U::None, false, B::NewAgent, R::Scoped};
    } else if constexpr (commands::kActionIn<A, Ac::Delegate, Ac::StartWork>) {
      return {U::None, false, B::ParentAgent, R::Scoped};
    } else if constexpr (commands::kActionIn<A, Ac::SetDesktopIntelligence, Ac::UpdateProvider,
                                    Ac::UpgradeProviderMajor, Ac::UpdateSettings, Ac::SetWorkflowPreset,
                                    Ac::UpsertConnector, Ac::RemoveConnector, Ac::UpsertDevice, Ac::RevokeDevice,
                                    Ac::RemoveDevice, Ac::LinkDevice>) {
      return {U::None, true, B::None, R::Settings};
    } else if constexpr (commands::kActionIn<A, Ac::SetAccountSharing, Ac::RenamePerson>) {
      return {U::None, false, B::None, R::Unscoped};
    } else if constexpr (commands::kActionIn<A, Ac::ApprovePermission>) {
      return {U::None, false, B::None, R::PermissionApproval};
    } else if constexpr (commands::kActionIn<A, Ac::CreateDesktop, Ac::DeleteDesktop, Ac::SwitchDesktop,
                                    Ac::RenameDesktop, Ac::SetDesktopColor, Ac::SetDesktopAppearance,
                                    Ac::SetLocalComputerAccess, Ac::SetDesktopLayout, Ac::SetDesktopWallpaper,
                                    Ac::SaveMemory, Ac::SaveSharedMemory, Ac::RenameAgent, Ac::DeleteAgent,
                                    Ac::SetAgentArchived, Ac::CreateTask, Ac::DelegateWorkflow, Ac::CancelAgent,
                                    Ac::MessageAgent, Ac::ReportActivity, Ac::StartWorkflowWork, Ac::StartWorkflowJob,
                                    Ac::AcknowledgeWorkflowJob, Ac::ArchiveWorkflowJob, Ac::ActivateWorkflowJob,
                                    Ac::ReturnWork, Ac::CancelWork, Ac::CreateChannel, Ac::SetChannelMembers,
                                    Ac::PostChannel, Ac::CreateTeam, Ac::SetTeamMembers, Ac::OpenDocument,
                                    Ac::CloseWindow, Ac::RenameWindow, Ac::UpdateNote, Ac::ArrangeWindow,
                                    Ac::SwapWindows, Ac::SetBrowserProfile, Ac::BrowserOperation, Ac::CreateProfile,
                                    Ac::RenameProfile, Ac::DeleteProfile, Ac::RequestForm, Ac::UpdateForm,
                                    Ac::AnswerForm, Ac::RequestPermission, Ac::UpsertAccount, Ac::RemoveAccount,
                                    Ac::CallConnector, Ac::UpsertSkill, Ac::RemoveSkill, Ac::SetAccountHostBinding,
                                    Ac::CreateSpace, Ac::UpdateSpace, Ac::SetSpaceLayout, Ac::RemoveSpace,
                                    Ac::ShareSpace, Ac::UnshareSpace, Ac::SetSpaceDefaultAccount, Ac::AddPerson,
                                    Ac::SetDesktopRole>) {
      return {};
    } else {
      static_assert(commands::kUnclassified<A>, "say how the access checks treat this action");
    }
  }
};

inline constexpr auto kActionAccess = commands::action_table<ActionAccessOf>();

inline const ActionAccess& action_access(const commands::Action& action) { return kActionAccess[action.v.index()]; }

}  // namespace zintu::access::detail
