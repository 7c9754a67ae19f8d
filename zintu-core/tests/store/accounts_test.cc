// Account device synchronisation and guest provider accounts on real store files.
#include "zintu/store/accounts.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "store_fixture.h"
#include "zintu/json/codec.h"
#include "zintu/store/store.h"

namespace zintu::store::accounts_test {

using spaces::AccountDevice;
using spaces::AccountSpaceShare;

namespace {

using testing::FakeRules;

// The one desktop the device grants and guest accounts here refer to.
const Uuid kDesk = FakeRules::desktop_id();
// A valid user id. Tests write it in several text forms to show where the text matters and where
// only its value does.
const Uuid kSubject = Uuid::parse("55555555-5555-4555-8555-555555555555").value();

// Starts each test with account sharing switched on. The store runs with FakeRules, which records
// the calls it gets and lets a test declare accounts busy, so these tests cover the store's own
// checks and journal.
class AccountsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first, since edit_state needs its store. Such edits add no journal
    // row, which is why the journals expected below start with bootstrap and go straight on to the
    // account operations.
    StoreFixture::SetUp();
    edit_state([](domain::AppState& s) {
      // The stored authorization revision is 5: a publication with 5 is accepted, one with 4 is
      // stale.
      s.account_host = domain::AccountHostBinding{Uuid::parse("66666666-6666-4666-8666-666666666666").value(),
                                                  "owner", "accounts.example", "host-1", 5, {}, {}};
    });
  }

  // Reads the identity from the stored state, so it matches unless a test alters it. It
  // dereferences account_host and cannot be called once sharing is disabled.
  AccountBindingIdentity binding() {
    const domain::AppState s = state();
    const domain::AccountHostBinding& b = *s.account_host;
    return {b.id, b.user_id, b.service, b.host_id};
  }
};

// A device that a publication admits as it stands: one grant with control on kDesk and no user.
// Refusal cases start from it and spoil one detail.
AccountDevice listed(Uuid id, std::string name = "Laptop") {
  AccountDevice d;
  d.id = id;
  d.name = std::move(name);
  d.grants = {domain::DeviceGrant{kDesk, true, true, false}};
  return d;
}

