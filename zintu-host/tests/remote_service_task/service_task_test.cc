#include "remote_service_task/service_task.h"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "executor/startup.h"
#include "host/execute.h"
#include "host/host.h"
#include "host/state.h"
#include "host/test_rules.h"
#include "remote_hosting/binding.h"
#include "remote_hosting/native_pane_calls.h"
#include "remote_service_task/screen_operations.h"
#include "test_support.h"
#include "zintu/async/clock.h"
#include "zintu/async/task.h"
#include "zintu/commands/action.h"
#include "zintu/host_state/host_state.h"
#include "zintu/identity/identity_file.h"
#include "zintu/identity/node_key.h"
#include "zintu/session/session.h"
#include "zintu/store/command_rules.h"

namespace zintu::remote_service_task::service_task_test {

using remote_hosting::end_native_session;
using remote_hosting::open_native_panes;
using remote_service::bound_host;
using remote_service::close_remote_state;
using remote_service::DeviceIdentityChoice;
using remote_service::HostHandle;
using remote_service::kCommandLane;
using remote_service::kDefaultHostName;
using remote_service::kServiceTick;
using remote_service::load_transport_settings;
using remote_service::QueuedRemoteCommand;
using remote_service::read_remote_config;
using remote_service::RelayMode;
using remote_service::remote_available;
using remote_service::remote_status;
using remote_service::RemoteCommand;
using remote_service::RemoteConfig;
using remote_service::RemoteService;
using remote_service::RemoteState;
using remote_service::RemoteStatus;
using remote_service::RunningHost;
using remote_service::send_remote_command;
using remote_service::ServiceInputs;
using remote_service::set_hosting_enabled;
using remote_service::set_last_error;
using remote_service::set_machine_name;
using remote_service::set_network_settings;
using remote_service::start_remote_service;
using remote_service::stop_remote_service;
using remote_service::TransportSettings;
using remote_service::validate_transport_config;
using remote_service::write_remote_config;
using remote_service::write_transport_settings;
using remote_viewer::kLinkFirst;
using remote_viewer::LinkEvents;
using remote_viewer::viewer_key_path;
namespace {

using namespace std::chrono_literals;
using host::testing::eventually;
using host::testing::outcome_message;
using host::testing::TempDir;

TransportSettings direct_on(std::string_view address) {
  TransportSettings settings;
  settings.relay_mode = RelayMode::Direct;
  settings.bind_addresses = {os::SocketAddress::parse(address).value()};
  return settings;
}

// A real host whose remote service runs the service task on a clock the
// test moves. Its `transport.json` binds the loopback address on port 0.
struct ServiceFixture {
  explicit ServiceFixture(std::string_view address = "127.0.0.1:0") {
    EXPECT_TRUE(write_transport_settings(direct_on(address), remote_dir()));
  }
  ~ServiceFixture() {
    if (host) stop_remote_service(*host_service.remote);
  }

  std::filesystem::path remote_dir() const { return tmp.path() / "remote"; }
  RemoteState& state() { return *host_service.remote->state; }
  RemoteService& service() { return *host_service.remote; }

  void open() {
    // The production rules, which let the local user pair a device.
    auto rules = std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules());
    host_service = executor::open_host(tmp.path(), rules).value();
    host = host_service.host;
  }
  void start() {
    if (!host) open();
    start_remote_service(service(), host, remote_service_task_with(clock));
  }
  // Waits until the loop has nothing left to do and waits.
  bool idle() {
    return eventually([&] { return state().service_waker->waiting(); });
  }
  // Started, with its start-up behind it.
  bool started() {
    start();
    return eventually([&] { return remote_status(service()).host_key.has_value(); }) && idle();
  }
  // Moves the clock by one tick and waits for the loop to wait again; lane
  // messages queued before are taken first.
  bool tick(std::chrono::milliseconds by = kServiceTick) {
    clock->advance(by);
    return idle();
  }

