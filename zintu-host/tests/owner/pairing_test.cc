// The owner's bootstrap, invite and revoke on a real host whose remote state
// the test binds to loopback itself (no service thread): invitations are
// issued by the running host binding, and the remote commands they queue are
// read from the command lane.
#include "owner/pairing.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/execute.h"
#include "host/state.h"
#include "remote_hosting/hosting.h"
#include "zintu/invitation/invitation.h"
#include "zintu/json/codec.h"
#include "zintu/test_support/files.h"

namespace zintu::owner::pairing_test {
namespace {

using namespace std::chrono_literals;
using host::testing::eventually;
using remote_hosting::testing::BindFixture;

// The wait of a test that expects the connection never to come up.
constexpr ConnectionWait kShortWait{200ms, 10ms};

// Success becomes "ok", so a test expecting a refusal fails on the comparison and never touches
// the error of a successful result.
std::string message(const std::expected<json::Value, AppError>& r) { return r ? "ok" : r.error().message(); }

// A host that is already bound and connected, for tests in which an invitation can be issued at
// once. Tests about a missing binding use BindFixture directly.
struct PairingFixture : BindFixture {
  PairingFixture() {
    // No service task reads the lane here: every command counts as applied
    // as soon as it is queued.
    service->state->commands_done = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(bind());
    // The relay connection may come up after bind() has returned, so the constructor waits for it;
    // otherwise a test could start on a host still connecting.
    EXPECT_TRUE(eventually([&] { return status().relay_connected; }));
  }
  // Loads from the store on each call, so a test sees what the last operation left there.
  domain::AppState state() { return host::load_app_state(*host).value(); }
  // The reference points into kept, which the next call of active() or device() replaces. Copy
  // what must outlive that call, as the tests do with the earlier name.
  const domain::Desktop& active() {
    kept = state();
    return *kept.desktop(kept.active_desktop);
  }
  std::optional<domain::Device> device(const Uuid& id) {
    kept = state();
    for (const domain::Device& d : kept.devices) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }
  // The machine names queued for the service task, oldest first.
  std::vector<std::string> queued_names() {
    // Empties the lane: commands other than renames are dropped, and a second call reports just
    // what was queued since the first.
    std::vector<std::string> names;
    while (auto queued = lane->try_receive()) {
      if (auto* set = std::get_if<remote_service::RemoteCommand::SetMachineName>(&queued->command.v)) {
        names.push_back(set->name);
      }
    }
    return names;
  }
  bool marked() { return std::filesystem::exists(tmp.path() / "host-initialized"); }
  // Strings come back bare and other values as JSON text, so the number 1 reads "1". A missing key
  // gives "(absent)", which then shows in the failed comparison.
  static std::string member(const json::Value& reply, std::string_view key) {
    const json::Value* v = reply.as_object().find(key);
    return v == nullptr ? "(absent)" : v->is_string() ? v->as_string().str() : json::to_text(*v);
  }
  // Backs the reference active() returns.
  domain::AppState kept;
};

TEST(OwnerBootstrap, AFreshHostInvitesFromTheBindingItsNewNameBrings) {
  PairingFixture f;
  // Undoes the fixture's setting for this test: with done equal to sent, the next command counts
  // as outstanding until the thread below stores its sequence number.
  f.service->state->commands_done = f.service->state->commands_sent.load();
  // The service task's part: the rename binds the host again, and only then
  // is the command done. Until then the old binding is up and connected.
  std::jthread service([&] {
    std::optional<remote_service::QueuedRemoteCommand> queued;
    // Also ends when eventually() gives up, so the join below cannot hang if the bootstrap never
    // queues a rename.
    while (eventually([&] { return (queued = f.lane->try_receive()).has_value(); })) {
      if (std::holds_alternative<remote_service::RemoteCommand::SetMachineName>(queued->command.v)) {
        {
          // The lock covers the change of name alone and is released before the host is stopped
          // and bound again.
          std::lock_guard lock(f.service->state->config_mu);
          f.service->state->config.host_name = std::get<remote_service::RemoteCommand::SetMachineName>(queued->command.v).name;
        }
        f.loop.run([&] { return remote_hosting::stop_remote_host(f.service->state); });
        EXPECT_TRUE(f.bind());
        EXPECT_TRUE(eventually([&] { return f.status().relay_connected; }));
      }
      // Stored after the new binding is connected. If it were stored earlier, the bootstrap could
      // take its invitation from the old binding, which is about to go away with its invitations.
      f.service->state->commands_done = queued->sequence;
      if (std::holds_alternative<remote_service::RemoteCommand::SetMachineName>(queued->command.v)) return;
    }
  });
  auto reply = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Lab"), "Phone", std::nullopt);
  // Joined before the checks, so the pending invitations are read with no binding being replaced.
  service.join();
  ASSERT_TRUE(reply) << reply.error().report();
  auto invitation = remote::parse_invitation(f.member(*reply, "invitation"));
  ASSERT_TRUE(invitation);
  EXPECT_EQ(invitation->host_name, "Lab");
  const auto pending = remote_service::remote_status(*f.service).invitations;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, invitation->id) << "the binding in force holds it";
}

TEST(OwnerBootstrap, AFreshHostIsNamedOnceAndEveryBootstrapInvites) {
  PairingFixture f;
  const Uuid desktop = f.state().active_desktop;
  auto first = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Lab"), "Phone", std::nullopt);
  ASSERT_TRUE(first) << first.error().report();
  std::vector<std::string> keys;
  for (const json::Member& m : first->as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "desktop_id", "device_id", "host_key", "invitation"}));
  EXPECT_EQ(f.member(*first, "version"), "1");
  EXPECT_EQ(f.member(*first, "desktop_id"), desktop.to_string());
  // The key in the reply must be the one the running binding reports, since that is the host the
  // phone will meet.
  EXPECT_EQ(f.member(*first, "host_key"), *f.status().host_key);
  const Uuid device = Uuid::parse(f.member(*first, "device_id")).value();
  auto invitation = remote::parse_invitation(f.member(*first, "invitation"));
  ASSERT_TRUE(invitation);
  EXPECT_EQ(invitation->device, device);

  EXPECT_EQ(f.active().name, "Lab");
  // This also empties the lane, so the same check after the second bootstrap sees that one's
  // commands alone.
  EXPECT_EQ(f.queued_names(), std::vector<std::string>{"Lab"});
  EXPECT_EQ(host::testing::read_file(f.tmp.path() / "host-initialized"), "1\n");
  const domain::Device registered = f.device(device).value();
  EXPECT_EQ(registered.name, "Phone");
  // An owner's device has no grants for single desktops; its reach comes from the access record
  // checked next.
  EXPECT_TRUE(registered.grants.empty());
  EXPECT_EQ(registered.access, (domain::DeviceAccess{true, true, true, domain::SettingsAccess::Manage}));

  // A bootstrapped host keeps its names, but registers and invites again.
  auto second = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Other"), "Phone", std::nullopt);
  ASSERT_TRUE(second) << second.error().report();
  EXPECT_EQ(f.active().name, "Lab");
  EXPECT_TRUE(f.queued_names().empty());
  EXPECT_NE(f.member(*second, "invitation"), f.member(*first, "invitation"));
  EXPECT_NE(f.member(*second, "device_id"), device.to_string()) << "no device was named";
  // Both bootstraps called their device "Phone", yet there are two: devices are told apart by id,
  // not by name.
  EXPECT_EQ(f.state().devices.size(), 2u);
}

