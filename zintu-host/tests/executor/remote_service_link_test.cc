/*
 * Drives the account component's link against a real remote service bound on loopback. The fixture
 * opens a host in a temporary folder, lays the link over its remote part, starts the service and
 * switches hosting on. Binding finishes some time after that call, so the tests poll for it before
 * they rely on it. One test follows the bound host from its status through a device invitation to
 * hosting being switched off. The other hands the network settings to a second folder and starts a
 * viewer there.
 */
#include "executor/remote_service_link.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "remote_hosting/hosting.h"
#include "remote_service_task/service_task.h"
#include "zintu/commands/action.h"
#include "zintu/identity/node_key.h"
#include "zintu/invitation/invitation.h"
#include "zintu/p2p/keys.h"
#include "zintu/store/accounts.h"

namespace zintu::executor::remote_service_link_test {

using host::commit_account_device_sync;
using host::execute_action;
using host::Host;
using host::load_app_state;

namespace {

using commands::Action;
using host::testing::eventually;
using host::testing::outcome_message;
using host::testing::TempDir;
namespace hosting = remote_hosting::testing;

// A host as serve runs it: the service thread started, hosting on, bound
// directly on loopback, with the account component's link over it.
struct LinkFixture {
  LinkFixture() {
    // The settings go into the host's folder before it is opened, so that the service finds them
    // when it binds.
    hosting::write_transport(tmp.path(), hosting::direct_loopback());
    host_service = open_host(tmp.path(), hosting::production_rules()).value();
    host = host_service.host;
    link = make_remote_link(host_service.remote, hosting::production_rules());
    remote_service::start_remote_service(*host_service.remote, host, remote_service_task::remote_service_task);
    link->set_hosting_enabled(true);
  }
  // Runs before the members are destroyed, so the service stops while the host and its folder
  // still exist.
  ~LinkFixture() { remote_service::stop_remote_service(*host_service.remote); }

  // Declared first and so destroyed last: the folder outlives the link and the host that use it.
  TempDir tmp;
  Service host_service;
  std::shared_ptr<Host> host;
  std::shared_ptr<account::RemoteLink> link;
};

TEST(RemoteLink, StatusOfTheBoundHostAndItsAccountDeviceInvitations) {
  LinkFixture f;
  ASSERT_TRUE(eventually([&] { return f.link->status().ready; }));
  const account::RemoteStatus status = f.link->status();
  EXPECT_TRUE(status.hosting);
  EXPECT_EQ(status.host_name, "My Mac");
  EXPECT_EQ(status.error, std::nullopt);
  auto running = remote_service::bound_host(*f.host_service.remote->state);
  ASSERT_TRUE(running);
  EXPECT_EQ(status.host_identity, identity::key_text(running->host->endpoint->key().bytes()));

  // An account device of the host's account binding.
  f.host->account_guards.apply_grants = nullptr;
  // Relies on a newly opened host having at least one desktop.
  const Uuid desktop = load_app_state(*f.host).value().desktops.front().id;
  domain::AccountHostBinding binding{new_id(), "user-1", "https://accounts.example", "host-1", 0, {}, {}};
  ASSERT_EQ(outcome_message(execute_action(*f.host, Action{Action::SetAccountHostBinding{binding}})), "ok");
  spaces::AccountDevice device;
  device.id = new_id();
  device.name = "Laptop";
  device.grants = {domain::DeviceGrant{desktop, true, false, false}};
  // The sync names the binding set just above by the same four values, taken from it and not
  // spelled out again.
  ASSERT_EQ(outcome_message(commit_account_device_sync(
                *f.host, {binding.id, binding.user_id, binding.service, binding.host_id}, 0, {device}, std::nullopt)),
            "ok");
  const p2p::SecretKey key = p2p::SecretKey::generate();
  auto text = f.link->create_account_device_invitation(device.id, identity::key_text(key.public_key().bytes()));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(remote::parse_invitation(*text).value().device, device.id);
  // The device is the valid one from before, so the key text alone causes the refusal.
  EXPECT_EQ(outcome_message(f.link->create_account_device_invitation(device.id, "not a key")),
            "Device key is invalid");

  f.link->set_hosting_enabled(false);
  // Unbinding also finishes later. The status is read once the bound host is gone.
  ASSERT_TRUE(eventually([&] { return !remote_service::bound_host(*f.host_service.remote->state); }));
  EXPECT_FALSE(f.link->status().ready);
  EXPECT_FALSE(f.link->status().hosting);
}

TEST(RemoteLink, NetworkSettingsAndAViewerInstanceOfItsOwn) {
  LinkFixture f;
  TempDir viewer_dir;
  const std::uint64_t generation = f.link->network_settings_generation();
  ASSERT_EQ(outcome_message(f.link->check_network_settings_current(viewer_dir.path())), "ok");
  // The folder started empty, so the Direct mode found in it must come from the host's settings.
  EXPECT_EQ(remote_service::load_transport_settings(viewer_dir.path()).value().relay_mode,
            remote_service::RelayMode::Direct)
      << "the settings in force, copied";
  EXPECT_EQ(f.link->network_settings_generation(), generation);
  // These are the settings the fixture already wrote, yet the generation still rises by one. The
  // check before it left the number unchanged.
  ASSERT_EQ(outcome_message(remote_service::set_network_settings(*f.host_service.remote, hosting::direct_loopback())),
            "ok");
  EXPECT_EQ(f.link->network_settings_generation(), generation + 1);

  // Opening comes after the settings were copied into this folder, and it does not start the
  // viewer: an identity appears only after `start_viewer`.
  auto viewer = f.link->open_viewer(viewer_dir.path());
  ASSERT_TRUE(viewer) << viewer.error().report();
  EXPECT_EQ((*viewer)->node_identity(), std::nullopt) << "not started yet";
  f.link->start_viewer(**viewer, false);
  ASSERT_TRUE(eventually([&] { return (*viewer)->node_identity().has_value(); }));
  EXPECT_NE((*viewer)->node_identity(), f.link->status().host_identity) << "a host of its own";
  EXPECT_EQ((*viewer)->status_error(), std::nullopt);
  (*viewer)->stop();
}

}  // namespace
}  // namespace zintu::executor::remote_service_link_test