  std::optional<std::string> last_error() {
    std::lock_guard lock(state().status_mu);
    return state().status.last_error;
  }
  void set_error(std::string text) { set_last_error(state(), std::move(text)); }
  // Changes the configuration in force as a read of config.json would, not
  // through the switch the screen operations use.
  void set_configured_hosting(bool enabled) {
    {
      std::lock_guard lock(state().config_mu);
      state().config.enabled = enabled;
    }
    state().notify_tick_work();
  }
  bool push(RemoteCommand command, std::uint64_t generation, domain::Principal principal = domain::Principal::user()) {
    std::lock_guard lane(service().commands_mu);
    return service().commands->try_send(
               QueuedRemoteCommand{std::move(command), generation, state().change_count(), principal}) ==
           async::SendResult::Sent;
  }

  TempDir tmp;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  executor::Service host_service;
  std::shared_ptr<host::Host> host;
};

TEST(ServiceStartUp, WithoutConfigurationTheSettingsInForceStay) {
  ServiceFixture f;
  f.open();
  {
    std::lock_guard lock(f.state().config_mu);
    f.state().config.host_name = "Kept";
  }
  ASSERT_TRUE(f.started());
  {
    std::lock_guard lock(f.state().config_mu);
    EXPECT_EQ(f.state().config.host_name, "Kept");
  }
  auto key = identity::read_identity_file(f.remote_dir() / "host.key", identity::IdentityRole::Host);
  ASSERT_TRUE(key) << "made at start";
  EXPECT_EQ(remote_status(f.service()).host_key, identity::fmt_public_key(key->public_key()));
  EXPECT_EQ(f.last_error(), std::nullopt);
  EXPECT_EQ(bound_host(f.state()), nullptr) << "hosting is off";
}

TEST(ServiceStartUp, AConfigurationIsTakenIntoTheStatus) {
  ServiceFixture f;
  RemoteConfig config;
  config.enabled = true;
  config.allow_settings_view = true;
  config.host_name = "Studio";
  ASSERT_TRUE(write_remote_config(f.remote_dir() / "config.json", config));
  ASSERT_TRUE(f.started());
  RemoteStatus status = remote_status(f.service());
  EXPECT_TRUE(status.hosting_enabled);
  EXPECT_TRUE(status.allow_settings_view);
  EXPECT_EQ(status.machine_name, "Studio");
  EXPECT_EQ(f.last_error(), std::nullopt);
  auto running = bound_host(f.state());
  ASSERT_NE(running, nullptr) << "the start-up pass bound the host";
  EXPECT_EQ(running->host->host_name, "Studio");
  EXPECT_EQ(status.host_key, identity::fmt_public_key(running->host->endpoint->key()));
}

TEST(ServiceStartUp, AnInvalidConfigurationEndsTheTaskWithItsError) {
  ServiceFixture f;
  std::filesystem::create_directories(f.remote_dir());
  {
    std::FILE* file = std::fopen((f.remote_dir() / "config.json").c_str(), "w");
    std::fputs("{\"enabled\": tru", file);
    std::fclose(file);
  }
  std::filesystem::permissions(f.remote_dir() / "config.json", std::filesystem::perms::owner_read |
                                                                   std::filesystem::perms::owner_write);
  const auto expected = read_remote_config(f.remote_dir() / "config.json");
  ASSERT_FALSE(expected);
  f.open();
  f.set_configured_hosting(true);
  f.start();
  ASSERT_TRUE(eventually([&] { return f.last_error() == expected.error().text(); })) << f.last_error().value_or("");
  f.clock->advance(30s);
  EXPECT_EQ(bound_host(f.state()), nullptr) << "no hosting pass was made";
  EXPECT_FALSE(remote_status(f.service()).host_key) << "the keys were never loaded";
}

TEST(ServiceHosting, AFailedBindIsTriedAgainEveryFiveSeconds) {
  // An address this machine does not have: every bind fails at once.
  ServiceFixture f("192.0.2.1:0");
  f.open();
  f.set_configured_hosting(true);
  ASSERT_TRUE(f.started());
  const std::optional<std::string> first = f.last_error();
  ASSERT_TRUE(first && first->find("Cannot assign requested address") != std::string::npos) << first.value_or("");
  EXPECT_EQ(bound_host(f.state()), nullptr);

  for (int round = 0; round < 2; ++round) {
    f.set_error("marker");
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(f.tick());
    EXPECT_EQ(f.last_error(), "marker") << "no attempt before five seconds, round " << round;
    ASSERT_TRUE(f.tick());
    EXPECT_EQ(f.last_error(), first) << "one attempt at five seconds, round " << round;
  }

  // With hosting off the two agree, and no further attempt is made.
  f.set_configured_hosting(false);
  f.set_error("marker");
  ASSERT_TRUE(f.tick(6s));
  EXPECT_EQ(f.last_error(), "marker");
}

TEST(ServiceHosting, HostingSwitchedOffIsStoppedAtTheNextTick) {
  ServiceFixture f;
  f.open();
  f.set_configured_hosting(true);
  ASSERT_TRUE(f.started());
  auto running = bound_host(f.state());
  ASSERT_NE(running, nullptr);
  f.set_configured_hosting(false);
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(bound_host(f.state()), nullptr);
  EXPECT_TRUE(running->stopped.raised()) << "the old host wound down";
  EXPECT_TRUE(running->host->shutdown.raised());

  // Switched on through the lane: bound again at once.
  set_hosting_enabled(f.service(), true);
  ASSERT_TRUE(eventually([&] { return bound_host(f.state()) != nullptr; }));
  EXPECT_NE(bound_host(f.state()), running);
}

TEST(ServiceHosting, ASwitchMadeBeforeTheStartUpReadingOutlivesIt) {
  // config.json left hosting off; the switch goes on while the service
  // thread runs but before its task has read that file, as serve does it.
  ServiceFixture f;
  RemoteConfig config;
  config.enabled = false;
  config.host_name = "Studio";
  ASSERT_TRUE(write_remote_config(f.remote_dir() / "config.json", config));
  f.open();
  async::Signal gate;
  start_remote_service(f.service(), f.host,
                       [gate, clock = f.clock](ServiceInputs inputs) -> boost::asio::awaitable<void> {
                         co_await gate.wait();
                         co_await remote_service_task_on(std::move(inputs), clock);
                       });
  set_hosting_enabled(f.service(), true);
  gate.raise();
  ASSERT_TRUE(eventually([&] { return bound_host(f.state()) != nullptr; })) << f.last_error().value_or("");
  ASSERT_TRUE(f.idle());
  RemoteStatus status = remote_status(f.service());
  EXPECT_TRUE(status.hosting_enabled);
  EXPECT_EQ(status.machine_name, "Studio") << "the rest of the file was taken";
  EXPECT_EQ(bound_host(f.state())->host->host_name, "Studio");
  EXPECT_TRUE(read_remote_config(f.remote_dir() / "config.json").value()->enabled) << "the switch was saved";

  // A later tick keeps it bound.
  auto running = bound_host(f.state());
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(bound_host(f.state()), running);
}

TEST(ServiceIdle, AQuietServiceArmsNoTimerUntilASessionGivesTheTickWork) {
  ServiceFixture f;
  f.open();
  f.set_configured_hosting(true);
  const Uuid desktop = host::load_app_state(*f.host).value().desktops.at(0).id;
  const Uuid device = new_id();
  commands::Action upsert{commands::Action::UpsertDevice{
      domain::Device{device, "Tablet", false, {}, {true, true, false, domain::SettingsAccess::View}}}};
  ASSERT_EQ(outcome_message(host::execute_action(*f.host, std::move(upsert))), "ok");
  auto added = host::execute_action(*f.host, commands::Action{commands::Action::AddPerson{.desktop = desktop, .name = "Ann"}});
  ASSERT_TRUE(added) << added.error().text();
  const Uuid ann = added->created.at(0).id();
  const auto people = [&] {
    auto guard = native_panes::lock_table(f.state().native_panes->people_mu);
    return f.state().native_panes->native_viewer_people;
  };

  ASSERT_TRUE(f.started());
  ASSERT_NE(bound_host(f.state()), nullptr);
  EXPECT_EQ(f.clock->sleepers(), 0u) << "bound and quiet: neither the tick nor the end watch waits on time";

  // An open session gives the tick its refresh of the people.
  const remote::SessionCaller caller{"Tablet", device, {}, new_id()};
  open_native_panes(f.state(), caller);
  ASSERT_TRUE(f.idle());
  EXPECT_EQ(f.clock->sleepers(), 1u) << "the tick runs again";
  ASSERT_NE(people(), std::set<Uuid>{ann}) << "the device is not Ann's yet";
  commands::Action link{commands::Action::LinkDevice{.device = device, .person = ann}};
  ASSERT_EQ(outcome_message(host::execute_action(*f.host, std::move(link))), "ok");
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(people(), std::set<Uuid>{ann}) << "the tick saw the device's new owner";

  end_native_session(f.state(), caller);
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.clock->sleepers(), 0u) << "with the session gone the tick rests again";
  EXPECT_TRUE(people().empty());
}

