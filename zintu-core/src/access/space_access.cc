/*
 * Decides whether a principal may carry out an action under the rules of spaces and desktops, and
 * counts how often provider accounts are used. authorize_space_action first has target_of reduce
 * the action to a target, meaning a space or desktop plus the rule that guards it, and then
 * evaluates that rule. People get their rights from space membership and desktop roles, devices
 * get their person's rights cut down by their own grants, and agents are mostly held to their own
 * space. Decisions only read the state; record_account_usage is the one function here that changes
 * it. With no people in the state, neither has any effect.
 */
#include "zintu/access/space_access.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "lookup.h"
#include "zintu/commands/action.h"
#include "zintu/commands/effect.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"

namespace zintu::access {

using commands::Action;
using domain::AppState;
using domain::Person;
using domain::Principal;
using domain::Space;
using domain::SpaceCapability;
using domain::kMaxUsageRecords;

namespace {

// Returns a pointer into the list, or null when nothing matches. It stays valid only while the
// list is not changed.
template <class List>
auto* first_with_id(const List& list, Uuid id) {
  auto it = std::ranges::find(list, id, &List::value_type::id);
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

// The rights a device has by itself, whoever uses it. An unknown or revoked device gets the empty
// value, with no membership and no capabilities.
SpaceRights device_desktop_rights(const AppState& state, Uuid device, Uuid desktop) {
  SpaceRights r;
  const domain::Device* d = detail::first_device(state, device);
  if (!d || d->revoked) return r;
  bool any_grant = std::ranges::any_of(d->grants, [&](const domain::DeviceGrant& g) { return g.desktop == desktop; });
  // Membership is weaker than control: a grant for the desktop is enough, whatever it allows. A
  // device whose grant gives no control is thus a member with the four control capabilities below
  // switched off.
  r.member = d->access.all_desktops || any_grant;
  bool control = domain::device_can_control(*d, desktop);
  // These four have no device permission of their own and follow control. Configuring agents and
  // approving permissions have separate tests below. The enumerator's value is the index into
  // `flags`.
  for (SpaceCapability c : {SpaceCapability::ControlAgents, SpaceCapability::ManageSharing,
                            SpaceCapability::UseSubscriptions, SpaceCapability::LocalComputer}) {
    r.capabilities.flags[static_cast<std::size_t>(c)] = control;
  }
  r.capabilities.flags[static_cast<std::size_t>(SpaceCapability::ConfigureAgents)] =
      domain::device_can_configure_agents(*d, desktop);
  r.capabilities.flags[static_cast<std::size_t>(SpaceCapability::ApprovePermissions)] =
      domain::device_can_approve_permissions(*d, desktop);
  return r;
}

// Agents, unknown spaces, principals without a person and people outside the space all get empty
// rights. A desktop role is not considered here, so a desktop admin who is not in the space has no
// rights from this function; callers that favour admins ask for that separately.
SpaceRights principal_space_access(const AppState& state, const Principal& principal, Uuid space) {
  SpaceRights r;
  const Space* s = state.space(space);
  if (!s || principal.kind == Principal::Kind::Agent) return r;
  const Person* person = state.principal_person(principal);
  if (!person) return r;
  auto member = s->members.find(person->id);
  if (member == s->members.end()) return r;
  r.member = true;
  r.capabilities = member->second.capabilities();
  if (principal.kind == Principal::Kind::Device) {
    SpaceRights device = device_desktop_rights(state, principal.id, s->desktop);
    r.member = r.member && device.member;
    // A capability survives only if both the person and the device have it. If the person may
    // control and configure agents but the device may only control, the result keeps ControlAgents
    // and loses ConfigureAgents.
    for (int i = 0; i < domain::kSpaceCapabilityCount; ++i) {
      r.capabilities.flags[i] = r.capabilities.flags[i] && device.capabilities.flags[i];
    }
  }
  return r;
}

namespace detail {

// True for admins alone: an ordinary member of the desktop gets false. A device must also hold
// control of the desktop, so an admin on a device without control is not treated as an admin.
bool principal_desktop_membership(const AppState& state, const Principal& principal, Uuid desktop) {
  if (principal.kind == Principal::Kind::Agent) return false;
  const Person* person = state.principal_person(principal);
  if (!person) return false;
  auto m = person->desktops.find(desktop);
  if (m == person->desktops.end() || m->second.role != domain::DesktopRole::Admin) return false;
  if (principal.kind == Principal::Kind::Device) {
    return device_desktop_rights(state, principal.id, desktop).has(SpaceCapability::ControlAgents);
  }
  return true;
}

std::vector<const Space*> visible_spaces(const AppState& state, const Principal& principal, Uuid desktop) {
  std::vector<const Space*> out;
  if (principal.kind == Principal::Kind::Agent) {
    // An agent's own space is returned without comparing it to `desktop`, and the list is empty if
    // the space is not found.
    if (const Space* own = state.agent_space(principal.id)) out.push_back(own);
    return out;
  }
  for (const Space& s : state.spaces) {
    if (s.desktop == desktop && principal_space_access(state, principal, s.id).member) out.push_back(&s);
  }
  return out;
}

}  // namespace detail

std::vector<const Space*> visible_spaces(const AppState& state, const Principal& principal, Uuid desktop) {
  return detail::visible_spaces(state, principal, desktop);
}

namespace {

// The rules fall into two groups by target: the Desktop rules and SpaceCreation need a desktop,
// the others a space. A new desktop rule must also be added to is_desktop_rule.
enum class Rule : std::uint8_t {
  ControlAgents,
  ConfigureAgents,
  ApprovePermissions,
  ManageSharing,
  SpaceRemoval,
  SpaceMembership,
  DesktopVisit,
  DesktopChange,
  DesktopAdmin,
  SpaceCreation,
};

// Selects the evaluator. A desktop target has a null `space`, which evaluate_in_space
// dereferences, so a desktop rule left out here would lead to a null access.
bool is_desktop_rule(Rule r) {
  return r == Rule::DesktopVisit || r == Rule::DesktopChange || r == Rule::DesktopAdmin || r == Rule::SpaceCreation;
}

// What an action touches: a space (already found to exist) or a desktop.
struct Target {
  // One of `space` and `desktop` is filled in, depending on the rule; in_space and on_desktop are
  // the two ways a target is built.
  Rule rule = Rule::ControlAgents;
  const Space* space = nullptr;
  Uuid desktop;
};

using MaybeTarget = std::optional<Target>;

// A space that is not found gives no target, and authorize_space_action then applies no space rule
// to the action.
MaybeTarget in_space(const Space* space, Rule rule) {
  if (!space) return std::nullopt;
  return Target{.rule = rule, .space = space};
}

MaybeTarget on_desktop(const AppState& state, Uuid desktop, Rule rule) {
  if (!state.desktop(desktop)) return std::nullopt;
  return Target{.rule = rule, .desktop = desktop};
}

// The space of an agent named by an optional member; without one, the acting
// agent's own space, else the desktop's default space.
const Space* named_or_own_space(const AppState& state, const Principal& principal, std::optional<Uuid> agent,
                                Uuid desktop) {
  // A named agent that does not exist gives null; it does not fall through to the acting agent's
  // or the default space.
  if (agent) return state.agent_space(*agent);
  if (principal.kind == Principal::Kind::Agent) return state.agent_space(principal.id);
  return state.default_space(desktop);
}

// A channel's or team's space: that of its first member, else its desktop's default space.
template <class Group>
const Space* group_space(const AppState& state, const std::vector<Group>& groups, Uuid id) {
  const Group* g = first_with_id(groups, id);
  if (!g) return nullptr;
  // The first member stands for the whole group, and later members are not consulted. The empty
  // case must come first because front() needs an element.
  if (g->members.empty()) return state.default_space(g->desktop);
  return state.agent_space(g->members.front());
}

const Space* task_space(const AppState& state, Uuid task) {
  const domain::Task* t = state.task(task);
  if (!t) return nullptr;
  // The assigned agent decides. An unassigned task belongs to the default space of its desktop,
  // and an unknown task gives null.
  if (t->assigned_agent) return state.agent_space(*t->assigned_agent);
  return state.default_space(t->desktop);
}

const Space* profile_space(const AppState& state, Uuid profile) {
  const domain::Profile* p = first_with_id(state.profiles, profile);
  return p ? state.agent_space(p->owner) : nullptr;
}

const Space* form_space(const AppState& state, Uuid form) {
  const domain::Form* f = first_with_id(state.forms, form);
  // A form belongs to the space of the agent that asked for it, so answering or approving it needs
  // rights there.
  return f ? state.agent_space(f->requester) : nullptr;
}

// The actions that act on no space or desktop of their own: the host's
// settings, providers and workflow presets, accounts, connectors, skills,
// devices and people, and a new desktop. The space rules leave them to the
// other checks.
template <class A>
constexpr bool kTouchesNoSpace =
    std::is_same_v<A, Action::CreateDesktop> || std::is_same_v<A, Action::UpdateProvider> ||
    std::is_same_v<A, Action::UpgradeProviderMajor> || std::is_same_v<A, Action::UpdateSettings> ||
    std::is_same_v<A, Action::SetWorkflowPreset> || std::is_same_v<A, Action::UpsertAccount> ||
    std::is_same_v<A, Action::RemoveAccount> || std::is_same_v<A, Action::UpsertConnector> ||
    std::is_same_v<A, Action::RemoveConnector> || std::is_same_v<A, Action::UpsertSkill> ||
    std::is_same_v<A, Action::RemoveSkill> || std::is_same_v<A, Action::UpsertDevice> ||
    std::is_same_v<A, Action::SetAccountHostBinding> || std::is_same_v<A, Action::RevokeDevice> ||
    std::is_same_v<A, Action::RemoveDevice> || std::is_same_v<A, Action::SetAccountSharing> ||
    std::is_same_v<A, Action::RenamePerson> || std::is_same_v<A, Action::LinkDevice>;

// A change of provider or account, or a raised permission, needs the right to
// configure agents; other changes only control.
bool weighty_change(const domain::AgentConfig& from, const domain::AgentConfig& to) {
  // Lowering the permission is not weighty, nor is any change outside these three fields. The last
  // comparison relies on permission values being ordered from weaker to stronger.
  return from.provider != to.provider || from.account != to.account || to.permission > from.permission;
}

[[nodiscard]] std::expected<MaybeTarget, AppError> target_of(const AppState& state, const Principal& principal,
                                               const Action& action) {
  using R = Rule;
  // Most actions name an agent, and the space that agent lives in becomes the target.
  auto agent_target = [&](Uuid agent, Rule rule) { return in_space(state.agent_space(agent), rule); };
  return std::visit(
      [&]<class A>(const A& a) -> std::expected<MaybeTarget, AppError> {
        // The three possible results differ: an error refuses the action, an empty value means no
        // space rule applies, and a target goes on to evaluation.
        if constexpr (std::is_same_v<A, Action::DeleteDesktop> || std::is_same_v<A, Action::SetLocalComputerAccess> ||
                      std::is_same_v<A, Action::AddPerson> || std::is_same_v<A, Action::SetDesktopRole>) {
          return on_desktop(state, a.desktop, R::DesktopAdmin);
        } else if constexpr (std::is_same_v<A, Action::SwitchDesktop>) {
          return on_desktop(state, a.desktop, R::DesktopVisit);
        } else if constexpr (std::is_same_v<A, Action::RenameDesktop> || std::is_same_v<A, Action::SetDesktopColor> ||
                             std::is_same_v<A, Action::SetDesktopAppearance> ||
                             std::is_same_v<A, Action::SetDesktopIntelligence> ||
                             std::is_same_v<A, Action::SetDesktopLayout> ||
                             std::is_same_v<A, Action::SetDesktopWallpaper>) {
          return on_desktop(state, a.desktop, R::DesktopChange);
        } else if constexpr (std::is_same_v<A, Action::SaveMemory> || std::is_same_v<A, Action::RenameAgent> ||
                             std::is_same_v<A, Action::SetAgentArchived> || std::is_same_v<A, Action::CancelAgent> ||
                             std::is_same_v<A, Action::SendMessage> || std::is_same_v<A, Action::MessageAgent> ||
                             std::is_same_v<A, Action::ReportActivity> || std::is_same_v<A, Action::RequestForm> ||
                             std::is_same_v<A, Action::RequestPermission>) {
          return agent_target(a.agent, R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::Delegate> || std::is_same_v<A, Action::DelegateWorkflow> ||
                             std::is_same_v<A, Action::StartWork> || std::is_same_v<A, Action::StartWorkflowWork> ||
                             std::is_same_v<A, Action::StartWorkflowJob> ||
                             std::is_same_v<A, Action::AcknowledgeWorkflowJob> ||
                             std::is_same_v<A, Action::ArchiveWorkflowJob> ||
                             std::is_same_v<A, Action::ActivateWorkflowJob>) {
          return agent_target(a.parent, R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::SaveSharedMemory> ||
                             std::is_same_v<A, Action::SetAgentAccount> || std::is_same_v<A, Action::DeleteAgent>) {
          return agent_target(a.agent, R::ConfigureAgents);
        } else if constexpr (std::is_same_v<A, Action::SetAgentConfig>) {
          const domain::Agent* agent = state.agent(a.agent);
          if (!agent) return MaybeTarget{};
          // Compares the requested configuration with the one now stored, so this must run before
          // the command is applied. Afterwards the two would be equal and the change would look
          // light.
          return agent_target(a.agent, weighty_change(agent->config, a.config) ? R::ConfigureAgents : R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::CallConnector>) {
          return agent_target(a.agent, R::ApprovePermissions);
        } else if constexpr (std::is_same_v<A, Action::CreateIndependentAgent> ||
                             std::is_same_v<A, Action::CreateDesktopAgent>) {
          return in_space(state.default_space(a.desktop), R::ConfigureAgents);
        } else if constexpr (std::is_same_v<A, Action::CreateIndependentAgentFromDefaults> ||
                             std::is_same_v<A, Action::OpenDocument>) {
          // Using the saved defaults chooses no provider, account or permission, so control is
          // enough, whereas the branch above brings a configuration and needs the right to
          // configure.
          return in_space(state.default_space(a.desktop), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::CreateAgent>) {
          return in_space(named_or_own_space(state, principal, a.parent, a.desktop), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::CreateTask>) {
          return in_space(named_or_own_space(state, principal, a.assigned_agent, a.desktop), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::OpenWindow> || std::is_same_v<A, Action::CreateProfile>) {
          return in_space(named_or_own_space(state, principal, a.owner, a.desktop), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::CreateChannel> || std::is_same_v<A, Action::CreateTeam>) {
          // The group does not exist yet, so the space comes from the requested members, by the
          // same first-member rule as group_space.
          const Space* s = a.members.empty() ? state.default_space(a.desktop) : state.agent_space(a.members.front());
          return in_space(s, R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::SetChannelMembers> || std::is_same_v<A, Action::PostChannel>) {
          return in_space(group_space(state, state.channels, a.channel), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::SetTeamMembers>) {
          return in_space(group_space(state, state.teams, a.team), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::ReturnWork> || std::is_same_v<A, Action::CancelWork>) {
          return in_space(task_space(state, a.task), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::CloseWindow> || std::is_same_v<A, Action::RenameWindow> ||
                             std::is_same_v<A, Action::UpdateNote> || std::is_same_v<A, Action::ArrangeWindow> ||
                             std::is_same_v<A, Action::SetBrowserProfile> ||
                             std::is_same_v<A, Action::BrowserOperation>) {
          return in_space(state.window_space(a.window), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::SwapWindows>) {
          const Space* first = state.window_space(a.window);
          if (!first) return MaybeTarget{};
          const Space* second = state.window_space(a.target);
          // Rights are evaluated in one space only, so both windows must be in it. A second window
          // without a space passes this test, and the first window's space is used.
          if (second && second->id != first->id) return fail("Windows in different spaces cannot swap places");
          return in_space(first, R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::RenameProfile> || std::is_same_v<A, Action::DeleteProfile>) {
          return in_space(profile_space(state, a.profile), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::UpdateForm> || std::is_same_v<A, Action::AnswerForm>) {
          return in_space(form_space(state, a.form), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::ApprovePermission>) {
          return in_space(form_space(state, a.form), R::ApprovePermissions);
        } else if constexpr (std::is_same_v<A, Action::SetSpaceLayout>) {
          return in_space(state.space(a.space), R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::SetSpaceDefaultAccount>) {
          return in_space(state.space(a.space), R::ConfigureAgents);
        } else if constexpr (std::is_same_v<A, Action::CreateSpaceAgent>) {
          // The same split as for agents on a desktop: giving a configuration needs the right to
          // configure, taking the defaults only control.
          return in_space(state.space(a.space), a.config ? R::ConfigureAgents : R::ControlAgents);
        } else if constexpr (std::is_same_v<A, Action::UpdateSpace> || std::is_same_v<A, Action::ShareSpace>) {
          return in_space(state.space(a.space), R::ManageSharing);
        } else if constexpr (std::is_same_v<A, Action::UnshareSpace>) {
          // A member leaving needs only membership; removing someone else needs sharing rights.
          const Person* acting = state.principal_person(principal);
          bool leaving = acting && acting->id == a.person;
          return in_space(state.space(a.space), leaving ? R::SpaceMembership : R::ManageSharing);
        } else if constexpr (std::is_same_v<A, Action::RemoveSpace>) {
          return in_space(state.space(a.space), R::SpaceRemoval);
        } else if constexpr (std::is_same_v<A, Action::CreateSpace>) {
          return on_desktop(state, a.desktop, R::SpaceCreation);
        } else {
          // A new action must say here what it touches: the build stops until it does.
          static_assert(kTouchesNoSpace<A>, "classify the action in target_of");
          return MaybeTarget{};
        }
      },
      action.v);
}

// The default covers ManageSharing. SpaceRemoval and SpaceMembership have messages of their own in
// evaluate_in_space and do not reach this function.
std::string_view capability_phrase(Rule rule) {
  switch (rule) {
    case Rule::ControlAgents:
      return "control its agents";
    case Rule::ConfigureAgents:
      return "configure its agents";
    case Rule::ApprovePermissions:
      return "approve permissions";
    default:
      return "manage sharing";
  }
}

// Maps the rules that rest on a single capability. The default is meant for ManageSharing; the
// remaining rules are settled before this is asked.
SpaceCapability capability_of(Rule rule) {
  switch (rule) {
    case Rule::ControlAgents:
      return SpaceCapability::ControlAgents;
    case Rule::ConfigureAgents:
      return SpaceCapability::ConfigureAgents;
    case Rule::ApprovePermissions:
      return SpaceCapability::ApprovePermissions;
    default:
      return SpaceCapability::ManageSharing;
  }
}

std::unexpected<AppError> not_a_member(const Space& space) {
  return fail(fmt::format("You are not a member of “{}”", space.name));
}

[[nodiscard]] std::expected<void, AppError> evaluate_in_space(const AppState& state, const Principal& principal,
                                                const Person& acting, const Target& target) {
  const Space* space = state.space(target.space->id);
  if (!space) return fail("Space is unavailable");
  // Membership rights and the admin role are looked up separately because they count differently.
  // Being an admin allows removal and managing sharing even without membership, but not
  // controlling or configuring agents or approving permissions.
  SpaceRights rights = principal_space_access(state, principal, space->id);
  bool admin = detail::principal_desktop_membership(state, principal, space->desktop);
  switch (target.rule) {
    case Rule::SpaceMembership:
      if (!rights.member) return not_a_member(*space);
      return {};
    case Rule::SpaceRemoval: {
      if (admin) return {};
      auto m = space->members.find(acting.id);
      // Being the owner is not enough on a device that does not reach the desktop: rights.member
      // includes the device's own access, while the role comes from the person alone.
      if (rights.member && m != space->members.end() && m->second.role == domain::SpaceRole::Owner) return {};
      return fail(fmt::format("Only an owner of “{}” or a desktop admin can remove it", space->name));
    }
    default: {
      if (rights.has(capability_of(target.rule))) return {};
      if (target.rule == Rule::ManageSharing && admin) return {};
      // Someone outside the space is told so first; the message about a missing capability is left
      // for members.
      if (!rights.member) return not_a_member(*space);
      return fail(
          fmt::format("Your access to “{}” does not allow you to {}", space->name, capability_phrase(target.rule)));
    }
  }
}

[[nodiscard]] std::expected<void, AppError> evaluate_on_desktop(const AppState& state, const Principal& principal,
                                                  const Person& acting, const Target& target) {
  Uuid desktop = target.desktop;
  switch (target.rule) {
    case Rule::DesktopVisit:
      if (detail::principal_desktop_membership(state, principal, desktop)) return {};
      // One visible space on the desktop is enough to switch to it, so people with a shared space
      // need no desktop role.
      if (!detail::visible_spaces(state, principal, desktop).empty()) return {};
      return fail("No space on this desktop is shared with you");
    case Rule::DesktopChange: {
      // The default space stands in for the desktop: controlling it allows changes to the desktop
      // without being an admin. Its absence is an error even for admins, because it is looked up
      // first.
      const Space* main = state.default_space(desktop);
      if (!main) return fail("Desktop is unavailable");
      if (detail::principal_desktop_membership(state, principal, desktop)) return {};
      if (principal_space_access(state, principal, main->id).has(SpaceCapability::ControlAgents)) return {};
      return fail(fmt::format("Only desktop admins and people who control “{}” can change this desktop", main->name));
    }
    case Rule::DesktopAdmin:
      if (detail::principal_desktop_membership(state, principal, desktop)) return {};
      return fail("This requires a desktop admin");
    default: {  // space creation
      auto m = acting.desktops.find(desktop);
      if (m == acting.desktops.end()) return fail("You are not a member of this desktop");
      // create_spaces is consulted for the Member role alone; other desktop roles pass without it.
      if (m->second.role == domain::DesktopRole::Member && !m->second.create_spaces) {
        return fail("Ask a desktop admin for permission to create spaces");
      }
      // Agents were already turned away in authorize_space_action, so what remains after the user
      // is a device, which must control the desktop in addition to its person's permission.
      if (principal.kind == Principal::Kind::User) return {};
      if (device_desktop_rights(state, principal.id, desktop).has(SpaceCapability::ControlAgents)) return {};
      return fail("This device cannot change this desktop");
    }
  }
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> authorize_space_action(const AppState& state, const Principal& principal,
                                                     const Action& action) {
  // A state without people has no memberships to judge by, so the space rules are off and all
  // actions pass here.
  if (state.people.empty()) return {};
  auto found = target_of(state, principal, action);
  if (!found) return std::unexpected(std::move(found.error()));
  // The outer value holds an error, the inner one says whether there is a target. Both must be
  // tested before the double dereference below.
  if (!*found) return {};
  const Target& target = **found;

  if (principal.kind == Principal::Kind::Agent) {
    const Space* own = state.agent_space(principal.id);
    if (!own) return fail("The agent's space is unavailable");
    // Desktop targets carry a null space. These three rules and SpaceCreation must therefore
    // return before the comparison further down reads target.space->id.
    if (target.rule == Rule::DesktopVisit || target.rule == Rule::DesktopChange || target.rule == Rule::DesktopAdmin) {
      return {};
    }
    if (target.rule == Rule::SpaceMembership || target.rule == Rule::SpaceCreation) {
      return fail("Agents cannot manage spaces or people");
    }
    if (target.space->id == own->id) return {};
    return fail("Agents can act only inside their own space");
  }

  // A person is required from here on. A principal that maps to none is refused, even for rules
  // that would not look at the person's roles.
  const Person* acting = state.principal_person(principal);
  if (!acting) return fail("This device is not assigned to a person");
  if (is_desktop_rule(target.rule)) return evaluate_on_desktop(state, principal, *acting, target);
  return evaluate_in_space(state, principal, *acting, target);
}

// Counts one turn for each StartAgent or SendPrompt effect, per pair of account and person. With
// no earlier record, a start followed by a prompt on the same account gives one record with 1
// turn, then 2. Agents, spaces or accounts that cannot be found are skipped without an error.
void record_account_usage(AppState& state, const Principal& principal, std::span<const commands::Effect> effects) {
  if (state.people.empty()) return;
  // Stays empty when the principal maps to no person. Such turns are still counted, in a record
  // without a person, since the search compares the optional as a whole.
  std::optional<Uuid> person;
  if (const Person* p = state.principal_person(principal)) person = p->id;
  for (const commands::Effect& effect : effects) {
    Uuid agent_id;
    if (const auto* start = std::get_if<commands::Effect::StartAgent>(&effect.v)) {
      agent_id = start->agent;
    } else if (const auto* prompt = std::get_if<commands::Effect::SendPrompt>(&effect.v)) {
      agent_id = prompt->agent;
    } else {
      continue;
    }
    const domain::Agent* agent = state.agent(agent_id);
    if (!agent) continue;
    const Space* space = state.agent_space(agent_id);
    if (!space) continue;
    std::optional<Uuid> account = agent->config.account;
    // The agent's own account comes first, then the space's default for its provider. With neither
    // there is no account to charge the turn to.
    if (!account) {
      auto it = space->default_accounts.find(agent->config.provider);
      if (it == space->default_accounts.end()) continue;
      account = it->second;
    }
    auto usage = std::ranges::find_if(
        state.account_usage, [&](const domain::AccountUsage& u) { return u.account == *account && u.person == person; });
    if (usage != state.account_usage.end()) {
      // The counter stops at its maximum instead of wrapping round to 0; the revision is still
      // updated.
      if (usage->turns != std::numeric_limits<std::uint64_t>::max()) ++usage->turns;
      usage->last_revision = state.revision;
      continue;
    }
    // The limit stops new records only. Pairs already recorded are handled above and go on
    // counting when the list is full.
    if (state.account_usage.size() >= kMaxUsageRecords) continue;
    state.account_usage.push_back(
        domain::AccountUsage{.account = *account, .person = person, .turns = 1, .last_revision = state.revision});
  }
}

}  // namespace zintu::access
