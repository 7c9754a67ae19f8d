/*
 * Runs invitation issuing, access revocation and state publishing against a BindFixture host,
 * matching refusals by their exact text and successes by parsing the issued invitation or reading
 * the host's tables. Devices go in through host actions first, since the calls under test are
 * given only an id. Both tests that expect an issued invitation bind the fixture and wait for the
 * relay before asking. Revocation and publishing return nothing, so their effect is read from the
 * fixture's command lane.
 */
#include "remote_hosting/invitations.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/execute.h"
#include "host/state.h"
#include "hosting.h"
#include "zintu/async/clock.h"
#include "zintu/commands/action.h"
#include "zintu/invitation/invitation.h"
#include "zintu/p2p/keys.h"
#include "zintu/store/accounts.h"
#include "zintu/os/unique_fd.h"

namespace zintu::remote_hosting::invitations_test {

using remote_service::bound_host;
using remote_service::RelayMode;
using remote_service::RemoteCommand;
using remote_service::TransportSettings;
namespace {

using namespace std::chrono_literals;
using commands::Action;
using host::testing::eventually;
using host::testing::outcome_message;
using testing::BindFixture;

// Stores the device through the ordinary UpsertDevice action. The id is copied out first because
// the device is moved into the action.
Uuid pair(BindFixture& f, domain::Device device) {
  const Uuid id = device.id;
  EXPECT_EQ(outcome_message(host::execute_action(*f.host, Action{Action::UpsertDevice{std::move(device)}})), "ok");
  return id;
}

// Needs at least one desktop in the stored state, since it takes the front one.
Uuid home(BindFixture& f) { return host::load_app_state(*f.host).value().desktops.front().id; }

// Registers the host with an account service and admits `device` as its
// account device with a grant on `desktop`.
void admit_account_device(BindFixture& f, const Uuid& device, const Uuid& desktop) {
  // No account session vouches for the device's grant here; without the
  // guard the stored grant stands.
  f.host->account_guards.apply_grants = nullptr;
  domain::AccountHostBinding binding;
  binding.id = new_id();
  binding.user_id = "user-1";
  binding.service = "https://accounts.example";
  binding.host_id = "host-1";
  // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test carries
  // on.
  ASSERT_EQ(outcome_message(host::execute_action(*f.host, Action{Action::SetAccountHostBinding{binding}})), "ok");
  spaces::AccountDevice entry;
  entry.id = device;
  entry.name = "Account laptop";
  entry.grants = {domain::DeviceGrant{desktop, true, false, false}};
  // The sync names the binding by the same four values that were just stored.
  const store::AccountBindingIdentity identity{binding.id, binding.user_id, binding.service, binding.host_id};
  ASSERT_EQ(outcome_message(host::commit_account_device_sync(*f.host, identity, 0, {entry}, std::nullopt)), "ok");
}

// Turns success into a fixed text too, so that an unexpected invitation shows up as "(issued)" in
// a failed comparison instead of reading an error that is not there.
std::string refusal(const std::expected<std::string, AppError>& result) {
  return result ? std::string("(issued)") : result.error().message();
}

TEST(Invitations, TheOwnersInvitationAndItsRefusals) {
  BindFixture f;
  ASSERT_TRUE(f.bind());
  ASSERT_TRUE(eventually([&] { return f.status().relay_connected; }));
  const Uuid granted = pair(f, domain::Device{new_id(), "Tablet", false, {domain::DeviceGrant{home(f)}}, {}});
  const Uuid bare = pair(f, domain::Device{new_id(), "Phone", false, {}, {}});
  // The revoked device keeps a grant, so its refusal below comes from the revocation and not from
  // a missing desktop.
  const Uuid revoked = pair(f, domain::Device{new_id(), "Old", true, {domain::DeviceGrant{home(f)}}, {}});

  // An unknown id and a revoked device get the same answer.
  EXPECT_EQ(refusal(create_invitation(*f.service, new_id())), "Device is unavailable");
  EXPECT_EQ(refusal(create_invitation(*f.service, revoked)), "Device is unavailable");
  EXPECT_EQ(refusal(create_invitation(*f.service, bare)), "Choose at least one desktop");
  std::string as_device;
  // The device principal is set on a thread of its own and ends with it, so the test's thread goes
  // on as before. The join comes before as_device is read.
  std::thread([&] {
    host::ScopedPrincipal scope(domain::Principal::device(granted));
    as_device = refusal(create_invitation(*f.service, granted));
  }).join();
  EXPECT_EQ(as_device, "Invitations require Settings management");

  // Read after the refusals and just before the issue, so the later check for revision + 1 shows
  // exactly one bump for one invitation.
  const std::uint64_t revision = f.state->status_revision.load();
  auto text = create_invitation(*f.service, granted);
  ASSERT_TRUE(text) << text.error().message();
  auto invitation = remote::parse_invitation(*text);
  ASSERT_TRUE(invitation) << invitation.error().text();
  EXPECT_EQ(invitation->device, granted);
  EXPECT_EQ(invitation->host_name, "My Mac");
  // The owner's invitation lasts 600 seconds; the tolerance of 5 covers the time between issuing
  // and this check.
  EXPECT_NEAR(static_cast<double>(invitation->expires_at.secs - EpochTime::now().secs), 600.0, 5.0);
  const auto pending = remote::list_pending_invitations(*bound_host(*f.state)->host);
  // One entry also shows that the refused attempts above left nothing pending.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, invitation->id);
  EXPECT_EQ(f.state->status_revision.load(), revision + 1);

  // The device is the one that was just issued an invitation, so only the hosting switch explains
  // the refusal.
  f.set_hosting(false);
  EXPECT_EQ(refusal(create_invitation(*f.service, granted)), "Remote hosting is disabled");
}

// A TCP port on loopback that takes connections in and never answers, or,
// with `listening` false, one nothing listens on.
struct RelayPort {
  explicit RelayPort(bool listening) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so the system picks a free port, which getsockname then
    // reads back.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    if (listening) {
      // The kernel completes connections from the backlog without an accept call, so a client
      // connects and then waits for an answer.
      EXPECT_EQ(::listen(fd.get(), 8), 0);
    } else {
      // Closing the socket gives up the port while its number is kept, so a connection to it is
      // refused at once.
      fd.reset();
    }
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }
  UniqueFd fd;
  int port = 0;
};

