/*
 * Exercises the life of a bound remote host: binding and unbinding it, watching whether its relay
 * answers, closing its endpoint after a drain and shutting down its sessions. bind() brings the
 * running host in line with the hosting switch, and the tests read the outcome from bound_host,
 * the status and the two counters for bindings and status revisions. Deadlines run on a manual
 * clock. A test first waits until something sleeps on that clock and then advances it, since an
 * earlier advance would not count towards the deadline.
 */
#include "remote_hosting/binding.h"

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "hosting.h"
#include "p2p/test_authority.h"
#include "zintu/async/clock.h"
#include "zintu/host/peer_name.h"
#include "zintu/identity/node_key.h"
#include "zintu/p2p/relay_server.h"
#include "zintu/session/connection.h"
#include "zintu/session/session.h"
#include "zintu/host_state/host_state.h"
#include "zintu/test_support/server_process.h"

namespace zintu::remote_hosting::binding_test {

using remote_service::bound_host;
using remote_service::kRelayNotice;
using remote_service::note_relay_reachability;
using remote_service::RelayMode;
using remote_service::set_last_error;
using remote_service::TransportSettings;
namespace {

using namespace std::chrono_literals;
using host::testing::eventually;
using testing::BindFixture;

// Keeps the session layer's log records for one test.
struct KeptHostLog {
  // Swaps in a logger that keeps the last 64 records in memory. Declare it before the fixture: it
  // then sees the records of the first bind and is destroyed after the fixture, so the previous
  // logger returns last.
  KeptHostLog() : previous(remote::host_log()) {
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    remote::set_host_log(std::make_shared<spdlog::logger>("zintu_remote::host", sink));
  }
  ~KeptHostLog() { remote::set_host_log(previous); }
  std::shared_ptr<spdlog::logger> previous;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

std::string host_key_of(BindFixture& f) {
  auto running = bound_host(*f.state);
  return running ? identity::key_text(running->host->endpoint->key().bytes()) : std::string();
}

// Settings for a host that depends on one relay at the given loopback port. The host itself binds
// to port 0, which lets the system pick a free port.
TransportSettings private_relay(std::uint16_t port) {
  TransportSettings settings;
  settings.relay_mode = RelayMode::Private;
  settings.relay_urls = {fmt::format("https://127.0.0.1:{}", port)};
  settings.bind_addresses = {os::SocketAddress::parse("127.0.0.1:0").value()};
  return settings;
}

TEST(HostBinding, KeyRunningHostAndStops) {
  KeptHostLog log;
  BindFixture f;
  ASSERT_FALSE(std::filesystem::exists(f.state->remote_dir / "host.key"));
  ASSERT_TRUE(f.bind());
  ASSERT_TRUE(std::filesystem::exists(f.state->remote_dir / "host.key")) << "created by the first bind";
  const std::string key = host_key_of(f);
  EXPECT_EQ(f.status().host_key, key);
  std::vector<std::string> lines = log.sink->last_formatted();
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) {
    return l.find("remote host bound key=" + key) != std::string::npos;
  })) << "logged with the key";

  // Hosting on with a host running: only the status revision moves (once
  // the watch has recorded the direct host reachable).
  ASSERT_TRUE(eventually([&] { return f.status().relay_connected; }));
  // Holds the host beyond its unbinding, so that its signals and invitations can still be examined
  // once bound_host no longer returns it.
  auto running = bound_host(*f.state);
  const std::uint64_t binding = f.state->binding_number.load();
  const std::uint64_t revision = f.state->status_revision.load();
  ASSERT_TRUE(f.bind());
  // The same pointer and the same binding number show that the host was left running and not
  // replaced by an equal one.
  EXPECT_EQ(bound_host(*f.state), running);
  EXPECT_EQ(f.state->binding_number.load(), binding);
  EXPECT_EQ(f.state->status_revision.load(), revision + 1);

  // Off: the invitations go, the host winds down, the revision moves twice.
  ASSERT_TRUE(remote::issue_invitation(*running->host, new_id(), 600s));
  ASSERT_EQ(remote::list_pending_invitations(*running->host).size(), 1u);
  f.set_hosting(false);
  // Read after the switch is set, so the expected difference of two belongs to bind() alone.
  const std::uint64_t before_stop = f.state->status_revision.load();
  ASSERT_TRUE(f.bind());
  EXPECT_FALSE(bound_host(*f.state));
  EXPECT_TRUE(running->host->shutdown.raised());
  EXPECT_TRUE(running->stopped.raised());
  EXPECT_TRUE(remote::list_pending_invitations(*running->host).empty());
  EXPECT_EQ(f.state->status_revision.load(), before_stop + 2);
  EXPECT_GT(f.state->binding_number.load(), binding);
  // Off again: nothing runs, the tables are emptied once more.
  ASSERT_TRUE(f.bind());
  EXPECT_FALSE(bound_host(*f.state));