TEST_F(AccountsTest, PublicationAdmitsUpdatesAndRevokesDevices) {
  const Uuid laptop = new_id();
  const Uuid browser = new_id();
  AccountDevice a = listed(laptop);
  // Braces around the id are accepted as a valid subject, and the text is stored with them.
  a.user_id = "{" + kSubject.to_string() + "}";
  a.person_name = "Ada";
  a.owner_accounts = {kDesk};
  // Allowed only because kDesk is in owner_accounts too; without that line the publication is
  // refused.
  a.shared_only = {kDesk};
  AccountDevice b = listed(browser, "Browser");
  b.browser = true;
  b.grants = {domain::DeviceGrant{kDesk, false, false, false}};
  // Viewer fits a grant without control. Operator with such a grant is among the refusals in the
  // next test.
  b.legacy_roles = {{kDesk, domain::SpaceRole::Viewer}};

  // Passing nullopt for the shares means the publication says nothing about them, so the rules are
  // not asked to apply any. An empty list, as in the second call, does reach them.
  auto rev = sync_account_devices(store(), binding(), 7, {a, b}, std::nullopt);
  ASSERT_TRUE(rev) << rev.error().report();
  EXPECT_EQ(*rev, 1u);
  EXPECT_EQ(rules_->reconciled_devices, 2u);
  EXPECT_EQ(std::count(rules_->calls.begin(), rules_->calls.end(), "apply_account_space_shares"), 0);
  EXPECT_EQ(last_body(), R"({"binding":"66666666-6666-4666-8666-666666666666","user_id":"owner","revision":7})");
  domain::AppState s = state();
  // The fixture's own device comes first, then the two admitted ones in the order they were
  // listed.
  ASSERT_EQ(s.devices.size(), 3u);
  EXPECT_EQ(s.devices[1].id, laptop);
  EXPECT_EQ(s.devices[1].access.settings, domain::SettingsAccess::Hidden);
  EXPECT_EQ(s.devices[2].name, "Browser");
  EXPECT_EQ(s.account_host->devices, (std::set<Uuid>{laptop, browser}));
  EXPECT_EQ(s.account_host->browser_devices, std::set<Uuid>{browser});
  EXPECT_EQ(s.account_host->revision, 7u);
  EXPECT_EQ(s.provider_accounts.devices.at(laptop).user_id, a.user_id);  // kept as received
  // The browser was listed without a user and gets no entry here.
  EXPECT_FALSE(s.provider_accounts.devices.contains(browser));

  // The same revision again, without the browser, with shares: the browser is revoked.
  a.name = "Laptop 2";
  // Repeating revision 7 is fine, since a revision is refused only when it goes backwards. The
  // list is complete: a device admitted earlier and now left out is revoked, but keeps its place
  // and name in the state.
  auto again = sync_account_devices(store(), binding(), 7, {a}, std::vector<AccountSpaceShare>{});
  ASSERT_TRUE(again) << again.error().report();
  s = state();
  EXPECT_EQ(s.devices[1].name, "Laptop 2");
  EXPECT_TRUE(s.devices[2].revoked);
  EXPECT_EQ(s.devices[2].name, "Browser");
  EXPECT_EQ(std::count(rules_->calls.begin(), rules_->calls.end(), "apply_account_space_shares"), 1);

  // A newer revision does not bring a revoked device back. The refusal covers the whole
  // publication, so the valid laptop beside it is not updated and no third row is journaled.
  auto back = sync_account_devices(store(), binding(), 8, {a, b}, std::nullopt);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "account cannot replace an existing or revoked device");
  reopen();  // the verification accepts the synchronisation rows
  EXPECT_EQ(journal(), "bootstrap account-device-sync account-device-sync");
}