// Starts from the fixture's direct loopback settings and makes the given port the sole relay.
TransportSettings through(const RelayPort& relay) {
  TransportSettings relayed = testing::direct_loopback();
  relayed.relay_mode = RelayMode::Private;
  relayed.relay_urls = {relay.url()};
  return relayed;
}

TEST(Invitations, ARelayThatCannotBeReachedIsNamedWithItsCause) {
  const RelayPort closed(false);
  BindFixture f(through(closed), std::make_shared<async::ManualClock>());
  ASSERT_TRUE(f.bind());
  const Uuid granted = pair(f, domain::Device{new_id(), "Tablet", false, {domain::DeviceGrant{home(f)}}, {}});
  const std::string expected = "Remote connection is still starting: relay " + closed.url() + ": connecting: Connection refused";
  // Polled because the cause can be named only once a connection attempt has failed; until then
  // the answer may lack it.
  EXPECT_TRUE(eventually([&] { return refusal(create_invitation(*f.service, granted)) == expected; }))
      << refusal(create_invitation(*f.service, granted));
  EXPECT_EQ(remote_service::connection_blocker(*f.service), expected.substr(expected.find("relay ")));
}

TEST(Invitations, BeforeTheRelayIsReached) {
  const RelayPort silent(true);
  BindFixture f(through(silent), std::make_shared<async::ManualClock>());
  ASSERT_TRUE(f.bind());
  const Uuid granted = pair(f, domain::Device{new_id(), "Tablet", false, {domain::DeviceGrant{home(f)}}, {}});
  // This relay accepts the connection and stays silent, so no attempt has failed and the message
  // ends without a cause.
  EXPECT_EQ(refusal(create_invitation(*f.service, granted)), "Remote connection is still starting");

  const Uuid account = new_id();
  admit_account_device(f, account, home(f));
  const identity::NodeKey key = identity::NodeKey::of(p2p::SecretKey::generate().public_key());
  // The host is no more ready than for the owner's request above, but this call words it
  // differently.
  EXPECT_EQ(refusal(issue_account_device_invitation(*f.service, account, key)), "Remote host is not ready");
  // The host is still not ready here, yet the answer is about the device: not being account
  // managed takes precedence.
  EXPECT_EQ(refusal(issue_account_device_invitation(*f.service, granted, key)), "Device is not account managed")
      << "whatever its grants";
}