  f.set_hosting(true);
  ASSERT_TRUE(f.bind());
  EXPECT_EQ(host_key_of(f), key) << "a second bind reuses host.key";
}

TEST(HostBinding, AHostNameThePeerRulesRefuseLeavesNoRunningHost) {
  BindFixture f;
  // One name is too long at 257 characters, the other contains a control character.
  for (const std::string& name : {std::string(257, 'a'), std::string("Desk\x07")}) {
    {
      // The block ends before bind() is called, so the configuration lock is not held while the
      // host is being bound.
      std::lock_guard lock(f.state->config_mu);
      f.state->config.host_name = name;
    }
    auto bound = f.bind();
    ASSERT_FALSE(bound);
    // The expected text takes its reason from the validator itself, so a reworded rule does not
    // break the test, but a lost prefix does.
    EXPECT_EQ(bound.error().message(), fmt::format("bind: host name: {}", remote::validate_peer_name(name).error()));
    EXPECT_FALSE(bound_host(*f.state));
  }
}

TEST(RelayWatch, DirectHostIsReachableAtOnce) {
  BindFixture f;
  ASSERT_TRUE(f.bind());
  EXPECT_FALSE(bound_host(*f.state)->host->relay.load());
  EXPECT_TRUE(eventually([&] { return f.status().relay_connected; }));
  EXPECT_FALSE(f.status().host_starting);
  EXPECT_EQ(f.status().last_error, std::nullopt);
}

TEST(RelayWatch, NoticeAtTheDeadlineClearedWhenTheRelayAnswers) {
  // The relay is reached over https, so SSL_CERT_FILE names this authority's certificate while the
  // test runs. The variable applies to the whole process and is removed at the end.
  p2p::test::TestAuthority authority;
  ::setenv("SSL_CERT_FILE", authority.path("ca.pem").c_str(), 1);
  // Held until the relay listens on it: nothing else can take it meanwhile.
  const test_support::HeldLoopbackPort held;
  const auto port = static_cast<std::uint16_t>(held.port());
  auto clock = std::make_shared<async::ManualClock>();
  BindFixture f(private_relay(port), clock);
  ASSERT_TRUE(f.bind());
  EXPECT_TRUE(bound_host(*f.state)->host->relay.load());
  EXPECT_TRUE(f.status().host_starting);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; })) << "the watch waits on the host's clock";
  // The deadline is 15 seconds: nothing is reported after 14, and one more second brings the
  // notice and ends the starting state.
  clock->advance(14s);
  EXPECT_EQ(f.status().last_error, std::nullopt);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return f.status().last_error == std::string(kRelayNotice); }));
  EXPECT_FALSE(f.status().relay_connected);
  EXPECT_FALSE(f.status().host_starting);

  // The relay comes up only after the notice has been given, so reachability has to be followed
  // beyond the deadline for the status to recover.
  auto relay = p2p::RelayServer::start(f.loop.executor(), authority.server(port));
  ASSERT_TRUE(relay) << relay.error().text();
  EXPECT_TRUE(eventually([&] { return f.status().relay_connected; }, 60s));
  EXPECT_EQ(f.status().last_error, std::nullopt) << "the notice is withdrawn";
  relay->stop();
  ::unsetenv("SSL_CERT_FILE");
}