TEST(ServiceCommands, AdmissionDropsStaleAndUnauthorisedCommands) {
  ServiceFixture f;
  f.open();
  const Uuid viewer = new_id();
  commands::Action upsert{commands::Action::UpsertDevice{
      domain::Device{viewer, "Tablet", false, {}, {true, true, false, domain::SettingsAccess::View}}}};
  ASSERT_EQ(outcome_message(host::execute_action(*f.host, std::move(upsert))), "ok");
  ASSERT_TRUE(f.started());
  const std::uint64_t before = f.state().status_revision.load();

  // A link queued under an older generation never runs (it would record
  // that this host cannot link yet).
  f.set_error("marker");
  ASSERT_TRUE(send_remote_command(f.service(), RemoteCommand{RemoteCommand::Disconnect{}}));
  ASSERT_TRUE(f.tick());
  f.set_error("marker");
  ASSERT_TRUE(f.push(RemoteCommand{RemoteCommand::Link{}}, f.state().generation.load() - 1));
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.last_error(), "marker") << "dropped without running";

  // A device that lost Settings management meanwhile.
  ASSERT_TRUE(f.push(RemoteCommand{RemoteCommand::SetMachineName{"Renamed"}}, f.state().generation.load(),
                     domain::Principal::device(viewer)));
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(remote_status(f.service()).machine_name, kDefaultHostName);
  EXPECT_EQ(read_remote_config(f.remote_dir() / "config.json").value()->host_name, kDefaultHostName);
  EXPECT_EQ(f.last_error(), "marker");

  // An admitted command clears the last error first and counts in the
  // status revision.
  const std::uint64_t revision = f.state().status_revision.load();
  ASSERT_TRUE(f.push(RemoteCommand{RemoteCommand::RevokeDevice{viewer}}, f.state().generation.load()));
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.last_error(), std::nullopt) << "a revocation without a running host succeeds";
  EXPECT_GT(f.state().status_revision.load(), revision);
  EXPECT_GT(revision, before);
}