TEST(OwnerBootstrap, WithoutANameNothingIsNamedOrMarked) {
  PairingFixture f;
  // Copied, since the later call of active() replaces the state it refers to.
  const std::string before = f.active().name;
  auto reply = owner_bootstrap(*f.host, f.host_service.remote.get(), std::nullopt, "Phone", std::nullopt);
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(f.active().name, before);
  EXPECT_FALSE(f.marked());
  EXPECT_TRUE(f.queued_names().empty());
  EXPECT_TRUE(f.device(Uuid::parse(f.member(*reply, "device_id")).value()));
}

TEST(OwnerBootstrap, BothNamesAreCheckedBeforeAnythingChanges) {
  PairingFixture f;
  const std::string before = f.active().name;
  EXPECT_EQ(message(owner_bootstrap(*f.host, f.host_service.remote.get(), std::string(" \t "), "Phone", std::nullopt)),
            "Invalid desktop name");
  // Here 257 bytes are too long for the desktop, while the 200 bytes further down are too long for
  // the machine name alone.
  EXPECT_EQ(
      message(owner_bootstrap(*f.host, f.host_service.remote.get(), std::string(257, 'n'), "Phone", std::nullopt)),
      "Invalid desktop name");
  EXPECT_EQ(
      message(owner_bootstrap(*f.host, f.host_service.remote.get(), std::nullopt, std::string(257, 'd'), std::nullopt)),
      "Invalid device name");
  // The device name is U+3000, an ideographic space, so the check for blank names goes beyond
  // ASCII. The desktop name is valid here: a bootstrap that renamed before checking the device
  // would leave "Lab" behind.
  EXPECT_EQ(message(owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Lab"), "\u3000", std::nullopt)),
            "Invalid device name");
  EXPECT_EQ(f.active().name, before);
  EXPECT_TRUE(f.state().devices.empty());

  // Names the desktop takes but the machine does not.
  for (const std::string& name : {std::string(200, 'm'), std::string("Lab\x1b[31m")}) {
    EXPECT_EQ(message(owner_bootstrap(*f.host, f.host_service.remote.get(), name, "Phone", std::nullopt)),
              "Use a machine name of 1–128 bytes without control characters");
  }
  EXPECT_EQ(f.active().name, before);
  EXPECT_FALSE(f.marked());
  EXPECT_TRUE(f.state().devices.empty());
  EXPECT_TRUE(f.queued_names().empty());
  // The same host then accepts a valid name, which shows that the refusals did not use up its one
  // naming.
  ASSERT_TRUE(owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Lab"), "Phone", std::nullopt));
  EXPECT_EQ(f.active().name, "Lab");
  EXPECT_TRUE(f.marked());
}

TEST(OwnerBootstrap, AClientThatGoesAwayWithdrawsItsBootstrapWhereverItIs) {
  // The client is found gone at its first look, during the wait, after the
  // wait, or once the device, the invitation and the mark are there.
  for (int looks : {1, 2, 3, 4}) {
    PairingFixture f;
    const domain::AppState before = f.state();
    int seen = 0;
    // Answers false until the given look and true from then on: with looks at 3, the first two
    // calls say the client is there and the third says it is gone.
    const ClientGone gone = [&] { return ++seen >= looks; };
    auto reply =
        owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Lab"), "Phone", std::nullopt, {}, gone);
    EXPECT_EQ(message(reply), kClientGone) << looks;
    // The bootstrap must stop asking once it hears the client is gone. With looks at 4 this also
    // proves that it looks at least four times.
    EXPECT_EQ(seen, looks);
    const domain::AppState after = f.state();
    EXPECT_EQ(after.desktop(after.active_desktop)->name, before.desktop(before.active_desktop)->name) << looks;
    EXPECT_TRUE(after.devices.empty()) << looks;
    EXPECT_FALSE(f.marked()) << looks;
    EXPECT_TRUE(remote_service::remote_status(*f.service).invitations.empty()) << looks;
    // The machine name is given back as it was taken.
    const std::vector<std::string> names = f.queued_names();
    // At the first look no rename has been queued, so nothing is given back. Later there are two,
    // first "Lab" and then the earlier name; the order matters because the service applies them in
    // turn and the last one stays.
    if (looks == 1) {
      EXPECT_TRUE(names.empty());
    } else {
      ASSERT_EQ(names.size(), 2u) << looks;
      EXPECT_EQ(names[0], "Lab");
      EXPECT_NE(names[1], "Lab");
    }
    // The retry finishes under its own name, with one device.
    auto retry = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Studio"), "Phone", std::nullopt);
    ASSERT_TRUE(retry) << retry.error().report();
    EXPECT_EQ(f.active().name, "Studio");
    EXPECT_EQ(f.state().devices.size(), 1u);
    EXPECT_TRUE(f.marked());
  }
}

TEST(OwnerBootstrap, BootstrapsStartedTogetherTakeTurns) {
  PairingFixture f;
  PairingTurn turn;
  std::optional<PairingTurn::Held> held;
  // The test itself holds the turn, in an optional so that it can be released at a chosen moment.
  held.emplace(turn.take(std::chrono::steady_clock::now(), 10ms, {}).value());
  // Filled with failures beforehand, so a thread that never answers is noticed. Each thread writes
  // its own element, so the vector needs no lock.
  std::vector<std::expected<json::Value, AppError>> replies(5, fail("not answered"));
  {
    std::vector<std::jthread> pairs;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      pairs.emplace_back([&, i] {
        replies[i] = owner_bootstrap_in_turn(turn, *f.host, f.host_service.remote.get(), std::nullopt,
                                             "Phone " + std::to_string(i), std::nullopt);
      });
    }
    // Gives the threads time to reach the turn. On a slow machine the check below is merely
    // weaker; it does not fail wrongly.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(f.state().devices.empty()) << "each waits while another runs";
    // Must come before the block ends: the threads are joined there, and with the turn still held
    // they would wait until their own bounds ran out.
    held.reset();
  }
  std::set<std::string> invitations;
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply) << reply.error().report();
    invitations.insert(f.member(*reply, "invitation"));
  }
  EXPECT_EQ(invitations.size(), 5u);
  EXPECT_EQ(f.state().devices.size(), 5u);

  // One whose own bound ends first is refused; one whose client goes is
  // withdrawn; neither leaves anything.
  held.emplace(turn.take(std::chrono::steady_clock::now(), 10ms, {}).value());
  struct Case {
    ClientGone gone;
    std::string_view answer;
  };
  // The first case has no client check and runs into the 200 ms of kShortWait; the second finds
  // its client gone while still waiting.
  for (const Case& c : {Case{{}, kBootstrapBusy}, Case{[] { return true; }, kClientGone}}) {
    auto reply = owner_bootstrap_in_turn(turn, *f.host, f.host_service.remote.get(), std::string("Lab"), "Tablet",
                                         std::nullopt, kShortWait, c.gone);
    EXPECT_EQ(message(reply), c.answer);
  }
  EXPECT_EQ(f.state().devices.size(), 5u);
  // The five earlier bootstraps gave no name, so a mark could only come from one of these two,
  // which both asked for "Lab".
  EXPECT_FALSE(f.marked());
}