TEST(RelayWatch, AnotherErrorStaysAndAStaleWatchRecordsNothing) {
  const test_support::HeldLoopbackPort held;
  auto clock = std::make_shared<async::ManualClock>();
  BindFixture f(private_relay(static_cast<std::uint16_t>(held.port())), clock);
  ASSERT_TRUE(f.bind());
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
  // Keeps the first host and its number after it is unbound, as the stale watch below is started
  // with both.
  auto old = bound_host(*f.state);
  const std::uint64_t old_binding = old->binding;

  // Stopped and bound again (directly this time) before the deadline.
  f.set_hosting(false);
  ASSERT_TRUE(f.bind());
  {
    // Replaces the relay settings under the status lock, so that the second bind makes a direct
    // host that is reachable without a relay.
    std::lock_guard lock(f.state->status_mu);
    f.state->status.network_settings = testing::direct_loopback();
  }
  f.set_hosting(true);
  ASSERT_TRUE(f.bind());
  ASSERT_TRUE(eventually([&] { return f.status().relay_connected; }));
  set_last_error(*f.state, "Something else");

  // The old binding's watch, had it lived on, reports in vain.
  async::Signal abort;
  // The watch is given the number of a binding that is no longer current. It runs as usual, but
  // what it reports must not reach the status.
  auto stale = f.loop.spawn([&] { return watch_relay(f.state, old, old_binding, abort); });
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
  // 20 seconds take the watch past its 15 second deadline, the moment at which a current binding
  // would record the notice.
  clock->advance(20s);
  // The abort has to come before get(), which waits for the watch to return. The watch must also
  // be finished before the locals it refers to are gone.
  abort.raise();
  stale.get();
  EXPECT_TRUE(f.status().relay_connected);
  EXPECT_EQ(f.status().last_error, "Something else") << "neither the notice nor a clear";

  // The running binding's report leaves an error that is not the notice.
  note_relay_reachability(*f.state, *bound_host(*f.state), bound_host(*f.state)->binding, true);
  EXPECT_EQ(f.status().last_error, "Something else");
}

// A host state of its own, with an endpoint on loopback and a clock the
// test moves, for the endpoint close task.
struct CloseFixture {
  // The host gets the manual clock, so the drain moves only when a test advances it. The clock is
  // created by its member initialiser, before this body runs.
  CloseFixture() {
    auto registry = remote::open_registry(tmp.path() / "devices.json").value();
    endpoint = std::make_shared<p2p::Endpoint>(loop.endpoint(p2p::test::kHostNames));
    host = std::make_shared<remote::RemoteHostState>("Desk", remote::HostLimits{}, endpoint, registry, nullptr,
                                                     clock);
  }
  // Tells a closed endpoint by the error that accept() gives. A connection or a different error
  // counts as not closed.
  bool endpoint_closed() {
    auto accepted = loop.run([this] { return endpoint->accept(); });
    return !accepted && accepted.error().message() == p2p::kAcceptsNoMore;
  }
  // Declared first so that it is destroyed last: the endpoint and the host were made on this loop.
  p2p::test::Loop loop;
  host::testing::TempDir tmp;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<p2p::Endpoint> endpoint;
  std::shared_ptr<remote::RemoteHostState> host;
};

TEST(EndpointClose, AHangingConnectionTaskDelaysTheCloseByTheDrain) {
  CloseFixture f;
  async::Signal release;
  // The signal is passed as a parameter and not captured. The lambda object is a temporary that is
  // gone after this statement, while the parameters of a coroutine live in its own frame until it
  // ends.
  ASSERT_TRUE(f.host->connections.spawn(f.loop.executor(), [](async::Signal s) -> boost::asio::awaitable<void> {
    co_await s.wait();
  }(release)));
  async::Signal accept_ended;
  async::Signal stopped;
  // The task holds accept_ended and stopped by reference, so closing.get() has to return before
  // this test leaves its scope.
  auto closing = f.loop.spawn([&] { return close_endpoint_after(accept_ended, f.host, stopped); });
  EXPECT_FALSE(f.host->connections.is_closed()) << "nothing before the accept task ends";
  accept_ended.raise();
  ASSERT_TRUE(eventually([&] { return f.clock->sleepers() > 0; })) << "the drain waits on the host's clock";
  EXPECT_TRUE(f.host->connections.is_closed());
  // The drain lasts five seconds: after four the close is still held back, and the fifth lets it
  // through.
  f.clock->advance(4s);
  EXPECT_FALSE(stopped.raised());
  f.clock->advance(1s);
  // Returns although the connection task is still waiting for release. A task that hangs can delay
  // the close but cannot prevent it.
  closing.get();
  EXPECT_TRUE(stopped.raised());
  EXPECT_TRUE(f.endpoint_closed()) << "the stopped signal comes after the close";
  // Lets the hanging task finish before the fixture and its loop are torn down.
  release.raise();
}