TEST_F(AccountsTest, PublicationRefusalsWriteNothing) {
  // Admitted with kSubject as its user, so later cases can list it twice or try to change its
  // user.
  const Uuid known = new_id();
  AccountDevice first = listed(known);
  first.user_id = kSubject.to_string();
  ASSERT_TRUE(sync_account_devices(store(), binding(), 5, {first}, std::nullopt));
  const Uuid removed = new_id();
  edit_state([&](domain::AppState& s) { s.removed_device_ids.insert(removed); });
  // Taken after the preparation; each refusal below must leave the journal equal to this.
  const std::string before = journal();

  // Builds a list of one device with a fresh id and a single edit, so it clashes with no device
  // admitted before.
  auto with = [](std::function<void(AccountDevice&)> edit) {
    AccountDevice d = listed(new_id());
    edit(d);
    return std::vector<AccountDevice>{d};
  };
  // Gives the device a valid user other than kSubject, so the subject check passes and a later
  // rule has to refuse.
  auto user = [](AccountDevice& d) { d.user_id = Uuid::parse("77777777-7777-4777-8777-777777777777")->to_string(); };
  const Uuid nil;
  // The defaults are the stored revision and an unchanged binding, so a case that sets devices
  // alone is judged on its devices.
  struct Case {
    std::string_view want;
    std::vector<AccountDevice> devices;
    std::uint64_t revision = 5;
    std::function<void(AccountBindingIdentity&)> edit_binding = [](AccountBindingIdentity&) {};
  };
  // The first case repeats one device 129 times, so its ids are duplicates as well; the size of
  // the list is checked before that.
  std::vector<Case> cases = {
      {"too many account devices", std::vector<AccountDevice>(129, listed(new_id()))},
      {"invalid account authorization revision", {}, kMaxRevision + 1},
      {"account binding changed", {}, 5, [](AccountBindingIdentity& b) { b.service = "Accounts.example"; }},
      {"stale account authorization revision", {}, 4},
      {"invalid or duplicate account device", with([&](AccountDevice& d) { d.id = nil; })},
      {"invalid or duplicate account device", {listed(known), listed(known)}},
      {"removed account device needs a new identity", with([&](AccountDevice& d) { d.id = removed; })},
      {"invalid account desktop grants", with([](AccountDevice& d) { d.grants.clear(); })},
      {"invalid account desktop grants", with([](AccountDevice& d) { d.grants.resize(129, d.grants[0]); })},
      {"text exceeds bounds or contains null bytes", with([](AccountDevice& d) { d.name = std::string(257, 'n'); })},
      {"required text is blank", with([](AccountDevice& d) { d.name = "   "; })},
      {"account cannot replace an existing or revoked device",
       with([](AccountDevice& d) { d.id = FakeRules::device_id(); })},
      {"account grants cannot approve permissions",
       with([](AccountDevice& d) { d.grants[0].approve_permissions = true; })},
      {"invalid account subject", with([](AccountDevice& d) { d.user_id = "someone"; })},
      {"required text is blank", with([&](AccountDevice& d) { user(d), d.person_name = ""; })},
      {"legacy space access exceeds device grants", with([&](AccountDevice& d) {
         // The grant loses control while the role still asks for Operator, which is more than the
         // device may do.
         user(d);
         d.grants[0].control = false;
         d.legacy_roles = {{kDesk, domain::SpaceRole::Operator}};
       })},
      {"space sharing exceeds desktop grants", with([&](AccountDevice& d) { user(d), d.space_only = {new_id()}; })},
      {"provider sharing exceeds desktop control", with([&](AccountDevice& d) {
         user(d);
         d.grants[0].control = false;
         d.owner_accounts = {kDesk};
       })},
      {"shared provider policy needs owner accounts", with([&](AccountDevice& d) { user(d), d.shared_only = {kDesk}; })},
      {"account device cannot change its user", with([&](AccountDevice& d) {
         d.id = known;
         d.user_id = kSubject.to_string();
         // Stripping the dashes leaves the same user id, yet it counts as a change: the stored
         // user is held to the text it was admitted with.
         std::erase(*d.user_id, '-');  // the same user in another text form
       })},
  };
  for (const Case& c : cases) {
    AccountBindingIdentity b = binding();
    c.edit_binding(b);
    auto r = sync_account_devices(store(), b, c.revision, c.devices, std::nullopt);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(journal(), before) << c.want;
  }

  // A browser identity stays one; the history of admitted devices is bounded at 512.
  AccountDevice browser = listed(new_id());
  browser.browser = true;
  // The first device is listed again because leaving it out would revoke it.
  ASSERT_TRUE(sync_account_devices(store(), binding(), 5, {first, browser}, std::nullopt));
  browser.browser = false;
  auto native = sync_account_devices(store(), binding(), 5, {first, browser}, std::nullopt);
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().text(), "account browser identity cannot become a native device");
  // Raises the history to 511 ids. Most of them match no device in the state, as the limit counts
  // ids once admitted and not devices in use.
  edit_state([](domain::AppState& s) {
    while (s.account_host->devices.size() < 511) s.account_host->devices.insert(new_id());
  });
  ASSERT_TRUE(sync_account_devices(store(), binding(), 5, {listed(new_id())}, std::nullopt));  // 512
  // Only one device is listed, but its id would be the 513th in the history. Revoked devices keep
  // their place there, so dropping them from the list frees nothing.
  auto full = sync_account_devices(store(), binding(), 5, {listed(new_id())}, std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "account device history limit reached; reconnect account sharing");

  // Taken before the reset, because binding() needs the stored binding.
  const AccountBindingIdentity last = binding();
  edit_state([](domain::AppState& s) { s.account_host.reset(); });
  auto disabled = sync_account_devices(store(), last, 5, {}, std::nullopt);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().text(), "account sharing is disabled");
}

// Api access is the kind that installs. The other kinds are passed in to be refused, Managed as
// unsupported and Native as a mismatch with the installed account.
domain::Account guest(Uuid id, domain::AccountAccess access = domain::AccountAccess::Api) {
  return domain::Account{id, domain::Provider::Codex, "Mine", access, std::string("secret-ref")};
}

