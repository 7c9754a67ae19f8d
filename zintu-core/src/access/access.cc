/*
 * Decides whether a principal (user, agent or device) may do what it asks, by reading the
 * application state. Checks return success or the first refusal they meet, so their order decides
 * which message the caller sees. authorize_desktop_access is the base on which the checks for
 * agents, groups, settings and permission approval build. authorize_command is the entry for a new
 * command and authenticates the principal before anything else; authorize_replay decides again,
 * for devices alone, against the state it is given. Device rights come from the device record's
 * grants, and membership of the directory or browser sets selects which rule applies.
 */
#include "zintu/access/access.h"

#include <algorithm>
#include <variant>

#include "action_access.h"
#include "lookup.h"
#include "zintu/access/provider_access.h"
#include "zintu/access/space_access.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"

namespace zintu::access {

using domain::Agent;
using domain::AppState;
using domain::Device;
using domain::Principal;

namespace detail {

// Returns the first record with this identifier even when it is revoked, which lets callers answer
// "device is revoked" instead of "unknown". The pointer refers into `state.devices` and must not
// outlive a change to it. With a revoked record ahead of a live one under the same identifier,
// this yields the revoked one and live_device the other.
const Device* first_device(const AppState& state, Uuid id) {
  for (const Device& d : state.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Skips revoked records and goes on searching, so null means either an unknown identifier or one
// with revoked records only; callers cannot tell which from the result.
const Device* live_device(const AppState& state, Uuid id) {
  for (const Device& d : state.devices) {
    if (d.id == id && !d.revoked) return &d;
  }
  return nullptr;
}

}  // namespace detail

namespace {

constexpr std::string_view kRequiresUserOrDevice = "requires user or authorized device";
constexpr std::string_view kRequiresSettings = "requires local user or Settings management permission";

bool is_agent(const Principal& p) { return p.kind == Principal::Kind::Agent; }
bool is_device(const Principal& p) { return p.kind == Principal::Kind::Device; }
bool is_user(const Principal& p) { return p.kind == Principal::Kind::User; }

// Needs no separate revocation test, because device_can_manage_settings refuses revoked records.
bool has_settings_management(const AppState& state, Uuid device) {
  return std::ranges::any_of(state.devices,
                             [&](const Device& d) { return d.id == device && device_can_manage_settings(d); });
}

// The rest of authorize_settings_or_configuration and authorize_agent_configuration
// once the principal is known to be a device allowed to configure: FullAccess
// also needs permission approval.
[[nodiscard]] Checked full_access_approval(const AppState& state, const Principal& principal, Uuid desktop,
                             const domain::AgentConfig& config) {
  // Any other permission adds no condition to what the caller has already checked.
  if (config.permission != domain::Permission::FullAccess) return {};
  return authorize_permission_approval(state, principal, desktop);
}

}  // namespace

std::string principal_to_string(const Principal& principal) {
  switch (principal.kind) {
    case Principal::Kind::User:
      return "user";
    case Principal::Kind::Agent:
      return "agent:" + principal.id.to_string();
    case Principal::Kind::Device:
      return "device:" + principal.id.to_string();
  }
  return "user";
}

// Managing settings takes all the grants at once: a device with SettingsAccess::Manage whose
// control does not cover all desktops is refused. Revocation is part of the test, so a record from
// first_device can be passed directly.
bool device_can_manage_settings(const Device& device) {
  return !device.revoked && device.access.all_desktops && device.access.control &&
         device.access.settings == domain::SettingsAccess::Manage;
}

bool is_directory_device(const AppState& state, Uuid device) {
  return state.provider_accounts.devices.contains(device);
}

bool is_browser_device(const AppState& state, Uuid device) {
  // `account_host` may be absent, so it is tested before its device set is read; without a host no
  // device counts as a browser device.
  return state.account_host && state.account_host->browser_devices.contains(device);
}

// Establishes only that the principal exists and, for a device, is not revoked. It grants nothing
// on any desktop.
[[nodiscard]] Checked authenticate_principal(const AppState& state, const Principal& principal) {
  switch (principal.kind) {
    case Principal::Kind::User:
      return {};
    case Principal::Kind::Agent:
      if (!state.agent(principal.id)) return fail("unknown authenticated agent");
      return {};
    case Principal::Kind::Device: {
      const Device* d = detail::first_device(state, principal.id);
      if (!d) return fail("unknown authenticated device");
      if (d->revoked) return fail("device is revoked");
      return {};
    }
  }
  return {};
}

// An agent is confined to the one desktop it belongs to, while a device needs a live record and a
// control grant for this desktop. The desktop's existence is tested before the principal's kind,
// so even the user is refused for an unknown identifier.
[[nodiscard]] Checked authorize_desktop_access(const AppState& state, const Principal& principal, Uuid desktop) {
  if (!state.desktop(desktop)) return fail("desktop does not exist");
  switch (principal.kind) {
    case Principal::Kind::User:
      return {};
    case Principal::Kind::Agent: {
      const Agent* a = state.agent(principal.id);
      if (!a) return fail("agent missing");
      if (a->desktop != desktop) return fail("cross-desktop access denied");
      return {};
    }
    case Principal::Kind::Device: {
      const Device* d = detail::live_device(state, principal.id);
      if (!d) return fail("device unavailable");
      if (!domain::device_can_control(*d, desktop)) return fail("device has no desktop control grant");
      return {};
    }
  }
  return {};
}

// The desktop check runs first, so an agent from another desktop gets "cross-desktop access
// denied" and only one on this desktop gets the message about its kind.
[[nodiscard]] Checked authorize_user_or_device(const AppState& state, const Principal& principal, Uuid desktop) {
  if (auto ok = authorize_desktop_access(state, principal, desktop); !ok) return ok;
  if (is_agent(principal)) return fail(std::string(kRequiresUserOrDevice));
  return {};
}

[[nodiscard]] Checked require_local_user(const AppState&, const Principal& principal) {
  if (!is_user(principal)) return fail("requires local user");
  return {};
}

[[nodiscard]] Checked require_settings_management(const AppState& state, const Principal& principal) {
  if (is_user(principal)) return {};
  if (is_device(principal) && has_settings_management(state, principal.id)) return {};
  return fail(std::string(kRequiresSettings));
}

// An agent may act on itself and, with `allow_child`, on its direct children. If A is the parent
// of B and B of C, A reaches B but not C, since only one `parent` link is compared. Users and
// devices need no more than access to the agent's desktop.
[[nodiscard]] Checked authorize_agent_access(const AppState& state, const Principal& principal, Uuid agent, bool allow_child) {
  const Agent* a = state.agent(agent);
  if (!a) return fail("agent does not exist");
  if (auto ok = authorize_desktop_access(state, principal, a->desktop); !ok) return ok;
  if (is_agent(principal) && principal.id != agent) {
    if (allow_child && a->parent == principal.id) return {};
    return fail("agent ownership denied");
  }
  return {};
}

// For a user or device the desktop check is the whole answer and `members` is not read, so unknown
// members are not noticed here. An agent P must list itself, and each other member must be its
// direct child on P's own desktop: {P, child} passes, {child} alone and the empty list fail.
[[nodiscard]] Checked authorize_group_members(const AppState& state, const Principal& principal, Uuid desktop,
                                std::span<const Uuid> members) {
  if (auto ok = authorize_desktop_access(state, principal, desktop); !ok) return ok;
  if (!is_agent(principal)) return {};
  if (std::ranges::find(members, principal.id) == members.end()) return fail("creator must be a group member");
  for (Uuid member : members) {
    const Agent* a = state.agent(member);
    if (!a) return fail("agent does not exist");
    if (auto ok = authorize_desktop_access(state, principal, a->desktop); !ok) return ok;
    if (member != principal.id && a->parent != principal.id) return fail("agent ownership denied");
  }
  return {};
}

// A directory device has two ways to pass: a grant to configure agents on the agent's desktop or,
// failing that, settings management. Other devices have only the second.
[[nodiscard]] Checked authorize_agent_settings(const AppState& state, const Principal& principal, Uuid agent) {
  const Agent* a = state.agent(agent);
  if (!a) return fail("agent missing");
  if (auto ok = authorize_desktop_access(state, principal, a->desktop); !ok) return ok;
  if (is_agent(principal)) return fail(std::string(kRequiresUserOrDevice));
  if (is_user(principal)) return {};
  if (is_directory_device(state, principal.id)) {
    const Device* d = detail::live_device(state, principal.id);
    if (d && domain::device_can_configure_agents(*d, a->desktop)) return {};
  }
  if (has_settings_management(state, principal.id)) return {};
  return fail(std::string(kRequiresSettings));
}

// An agent can act only for itself, so a parent is refused for its child, and archiving ends that
// right. Others may pass only with empty `notes`: the user with "" succeeds and with "x" is
// refused, as is a device that manages settings.
[[nodiscard]] Checked authorize_agent_ownership(const AppState& state, const Principal& principal, Uuid agent,
                                  std::string_view notes) {
  const Agent* a = state.agent(agent);
  if (!a) return fail("agent does not exist");
  if (auto ok = authorize_desktop_access(state, principal, a->desktop); !ok) return ok;
  if (is_agent(principal)) {
    if (principal.id != agent) return fail("agent ownership denied");
    if (state.archived_agent_ids.contains(agent)) return fail("agent is archived");
    return {};
  }
  if (is_device(principal) && !has_settings_management(state, principal.id)) {
    return fail(std::string(kRequiresSettings));
  }
  if (!notes.empty()) return fail("only the owning agent may publish shared notes");
  return {};
}

[[nodiscard]] Checked authorize_agent_configuration(const AppState& state, const Principal& principal, Uuid desktop,
                                      const domain::AgentConfig& config) {
  if (auto ok = authorize_desktop_access(state, principal, desktop); !ok) return ok;
  if (is_agent(principal)) return fail(std::string(kRequiresUserOrDevice));
  if (is_user(principal)) return {};
  // Control of the desktop, already established above, is not enough; the device also needs the
  // grant to configure agents there.
  const Device* d = detail::live_device(state, principal.id);
  if (!d || !domain::device_can_configure_agents(*d, desktop)) {
    return fail("device cannot configure agents on this desktop");
  }
  return full_access_approval(state, principal, desktop, config);
}

// A directory device is judged by its agent configuration grant alone, with no fallback to
// settings management, unlike in authorize_agent_settings. Other devices need settings management.
// On both paths FullAccess also requires permission approval.
[[nodiscard]] Checked authorize_settings_or_configuration(const AppState& state, const Principal& principal, Uuid desktop,
                                            const domain::AgentConfig& config) {
  if (is_device(principal) && is_directory_device(state, principal.id)) {
    return authorize_agent_configuration(state, principal, desktop, config);
  }
  if (auto ok = authorize_desktop_access(state, principal, desktop); !ok) return ok;
  if (is_agent(principal)) return fail(std::string(kRequiresUserOrDevice));
  if (is_user(principal)) return {};
  if (!has_settings_management(state, principal.id)) return fail(std::string(kRequiresSettings));
  return full_access_approval(state, principal, desktop, config);
}

[[nodiscard]] Checked authorize_permission_approval(const AppState& state, const Principal& principal, Uuid desktop) {
  if (auto ok = authorize_desktop_access(state, principal, desktop); !ok) return ok;
  if (is_agent(principal)) return fail(std::string(kRequiresUserOrDevice));
  if (is_user(principal)) return {};
  // The desktop check accepts any live record, whereas this reads the first one, so the revocation
  // test below matters when a revoked record precedes a live one with the same identifier.
  const Device* d = detail::first_device(state, principal.id);
  if (!d) return fail("device missing");
  if (d->revoked || !domain::device_can_approve_permissions(*d, desktop)) return fail("device cannot approve permissions");
  return {};
}

// An extra condition for browser devices only; success for anyone else means "not concerned", not
// "authorized", so it must be combined with the other checks in authorize_command.
[[nodiscard]] Checked authorize_browser_agent_configuration(const AppState& state, const Principal& principal,
                                              const commands::CommandEnvelope& envelope) {
  if (!is_device(principal) || !is_browser_device(state, principal.id)) return {};
  using commands::Action;
  // Every case that leaves the switch by `break` must set this, because it is dereferenced
  // afterwards.
  std::optional<Uuid> desktop;
  // The desktop of the named parent agent, for actions that carry an
  // explicit configuration under a parent.
  auto parent_desktop = [&](Uuid parent) -> std::expected<Uuid, AppError> {
    const Agent* p = state.agent(parent);
    if (!p) return fail("parent missing");
    return p->desktop;
  };
  const auto& v = envelope.action.v;
  // The classification must agree with the action's actual type: std::get throws on a mismatch.
  switch (detail::action_access(envelope.action).browser) {
    case detail::BrowserConfiguration::Agent: {
      const Agent* agent = state.agent(std::get<Action::SetAgentConfig>(v).agent);
      if (!agent) return fail("agent missing");
      desktop = agent->desktop;
      break;
    }
    case detail::BrowserConfiguration::NewAgent: {
      const auto& a = std::get<Action::CreateAgent>(v);
      // Creating an agent without an explicit configuration is not configuring one, so the extra
      // grant is not asked for.
      if (!a.config) return {};
      desktop = a.desktop;
      break;
    }
    case detail::BrowserConfiguration::ParentAgent: {
      const auto* delegate = std::get_if<Action::Delegate>(&v);
      const auto* start = std::get_if<Action::StartWork>(&v);
      // Exactly one of the two pointers is set as long as ParentAgent is given only to Delegate
      // and StartWork; another action classified so would dereference a null `start`.
      if (delegate ? !delegate->config : !start->config) return {};
      auto d = parent_desktop(delegate ? delegate->parent : start->parent);
      if (!d) return std::unexpected(std::move(d.error()));
      desktop = *d;
      break;
    }
    case detail::BrowserConfiguration::None:
      return {};
  }
  const Device* d = detail::live_device(state, principal.id);
  if (!d || !domain::device_can_configure_agents(*d, *desktop)) {
    return fail("browser cannot configure agents on this desktop");
  }
  return {};
}

bool is_settings_action(const commands::Action& action) { return detail::action_access(action).settings; }

[[nodiscard]] Checked authorize_command(const AppState& state, const Principal& principal,
                          const commands::CommandEnvelope& envelope) {
  // Must come first, so that an unknown or revoked device is refused as such and not with a later
  // check's message.
  if (auto ok = authenticate_principal(state, principal); !ok) return ok;
  if (auto ok = authorize_browser_agent_configuration(state, principal, envelope); !ok) return ok;
  if (auto ok = authorize_space_action(state, principal, envelope.action); !ok) return ok;
  if (auto ok = authorize_provider_access(state, principal, envelope); !ok) return ok;
  // Shared memory is the one action whose ownership is checked directly here, since the answer
  // also depends on the notes it carries.
  if (const auto* a = std::get_if<commands::Action::SaveSharedMemory>(&envelope.action.v)) {
    return authorize_agent_ownership(state, principal, a->agent, a->notes);
  }
  return {};
}

// Users and agents pass at once. Cases that return inside the switch take their desktop or agent
// from the action, or need none, so they succeed even without `scope`. The Scoped and
// PermissionApproval cases go on to require it and control of that desktop.
[[nodiscard]] Checked authorize_replay(const AppState& state, const Principal& principal, const commands::Action& action,
                         std::optional<Uuid> scope) {
  if (!is_device(principal)) return {};
  using A = commands::Action;
  using R = detail::ReplayCheck;
  const auto& v = action.v;
  const R check = detail::action_access(action).replay;
  switch (check) {
    case R::AgentSettings:
      return authorize_agent_settings(state, principal, std::get<A::SetAgentAccount>(v).agent);
    case R::SettingsOrConfiguration: {
      const auto& a = std::get<A::CreateIndependentAgent>(v);
      return authorize_settings_or_configuration(state, principal, a.desktop, a.config);
    }
    case R::AgentConfiguration: {
      const auto& a = std::get<A::CreateDesktopAgent>(v);
      return authorize_agent_configuration(state, principal, a.desktop, a.config);
    }
    case R::Settings:
      return require_settings_management(state, principal);
    case R::Unscoped:
      return {};
    case R::Scoped:
    case R::PermissionApproval:
      break;
  }
  if (!scope) return fail("receipt has no device scope");
  if (auto ok = authorize_desktop_access(state, principal, *scope); !ok) return ok;
  if (check == R::PermissionApproval) return authorize_permission_approval(state, principal, *scope);
  return {};
}

}  // namespace zintu::access