TEST(EndpointClose, WithNoConnectionTaskTheCloseStartsAtOnce) {
  CloseFixture f;
  async::Signal accept_ended;
  async::Signal stopped;
  accept_ended.raise();
  // run() returns when the close has finished. Nobody advances the clock here, so a drain that
  // slept at all would leave the test hanging.
  f.loop.run([&] { return close_endpoint_after(accept_ended, f.host, stopped); });
  EXPECT_TRUE(stopped.raised()) << "no clock movement was needed";
  EXPECT_TRUE(f.endpoint_closed());
}

TEST(HostShutdown, EverySessionClosesOnceWithCodeFourAndASecondShutdownReturnsAtOnce) {
  KeptHostLog log;
  BindFixture f;
  ASSERT_TRUE(f.bind());
  auto running = bound_host(*f.state);
  ASSERT_NE(running, nullptr);
  const Uuid device = new_id();
  const p2p::SecretKey key = p2p::SecretKey::generate();
  // The device is enrolled under the public half of the key that the viewer endpoint uses below,
  // which ties both connections to this device.
  ASSERT_TRUE(running->host->registry->enroll_device(identity::NodeKey::of(key.public_key()), device, "Tablet"));
  ASSERT_TRUE(remote::issue_invitation(*running->host, device, 600s));

  // Two sessions of the one device.
  p2p::test::Loop viewer_loop;
  p2p::Endpoint viewer = viewer_loop.endpoint({}, p2p::EndpointOptions{.key = key});
  const p2p::PublicKey host_key = running->host->endpoint->key();
  const std::vector<os::SocketAddress> addresses = running->host->endpoint->local_addresses();
  std::vector<p2p::Connection> sessions;
  for (int i = 0; i < 2; ++i) {
    auto dialled = viewer_loop.run(
        [&] { return viewer.connect(host_key, addresses, std::string(remote::kSessionAlpn), 10s); });
    ASSERT_TRUE(dialled) << dialled.error().text();
    sessions.push_back(std::move(*dialled));
  }
  // A connection that is ready for the viewer may not be in the host's list yet, so the test waits
  // until both sessions are there before shutting down.
  ASSERT_TRUE(eventually([&] { return remote::list_sessions(*running->host).size() == 2; }));

  // Reads the kept log afresh on every call, so it can be used for waiting and for the final
  // count.
  auto closed_lines = [&] {
    std::vector<std::string> out;
    for (const std::string& line : log.sink->last_formatted()) {
      if (line.find("session closed") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  // Runs to the end before the checks, which therefore need no waiting for the stopped signal or
  // the emptied lists.
  f.loop.run([&] { return shutdown_remote_host(running); });
  EXPECT_TRUE(running->stopped.raised());
  EXPECT_TRUE(remote::list_pending_invitations(*running->host).empty());
  EXPECT_TRUE(remote::list_sessions(*running->host).empty());
  for (p2p::Connection& session : sessions) {
    // Seen from the viewer: the code and the reason arrive with the close, so this was an orderly
    // close by the host and not a timeout.
    const p2p::ConnectionEnd end = viewer_loop.run([&] { return session.closed(); });
    EXPECT_EQ(end.kind, p2p::ConnectionEnd::Kind::PeerClose);
    EXPECT_EQ(end.code, 4u);
    EXPECT_EQ(end.reason, "host shutdown");
  }
  // The log lines may come after the shutdown has returned. Waiting for both here keeps a late
  // first line from being mistaken for the work of the second shutdown.
  ASSERT_TRUE(eventually([&] { return closed_lines().size() >= 2; }));

  // Nothing is left to wait for the second time.
  f.loop.run([&] { return shutdown_remote_host(running); });
  const std::vector<std::string> lines = closed_lines();
  ASSERT_EQ(lines.size(), 2u) << "one line per session";
  // Cuts out the field with its name: "session=ab12 code=4" gives "session=ab12". When no space
  // follows, substr stops at the end of the line.
  auto session_of = [](const std::string& line) {
    const std::size_t at = line.find("session=");
    return at == std::string::npos ? std::string() : line.substr(at, line.find(' ', at) - at);
  };
  // Two different ids show that each session has its own line, and not that one session was logged
  // twice.
  EXPECT_NE(session_of(lines[0]), session_of(lines[1]));
  EXPECT_NE(session_of(lines[0]), "");
  // Closes the viewer's endpoint while the loop it runs on still exists.
  viewer_loop.run([&] { return viewer.close(); });
}

}  // namespace
}  // namespace zintu::remote_hosting::binding_test