TEST(OwnerBootstrap, AMachineNameABootstrapCouldNotPutBackIsPutBackAtTheNextStart) {
  PairingFixture f;
  const std::filesystem::path record = f.tmp.path() / "remote" / kMachineNameBefore;
  // The service does not get to the renames: the host is stopping.
  f.service->state->commands_done = f.service->state->commands_sent.load();
  int seen = 0;
  // The client is gone at the second look, when "First" is already queued. The old name cannot be
  // confirmed as restored, and so the record must stay on disk.
  auto reply = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("First"), "Phone", std::nullopt,
                               kShortWait, [&] { return ++seen >= 2; });
  EXPECT_EQ(message(reply), kClientGone);
  ASSERT_TRUE(std::filesystem::exists(record)) << "kept for the next start";

  // What the next start finds: the new name in config.json, the record, and
  // the host initialized or not.
  const std::filesystem::path config = f.tmp.path() / "remote" / "config.json";
  // The order of the rounds matters: the mark written in the second one stays, so the round
  // without it has to come first.
  for (const bool initialized : {false, true}) {
    // The undo deletes the record, so its content is saved here and written back at the end for
    // the next round.
    const std::string kept = test_support::read_file(record);
    remote_service::RemoteConfig renamed;
    renamed.host_name = "First";
    // Written anew in each round, because the first one puts the default name back into the file.
    ASSERT_TRUE(remote_service::write_remote_config(config, renamed));
    if (initialized) test_support::write_file(f.tmp.path() / "host-initialized", "1\n");
    ASSERT_TRUE(undo_unfinished_bootstrap(f.tmp.path()));
    // Without the mark the bootstrap never finished and the name is undone. With it the name
    // "First" belongs to a finished bootstrap and stays, although the record is there.
    EXPECT_EQ(remote_service::read_remote_config(config).value()->host_name,
              initialized ? "First" : remote_service::kDefaultHostName);
    EXPECT_FALSE(std::filesystem::exists(record));
    ASSERT_TRUE(undo_unfinished_bootstrap(f.tmp.path())) << "nothing to do";
    test_support::write_file(record, kept);
  }
}

