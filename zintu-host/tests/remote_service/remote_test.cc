#include "remote_service/remote.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/test_rules.h"
#include "remote_service_task/service_task.h"
#include "test_support.h"
#include "zintu/async/signal.h"
#include "zintu/commands/action.h"
#include "zintu/store/command_rules.h"

namespace zintu::remote_service::remote_test {

namespace {

using host::testing::eventually;
using host::testing::outcome_message;
using host::testing::TempDir;

std::optional<std::string> last_error(RemoteState& state) {
  std::lock_guard lock(state.status_mu);
  return state.status.last_error;
}

// A service whose command lane the test reads itself, with no thread.
struct LaneFixture {
  LaneFixture() : service(open_remote_service(tmp.path()).value()) {
    auto [tx, rx] = async::bounded_queue<QueuedRemoteCommand>(kCommandLane);
    service->commands = std::move(tx);
    lane.emplace(std::move(rx));
  }
  RemoteState& state() { return *service->state; }
  TempDir tmp;
  std::shared_ptr<RemoteService> service;
  std::optional<async::QueueReceiver<QueuedRemoteCommand>> lane;
};

// Runs `body` on a thread of its own acting for `principal`.
template <class Body>
void acting_for(domain::Principal principal, Body body) {
  std::thread([&] {
    host::ScopedPrincipal scope(principal);
    body();
  }).join();
}

TEST(RemoteLanes, QueuingGenerationsAndRefusals) {
  LaneFixture f;
  auto watcher = f.state().watch_generation();
  ASSERT_TRUE(send_remote_command(*f.service, RemoteCommand{RemoteCommand::Link{}}));
  auto queued = f.lane->try_receive();
  ASSERT_TRUE(queued);
  EXPECT_TRUE(std::holds_alternative<RemoteCommand::Link>(queued->command.v));
  EXPECT_EQ(f.state().generation.load(), 1u) << "a rebinding command bumps the generation once";
  EXPECT_EQ(queued->generation, 1u) << "and carries the new value";
  EXPECT_EQ(watcher.current(), 1u);
  EXPECT_EQ(queued->principal, domain::Principal::user());

  const Uuid device = new_id();
  ASSERT_TRUE(send_remote_command(*f.service, RemoteCommand{RemoteCommand::RevokeDevice{device}}));
  queued = f.lane->try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->generation, 1u) << "a revocation rebinds nothing";

  bool sent = true;
  acting_for(domain::Principal::agent(new_id()),
             [&] { sent = send_remote_command(*f.service, RemoteCommand{RemoteCommand::RevokeDevice{device}}); });
  EXPECT_FALSE(sent) << "an agent may not revoke";
  EXPECT_FALSE(f.lane->try_receive());

  for (std::size_t i = 0; i < kCommandLane; ++i) {
    ASSERT_TRUE(send_remote_command(*f.service, RemoteCommand{RemoteCommand::RevokeDevice{device}})) << i;
  }
  EXPECT_FALSE(send_remote_command(*f.service, RemoteCommand{RemoteCommand::Link{}}));
  EXPECT_EQ(last_error(f.state()), "Remote service is unavailable or busy");
  EXPECT_EQ(f.state().generation.load(), 1u) << "a refused command bumps nothing";