TEST(ServiceCommands, ACommandAfterTheServiceBecameUnavailableEndsTheLoop) {
  ServiceFixture f;
  ASSERT_TRUE(f.started());
  // Unavailable without the watches telling the loop.
  f.state().closed = true;
  ASSERT_TRUE(f.push(RemoteCommand{RemoteCommand::SetMachineName{"Late"}}, f.state().generation.load()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.service().thread_mu);
    return f.service().thread.finished();
  })) << "the task ended without the clock moving";
  EXPECT_EQ(remote_status(f.service()).machine_name, kDefaultHostName) << "the message was not handled";
  EXPECT_EQ(read_remote_config(f.remote_dir() / "config.json").value()->host_name, kDefaultHostName);
}

TEST(ServiceCommands, ClosingTheStateEndsTheTaskWithoutTheClockMoving) {
  ServiceFixture f;
  f.open();
  f.set_configured_hosting(true);
  ASSERT_TRUE(f.started());
  ASSERT_NE(bound_host(f.state()), nullptr);
  // Only the host's signal is kept: the host itself must not outlive the
  // runtime it was bound on.
  const async::Signal shutdown = bound_host(f.state())->host->shutdown;
  close_remote_state(f.state());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.service().thread_mu);
    return f.service().thread.finished();
  }));
  EXPECT_TRUE(shutdown.raised()) << "the host was taken down on the way out";
  EXPECT_EQ(bound_host(f.state()), nullptr);
}

TEST(ServiceCommands, TheLaneClosingEndsTheLoop) {
  ServiceFixture f;
  ASSERT_TRUE(f.started());
  {
    std::lock_guard lane(f.service().commands_mu);
    f.service().commands.reset();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.service().thread_mu);
    return f.service().thread.finished();
  }));
  EXPECT_FALSE(remote_available(f.state())) << "the task closed the state on its way out";
}

