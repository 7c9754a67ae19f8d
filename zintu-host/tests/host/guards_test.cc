// The device rule, the settings-access test and the shared orders.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "host/device_guard.h"
#include "host/orderings.h"
#include "test_support.h"

namespace zintu::host::guards_test {
namespace {

using domain::Device;
using domain::DeviceAccess;
using domain::DeviceGrant;
using domain::Principal;
using domain::SettingsAccess;

Uuid id(std::uint8_t n) {
  Uuid u;
  u.bytes[15] = n;
  return u;
}

TEST(DevicePermissionTest, Rules) {
  const Uuid desk = id(1), other = id(2), dev = id(9);
  domain::AppState state;
  state.desktops.push_back({.id = desk});
  state.desktops.push_back({.id = other});
  struct Case {
    const char* name;
    std::vector<Device> devices;
    Uuid desktop;
    bool approval;
    bool allowed;
  };
  const DeviceGrant control{.desktop = desk, .control = true};
  const DeviceGrant both{.desktop = desk, .control = true, .approve_permissions = true};
  const std::vector<Case> cases = {
      {"grant with control", {{.id = dev, .grants = {control}}}, desk, false, true},
      {"grant without approval", {{.id = dev, .grants = {control}}}, desk, true, false},
      {"grant with both", {{.id = dev, .grants = {both}}}, desk, true, true},
      {"grant for another desktop", {{.id = dev, .grants = {control}}}, other, false, false},
      {"all desktops without control ignores grants",
       {{.id = dev, .grants = {both}, .access = {.all_desktops = true}}}, desk, false, false},
      {"all desktops with control", {{.id = dev, .access = {.all_desktops = true, .control = true}}}, other, false,
       true},
      {"all desktops, approval needs its flag",
       {{.id = dev, .access = {.all_desktops = true, .control = true}}}, other, true, false},
      {"revoked", {{.id = dev, .revoked = true, .grants = {both}}}, desk, false, false},
      {"first revoked, second granted",
       {{.id = dev, .revoked = true}, {.id = dev, .grants = {control}}}, desk, false, true},
      {"missing device", {{.id = id(8), .grants = {both}}}, desk, false, false},
      {"desktop gone", {{.id = dev, .access = {.all_desktops = true, .control = true}}}, id(3), false, false},
  };
  for (const Case& c : cases) {
    state.devices = c.devices;
    auto r = check_device_permission(state, Principal::device(dev), c.desktop, c.approval);
    EXPECT_EQ(r.has_value(), c.allowed) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().report(), "The device no longer has permission for this action") << c.name;
    }
  }
  state.devices.clear();
  EXPECT_TRUE(check_device_permission(state, Principal::user(), id(3), true));
  EXPECT_TRUE(check_device_permission(state, Principal::agent(id(4)), id(3), true));
}

TEST(DevicePermissionTest, SettingsAccess) {
  const Uuid dev = id(9);
  struct Case {
    const char* name;
    std::vector<Device> devices;
    bool inherited_counts;
    bool allowed;
  };
  auto with = [&](SettingsAccess s, bool all = false, bool control = false, bool revoked = false) {
    return Device{.id = dev, .revoked = revoked, .access = {.all_desktops = all, .control = control, .settings = s}};
  };
  const std::vector<Case> cases = {
      {"view", {with(SettingsAccess::View)}, false, true},
      {"inherit counted", {with(SettingsAccess::Inherit)}, true, true},
      {"inherit not counted", {with(SettingsAccess::Inherit)}, false, false},
      {"manage with all desktops and control", {with(SettingsAccess::Manage, true, true)}, false, true},
      {"manage without control", {with(SettingsAccess::Manage, true, false)}, true, false},
      {"hidden", {with(SettingsAccess::Hidden, true, true)}, true, false},
      {"revoked skipped, next qualifies",
       {with(SettingsAccess::View, false, false, true), with(SettingsAccess::Inherit)}, true, true},
      {"other device", {Device{.id = id(3), .access = {.settings = SettingsAccess::View}}}, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(device_settings_access_allows(c.devices, dev, c.inherited_counts), c.allowed) << c.name;
  }
}

TEST(OrderingsTest, SharedListingAndNames) {
  std::vector<ListingEntry> entries = {{"b", false}, {"A", false}, {"z", true}, {"Éa", false}, {"ab", false}};
  std::ranges::stable_sort(entries, shared_listing_order);
  std::vector<std::string_view> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"z", "A", "ab", "b", "Éa"}));

  std::vector<std::string_view> same = {"Beta", "alpha", "BETA", "beta", "Alp"};
  std::ranges::stable_sort(same, case_insensitive_name_order);
  EXPECT_EQ(same, (std::vector<std::string_view>{"Alp", "alpha", "Beta", "BETA", "beta"}));
}

}  // namespace
}  // namespace zintu::host::guards_test
