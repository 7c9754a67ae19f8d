/*
 * Builds the part of the host's state a paired device may see, and runs the commands it sends. The
 * view starts as an empty state: the device's grants select the desktops, those desktops decide
 * which agents, tasks, windows and other records stay, and the space restriction is applied last.
 * Commands run on the host under the device's principal, and their refusals are reduced to fixed
 * texts. Both entry points check the hosting switch before they reach for the host.
 */
#include "remote_hosting/device_view.h"

#include <algorithm>
#include <set>
#include <type_traits>
#include <variant>

#include "host/execute.h"
#include "host/handle.h"
#include "host/state.h"
#include "zintu/access/provider_access.h"
#include "zintu/commands/action.h"
#include "zintu/domain/rules.h"
#include "zintu/spaces/device_view.h"

namespace zintu::remote_hosting {

using remote_service::hosting_enabled;
using remote_service::RemoteState;
using remote_service::upgrade_host;

using remote::HostCallbackError;

namespace {

// Drops the items whose desktop is not in `visible`; the second overload does the same for lists
// held as SharedList.
template <class T>
void keep_visible_members(std::vector<T>& items, const std::set<Uuid>& visible) {
  std::erase_if(items, [&](const T& item) { return !visible.contains(item.desktop); });
}
template <class T>
void keep_visible_members(domain::SharedList<T>& items, const std::set<Uuid>& visible) {
  items.erase_if([&](const T& item) { return !visible.contains(item.desktop); });
}

HostCallbackError view_denied() { return HostCallbackError::denied(std::string(kDesktopViewingDenied)); }

// True only for the Snapshot and Evaluate browser operations; other actions are left to the host's
// own rules.
bool refuses_remote_script(const commands::Action& action) {
  const auto* op = std::get_if<commands::Action::BrowserOperation>(&action.v);
  if (!op) return false;
  using B = commands::BrowserOperation;
  return std::holds_alternative<B::Snapshot>(op->operation.v) || std::holds_alternative<B::Evaluate>(op->operation.v);
}

// Whether `failure` is the command rules' refusal of the provider account of
// the agent a provider terminal opens for: the same check, run on the state
// the command was loaded against, refuses with the same text.
bool is_terminal_account_refusal(const domain::AppState& state, const domain::Principal& principal,
                                 const commands::Action& action, const AppError& failure) {
  const auto* open = std::get_if<commands::Action::OpenWindow>(&action.v);
  if (!open || open->kind != domain::WindowKind::ProviderTerminal) return false;
  const domain::Desktop* desktop = state.desktop(open->desktop);
  if (!desktop) return false;
  // A terminal opened without an owner is checked against the desktop's main agent.
  const Uuid agent = open->owner ? *open->owner : desktop->main_agent;
  if (!state.agent(agent)) return false;
  // The texts must match as well: a command can fail for another reason while this check would
  // refuse too, and such a failure keeps the general denial.
  auto checked = access::check_agent_account_access(state, principal, agent);
  return !checked && checked.error().message() == failure.message();
}

}  // namespace

std::optional<domain::AppState> device_view_of(const domain::AppState& state, const Uuid& device) {
  auto own = std::ranges::find_if(state.devices, [&](const domain::Device& d) { return d.id == device; });
  if (own == state.devices.end() || own->revoked) return std::nullopt;
  const domain::Device device_entry = *own;

  domain::AppState view;
  view.revision = state.revision;
  std::set<Uuid> visible;
  for (const domain::Desktop& desktop : state.desktops) {
    if (!domain::device_has_desktop_grant(device_entry, desktop.id)) continue;
    visible.insert(desktop.id);
    // The blanking is done on a copy, so the loaded state keeps its values.
    domain::Desktop kept = desktop;
    kept.intelligence = {};
    kept.local_computer_access = false;
    view.desktops.push_back(std::move(kept));
  }
  // An unknown or revoked device has already left above; one with no grant on an existing desktop
  // leaves here. The front() call below relies on this.
  if (view.desktops.empty()) return std::nullopt;
  // With desktops A, B and C in the state, grants on B and C, and A active on the host, the view's
  // active desktop becomes B.
  view.active_desktop = visible.contains(state.active_desktop) ? state.active_desktop : view.desktops.front().id;

  view.agents = state.agents;
  keep_visible_members(view.agents, visible);
  // The device learns that an agent exists, but its configuration, thread and provider session are
  // blanked.
  for (domain::Agent& agent : view.agents) {
    agent.config = {};
    agent.thread.reset();
    agent.provider_session.reset();
    agent.provider_session_scope.reset();
  }
  view.tasks = state.tasks;
  keep_visible_members(view.tasks, visible);
  for (std::size_t i = 0; i < view.tasks.size(); ++i) {
    domain::Task& task = view.tasks.edit(i);
    task.workspace.reset();
    task.work.reset();
  }
  view.windows = state.windows;
  keep_visible_members(view.windows, visible);
  view.profiles = state.profiles;
  keep_visible_members(view.profiles, visible);
  view.channels = state.channels;
  keep_visible_members(view.channels, visible);
  view.teams = state.teams;
  keep_visible_members(view.teams, visible);
  view.messages = state.messages;
  keep_visible_members(view.messages, visible);
  view.forms = state.forms;
  keep_visible_members(view.forms, visible);

  domain::Device shown = device_entry;
  // Grants are rebuilt from the kept desktops, so one for a desktop that is gone from the state
  // disappears. The checks read `device_entry` because the grants of `shown` are already cleared.
  shown.grants.clear();
  for (const domain::Desktop& desktop : view.desktops) {
    shown.grants.push_back(domain::DeviceGrant{desktop.id, domain::device_can_control(device_entry, desktop.id),
                                               domain::device_can_configure_agents(device_entry, desktop.id),
                                               domain::device_can_approve_permissions(device_entry, desktop.id)});
  }
  shown.access = domain::DeviceAccess{};
  // The caller is the only device in the view; other paired devices are not copied.
  view.devices.push_back(std::move(shown));

  // This needs the filtered agents: an archived id is kept only if its agent is in the view.
  for (const Uuid& id : state.archived_agent_ids) {
    if (view.agent(id)) view.archived_agent_ids.insert(id);
  }
  // These four are copied whole, with no filter by desktop. The restriction below gets the full
  // state beside the view and must come after everything is filled in.
  view.people = state.people;
  view.spaces = state.spaces;
  view.account_sharing = state.account_sharing;
  view.account_usage = state.account_usage;
  spaces::restrict_state_view(state, view, domain::Principal::device(device));
  return view;
}

// Once hosting is on, a missing host, a failed load and an empty view give the same denial, so the
// device cannot tell them apart.
remote::HandlerResult<wire::Snapshot> device_state_view(RemoteState& state, const remote::SessionCaller& caller) {
  if (!hosting_enabled(state)) return std::unexpected(HostCallbackError::denied(std::string(kHostingDisabled)));
  auto host = upgrade_host(state);
  if (!host) return std::unexpected(view_denied());
  auto loaded = host::shared_app_state(**host);
  if (!loaded) return std::unexpected(view_denied());
  auto view = device_view_of(**loaded, caller.device);
  if (!view) return std::unexpected(view_denied());
  const std::uint64_t revision = view->revision;
  return wire::Snapshot{revision, std::move(*view)};
}

remote::HandlerResult<wire::CommandOutcome> device_command(RemoteState& state, const remote::SessionCaller& caller,
                                                           commands::CommandEnvelope envelope) {
  if (!hosting_enabled(state)) return std::unexpected(HostCallbackError::denied(std::string(kHostingDisabled)));
  if (refuses_remote_script(envelope.action)) {
    return std::unexpected(HostCallbackError::denied(std::string(kRemoteScriptDisabled)));
  }
  auto host = upgrade_host(state);
  if (!host) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  // Loaded before the command runs, and used only to explain a refusal; execute_command decides
  // whether the command goes through.
  auto loaded = host::shared_app_state(**host);
  if (!loaded) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  const domain::Principal principal = domain::Principal::device(caller.device);
  // Copied because the envelope is moved into the call, while a refusal still needs the action.
  const commands::Action action = envelope.action;
  auto receipt = host::execute_command(**host, principal, std::move(envelope));
  if (!receipt) {
    if (is_terminal_account_refusal(**loaded, principal, action, receipt.error())) {
      return std::unexpected(HostCallbackError::denied(std::string(kTerminalAccountRefused)));
    }
    return std::unexpected(HostCallbackError::denied(std::string(kCommandDenied)));
  }
  // The receipt goes back to the device without its effects. The status revision rises only for a
  // command that succeeded.
  receipt->effects.clear();
  state.status_revision.fetch_add(1);
  return wire::CommandOutcome{std::move(*receipt), std::nullopt};
}

}  // namespace zintu::remote_hosting