TEST(ScreenOperations, NetworkSettingsAreValidatedWrittenAndRestartTheHost) {
  ServiceFixture f;
  f.open();
  f.set_configured_hosting(true);
  ASSERT_TRUE(f.started());
  auto first = bound_host(f.state());
  ASSERT_NE(first, nullptr);
  const auto saved = load_transport_settings(f.tmp.path()).value();

  // Refused by validation: nothing changes.
  TransportSettings invalid;
  invalid.relay_mode = RelayMode::Private;
  const auto refusal = validate_transport_config(invalid);
  ASSERT_FALSE(refusal);
  ASSERT_TRUE(f.push(RemoteCommand{RemoteCommand::ApplyNetworkSettings{invalid}}, f.state().generation.load()));
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.last_error(), refusal.error().text());
  EXPECT_EQ(load_transport_settings(f.tmp.path()).value(), saved);
  EXPECT_EQ(bound_host(f.state()), first) << "the running host is untouched";
  EXPECT_FALSE(first->host->shutdown.raised());

  // Valid ones are written, put in force, and the host binds again.
  TransportSettings other = direct_on("127.0.0.1:0");
  other.public_address_lookup = false;
  ASSERT_TRUE(set_network_settings(f.service(), other));
  ASSERT_TRUE(eventually([&] { return bound_host(f.state()) != first && bound_host(f.state()) != nullptr; }));
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.last_error(), std::nullopt);
  EXPECT_EQ(load_transport_settings(f.tmp.path()).value(), other);
  RemoteStatus status = remote_status(f.service());
  EXPECT_EQ(status.network_settings, other);
  EXPECT_FALSE(status.operation_pending) << "cleared when the command ended";
  EXPECT_TRUE(first->stopped.raised());
}

TEST(ScreenOperations, MachineNameIsWrittenFirstAndTheHostTakesItUp) {
  ServiceFixture f;
  f.open();
  f.set_configured_hosting(true);
  ASSERT_TRUE(f.started());
  auto first = bound_host(f.state());
  ASSERT_NE(first, nullptr);

  // `config.json` cannot be written: a folder stands in its place.
  std::filesystem::remove(f.remote_dir() / "config.json");
  std::filesystem::create_directory(f.remote_dir() / "config.json");
  ASSERT_TRUE(set_machine_name(f.service(), "  Workshop "));
  ASSERT_TRUE(f.tick());
  EXPECT_TRUE(f.last_error().has_value());
  EXPECT_EQ(remote_status(f.service()).machine_name, kDefaultHostName);
  EXPECT_EQ(bound_host(f.state()), first);
  {
    std::lock_guard lock(f.state().config_mu);
    EXPECT_EQ(f.state().config.host_name, kDefaultHostName);
  }

  std::filesystem::remove(f.remote_dir() / "config.json");
  ASSERT_TRUE(set_machine_name(f.service(), "Workshop"));
  ASSERT_TRUE(eventually([&] { return bound_host(f.state()) != first && bound_host(f.state()) != nullptr; }));
  ASSERT_TRUE(f.tick());
  EXPECT_EQ(f.last_error(), std::nullopt);
  EXPECT_EQ(remote_status(f.service()).machine_name, "Workshop");
  EXPECT_EQ(bound_host(f.state())->host->host_name, "Workshop") << "what the next Welcome carries";
  EXPECT_EQ(read_remote_config(f.remote_dir() / "config.json").value()->host_name, "Workshop");
}

}  // namespace
}  // namespace zintu::remote_service_task::service_task_test