TEST(OwnerBootstrap, ANamedDeviceKeepsItsIdentifierUntilRevoked) {
  PairingFixture f;
  const Uuid chosen = new_id();
  // The second round reuses the id: the device is renamed from "Phone 0" to "Phone 1" and no
  // second one appears.
  for (int i = 0; i < 2; ++i) {
    auto reply =
        owner_bootstrap(*f.host, f.host_service.remote.get(), std::nullopt, "Phone " + std::to_string(i), chosen);
    ASSERT_TRUE(reply) << reply.error().report();
    EXPECT_EQ(f.member(*reply, "device_id"), chosen.to_string());
  }
  EXPECT_EQ(f.state().devices.size(), 1u);
  EXPECT_EQ(f.device(chosen)->name, "Phone 1");

  auto revoked = owner_revoke(*f.host, f.host_service.remote.get(), chosen);
  ASSERT_TRUE(revoked) << revoked.error().report();
  EXPECT_EQ(json::to_text(*revoked), R"({"revoked":true})");
  // Revoking keeps the device's record and flags it. That is how the bootstrap below can tell that
  // the id is spent and hand out a new one.
  EXPECT_TRUE(f.device(chosen)->revoked);
  bool queued = false;
  // Reads the lane to its end, since the bootstraps may have queued other commands before the
  // revocation.
  while (auto q = f.lane->try_receive()) {
    if (auto* r = std::get_if<remote_service::RemoteCommand::RevokeDevice>(&q->command.v)) queued = r->device == chosen;
  }
  EXPECT_TRUE(queued) << "the service is told";
  EXPECT_EQ(message(owner_invite(f.host_service.remote.get(), chosen)), "Device is unavailable");

  auto again = owner_bootstrap(*f.host, f.host_service.remote.get(), std::nullopt, "Phone", chosen);
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_NE(f.member(*again, "device_id"), chosen.to_string());
}

