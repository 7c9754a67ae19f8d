// The device rule, the settings-access test, the shared orders and the
// provider account statuses.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "host/account_status.h"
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

class FakeIdentities : public CredentialInspector {
 public:
  std::expected<CredentialVerdict, AppError> verdict(domain::Provider, std::string_view label,
                                                     const std::filesystem::path& home) const override {
    homes.push_back(home);
    if (label == "broken") return std::unexpected(AppError::from_text("unreadable"));
    return next;
  }
  CredentialVerdict next = CredentialVerdict::SignedIn;
  mutable std::vector<std::filesystem::path> homes;
};

TEST(AccountStatusTest, ByAccess) {
  testing::TempDir tmp;
  FakeIdentities identities;
  using domain::AccountAccess;
  using domain::Provider;
  const domain::Account managed{.id = id(1), .provider = Provider::Claude, .access = AccountAccess::Managed};
  const domain::Account api{.id = id(2), .access = AccountAccess::Api};
  domain::Account api_secret = api;
  api_secret.secret_ref = "secret";
  const domain::Account claude{.id = id(3), .provider = Provider::Claude};
  const domain::Account codex{.id = id(4), .provider = Provider::Codex};
  const domain::Account broken{.id = id(5), .label = "broken"};

  EXPECT_EQ(account_credential_status(identities, tmp.path(), managed), AccountCredentialStatus::Unknown);
  EXPECT_EQ(account_credential_status(identities, tmp.path(), api), AccountCredentialStatus::NotConfigured);
  EXPECT_EQ(account_credential_status(identities, tmp.path(), api_secret), AccountCredentialStatus::Configured);
  EXPECT_TRUE(identities.homes.empty()) << "managed and API accounts read no file";

  EXPECT_EQ(account_credential_status(identities, tmp.path(), claude), AccountCredentialStatus::SignedOut);
  EXPECT_TRUE(identities.homes.empty()) << "a missing Claude home is not asked about";
  std::filesystem::create_directories(tmp.path() / "accounts" / id(3).to_string());
  identities.next = CredentialVerdict::RefreshAvailable;
  EXPECT_EQ(account_credential_status(identities, tmp.path(), claude), AccountCredentialStatus::RefreshAvailable);
  identities.next = CredentialVerdict::NeedsSignIn;
  EXPECT_EQ(account_credential_status(identities, tmp.path(), codex), AccountCredentialStatus::NeedsSignIn);
  EXPECT_EQ(identities.homes.back(), tmp.path() / "accounts" / "00000000-0000-0000-0000-000000000004");
  EXPECT_EQ(account_credential_status(identities, tmp.path(), broken), AccountCredentialStatus::Unknown);
  EXPECT_EQ(to_string(AccountCredentialStatus::NotConfigured), "NotConfigured");
}

TEST(AccountStatusTest, ListingKeepsFirst128ByIdentifier) {
  testing::TempDir tmp;
  FakeIdentities identities;
  domain::AppState state;
  for (int i = 130; i > 0; --i) {
    state.accounts.push_back({.id = id(static_cast<std::uint8_t>(i)), .access = domain::AccountAccess::Api});
  }
  state.accounts[5].secret_ref = "s";  // id 125
  auto statuses = list_account_statuses(state, identities, tmp.path());
  ASSERT_EQ(statuses.size(), 128u);
  EXPECT_EQ(statuses.begin()->first, id(3)) << "ids 1 and 2 come after the first 128 in the list";
  EXPECT_EQ(statuses.at(id(125)), AccountCredentialStatus::Configured);
  EXPECT_EQ(statuses.at(id(124)), AccountCredentialStatus::NotConfigured);
}

}  // namespace
}  // namespace zintu::host::guards_test