namespace zintu::remote_service_task::service_task_test {
namespace {

// A runtime of the test's own, driven by one thread.
struct TestRuntime {
  TestRuntime() : work(boost::asio::make_work_guard(context)), thread([this] { context.run(); }) {}
  ~TestRuntime() {
    work.reset();
    context.stop();
    thread.join();
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(context, std::move(task), [&promise](std::exception_ptr, T value) {
      promise.set_value(std::move(value));
    });
    return future.get();
  }
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

std::shared_ptr<p2p::Endpoint> loopback_endpoint(boost::asio::any_io_executor executor, std::vector<std::string> alpns) {
  p2p::EndpointOptions options{.key = p2p::SecretKey::generate(), .alpns = std::move(alpns)};
  return std::make_shared<p2p::Endpoint>(p2p::Endpoint::bind(std::move(executor), std::move(options)).value());
}

using ConnectionPair = std::optional<std::pair<p2p::Connection, p2p::Connection>>;

boost::asio::awaitable<ConnectionPair> connect_pair(std::shared_ptr<p2p::Endpoint> server,
                                                                                  std::shared_ptr<p2p::Endpoint> viewer) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto dialled =
      async::start_task(executor, viewer->connect(server->key(), server->local_addresses(), "test/held", 5s));
  auto incoming = co_await server->accept();
  auto accepted = co_await incoming.value().handshake(5s);
  auto dialler = co_await dialled.receive();
  co_return std::pair{std::move(accepted.value()), std::move(dialler.value().value())};
}

boost::asio::awaitable<std::expected<RevocationReport, wire::RemoteError>> revoke_task(
    std::shared_ptr<RunningHost> running, Uuid device, std::shared_ptr<async::Clock> clock) {
  co_return co_await revoke_device_on_host(std::move(running), device, std::move(clock));
}

std::string kept_log(std::ostringstream& out) { return out.str(); }

TEST(DeviceRevocation, SessionsThatIgnoreTheirSignalAreClosedAfterTwoSeconds) {
  TempDir tmp;
  TestRuntime runtime;
  auto executor = runtime.context.get_executor();
  auto server = loopback_endpoint(executor, {"test/held"});
  auto viewer = loopback_endpoint(executor, {});
  auto registry = remote::open_registry(tmp.path() / "devices.json").value();
  auto running = std::make_shared<RunningHost>();
  running->host = std::make_shared<remote::RemoteHostState>("Host", remote::HostLimits{}, server, registry);

  const Uuid device = new_id();
  const Uuid other = new_id();
  const identity::NodeKey key = identity::NodeKey::of(viewer->key());
  ASSERT_TRUE(registry->enroll_device(key, device, "Tablet"));
  ASSERT_TRUE(registry->enroll_device(identity::NodeKey::of(p2p::SecretKey::generate().public_key()), other, "Phone"));
  ASSERT_TRUE(remote::issue_invitation(*running->host, device, 60s));
  ASSERT_TRUE(remote::issue_invitation(*running->host, other, 60s));

  // Two sessions of the device, neither of which reacts to its signal, and
  // one of another device.
  std::vector<std::pair<p2p::Connection, p2p::Connection>> pairs;
  for (int i = 0; i < 3; ++i) pairs.push_back(*runtime.run(connect_pair(server, viewer)));
  std::vector<async::Signal> signals(3);
  {
    auto sessions = remote::lock_host_sessions(*running->host);
    for (int i = 0; i < 3; ++i) {
      sessions->emplace(new_id(), remote::HostSession{pairs[i].first, EpochTime::now(), key, i < 2 ? device : other,
                                                      signals[i]});
    }
  }

  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out, true);
  auto log = std::make_shared<spdlog::logger>("zintu_remote::host", sink);
  log->set_pattern("%v");
  log->set_level(spdlog::level::info);
  remote::set_host_log(log);

  auto clock = std::make_shared<async::ManualClock>();
  std::promise<std::expected<RevocationReport, wire::RemoteError>> done;
  auto result = done.get_future();
  boost::asio::co_spawn(runtime.context, revoke_task(running, device, clock),
                        [&done](std::exception_ptr, auto value) { done.set_value(std::move(value)); });