TEST(OwnerInvite, ARegisteredDeviceWithADesktopIsInvited) {
  PairingFixture f;
  const Uuid full = register_owner_device(*f.host, std::nullopt, "Phone").value();
  auto reply = owner_invite(f.host_service.remote.get(), full);
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(remote::parse_invitation(f.member(*reply, "invitation"))->device, full);

  const Uuid none = new_id();
  // Created by an ordinary command with empty grants and default access, so it reaches no desktop.
  // register_owner_device above gives access without grants, which is why that device can be
  // invited.
  auto upserted = host::execute_command(
      *f.host, domain::Principal::user(),
      commands::CommandEnvelope::create(commands::Action{commands::Action::UpsertDevice{
          domain::Device{none, "Watch", false, {}, {}}}}));
  ASSERT_TRUE(upserted) << upserted.error().report();
  EXPECT_EQ(message(owner_invite(f.host_service.remote.get(), none)), "Choose at least one desktop");
  // An id nobody registered gets the same answer as a revoked device.
  EXPECT_EQ(message(owner_invite(f.host_service.remote.get(), new_id())), "Device is unavailable");
}

TEST(OwnerBootstrap, AFailedBootstrapLeavesNoDeviceAndItsRetryFinishesUnderTheNewName) {
  BindFixture f;  // hosting on, not bound yet
  // Commands count as applied at once, so the missing connection is the one thing the bootstrap
  // waits for.
  f.service->state->commands_done = std::numeric_limits<std::uint64_t>::max();
  const Uuid kept = register_owner_device(*f.host, std::nullopt, "Watch").value();
  // Without an id the bootstrap registers a device and has to remove it on failure. With the id of
  // "Watch" it uses one that existed before, which must survive the failure.
  for (const std::optional<Uuid>& named : {std::optional<Uuid>(), std::optional<Uuid>(kept)}) {
    auto reply = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Lab"), "Phone", named, kShortWait);
    EXPECT_EQ(message(reply), "Remote connection is still starting");
    auto state = host::load_app_state(*f.host).value();
    ASSERT_EQ(state.devices.size(), 1u) << "no device of the bootstrap's own";
    EXPECT_EQ(state.devices[0].id, kept);
    // The mark would make the retry below skip the naming, and the desktop would not become
    // "Studio".
    EXPECT_FALSE(std::filesystem::exists(f.tmp.path() / "host-initialized"));
  }
  ASSERT_TRUE(f.bind());
  ASSERT_TRUE(eventually([&] { return f.status().relay_connected; }));
  auto retry = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Studio"), "Phone", std::nullopt);
  ASSERT_TRUE(retry) << retry.error().report();
  auto state = host::load_app_state(*f.host).value();
  EXPECT_EQ(state.desktop(state.active_desktop)->name, "Studio");
  EXPECT_EQ(state.devices.size(), 2u) << "the one new device beside the owner's";
  EXPECT_TRUE(std::filesystem::exists(f.tmp.path() / "host-initialized"));
}

