// The spaces migration of a state written before people and spaces existed:
// who becomes a person, which desktops each joins with which role, how the
// provider accounts are shared, and that the result is a consistent state.

#include "zintu/spaces/migration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "zintu/apply/state_validation.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/spaces/spaces.h"

namespace zintu::spaces::migration_test {
namespace {

using namespace domain;

// Two desktops (Home with local computer access, Work), an account binding
// whose owner is `host_user`, and devices of every kind the migration tells
// apart, with three provider accounts.
struct OldHost {
  AppState state = AppState::initial();
  Uuid home, work;
  std::string host_user = new_id().to_string(), user_u = new_id().to_string(), user_v = new_id().to_string();
  Uuid u_editor, u_viewer, host_phone, bare, v_revoked, local;
  Uuid api, native, guest;

  OldHost() {
    state.people.clear();
    state.spaces.clear();
    state.account_sharing.clear();
    for (std::size_t i = 0; i < state.agents.size(); ++i) state.agents.edit(i).space.reset();
    spaces::add_desktop(state, "Work");
    home = state.desktops[0].id;
    work = state.desktops[1].id;
    state.desktops[0].local_computer_access = true;

    AccountHostBinding binding{.id = new_id(), .user_id = host_user, .service = "https://accounts.example", .host_id = "h1"};
    state.account_host = binding;
    u_editor = bound("U laptop", {{.desktop = home, .control = true, .configure_agents = true}}, user_u);
    state.provider_accounts.devices[u_editor].owner_accounts = {home};
    u_viewer = bound("U phone", {{.desktop = work}}, user_u);
    host_phone = bound("Host phone", {{.desktop = home, .control = true}}, host_user);
    bare = bound("Kiosk", {{.desktop = home, .control = true}}, std::nullopt);
    v_revoked = bound("V tablet", {{.desktop = home, .control = true}}, user_v);
    state.devices.back().revoked = true;
    local = new_id();
    state.devices.push_back(Device{.id = local, .name = "Desk", .access = {.all_desktops = true, .control = true}});

    api = account("API key", AccountAccess::Api);
    native = account("Sign-in", AccountAccess::Native);
    guest = account("U's own", AccountAccess::Native);
    state.provider_accounts.accounts[guest] = {.binding = binding.id, .user_id = user_u};
  }

  Uuid bound(std::string name, std::vector<DeviceGrant> grants, std::optional<std::string> user) {
    Device device{.id = new_id(), .name = std::move(name), .grants = std::move(grants),
                  .access = {.settings = SettingsAccess::Hidden}};
    state.devices.push_back(device);
    state.account_host->devices.insert(device.id);
    if (user) state.provider_accounts.devices[device.id] = {.user_id = *user};
    return device.id;
  }
  Uuid account(std::string label, AccountAccess access) {
    Account a;
    a.id = new_id();
    a.label = std::move(label);
    a.access = access;
    state.accounts.push_back(a);
    return a.id;
  }