  ASSERT_TRUE(eventually([&] { return signals[0].raised() && signals[1].raised(); }));
  EXPECT_FALSE(signals[2].raised());
  {
    auto invitations = remote::lock_invitations(*running->host);
    ASSERT_EQ(invitations->size(), 1u) << "the device's invitation is gone";
    EXPECT_EQ(invitations->begin()->second.device, other);
  }
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "two seconds are not yet more than two";
  EXPECT_FALSE(pairs[0].second.close_reason());
  clock->advance(kRevocationPoll);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto report = result.get();
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->keys, 1u);
  EXPECT_EQ(report->sessions, 2u);

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(eventually([&] { return pairs[i].second.close_reason().has_value(); })) << i;
    const p2p::ConnectionEnd end = *pairs[i].second.close_reason();
    EXPECT_EQ(end.kind, p2p::ConnectionEnd::Kind::PeerClose) << i;
    EXPECT_EQ(end.code, 2u) << i;
    EXPECT_EQ(end.reason, "device revoked") << i;
  }
  EXPECT_FALSE(pairs[2].second.close_reason()) << "another device's session stays";
  EXPECT_NE(kept_log(out).find("device revoked device=" + device.to_string() + " keys=1 sessions=2"),
            std::string::npos)
      << kept_log(out);
  EXPECT_TRUE(registry->find_device(key)->revoked_at.has_value());

  // Revoked once more: nothing is left to write, and the signal still goes
  // out to a session of the device.
  struct stat before {};
  ASSERT_EQ(::stat((tmp.path() / "devices.json").c_str(), &before), 0);
  async::Signal again;
  {
    auto sessions = remote::lock_host_sessions(*running->host);
    sessions->clear();
    sessions->emplace(new_id(), remote::HostSession{pairs[2].first, EpochTime::now(), key, device, again});
  }
  std::promise<std::expected<RevocationReport, wire::RemoteError>> second;
  auto second_result = second.get_future();
  boost::asio::co_spawn(runtime.context, revoke_task(running, device, clock),
                        [&second](std::exception_ptr, auto value) { second.set_value(std::move(value)); });
  ASSERT_TRUE(eventually([&] { return again.raised(); }));
  {
    auto sessions = remote::lock_host_sessions(*running->host);
    sessions->clear();  // the session ends on its signal
  }
  clock->advance(kRevocationPoll);
  ASSERT_EQ(second_result.wait_for(5s), std::future_status::ready);
  auto second_report = second_result.get();
  ASSERT_TRUE(second_report);
  EXPECT_EQ(second_report->keys, 0u);
  EXPECT_EQ(second_report->sessions, 1u);
  struct stat after {};
  ASSERT_EQ(::stat((tmp.path() / "devices.json").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the registry was not written again";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(pairs[2].second.close_reason()) << "a session that ended on its signal is not closed";

  auto quiet = std::make_shared<spdlog::logger>("zintu_remote::host", spdlog::sinks_init_list{});
  quiet->set_level(spdlog::level::off);
  remote::set_host_log(quiet);
  runtime.run([](std::shared_ptr<p2p::Endpoint> a, std::shared_ptr<p2p::Endpoint> b) -> boost::asio::awaitable<bool> {
    co_await a->close();
    co_await b->close();
    co_return true;
  }(server, viewer));
}

}  // namespace
}  // namespace zintu::remote_service_task::service_task_test

