/*
 * Decides what a paired device may choose when it starts an agent, and refuses it when its rights
 * fall short. Both public calls take one path: device_call_front yields the host and a loaded
 * state, device_launcher_choices decides on that state alone, and the desktop call then moves the
 * result into a wider answer with the provider list. Rights belong to a space, so device, desktop
 * and space are settled before any account is looked at. Refusals pass upward unchanged.
 */
#include "remote_hosting/launcher.h"

#include <algorithm>

#include "host/handle.h"
#include "host/state.h"
#include "remote_hosting/launcher_choices.h"
#include "zintu/access/provider_access.h"
#include "zintu/access/space_access.h"
#include "zintu/domain/rules.h"
#include "zintu/os/utf8.h"

namespace zintu::remote_hosting {

using remote_service::hosting_enabled;
using remote_service::RemoteState;
using remote_service::upgrade_host;
namespace {

using remote::HostCallbackError;

constexpr std::size_t kLabelCharacters = 100;

// Steps over one UTF-8 sequence per turn, so the cut falls between characters and not inside one.
// With count 2, "aéb" moves end to 1 and then to 3, giving the three bytes of "aé".
std::string first_label_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; end < text.size() && taken < count; ++taken) {
    end += os::utf8_sequence_at(text, end).length;
  }
  return std::string(text.substr(0, std::min(end, text.size())));
}

// The launcher's answer before the desktop launcher adds its providers.
remote::HandlerResult<wire::LauncherOptions> device_launcher_choices(const domain::AppState& state, const Uuid& device,
                                                              const Uuid& desktop, std::optional<Uuid> space_id) {
  const domain::Device* record = caller_device_record(state, device);
  // The null test must come first, as the next operand dereferences the record. An unknown device,
  // a missing right and an unknown desktop share one denial, so the caller cannot tell them apart.
  if (record == nullptr || !domain::device_can_configure_agents(*record, desktop) || !state.desktop(desktop)) {
    return std::unexpected(HostCallbackError::denied(std::string(kLauncherNeedsSettings)));
  }
  // The default space is used only when no id was given; an unknown id does not fall back to it.
  const domain::Space* space = space_id ? state.space(*space_id) : state.default_space(desktop);
  // A space of another desktop counts as not found, so rights held there do not carry over to this
  // one.
  if (space != nullptr && space->desktop != desktop) space = nullptr;
  const domain::Principal principal = domain::Principal::device(device);
  const access::SpaceRights rights =
      space != nullptr ? access::principal_space_access(state, principal, space->id) : access::SpaceRights{};
  if (space == nullptr || !rights.has(domain::SpaceCapability::ConfigureAgents)) {
    return std::unexpected(HostCallbackError::denied(std::string(kConfigurationNotInSpace)));
  }

  wire::LauncherOptions options;
  options.desktop = desktop;
  options.can_approve = rights.has(domain::SpaceCapability::ApprovePermissions);
  const domain::Settings& settings = state.settings;
  options.config = settings.roles.worker ? *settings.roles.worker : settings.main_config;
  // Without the approval right, a FullAccess starting point is lowered to Workspace; other
  // permissions stay as configured.
  if (options.config.permission == domain::Permission::FullAccess && !options.can_approve) {
    options.config.permission = domain::Permission::Workspace;
  }
  // Clearing an unusable account leaves the space's default in its place; disallow_default below
  // tells whether that default is open to the device.
  if (options.config.account &&
      !account_usable_in_space(state, principal, *space, options.config.provider, options.config.account)) {
    options.config.account.reset();
  }
  options.disallow_default = !account_usable_in_space(state, principal, *space, options.config.provider, std::nullopt);
  for (const domain::Account& account : state.accounts) {
    // Counts accepted accounts, not scanned ones: of 200 accounts with 50 usable, all 50 are
    // listed.
    if (options.accounts.size() == kMostAccountChoices) break;
    if (!account_usable_in_space(state, principal, *space, account.provider, account.id)) continue;
    options.accounts.push_back(wire::LauncherAccountChoice{account.id, account.provider,
                                                           account_choice_label(state, device, account),
                                                           account.access});
  }
  if (wire::validate_launcher_options(options, desktop)) {
    return std::unexpected(HostCallbackError::failed(std::string(kLauncherLimits)));
  }
  return options;
}

}  // namespace