TEST(Invitations, TheAccountDevicesInvitationIsBoundToItsKey) {
  BindFixture f;
  ASSERT_TRUE(f.bind());
  ASSERT_TRUE(eventually([&] { return f.status().relay_connected; }));
  const Uuid account = new_id();
  admit_account_device(f, account, home(f));
  const identity::NodeKey key = identity::NodeKey::of(p2p::SecretKey::generate().public_key());
  auto text = issue_account_device_invitation(*f.service, account, key);
  ASSERT_TRUE(text) << text.error().message();
  auto invitation = remote::parse_invitation(*text).value();
  EXPECT_EQ(invitation.device, account);
  // An account device's invitation lasts 90 seconds, against 600 for one the owner creates.
  EXPECT_NEAR(static_cast<double>(invitation.expires_at.secs - EpochTime::now().secs), 90.0, 5.0);
  // The key binding is checked in the host's own table. The lock is held until the test ends, so
  // issuing and parsing are done before it is taken.
  auto table = remote::lock_invitations(*bound_host(*f.state)->host);
  ASSERT_TRUE(table->contains(invitation.id));
  EXPECT_EQ(table->at(invitation.id).device_key, key);
}

TEST(Invitations, RevocationIsQueuedForManagersOnly) {
  BindFixture f;
  const Uuid device = new_id();
  // The fixture is not bound here: a revocation is queued even without a running host.
  revoke_device_access(*f.service, device);
  auto queued = f.lane->try_receive();
  ASSERT_TRUE(queued);
  ASSERT_TRUE(std::holds_alternative<RemoteCommand::RevokeDevice>(queued->command.v));
  EXPECT_EQ(std::get<RemoteCommand::RevokeDevice>(queued->command.v).device, device);
  std::thread([&] {
    host::ScopedPrincipal scope(domain::Principal::agent(new_id()));
    // The call reports no refusal to an agent; only the empty lane shows that it was ignored.
    revoke_device_access(*f.service, device);
  }).join();
  EXPECT_FALSE(f.lane->try_receive()) << "silently nothing";
}

TEST(StateBroadcast, AudienceAndTheSweepOfDevicesGoneFromTheState) {
  BindFixture f;
  const Uuid desk = home(f);
  domain::AppState state;
  const Uuid a = new_id(), b = new_id(), c = new_id(), d = new_id();
  // B counts through its grant and A through a permission flag without any grant. C has a grant
  // but is revoked, and D has neither, so both stay out.
  state.devices = {domain::Device{b, "B", false, {domain::DeviceGrant{desk}}, {}},
                   domain::Device{a, "A", false, {}, {true, false, false, {}}},
                   domain::Device{c, "C", true, {domain::DeviceGrant{desk}}, {}},
                   domain::Device{d, "D", false, {}, {}}};
  // The audience is ordered by id and not by place in the list, hence min and max.
  EXPECT_EQ(state_audience(state), (std::vector{std::min(a, b), std::max(a, b)}));

  publish_remote_state(*f.service, 1);
  EXPECT_FALSE(f.lane->try_receive()) << "no running host: nothing";

  ASSERT_TRUE(f.bind());
  const Uuid kept = pair(f, domain::Device{new_id(), "Kept", false, {domain::DeviceGrant{desk}}, {}});
  const Uuid gone = new_id();
  // The registry belongs to the running host, so it can be reached only after bind.
  auto& registry = *bound_host(*f.state)->host->registry;
  ASSERT_TRUE(registry.enroll_device(identity::NodeKey::of(p2p::SecretKey::generate().public_key()), kept, "Kept"));
  // This id is enrolled but was never stored as a device, which makes it the one the sweep must
  // find.
  ASSERT_TRUE(registry.enroll_device(identity::NodeKey::of(p2p::SecretKey::generate().public_key()), gone, "Gone"));
  publish_remote_state(*f.service, host::load_app_state(*f.host).value().revision);
  auto queued = f.lane->try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(std::get<RemoteCommand::RevokeDevice>(queued->command.v).device, gone);
  EXPECT_EQ(queued->principal, domain::Principal::user());
  EXPECT_FALSE(f.lane->try_receive()) << "one revocation, for the device gone from the state";
}

}  // namespace
}  // namespace zintu::remote_hosting::invitations_test