namespace zintu::remote_service_task::service_task_test {
namespace {

// The main loop on a runtime of the test's own, so that the test can reach
// the loop's viewer state on the loop's thread.
struct LoopFixture : ServiceFixture {
  LoopFixture() {
    auto device_key = identity::generate_identity();
    EXPECT_TRUE(identity::write_identity_file(viewer_key_path(remote_dir(), DeviceIdentityChoice::Legacy), device_key));
    RemoteConfig config;
    // A machine reached only through a relay: with "direct" settings no
    // relay is dialled, so every link fails to connect at once.
    config.enrollment = remote::Enrollment{
        {identity::NodeKey::of(p2p::SecretKey::generate().public_key()),
         {remote::PeerAddress{remote::PeerAddress::Relay{"https://127.0.0.1:9/"}}}},
        "Elsewhere",
        new_id()};
    EXPECT_TRUE(write_remote_config(remote_dir() / "config.json", config));
    open();
    {
      std::lock_guard lock(state().host_mu);
      state().host = HostHandle{host};
    }
    loop.emplace(ServiceLoop{host_service.remote->state, clock});
    auto [tx, rx] = async::bounded_queue<QueuedRemoteCommand>(kCommandLane);
    lane_tx.emplace(std::move(tx));
    lane_rx.emplace(std::move(rx));
    boost::asio::co_spawn(runtime.context, run_remote_service(*loop, *lane_rx),
                          [this](std::exception_ptr) { ended.set_value(); });
  }
  ~LoopFixture() {
    loop->halt.raise();
    ended.get_future().wait();
  }
  bool waiting() {
    return eventually([&] { return state().service_waker->waiting(); });
  }
  bool step(std::chrono::milliseconds by) {
    clock->advance(by);
    return waiting();
  }
  template <class F>
  auto on_loop(F f) {
    std::promise<decltype(f())> out;
    boost::asio::post(runtime.context, [&] { out.set_value(f()); });
    return out.get_future().get();
  }
  // The link's event task ends asking for a reconnect.
  void link_lost() {
    on_loop([&] {
      auto [tx, rx] = async::reply_channel<bool>();
      loop->viewer->session_generation = state().generation.load();
      loop->viewer->events.emplace(LinkEvents{async::Signal(), std::move(rx)});
      tx.send(true);
      return true;
    });
    // A link made by the loop's own operation is seen after that pass.
    state().notify_tick_work();
  }
  // Loses the link and lets the loop take it in: at once when a tick is
  // overdue (the loop was quiet since the clock last moved), else at the
  // next tick. Either way the relink is armed on a tick. The armed relink.
  std::optional<std::pair<std::chrono::milliseconds, int>> lose_link() {
    link_lost();
    // The notice woke the loop; once it waits again it has taken it in.
    if (!waiting()) return std::nullopt;
    if (!armed() && !step(kServiceTick)) return std::nullopt;
    return armed();
  }
  // The delay of the armed relink and its attempt; none when none is armed.
  std::optional<std::pair<std::chrono::milliseconds, int>> armed() {
    return on_loop([&]() -> std::optional<std::pair<std::chrono::milliseconds, int>> {
      if (!loop->relink.due) return std::nullopt;
      return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(*loop->relink.due - clock->now()),
                       int(loop->relink.attempt)};
    });
  }

  TestRuntime runtime;
  std::optional<ServiceLoop> loop;
  std::optional<async::QueueSender<QueuedRemoteCommand>> lane_tx;
  std::optional<async::QueueReceiver<QueuedRemoteCommand>> lane_rx;
  std::promise<void> ended;
};

TEST(ServiceRelinks, ALostLinkIsTriedAgainAfterHalfASecondDoublingToEight) {
  LoopFixture f;
  ASSERT_TRUE(eventually([&] { return remote_status(f.service()).viewer_key.has_value(); }));
  ASSERT_TRUE(f.waiting());
  using P = std::pair<std::chrono::milliseconds, int>;
  EXPECT_EQ(f.lose_link(), P(500ms, 0));
  EXPECT_TRUE(remote_status(f.service()).viewer_connecting);
  // Missed ticks are skipped, so each step ends on one tick.
  std::chrono::milliseconds delay = 500ms;
  for (int attempt = 0; attempt <= 4; ++attempt) {
    ASSERT_TRUE(f.step(delay - kServiceTick));
    EXPECT_EQ(f.armed(), P(kServiceTick, attempt)) << "not yet due";
    ASSERT_TRUE(f.step(kServiceTick));
    if (attempt == 4) break;
    ASSERT_TRUE(eventually([&] { return f.armed() && f.armed()->second == attempt + 1; })) << attempt;
    delay *= 2;
    EXPECT_EQ(f.armed(), P(delay, attempt + 1));
    EXPECT_EQ(f.last_error(), std::nullopt) << "a retryable failure is not recorded";
  }
  ASSERT_TRUE(eventually([&] { return !f.armed() && !remote_status(f.service()).viewer_connecting; }))
      << "the fifth failure arms nothing";

  // A failure that no new attempt mends stops the sequence with its text.
  ASSERT_TRUE(f.lose_link());
  {
    std::lock_guard lock(f.state().config_mu);
    f.state().config.enrollment.reset();
  }
  ASSERT_TRUE(f.step(500ms));
  ASSERT_TRUE(eventually([&] { return f.last_error() == kLinkFirst; })) << f.last_error().value_or("");
  EXPECT_FALSE(f.armed());

  // A generation change drops an armed relink.
  ASSERT_TRUE(f.lose_link());
  ++f.state().generation;
  ASSERT_TRUE(f.step(kServiceTick));
  EXPECT_FALSE(f.armed());
}

}  // namespace
}  // namespace zintu::remote_service_task::service_task_test