  set_last_error(f.state(), "earlier");
  close_remote_state(f.state());
  EXPECT_FALSE(send_remote_command(*f.service, RemoteCommand{RemoteCommand::Link{}}));
  EXPECT_EQ(last_error(f.state()), "earlier") << "after close nothing reaches the lane";
}

// Every kind of command as an agent and as the local user queue it: the four
// that need Settings management are refused to the agent; queuing any but a
// revocation bumps the generation, which the queued message carries.
TEST(RemoteLanes, EachKindOfCommandIsQueuedByItsRules) {
  struct Case {
    std::string_view name;
    RemoteCommand command;
    bool agent_may_queue;
    bool rebinds;
  };
  const Case cases[] = {
      {"ApplyHosting", {RemoteCommand::ApplyHosting{}}, false, true},
      {"ApplyNetworkSettings", {RemoteCommand::ApplyNetworkSettings{}}, false, true},
      {"SetMachineName", {RemoteCommand::SetMachineName{"Desk"}}, false, true},
      {"RevokeDevice", {RemoteCommand::RevokeDevice{new_id()}}, false, false},
      {"Enroll", {RemoteCommand::Enroll{"invitation"}}, true, true},
      {"Link", {RemoteCommand::Link{}}, true, true},
      {"Relink", {RemoteCommand::Relink{1}}, true, true},
      {"Disconnect", {RemoteCommand::Disconnect{}}, true, true},
  };
  for (const Case& c : cases) {
    LaneFixture f;
    bool sent = !c.agent_may_queue;
    acting_for(domain::Principal::agent(new_id()), [&] { sent = send_remote_command(*f.service, c.command); });
    EXPECT_EQ(sent, c.agent_may_queue) << c.name;
    std::uint64_t expected = sent && c.rebinds ? 1 : 0;
    EXPECT_EQ(f.state().generation.load(), expected) << c.name;
    if (sent) { ASSERT_TRUE(f.lane->try_receive()) << c.name; }

    ASSERT_TRUE(send_remote_command(*f.service, c.command)) << c.name;
    if (c.rebinds) ++expected;
    auto queued = f.lane->try_receive();
    ASSERT_TRUE(queued) << c.name;
    EXPECT_EQ(queued->command.v.index(), c.command.v.index()) << c.name;
    EXPECT_EQ(queued->generation, expected) << c.name;
    EXPECT_EQ(f.state().generation.load(), expected) << c.name;
  }
}

TEST(RemoteLanes, NoServiceRunning) {
  TempDir tmp;
  auto service = open_remote_service(tmp.path()).value();
  EXPECT_FALSE(send_remote_command(*service, RemoteCommand{RemoteCommand::Link{}}));
  EXPECT_EQ(last_error(*service->state), "Remote service is unavailable");
  stop_remote_service(*service);  // nothing started: returns at once
  EXPECT_FALSE(remote_available(*service->state));
}

boost::asio::awaitable<void> held_body(std::shared_ptr<std::atomic<int>> started,
                                       std::shared_ptr<std::atomic<bool>> ended, async::Signal release,
                                       ServiceInputs) {
  ++*started;
  co_await release.wait();
  *ended = true;
}

// A service task that counts its starts and ends only when released.
struct HeldTask {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  async::Signal release;
  ServiceTask task() {
    return [started = started, ended = ended, release = release](ServiceInputs inputs) {
      return held_body(started, ended, release, std::move(inputs));
    };
  }
};

TEST(RemoteThread, StartsOnceAndStopIsBounded) {
  TempDir tmp;
  auto service = open_remote_service(tmp.path()).value();
  HeldTask held;
  start_remote_service(*service, nullptr, held.task());
  start_remote_service(*service, nullptr, held.task());
  ASSERT_TRUE(eventually([&] { return held.started->load() == 1; }));

  // 256 commands wait unread; the 257th is refused.
  for (std::size_t i = 0; i < kCommandLane; ++i) {
    ASSERT_TRUE(send_remote_command(*service, RemoteCommand{RemoteCommand::RevokeDevice{new_id()}})) << i;
  }
  EXPECT_FALSE(send_remote_command(*service, RemoteCommand{RemoteCommand::RevokeDevice{new_id()}}));
  EXPECT_EQ(last_error(*service->state), "Remote service is unavailable or busy");

  // The task ignores the stop signal: stop returns after its bound anyway.
  EXPECT_FALSE(stop_remote_service(*service, std::chrono::milliseconds(20)));
  EXPECT_FALSE(held.ended->load());
  EXPECT_FALSE(remote_available(*service->state));
  held.release.raise();
  EXPECT_TRUE(eventually([&] { return held.ended->load(); }));
  EXPECT_EQ(held.started->load(), 1) << "a second start started nothing";

  start_remote_service(*service, nullptr, held.task());
  std::lock_guard lock(service->thread_mu);
  EXPECT_FALSE(service->thread.holds()) << "start after close starts no thread";
}

TEST(RemoteThread, TheStandInEndsOnStopAndClosesTheState) {
  TempDir tmp;
  auto service = open_remote_service(tmp.path()).value();
  start_remote_service(*service, nullptr, remote_service_task::remote_service_task);
  ASSERT_TRUE(send_remote_command(*service, RemoteCommand{RemoteCommand::Link{}}));
  EXPECT_TRUE(stop_remote_service(*service)) << "the thread ended within the bound";
  EXPECT_FALSE(remote_available(*service->state));
}

TEST(RemoteSettings, MachineNameAndHosting) {
  LaneFixture f;
  const std::string kTooLong(129, 'a');
  for (std::string_view bad : {std::string_view(kTooLong), std::string_view("   "), std::string_view("a\tb")}) {
    EXPECT_EQ(outcome_message(set_machine_name(*f.service, bad)),
              "Use a machine name of 1–128 bytes without control characters")
        << bad;
  }
  EXPECT_EQ(outcome_message(set_machine_name(*f.service, "caf\u0080e")),
            "Use a machine name of 1–128 bytes without control characters");
  ASSERT_EQ(outcome_message(set_machine_name(*f.service, "  Studio  ")), "ok");
  auto queued = f.lane->try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(std::get<RemoteCommand::SetMachineName>(queued->command.v).name, "Studio");

  set_hosting_enabled(*f.service, true);
  ASSERT_TRUE(f.lane->try_receive());
  EXPECT_TRUE(remote_status(*f.service).hosting_enabled);
  const std::uint64_t generation = f.state().generation.load();

  std::string refused;
  acting_for(domain::Principal::agent(new_id()), [&] {
    refused = outcome_message(set_machine_name(*f.service, "Mine"));
    set_hosting_enabled(*f.service, false);
    EXPECT_FALSE(set_account_linked(f.state(), true));
  });
  EXPECT_EQ(refused, "Machine name requires Settings management");
  EXPECT_FALSE(f.lane->try_receive()) << "nothing queued for the agent";
  EXPECT_TRUE(remote_status(*f.service).hosting_enabled) << "hosting stays on";
  EXPECT_EQ(f.state().generation.load(), generation);

  EXPECT_TRUE(set_account_linked(f.state(), true));
  EXPECT_FALSE(set_account_linked(f.state(), true)) << "the stored value changes nothing";
  EXPECT_TRUE(remote_status(*f.service).account_linked);
}

TEST(RemoteSettings, DeviceRightsForSettings) {
  const Uuid id = new_id();
  domain::Device manager{id, "Tablet", false, {}, {true, true, false, domain::SettingsAccess::Manage}};
  struct Case {
    std::string_view name;
    domain::Device device;
    bool allowed;
  };
  domain::Device revoked = manager;
  revoked.revoked = true;
  domain::Device viewer = manager;
  viewer.access.settings = domain::SettingsAccess::View;
  domain::Device some = manager;
  some.access.all_desktops = false;
  domain::Device watching = manager;
  watching.access.control = false;
  const Case kCases[] = {
      {"manager", manager, true}, {"revoked", revoked, false},     {"view only", viewer, false},
      {"some desktops", some, false}, {"no control", watching, false},
  };
  for (const Case& c : kCases) {
    const domain::Device devices[] = {c.device};
    EXPECT_EQ(device_may_manage_settings(devices, id), c.allowed) << c.name;
  }
  EXPECT_FALSE(device_may_manage_settings({}, id)) << "an unknown device";
}

TEST(RemoteSettings, DeviceThreadThroughTheHostState) {
  TempDir tmp;
  // The production rules, which let the local user pair a device.
  auto rules = std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules());
  executor::Service host_service = executor::open_host(tmp.path(), rules).value();
  std::shared_ptr<host::Host> host = host_service.host;
  const Uuid id = new_id();
  commands::Action upsert{commands::Action::UpsertDevice{
      domain::Device{id, "Tablet", false, {}, {true, true, false, domain::SettingsAccess::Manage}}}};
  ASSERT_EQ(outcome_message(host::execute_action(*host, std::move(upsert))), "ok");
  RemoteService& service = *host_service.remote;
  start_remote_service(service, host, remote_service_task::remote_service_task);
  bool manager = false;
  bool stranger = true;
  acting_for(domain::Principal::device(id), [&] { manager = may_manage_settings(*service.state); });
  acting_for(domain::Principal::device(new_id()), [&] { stranger = may_manage_settings(*service.state); });
  EXPECT_TRUE(manager);
  EXPECT_FALSE(stranger);

