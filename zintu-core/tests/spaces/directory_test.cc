// The account directory merged into people and spaces: who holds each listed
// device, what grant changes do to default-space memberships, and the space
// shares that lend a membership and give the old one back.

#include "zintu/spaces/directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zintu/apply/state_validation.h"
#include "zintu/domain/rules.h"
#include "zintu/spaces/spaces.h"

namespace zintu::spaces::directory_test {
namespace {

using domain::AppState;
using domain::Person;
using domain::SpaceCapability;
using domain::SpaceMember;
using domain::SpaceRole;
using spaces::AccountDevice;
using spaces::AccountSpaceShare;

// Users of the account service, as the UUID text that Person::account_user holds; the share checks
// refuse a subject that is not a UUID.
const std::string kHostUser = "00000000-0000-4000-8000-0000000000a0";
const std::string kAda = "00000000-0000-4000-8000-0000000000a1";
const std::string kBo = "00000000-0000-4000-8000-0000000000a2";

// A host bound to the account service, with the desktops Home and Work. The
// helpers play the store's part of a publication: the merged grants taken
// first, then the listed devices written into the state, then the sync.
struct Directory {
  // Work is added before the ids are read, so Home stays at index 0 and Work at 1. Both default
  // spaces belong to the host, which the share tests rely on.
  AppState state = AppState::initial();
  Uuid home, work, home_main, work_main;  // desktops and their default spaces
  Uuid host;

  Directory() {
    spaces::add_desktop(state, "Work");
    home = state.desktops.at(0).id;
    work = state.desktops.at(1).id;
    home_main = state.default_space(home)->id;
    work_main = state.default_space(work)->id;
    host = state.host_person()->id;
    // The binding starts without devices; publish adds each listed one, as a device outside this
    // set grants nothing.
    state.account_host = domain::AccountHostBinding{.id = new_id(), .user_id = kHostUser, .service = "https://a.example",
                                                    .host_id = "h"};
    state.people.front().account_user = kHostUser;
  }

  // Leaves person_name and owner_accounts at their defaults; a test that needs them sets them on
  // the result.
  static AccountDevice device(Uuid id, std::string name, std::optional<std::string> user,
                              std::vector<domain::DeviceGrant> grants) {
    return AccountDevice{.id = id, .name = std::move(name), .grants = std::move(grants), .user_id = std::move(user)};
  }

  std::expected<void, AppError> publish(const std::vector<AccountDevice>& devices) {
    // Has to come before the loop: the sync works from the difference between these grants and the
    // listed ones, and reading them after the devices were rewritten would hide the change.
    const DirectoryGrants before = merged_directory_grants(state);
    for (const AccountDevice& d : devices) {
      auto it = std::ranges::find(state.devices, d.id, &domain::Device::id);
      if (it == state.devices.end()) {
        // As the store writes a bound device: no rights beyond its grants.
        state.devices.push_back({.id = d.id, .access = {.settings = domain::SettingsAccess::Hidden}});
        // The iterator is fetched again because push_back may have moved the elements.
        it = state.devices.end() - 1;
      }
      it->name = d.name;
      it->grants = d.grants;
      state.account_host->devices.insert(d.id);
      // The user record is replaced whole or removed, so nothing from an earlier listing, such as
      // a legacy role, outlives a new one.
      if (d.user_id) {
        state.provider_accounts.devices[d.id] = {.user_id = *d.user_id, .person_name = d.person_name,
                                                 .owner_accounts = d.owner_accounts};
      } else {
        state.provider_accounts.devices.erase(d.id);
      }
    }
    return sync_directory_people(state, devices, before);
  }