TEST(OwnerBootstrap, ACauseWaitingCannotMendIsAnsweredBeforeAnythingChanges) {
  BindFixture f;
  {
    // Plants a bind failure on a host that was never bound, under the mutex that guards the field.
    std::lock_guard lock(f.service->state->bind_failure_mu);
    f.service->state->bind_failure = "bind: binding UDP 127.0.0.1:4433: Address already in use";
  }
  const std::string before = host::load_app_state(*f.host).value().desktops.front().name;
  // The default wait applies here, yet the answer carries the planted cause and nothing has been
  // registered or renamed.
  auto reply = owner_bootstrap(*f.host, f.host_service.remote.get(), std::string("Lab"), "Phone", std::nullopt);
  EXPECT_EQ(message(reply),
            "Remote connection is still starting: bind: binding UDP 127.0.0.1:4433: Address already in use");
  auto state = host::load_app_state(*f.host).value();
  EXPECT_TRUE(state.devices.empty());
  EXPECT_EQ(state.desktops.front().name, before);
  // Other commands may be in the lane; what must not be there is a rename.
  while (auto queued = f.lane->try_receive()) {
    EXPECT_FALSE(std::holds_alternative<remote_service::RemoteCommand::SetMachineName>(queued->command.v));
  }
}

TEST(OwnerRevoke, RevokedAlsoWithTheRemoteServiceStopped) {
  BindFixture f;
  const Uuid device = register_owner_device(*f.host, std::nullopt, "Phone").value();
  remote_service::stop_remote_service(*f.service);
  // With the sender gone there is no lane to carry a revocation, so the success below rests on the
  // stored device alone.
  f.service->commands.reset();
  auto reply = owner_revoke(*f.host, f.host_service.remote.get(), device);
  ASSERT_TRUE(reply) << reply.error().report();
  EXPECT_EQ(json::to_text(*reply), R"({"revoked":true})");
  // An unknown id is refused by the host's command, so the wording differs from the "Device is
  // unavailable" of an invitation.
  EXPECT_EQ(message(owner_revoke(*f.host, f.host_service.remote.get(), new_id())), "device missing")
      << "the command's refusal";
}

}  // namespace
}  // namespace zintu::owner::pairing_test
