/*
 * Turns a state with no people into one built around a host person, default spaces and account
 * owners. The steps depend on each other: the host is stored first because every default space
 * needs one, devices are handed to people next because a person's rights on a desktop are worked
 * out from their devices, and account scopes come last because they list the finished spaces. The
 * state is edited in place, so an error return leaves the earlier steps applied.
 */
#include "zintu/spaces/migration.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "zintu/domain/state.h"
#include "zintu/spaces/directory.h"
#include "zintu/spaces/spaces.h"

namespace zintu::spaces {
namespace {

using domain::AppState;
using domain::Device;
using domain::SpaceCapability;

// The person an old device belongs to: a bound device goes to its directory
// user's person (the host person for the host's own user), or to a person of
// its own when the directory does not know it; every other device is the
// host's.
[[nodiscard]] std::expected<Uuid, AppError> owner_of_device(AppState& state, const Device& device, Uuid host) {
  // Without an account host, or for a device that it does not list, the directory is not consulted
  // at all.
  if (!state.account_host || !state.account_host->devices.contains(device.id)) return host;
  auto entry = state.provider_accounts.devices.find(device.id);
  // The new person carries no account user, so two such devices become two separate people, even
  // when they share a name.
  if (entry == state.provider_accounts.devices.end()) return create_person(state, device.name, std::nullopt);
  const std::string user = entry->second.user_id;
  // The host must already be in state.people, because the lookup result is dereferenced directly.
  // A host without an account user compares unequal to any string and falls through to the
  // directory person.
  if (state.person(host)->account_user == user) return host;
  return find_or_add_directory_person(state, user, device.name);
}

// What a person's devices let it do on one desktop.
struct Reach {
  bool reaches = false;
  bool control = false;
  bool configure = false;
  bool approve = false;
  bool owner_accounts = false;
};

Reach reach_of(const AppState& state, const std::set<Uuid>& devices, Uuid desktop) {
  Reach reach;
  for (const Device& device : state.devices) {
    if (!devices.contains(device.id)) continue;
    auto entry = state.provider_accounts.devices.find(device.id);
    if (entry != state.provider_accounts.devices.end() && entry->second.owner_accounts.contains(desktop)) {
      reach.owner_accounts = true;
    }
    if (device.revoked) continue;
    // A null flag asks only whether some grant names this desktop; testing for null first keeps
    // the member pointer from being applied.
    auto granted = [&](bool domain::DeviceGrant::*flag) {
      return std::ranges::any_of(device.grants, [&](const domain::DeviceGrant& g) {
        return g.desktop == desktop && (flag == nullptr || g.*flag);
      });
    };
    const bool all = device.access.all_desktops;
    const bool control = all ? device.access.control : granted(&domain::DeviceGrant::control);
    reach.reaches = reach.reaches || all || granted(nullptr);
    reach.control = reach.control || control;
    // Configure and approve count only together with control on the same device. If one device has
    // control alone and another has approval alone, the person ends up with control but not
    // approve.
    reach.configure = reach.configure ||
                      (control && ((all && device.access.settings == domain::SettingsAccess::Manage) ||
                                   granted(&domain::DeviceGrant::configure_agents)));
    reach.approve = reach.approve || (control && (all ? device.access.approve_permissions
                                                      : granted(&domain::DeviceGrant::approve_permissions)));
  }
  return reach;
}

// A reach with control and approve, but neither configure nor owner accounts, on a desktop with
// local computer access gives an Operator with ApprovePermissions true, UseSubscriptions false and
// LocalComputer true. A reach without control gives a Viewer with no overrides, since reach_of
// sets approve only alongside control.
domain::SpaceMember member_for(const Reach& reach, bool local_computer) {
  domain::SpaceMember member;
  member.role = reach.configure ? domain::SpaceRole::Editor
                : reach.control ? domain::SpaceRole::Operator
                                : domain::SpaceRole::Viewer;
  if (reach.approve) member.overrides[SpaceCapability::ApprovePermissions] = true;
  if (reach.control) {
    if (!reach.owner_accounts) member.overrides[SpaceCapability::UseSubscriptions] = false;
    if (local_computer) member.overrides[SpaceCapability::LocalComputer] = true;
  }
  return member;
}

}  // namespace

[[nodiscard]] std::expected<bool, AppError> migrate_to_spaces(AppState& state) {
  // A finished run leaves at least the host behind, so a second call stops here and reports that
  // nothing was migrated.
  if (!state.people.empty()) return false;

  domain::Person host;
  host.id = new_id();
  host.name = "Host";
  host.color = domain::DesktopColor::Mint;
  host.host = true;
  if (state.account_host) host.account_user = state.account_host->user_id;
  for (const domain::Desktop& desktop : state.desktops) host.desktops[desktop.id] = {domain::DesktopRole::Admin, true};
  const Uuid host_id = host.id;
  state.people.push_back(std::move(host));

  const std::vector<Device> devices = state.devices;
  for (const Device& device : devices) {
    auto owner = owner_of_device(state, device, host_id);
    if (!owner) return std::unexpected(std::move(owner.error()));
    // Taking the device from everyone first keeps it with one person, which check_people insists
    // on.
    for (domain::Person& person : state.people) person.devices.erase(device.id);
    // Looked up by id only now, because finding the owner may have added to state.people and moved
    // its elements.
    domain::Person* chosen = state.person(*owner);
    if (chosen == nullptr) return fail("Person is unavailable");
    chosen->devices.insert(device.id);
  }

  const std::vector<domain::Desktop> desktops = state.desktops;
  for (const domain::Desktop& desktop : desktops) {
    auto space = create_default_space(state, desktop.id, desktop.main_agent, desktop.color, desktop.layout);
    if (!space) return fail("host person missing");
    // Joining may add people's personal spaces, so records are found again
    // after each change rather than held.
    for (std::size_t i = 0; i < state.people.size(); ++i) {
      // The host is skipped because create_default_space has already made it Owner of this space.
      if (state.people[i].host) continue;
      const Reach reach = reach_of(state, state.people[i].devices, desktop.id);
      if (!reach.reaches) continue;
      const Uuid person = state.people[i].id;
      const bool directory_person = state.people[i].account_user.has_value();
      auto joined = join_desktop(state, person, desktop.id, domain::DesktopRole::Member, false, directory_person);
      if (!joined) return std::unexpected(std::move(joined.error()));
      // Joining can append a personal space, so the default space is fetched by id afterwards and
      // not kept as a pointer across the call.
      domain::Space* main = state.space(*space);
      if (main == nullptr) return fail("Space is unavailable");
      main->members[person] = member_for(reach, desktop.local_computer_access);
    }
  }

  // Collected after the desktop loop so that personal spaces made by joining are included too.
  std::set<Uuid> all_spaces;
  for (const domain::Space& space : state.spaces) all_spaces.insert(space.id);
  for (const domain::Account& account : state.accounts) {
    Uuid owner = host_id;
    if (auto entry = state.provider_accounts.accounts.find(account.id); entry != state.provider_accounts.accounts.end()) {
      auto person = std::ranges::find(state.people, std::optional(entry->second.user_id), &domain::Person::account_user);
      if (person != state.people.end()) owner = person->id;
    }
    domain::AccountScope scope{domain::AccountScope::OnlyMe{}};
    // An account matched to another person stays OnlyMe. One that falls to the host is opened to
    // all the spaces gathered above, unless its access is Native.
    if (owner == host_id && account.access != domain::AccountAccess::Native) {
      scope.v = domain::AccountScope::Spaces{all_spaces};
    }
    state.account_sharing[account.id] = domain::AccountSharing{owner, std::move(scope)};
  }
  return true;
}

}  // namespace zintu::spaces