  const Person* holder(Uuid device) const { return state.person_with_device(device); }
  // Gives a pointer into state.people, or null for an unknown user. Tests copy the id before they
  // publish again, since a sync may add or remove people.
  const Person* user(const std::string& u) const {
    auto it = std::ranges::find(state.people, std::optional(u), &Person::account_user);
    return it == state.people.end() ? nullptr : &*it;
  }
  // Returns a copy, or nothing for a person who is not a member; the space itself must exist.
  std::optional<SpaceMember> member(Uuid space, Uuid person) const {
    const auto& members = state.space(space)->members;
    auto it = members.find(person);
    return it == members.end() ? std::nullopt : std::optional(it->second);
  }
  // Runs the full state validation, so that a sync which gives the expected membership but leaves
  // a dangling reference elsewhere still fails.
  void expect_valid() const {
    auto ok = apply::validate_state(state);
    EXPECT_TRUE(ok) << ok.error().report();
  }
};

domain::DeviceGrant control(Uuid desktop) { return {.desktop = desktop, .control = true}; }

// Covers what devices grant without any recorded grants: their rights are added up under the user,
// or under the device itself when it has no user.
TEST(Directory, BoundDevicesGrantByThemselvesAndAddUpPerPrincipal) {
  Directory d;
  const Uuid laptop = new_id(), phone = new_id(), loose = new_id(), revoked = new_id(), unbound = new_id();
  // The unbound device is left out on purpose, and the revoked one is bound, so each is ignored
  // for a reason of its own.
  for (Uuid id : {laptop, phone, loose, revoked}) d.state.account_host->devices.insert(id);
  auto add = [&](Uuid id, std::vector<domain::DeviceGrant> grants, bool is_revoked = false) {
    d.state.devices.push_back({.id = id, .revoked = is_revoked, .grants = std::move(grants)});
  };
  // Ada's laptop: Home through a legacy viewer role, Work only within spaces.
  add(laptop, {{.desktop = d.home, .control = true, .configure_agents = true}, control(d.work)});
  // Both limits take away the laptop's rights: the viewer role cancels control and configuring on
  // Home, and space_only cancels control of Work. Only owner_accounts still counts, for Home.
  d.state.provider_accounts.devices[laptop] = {.user_id = kAda, .space_only = {d.work},
                                               .legacy_roles = {{d.home, SpaceRole::Viewer}},
                                               .owner_accounts = {d.home}};
  // Ada's phone adds control of Work; a device without a user is named by itself.
  add(phone, {{.desktop = d.work, .control = true}});
  d.state.provider_accounts.devices[phone] = {.user_id = kAda};
  // The right to approve permissions has no place in the result; configuring agents is all that is
  // carried over from this grant.
  add(loose, {{.desktop = d.home, .configure_agents = true, .approve_permissions = true}});
  add(revoked, {control(d.home)}, true);
  add(unbound, {control(d.home)});

  // The three flags are control, configuring agents and use of the owner's accounts. For Ada, Home
  // keeps just the third, from the laptop, and Work gets the first, from the phone.
  const DirectoryGrants want = {
      {kAda, {{d.home, {false, false, true}}, {d.work, {true, false, false}}}},
      {"device:" + loose.to_string(), {{d.home, {false, true, false}}}},
  };
  EXPECT_EQ(legacy_directory_grants(d.state), want);

  // What was recorded for a principal wins over what its devices grant.
  d.state.provider_accounts.directory_grants[kAda] = {};
  DirectoryGrants merged = want;
  merged[kAda] = {};
  EXPECT_EQ(merged_directory_grants(d.state), merged);

  d.state.account_host->devices.clear();
  EXPECT_TRUE(legacy_directory_grants(d.state).empty());
}

// The two entry points differ without people: the sync succeeds and changes nothing, while the
// shares need a host to own the spaces and fail.
TEST(Directory, AStateWithoutPeopleIsLeftAlone) {
  AppState state;
  state.devices.push_back({.id = new_id()});
  const AppState before = state;
  const AccountDevice listed{.id = state.devices[0].id, .name = "Phone"};
  EXPECT_TRUE(sync_directory_people(state, {&listed, 1}, {}));
  EXPECT_EQ(state, before);
  auto shares = apply_account_space_shares(state, {});
  ASSERT_FALSE(shares);
  EXPECT_EQ(shares.error().text(), "host person missing");
}

TEST(Directory, ADeviceWithoutAUserGetsItsOwnPersonUntilItsUserIsKnown) {
  Directory d;
  const Uuid phone = new_id();
  ASSERT_TRUE(d.publish({Directory::device(phone, "Phone", std::nullopt, {control(d.home)})}));
  const Person* own = d.holder(phone);
  ASSERT_NE(own, nullptr);
  // Copied now, as the pointer may not outlast the next publication.
  const Uuid own_id = own->id;
  EXPECT_EQ(own->name, "Phone");
  // A control grant without the owner's accounts: an operator who may not use subscriptions.
  EXPECT_EQ(d.member(d.home_main, own_id),
            (SpaceMember{SpaceRole::Operator, {{SpaceCapability::UseSubscriptions, false}}}));
  EXPECT_EQ(own->desktops.at(d.home), (domain::DesktopMembership{domain::DesktopRole::Member, false}));
  // Recorded under the device's own key, which is how the next sync knows what was already
  // granted.
  EXPECT_EQ(d.state.provider_accounts.directory_grants.at("device:" + phone.to_string()).at(d.home),
            (std::array{true, false, false}));
  d.expect_valid();

  // Reported again: the same person.
  const std::size_t people = d.state.people.size();
  // The grant equals the recorded one and the device already has a holder, so neither a second
  // person nor a new membership arises.
  ASSERT_TRUE(d.publish({Directory::device(phone, "Phone", std::nullopt, {control(d.home)})}));
  EXPECT_EQ(d.state.people.size(), people);
  EXPECT_EQ(d.holder(phone)->id, own_id);

  // Now with a user nobody has: the same person becomes the directory person,
  // and the grant, filed under the user now, brings its personal space.
  ASSERT_TRUE(d.publish({Directory::device(phone, "Phone", kAda, {control(d.home)})}));
  ASSERT_NE(d.user(kAda), nullptr);
  EXPECT_EQ(d.user(kAda)->id, own_id);
  EXPECT_TRUE(std::ranges::any_of(d.state.spaces, [&](const domain::Space& s) {
    return s.personal == own_id && s.desktop == d.home;
  }));
  d.expect_valid();
}

TEST(Directory, ADeviceOnlyPersonFoldsIntoTheUsersExistingPerson) {
  Directory d;
  const Uuid laptop = new_id(), tablet = new_id();
  ASSERT_TRUE(d.publish({Directory::device(laptop, "Laptop", kAda, {control(d.home)}),
                         Directory::device(tablet, "Tablet", std::nullopt, {control(d.work)})}));
  const Uuid ada = d.user(kAda)->id;
  const Uuid stray = d.holder(tablet)->id;
  // The tablet has to start with a person of its own, or there would be nothing to fold in.
  ASSERT_NE(stray, ada);
  ASSERT_TRUE(d.member(d.work_main, stray));

  AccountDevice tablet_of_ada = Directory::device(tablet, "Tablet", kAda, {control(d.work)});
  tablet_of_ada.person_name = "Ada L.";
  // Only the tablet is listed here. Ada and her laptop stay, since a device missing from a list is
  // not thereby removed.
  ASSERT_TRUE(d.publish({tablet_of_ada}));
  EXPECT_EQ(d.holder(tablet)->id, ada);
  EXPECT_EQ(d.state.person(ada)->name, "Ada L.");
  // The stray person had one device and a membership lent by its grant. Once both are gone no
  // record refers to it, and the person is dropped.
  EXPECT_EQ(d.state.person(stray), nullptr);  // lent memberships gone, nothing names it
  EXPECT_FALSE(d.member(d.work_main, stray));
  d.expect_valid();
}

TEST(Directory, TheHostsOwnUserIsTheHostPerson) {
  Directory d;
  const Uuid mine = new_id();
  // For anyone else a control grant would mean the operator role on Work, so an owner role
  // afterwards shows that the grant was not applied.
  AccountDevice entry = Directory::device(mine, "My phone", kHostUser, {control(d.work)});
  entry.person_name = "Sam";
  ASSERT_TRUE(d.publish({entry}));
  EXPECT_EQ(d.holder(mine)->id, d.host);
  EXPECT_EQ(d.state.host_person()->name, "Sam");
  // The host keeps its ownership; grants never touch its memberships.
  EXPECT_EQ(d.member(d.work_main, d.host), (SpaceMember{SpaceRole::Owner, {}}));
  d.expect_valid();
}

// One laptop is published again and again with different grants; what each step shows is the
// change from the one before, so the order of the steps matters.
TEST(Directory, GrantChangesBecomeDefaultSpaceMemberships) {
  Directory d;
  const Uuid laptop = new_id();
  // Set on Work alone, so that the local computer override is expected there and not on Home.
  d.state.desktops.at(1).local_computer_access = true;
  auto publish = [&](std::vector<domain::DeviceGrant> grants, std::set<Uuid> owner_accounts = {}) {
    AccountDevice entry = Directory::device(laptop, "Laptop", kAda, std::move(grants));
    entry.owner_accounts = std::move(owner_accounts);
    return d.publish({entry});
  };
  // Control with configuring makes an editor, control alone an operator. Home is not among the
  // owner accounts and gets subscriptions switched off; Work is, and gets no such override.
  ASSERT_TRUE(publish({{.desktop = d.home, .control = true, .configure_agents = true},
                       {.desktop = d.work, .control = true}},
                      {d.work}));
  const Uuid ada = d.user(kAda)->id;
  EXPECT_EQ(d.member(d.home_main, ada),
            (SpaceMember{SpaceRole::Editor, {{SpaceCapability::UseSubscriptions, false}}}));
  EXPECT_EQ(d.member(d.work_main, ada), (SpaceMember{SpaceRole::Operator, {{SpaceCapability::LocalComputer, true}}}));

  // Hand edits survive while the grant stays the same.
  d.state.space(d.home_main)->members[ada] = {SpaceRole::Viewer, {}};
  ASSERT_TRUE(publish({{.desktop = d.home, .control = true, .configure_agents = true},
                       {.desktop = d.work, .control = true}},
                      {d.work}));
  EXPECT_EQ(d.member(d.home_main, ada), (SpaceMember{SpaceRole::Viewer, {}}));

  // A grant without control: a viewer without overrides. A removed grant takes
  // the membership but not the desktop; an owner keeps its ownership.
  d.state.space(d.work_main)->members[ada] = {SpaceRole::Owner, {}};
  ASSERT_TRUE(publish({{.desktop = d.home}}));
  EXPECT_EQ(d.member(d.home_main, ada), (SpaceMember{SpaceRole::Viewer, {}}));
  EXPECT_EQ(d.member(d.work_main, ada), (SpaceMember{SpaceRole::Owner, {}}));
  // Back to an ordinary role; the next list grants Work and drops Home, so this time the removal
  // is seen on Home.
  d.state.space(d.work_main)->members[ada] = {SpaceRole::Editor, {}};
  ASSERT_TRUE(publish({{.desktop = d.work}}));
  EXPECT_FALSE(d.member(d.home_main, ada));
  EXPECT_TRUE(d.state.person(ada)->desktops.contains(d.home));
  d.expect_valid();

  // A granted desktop without a default space.
  const Uuid bare = new_id();
  // Comes last because publish writes the grant into the state before the sync refuses it.
  d.state.desktops.push_back({.id = bare, .name = "Bare"});
  auto missing = publish({{.desktop = bare}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "granted desktop missing");
}

TEST(Directory, SharesAreCheckedBeforeAnyTakesEffect) {
  Directory d;
  const Uuid guest_space = new_id();
  // The host is a member here but not an owner, which is not enough to share the space.
  d.state.spaces.push_back({.id = guest_space, .desktop = d.home, .name = "Theirs",
                            .members = {{d.host, {SpaceRole::Editor, {}}}}});
  auto share = [&](std::string subject, std::string name, Uuid space) {
    return AccountSpaceShare{.subject = std::move(subject), .name = std::move(name), .space = space,
                             .role = SpaceRole::Editor};
  };
  struct Row {
    const char* name;
    std::vector<AccountSpaceShare> shares;
    std::string want;
  };
  const Row rows[] = {
      {"1025 shares", std::vector(1025, share(kAda, "Ada", d.home_main)), "too many account space shares"},
      {"subject not a uuid", {share("ada", "Ada", d.home_main)}, "invalid account subject"},
      {"blank name", {share(kAda, "   ", d.home_main)}, "required text is blank"},
      {"name of 257 bytes", {share(kAda, std::string(257, 'a'), d.home_main)},
       "text exceeds bounds or contains null bytes"},
      {"unknown space", {share(kAda, "Ada", new_id())}, "shared space missing"},
      {"host only edits it", {share(kAda, "Ada", guest_space)}, "account shares require a host-owned space"},
      {"the host's own user", {share(kHostUser, "Me", d.home_main)},
       "host ownership cannot be replaced by a directory share"},
      {"twice", {share(kAda, "Ada", d.home_main), share(kAda, "Ada", d.home_main)}, "duplicate account space share"},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh copy, so no refused call can influence the next.
    AppState copy = d.state;
    auto r = apply_account_space_shares(copy, row.shares);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().text(), row.want) << row.name;
  }
  // 1024 pass: 512 people, each in both main spaces.
  std::vector<AccountSpaceShare> many;
  for (int i = 0; i < 512; ++i) {
    Uuid subject = Uuid::parse(kAda).value();
    // The number is spread over two bytes that are zero in Ada's id: 300 gives 1 and 44. All 512
    // subjects thus differ, and the last byte keeps them apart from the host's user.
    subject.bytes[12] = static_cast<std::uint8_t>(i >> 8);
    subject.bytes[13] = static_cast<std::uint8_t>(i);
    for (Uuid space : {d.home_main, d.work_main}) many.push_back(share(subject.to_string(), "Guest", space));
  }
  AppState copy = d.state;
  EXPECT_TRUE(apply_account_space_shares(copy, many));
}

// Follows one membership through its whole life: granted, lent over, granted anew underneath, lent
// differently and given back. Ada has a base to return to and Bo has none.
TEST(Directory, ASharedMembershipReturnsToItsBaseWhenTheShareEnds) {
  Directory d;
  // Ada has a viewer grant on Home, so she is a viewer of Home's main space.
  const Uuid laptop = new_id();
  ASSERT_TRUE(d.publish({Directory::device(laptop, "Laptop", kAda, {{.desktop = d.home}})}));
  const Uuid ada = d.user(kAda)->id;
  // Bo is not yet known: the share brings him in.
  const AccountSpaceShare ada_edits{.subject = kAda, .name = "Ada", .space = d.home_main, .role = SpaceRole::Editor};
  const AccountSpaceShare bo_views{.subject = kBo, .name = "  Bo", .space = d.work_main, .role = SpaceRole::Viewer};
  ASSERT_TRUE(apply_account_space_shares(d.state, std::vector{ada_edits, bo_views}));
  const Person* bo = d.user(kBo);
  ASSERT_NE(bo, nullptr);
  const Uuid bo_id = bo->id;
  EXPECT_EQ(bo->name, "  Bo");  // the directory's name as given
  EXPECT_EQ(bo->desktops.at(d.work), (domain::DesktopMembership{domain::DesktopRole::Member, false}));
  // A lent editor gets both of these capabilities switched off explicitly, unlike an editor by
  // grant.
  const SpaceMember lent_editor{SpaceRole::Editor,
                                {{SpaceCapability::ApprovePermissions, false}, {SpaceCapability::LocalComputer, false}}};
  EXPECT_EQ(d.member(d.home_main, ada), lent_editor);
  // The base is what the person had before the share, filed by space and then by user.
  EXPECT_EQ(d.state.provider_accounts.space_bases.at(d.home_main).at(kAda), (SpaceMember{SpaceRole::Viewer, {}}));
  // An entry without a value means that Bo was no member before, so the end of the share removes
  // him; a missing entry would mean that no base was saved.
  EXPECT_EQ(d.state.provider_accounts.space_bases.at(d.work_main).at(kBo), std::nullopt);
  d.expect_valid();

  // While the share lasts, a grant change only rewrites what Ada returns to.
  ASSERT_TRUE(d.publish({Directory::device(laptop, "Laptop", kAda, {control(d.home)})}));
  EXPECT_EQ(d.member(d.home_main, ada), lent_editor);
  EXPECT_EQ(d.state.provider_accounts.space_bases.at(d.home_main).at(kAda),
            (SpaceMember{SpaceRole::Operator, {{SpaceCapability::UseSubscriptions, false}}}));

  // A changed share keeps the saved base.
  AccountSpaceShare ada_operates = ada_edits;
  ada_operates.role = SpaceRole::Operator;
  ASSERT_TRUE(apply_account_space_shares(d.state, std::vector{ada_operates, bo_views}));
  EXPECT_EQ(d.member(d.home_main, ada)->role, SpaceRole::Operator);
  // Had the base been saved again it would be the editor role lent before; it is still the
  // operator role from the grant.
  EXPECT_EQ(d.state.provider_accounts.space_bases.at(d.home_main).at(kAda)->role, SpaceRole::Operator);

  // No shares at all: each person returns to the base, or leaves.
  ASSERT_TRUE(apply_account_space_shares(d.state, {}));
  // Ada returns to the operator role granted meanwhile, not to the viewer role she had when the
  // share began.
  EXPECT_EQ(d.member(d.home_main, ada), (SpaceMember{SpaceRole::Operator, {{SpaceCapability::UseSubscriptions, false}}}));
  EXPECT_FALSE(d.member(d.work_main, bo_id));
  // Both records have to be emptied: a base left behind would be given back at the end of some
  // later share.
  EXPECT_TRUE(d.state.provider_accounts.space_memberships.empty());
  EXPECT_TRUE(d.state.provider_accounts.space_bases.empty());
  d.expect_valid();
}

TEST(Directory, AShareEndsOnlyWhereTheHostStillOwnsTheSpace) {
  Directory d;
  const AccountSpaceShare share{.subject = kAda, .name = "Ada", .space = d.home_main, .role = SpaceRole::Editor};
  ASSERT_TRUE(apply_account_space_shares(d.state, {&share, 1}));
  const Uuid ada = d.user(kAda)->id;
  // The host gives up ownership and Ada takes it while the share is still recorded. Restoring her
  // base now would remove the space's only owner.
  d.state.space(d.home_main)->members[d.host].role = SpaceRole::Editor;
  d.state.space(d.home_main)->members[ada].role = SpaceRole::Owner;
  end_directory_membership(d.state, d.host, d.home_main, kAda);
  EXPECT_EQ(d.member(d.home_main, ada)->role, SpaceRole::Owner);  // untouched
  EXPECT_FALSE(d.state.provider_accounts.space_bases.contains(d.home_main));  // the base is dropped anyway
}

TEST(Directory, APersonalSpaceFollowsItsPersonsNameUnlessRenamed) {
  Directory d;
  const Uuid laptop = new_id(), phone = new_id();
  AccountDevice ada = Directory::device(laptop, "Laptop", kAda, {control(d.home), control(d.work)});
  ada.person_name = "Ada";
  ASSERT_TRUE(d.publish({ada}));
  const Uuid id = d.user(kAda)->id;
  // These pointers reach into state.spaces, so the second publication must not add a space; the
  // phone is therefore listed without grants.
  std::vector<domain::Space*> personal;
  for (domain::Space& s : d.state.spaces) {
    if (s.personal == id) personal.push_back(&s);
  }
  ASSERT_EQ(personal.size(), 2u);
  // Renamed by hand, so the name no longer equals the person's, while the other space still bears
  // it.
  personal[1]->name = "Ada's lab";
  // The new name arrives with another device of the same user; the laptop that brought the first
  // name is not listed again.
  AccountDevice renamed = Directory::device(phone, "Phone", kAda, {});
  renamed.person_name = "Ada Lovelace";
  ASSERT_TRUE(d.publish({renamed}));
  EXPECT_EQ(personal[0]->name, "Ada Lovelace");
  EXPECT_EQ(personal[1]->name, "Ada's lab");
}

TEST(Directory, DevicePeopleWhoseDevicesAreAllRevokedGo) {
  Directory d;
  const Uuid tablet = new_id(), kiosk = new_id();
  ASSERT_TRUE(d.publish({Directory::device(tablet, "Tablet", std::nullopt, {control(d.home)}),
                         Directory::device(kiosk, "Kiosk", std::nullopt, {control(d.home)})}));
  const Uuid tablet_person = d.holder(tablet)->id;
  const Uuid kiosk_person = d.holder(kiosk)->id;
  // The kiosk's person ran agents: its usage record keeps it.
  d.state.accounts.push_back({.id = new_id(), .label = "key", .access = domain::AccountAccess::Api});
  d.state.account_sharing[d.state.accounts.back().id] = {.owner = d.host, .scope = {}};
  d.state.account_usage.push_back({.account = d.state.accounts.back().id, .person = kiosk_person, .turns = 1});
  // The revocation is set straight in the state and an empty list is published, so the sync has to
  // find the revoked devices by itself.
  for (domain::Device& device : d.state.devices) device.revoked = true;
  ASSERT_TRUE(d.publish({}));
  EXPECT_EQ(d.state.person(tablet_person), nullptr);
  // The two people differ only in the usage record, so it alone decides who is kept.
  ASSERT_NE(d.state.person(kiosk_person), nullptr);
  EXPECT_FALSE(d.member(d.home_main, kiosk_person));  // what it was lent is gone all the same
  d.expect_valid();
}

}  // namespace
}  // namespace zintu::spaces::directory_test
