// A publication of the account directory through the store with the system's
// own rules: the bound host's devices get their people and memberships, the
// result passes the whole-state check, and a new binding ends it all again.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "zintu/store/accounts.h"
#include "zintu/store/command_rules.h"
#include "zintu/store/store.h"
#include "zintu/test_support/temp_dir.h"

namespace zintu::store::account_directory_test {

using spaces::AccountDevice;
using spaces::AccountSpaceShare;

namespace {

using commands::Action;
using commands::CommandEnvelope;
using domain::AppState;
using domain::Principal;

const std::string kHostUser = "00000000-0000-4000-8000-0000000000b0";
const std::string kAda = "00000000-0000-4000-8000-0000000000b1";

TEST(AccountDirectoryStore, APublicationGivesDevicesTheirPeopleUntilTheBindingChanges) {
  zintu::test_support::TempDir dir;
  auto opened = open(dir.path("zintu.sqlite3"), std::shared_ptr<const Rules>(std::shared_ptr<void>(), &command_rules()));
  ASSERT_TRUE(opened) << opened.error().report();
  Store& store = *opened;
  auto bind = [&](const std::string& user) {
    domain::AccountHostBinding binding{.id = new_id(), .user_id = user, .service = "https://a.example", .host_id = "h"};
    auto r = commit_command(store, Principal::user(),
                            CommandEnvelope::create(Action{Action::SetAccountHostBinding{binding}}));
    EXPECT_TRUE(r) << r.error().report();
    return AccountBindingIdentity{binding.id, binding.user_id, binding.service, binding.host_id};
  };
  const AccountBindingIdentity binding = bind(kHostUser);
  const AppState bound = load_state(store).value();
  const Uuid home = bound.desktops.at(0).id;
  const Uuid main_space = bound.default_space(home)->id;

  const Uuid laptop = new_id();
  AccountDevice device{.id = laptop, .name = "Laptop", .grants = {{.desktop = home, .control = true}}, .user_id = kAda};
  device.person_name = "Ada";
  const AccountSpaceShare share{.subject = kAda, .name = "Ada", .space = main_space, .role = domain::SpaceRole::Editor};
  auto synced = sync_account_devices(store, binding, 1, {device}, std::vector{share});
  ASSERT_TRUE(synced) << synced.error().report();

  AppState state = load_state(store).value();
  const domain::Person* ada = state.person_with_device(laptop);
  ASSERT_NE(ada, nullptr);
  EXPECT_EQ(ada->account_user, kAda);
  EXPECT_EQ(ada->name, "Ada");
  EXPECT_EQ(state.space(main_space)->members.at(ada->id).role, domain::SpaceRole::Editor);  // the share wins
  EXPECT_EQ(state.provider_accounts.space_bases.at(main_space).at(kAda)->role, domain::SpaceRole::Operator);
  const Uuid ada_id = ada->id;

  // A new generation revokes the laptop and ends the share: Ada goes back to
  // the operator membership her grant gave her.
  bind("00000000-0000-4000-8000-0000000000b2");
  state = load_state(store).value();
  EXPECT_TRUE(state.devices.at(0).revoked);
  EXPECT_EQ(state.space(main_space)->members.at(ada_id).role, domain::SpaceRole::Operator);
  EXPECT_TRUE(state.provider_accounts.space_memberships.empty());

  // The journal of these account operations checks out against the state.
  auto verified = verify_journal(store);
  EXPECT_TRUE(verified) << verified.error().report();
}

}  // namespace
}  // namespace zintu::store::account_directory_test