  const Person& holder(Uuid device) const { return *state.person_with_device(device); }
  const Space& main_space(Uuid desktop) const { return *state.default_space(desktop); }
};

TEST(SpacesMigration, StateWithPeopleIsLeftAlone) {
  AppState state = AppState::initial();
  const AppState before = state;
  auto changed = migrate_to_spaces(state);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(state, before);
}

TEST(SpacesMigration, PeopleRolesAndSharingFollowTheOldDevicesAndAccounts) {
  OldHost h;
  auto changed = migrate_to_spaces(h.state);
  ASSERT_TRUE(changed) << changed.error().report();
  ASSERT_TRUE(*changed);
  const AppState& s = h.state;
  auto valid = apply::validate_state(s);
  EXPECT_TRUE(valid) << valid.error().report();

  // Host, U (both of U's devices), the kiosk's own person, V.
  ASSERT_EQ(s.people.size(), 4u);
  const Person& host = s.people[0];
  EXPECT_TRUE(host.host);
  EXPECT_EQ(host.name, "Host");
  EXPECT_EQ(host.account_user, h.host_user);
  EXPECT_EQ(h.holder(h.host_phone).id, host.id);
  EXPECT_EQ(h.holder(h.local).id, host.id);
  const Person& u = h.holder(h.u_editor);
  EXPECT_EQ(h.holder(h.u_viewer).id, u.id);
  EXPECT_EQ(u.account_user, h.user_u);
  const Person& kiosk = h.holder(h.bare);
  EXPECT_EQ(kiosk.name, "Kiosk");
  EXPECT_EQ(kiosk.account_user, std::nullopt);
  const Person& v = h.holder(h.v_revoked);
  EXPECT_TRUE(v.desktops.empty());  // its only device is revoked

  // Every desktop has its default space "Main" owned by the host, an admin.
  for (Uuid desktop : {h.home, h.work}) {
    const Space& main = h.main_space(desktop);
    EXPECT_EQ(main.name, "Main");
    EXPECT_EQ(main.members.at(host.id), (SpaceMember{SpaceRole::Owner, {}}));
    EXPECT_EQ(host.desktops.at(desktop), (DesktopMembership{DesktopRole::Admin, true}));
  }
  using C = SpaceCapability;
  struct Row {
    const char* who;
    Uuid person, desktop;
    std::optional<SpaceMember> want;
  };
  const Row rows[] = {
      // Control with configure and owner accounts: no subscription override.
      {"U on Home", u.id, h.home, SpaceMember{SpaceRole::Editor, {{C::LocalComputer, true}}}},
      {"U on Work", u.id, h.work, SpaceMember{SpaceRole::Viewer, {}}},
      {"kiosk on Home", kiosk.id, h.home,
       SpaceMember{SpaceRole::Operator, {{C::UseSubscriptions, false}, {C::LocalComputer, true}}}},
      {"kiosk on Work", kiosk.id, h.work, std::nullopt},
      {"V on Home", v.id, h.home, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto& members = h.main_space(row.desktop).members;
    auto it = members.find(row.person);
    if (!row.want) {
      EXPECT_EQ(it, members.end()) << row.who;
      continue;
    }
    ASSERT_NE(it, members.end()) << row.who;
    EXPECT_EQ(it->second, *row.want) << row.who;
    EXPECT_EQ(s.person(row.person)->desktops.at(row.desktop), (DesktopMembership{DesktopRole::Member, false}))
        << row.who;
  }
  // A directory person gets a personal space where it joins; a device-only one does not.
  auto personal_of = [&](Uuid person) {
    return std::ranges::count_if(s.spaces, [&](const Space& sp) { return sp.personal == person; });
  };
  EXPECT_EQ(personal_of(u.id), 2);
  EXPECT_EQ(personal_of(kiosk.id), 0);

  // The host's API account is shared with every space, personal ones included.
  std::set<Uuid> every_space;
  for (const Space& sp : s.spaces) every_space.insert(sp.id);
  EXPECT_EQ(s.account_sharing.at(h.api), (AccountSharing{host.id, {AccountScope::Spaces{every_space}}}));
  EXPECT_EQ(s.account_sharing.at(h.native), (AccountSharing{host.id, {AccountScope::OnlyMe{}}}));
  EXPECT_EQ(s.account_sharing.at(h.guest), (AccountSharing{u.id, {AccountScope::OnlyMe{}}}));
}

TEST(SpacesMigration, UnboundHostKeepsEveryDeviceWithTheHost) {
  OldHost h;
  h.state.account_host.reset();
  h.state.provider_accounts = {};
  auto changed = migrate_to_spaces(h.state);
  ASSERT_TRUE(changed) << changed.error().report();
  ASSERT_EQ(h.state.people.size(), 1u);
  EXPECT_EQ(h.state.people[0].account_user, std::nullopt);
  EXPECT_EQ(h.state.people[0].devices.size(), h.state.devices.size());
  auto valid = apply::validate_state(h.state);
  EXPECT_TRUE(valid) << valid.error().report();
}

}  // namespace
}  // namespace zintu::spaces::migration_test