// The pointer leads into state.devices, so it is good only as long as that state is held.
const domain::Device* caller_device_record(const domain::AppState& state, const Uuid& device) {
  const auto found = std::find_if(state.devices.begin(), state.devices.end(),
                                  [&](const domain::Device& d) { return d.id == device; });
  return found == state.devices.end() ? nullptr : &*found;
}

// The hosting switch is tested first, so a host that is off answers without loading its state. The
// front shares ownership of the state, and callers keep it while they read through it.
remote::HandlerResult<DeviceCallFront> device_call_front(RemoteState& remote) {
  if (!hosting_enabled(remote)) return std::unexpected(HostCallbackError::denied(std::string(kHostingDisabled)));
  auto host = upgrade_host(remote);
  if (!host) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  auto state = host::shared_app_state(**host);
  if (!state) return std::unexpected(HostCallbackError::failed(std::string(kZintuUnavailable)));
  return DeviceCallFront{std::move(*host), std::move(*state)};
}

std::string account_choice_label(const domain::AppState& state, const Uuid& device, const domain::Account& account) {
  const auto directory = state.provider_accounts.devices.find(device);
  if (directory == state.provider_accounts.devices.end()) return account.label;
  const std::string& user = directory->second.user_id;
  if (state.account_host && state.account_host->user_id == user) return account.label;
  // An account with no entry in the owner table is labelled "Shared", as is one owned by another
  // user.
  const auto owner = state.provider_accounts.accounts.find(account.id);
  const bool yours = owner != state.provider_accounts.accounts.end() && owner->second.user_id == user;
  return std::string(yours ? "Yours" : "Shared") + " \u00B7 " + first_label_characters(account.label, kLabelCharacters);
}

bool account_usable_in_space(const domain::AppState& state, const domain::Principal& principal,
                             const domain::Space& space, domain::Provider provider, std::optional<Uuid> account) {
  // With no account named, the access check must run on the account the space would pick, so that
  // is worked out first.
  const access::SpaceAccount used = access::space_account_for_provider(space, provider, account);
  return access::check_provider_account_access(state, principal, space.desktop, used.account) &&
         access::resolve_space_account(state, principal, space, provider, account);
}

remote::HandlerResult<wire::LauncherOptions> launcher_options(RemoteState& remote, const remote::SessionCaller& caller,
                                                              const Uuid& desktop, std::optional<Uuid> space) {
  auto front = device_call_front(remote);
  if (!front) return std::unexpected(std::move(front.error()));
  return device_launcher_choices(*front->state, caller.device, desktop, space);
}

remote::HandlerResult<wire::DesktopLauncherOptions> desktop_launcher_options(RemoteState& remote,
                                                                             const remote::SessionCaller& caller,
                                                                             const Uuid& desktop,
                                                                             std::optional<Uuid> space) {
  auto front = device_call_front(remote);
  if (!front) return std::unexpected(std::move(front.error()));
  auto choices = device_launcher_choices(*front->state, caller.device, desktop, space);
  if (!choices) return std::unexpected(std::move(choices.error()));
  // The values are matched to the fields by position. Provider choices join only here, which is
  // why the whole answer is validated a second time below.
  wire::DesktopLauncherOptions options{choices->disallow_default,   choices->desktop,
                                       std::move(choices->config),  std::move(choices->accounts),
                                       launcher_provider_choices(), choices->can_approve};
  if (wire::validate_desktop_launcher_options(options, desktop)) {
    return std::unexpected(HostCallbackError::failed(std::string(kLauncherLimits)));
  }
  return options;
}

}  // namespace zintu::remote_hosting