  set_hosting_enabled(service, true);
  EXPECT_TRUE(hosting_enabled(*service.state));
  EXPECT_TRUE(upgrade_host(*service.state));
  stop_remote_service(service);
  EXPECT_FALSE(hosting_enabled(*service.state)) << "closed";
  auto closed = upgrade_host(*service.state);
  ASSERT_FALSE(closed) << "a closed state serves no request, though the host still lives";
  EXPECT_EQ(closed.error().message(), kZintuClosing);
}

TEST(RemoteStatusTexts, RejectionsAndRelayNotice) {
  LaneFixture f;
  struct Case {
    std::string message;
    wire::ErrorCode code;
    std::string want;
  };
  const Case kCases[] = {
      {"Hosting disabled", wire::ErrorCode::Denied, "Remote access is turned off on the host. (Denied)"},
      {"Surface input denied", wire::ErrorCode::Denied,
       "This action is not permitted. Review this device’s desktop and Settings access on the host. (Denied)"},
      {"Input paused while the host is showing private content", wire::ErrorCode::Busy,
       "Input is paused while the host shows private content. Select a shared desktop or return to it on the host. "
       "(Busy)"},
      {"anything", wire::ErrorCode::Failed,
       "The remote machine rejected this request. Review its device access or create a new invitation. (Failed)"},
  };
  for (const Case& c : kCases) {
    record_remote_rejection(f.state(), wire::RemoteError::rejected(c.code, c.message));
    EXPECT_EQ(last_error(f.state()), c.want) << c.message;
  }
  record_remote_rejection(f.state(), wire::RemoteError::of(wire::RemoteError::Kind::Timeout, "response"));
  EXPECT_EQ(last_error(f.state()), "timed out: response");

  // Relay reports count only from the running binding while hosting is on.
  TempDir tmp;
  executor::Service host_service = executor::open_host(tmp.path(), host::testing::test_rules()).value();
  std::shared_ptr<host::Host> host = host_service.host;
  RemoteState& state = *host_service.remote->state;
  start_remote_service(*host_service.remote, host, remote_service_task::remote_service_task);
  set_hosting_enabled(*host_service.remote, true);
  auto running = std::make_shared<RunningHost>();
  running->binding = 4;
  state.binding_number = 4;
  {
    std::lock_guard lock(state.bound_mu);
    state.bound = running;
  }
  RunningHost stale;
  stale.binding = 4;
  note_relay_reachability(state, stale, 4, false);
  note_relay_reachability(state, *running, 3, false);
  EXPECT_EQ(last_error(state), std::nullopt) << "another binding's reports are ignored";
  note_relay_reachability(state, *running, 4, false);
  EXPECT_EQ(last_error(state), kRelayNotice);
  EXPECT_FALSE(remote_status(*host_service.remote).relay_connected);
  note_relay_reachability(state, *running, 4, true);
  EXPECT_EQ(last_error(state), std::nullopt);
  EXPECT_TRUE(remote_status(*host_service.remote).relay_connected);
  set_last_error(state, "Something else");
  note_relay_reachability(state, *running, 4, true);
  EXPECT_EQ(last_error(state), "Something else") << "only the notice itself is cleared";
  stop_remote_service(*host_service.remote);
}