TEST_F(AccountsTest, GuestAccountsAreInstalledReconnectedAndDisconnectedByTheirOwner) {
  const Uuid device = new_id();
  const Uuid account = new_id();
  auto installed = install_guest_account(store(), device, kDesk, guest(account));
  ASSERT_TRUE(installed) << installed.error().report();
  EXPECT_EQ(last_body(), R"({"device":")" + device.to_string() + R"(","desktop":")" + kDesk.to_string() + R"("})");
  domain::AppState s = state();
  EXPECT_EQ(s.accounts.back().id, account);
  // FakeRules derives the user from the device id, so calling with another device means calling as
  // another owner.
  EXPECT_EQ(s.provider_accounts.accounts.at(account).user_id, "user-" + device.to_string());

  ASSERT_TRUE(disconnect_guest_account(store(), device, kDesk, account));
  ASSERT_TRUE(disconnect_guest_account(store(), device, kDesk, account));  // twice: journaled twice
  EXPECT_EQ(last_body(), R"({"device":")" + device.to_string() + R"(","account":")" + account.to_string() + R"("})");
  EXPECT_TRUE(state().provider_accounts.disconnected.contains(account));

  domain::Account renamed = guest(account);
  renamed.label = "Renamed";
  // Installing under the same id replaces the account in place and ends its disconnected state, so
  // reconnecting needs no separate call.
  ASSERT_TRUE(install_guest_account(store(), device, kDesk, renamed));
  s = state();
  EXPECT_EQ(s.accounts.back().label, "Renamed");
  EXPECT_FALSE(s.provider_accounts.disconnected.contains(account));
  reopen();
  EXPECT_EQ(journal(),
            "bootstrap guest-account-installed guest-account-disconnected guest-account-disconnected "
            "guest-account-installed");

  struct Case {
    std::string_view want;
    // Calls are stored and run in the loop, after the journal to compare with has been read.
    std::function<std::expected<std::uint64_t, AppError>()> call;
  };
  // Marked busy only now, since the install and disconnect calls above would have been refused.
  // Ownership and access kind are checked first: another device gets the ownership text even
  // though the account is busy.
  rules_->busy_accounts = {account};
  const Case cases[] = {
      {"Unsupported guest account type",
       [&] { return install_guest_account(store(), device, kDesk, guest(new_id(), domain::AccountAccess::Managed)); }},
      {"Cannot replace another provider account",
       [&] { return install_guest_account(store(), new_id(), kDesk, guest(account)); }},
      {"Cannot replace another provider account",
       [&] { return install_guest_account(store(), device, kDesk, guest(account, domain::AccountAccess::Native)); }},
      {"Stop this account's agents before reconnecting",
       [&] { return install_guest_account(store(), device, kDesk, guest(account)); }},
      {"This is not your provider account", [&] { return disconnect_guest_account(store(), new_id(), kDesk, account); }},
      {"Stop this account's agents before disconnecting",
       [&] { return disconnect_guest_account(store(), device, kDesk, account); }},
  };
  const std::string before = journal();
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(journal(), before) << c.want;
  }
}

// The 127 accounts written straight into the state have no guest owner, yet they count: the limit
// is on the whole list, not on one guest's accounts.
TEST_F(AccountsTest, GuestAccountLimitCountsEveryAccount) {
  edit_state([](domain::AppState& s) {
    while (s.accounts.size() < 127) s.accounts.push_back(guest(new_id()));
  });
  const Uuid device = new_id();
  const Uuid last = new_id();
  ASSERT_TRUE(install_guest_account(store(), device, kDesk, guest(last)));  // the 128th
  auto over = install_guest_account(store(), device, kDesk, guest(new_id()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Provider account limit reached");
  // At 128 accounts a new id is refused, but this id is already in the list, so the count stays
  // the same.
  EXPECT_TRUE(install_guest_account(store(), device, kDesk, guest(last)));  // a replacement is not limited
}

}  // namespace
}  // namespace zintu::store::accounts_test