TEST(RemoteStatusTexts, NetworkSettingsExport) {
  TempDir tmp;
  TransportSettings direct;
  direct.relay_mode = RelayMode::Direct;
  direct.bind_addresses = {os::SocketAddress::parse("127.0.0.1:4100").value(),
                           os::SocketAddress::parse("[::1]:4101").value()};
  ASSERT_EQ(outcome_message(write_transport_settings(direct, tmp.path() / "remote")), "ok");
  auto service = open_remote_service(tmp.path()).value();

  TempDir target;
  auto exported = check_network_settings_current(*service->state, target.path());
  ASSERT_TRUE(exported) << exported.error().report();
  for (const os::SocketAddress& a : exported->bind_addresses) EXPECT_EQ(a.port, 0);
  EXPECT_EQ(load_transport_settings(target.path()).value(), *exported);

  direct.bind_addresses.pop_back();
  ASSERT_EQ(outcome_message(write_transport_settings(direct, tmp.path() / "remote")), "ok");
  EXPECT_EQ(outcome_message(check_network_settings_current(*service->state, target.path())),
            "Network settings changed; retry the account connection");

  auto bad = open_remote_service(tmp.path());
  ASSERT_TRUE(bad);
  host::testing::write_file(tmp.path() / "remote" / "transport.json", "[1]");
  EXPECT_EQ(outcome_message(open_remote_service(tmp.path())),
            "Invalid remote transport configuration at " + (tmp.path() / "remote" / "transport.json").native());
}

}  // namespace
}  // namespace zintu::remote_service::remote_test
