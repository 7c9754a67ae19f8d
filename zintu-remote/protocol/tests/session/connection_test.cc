// The connection task over loopback QUIC: routing by protocol name before
// admission, the admission refusals and session limits, the three ways a
// session ends and the close reason each gives, the accept task, and the
// log lines with their fields.
#include "session/harness.h"

namespace zintu::remote::session_test {
namespace {

std::string key_of(const Viewer& viewer) {
  return identity::key_text(identity::NodeKey::of(viewer.key.public_key()).bytes);
}

// As a fixture member the capture is set up before a test body makes its host and is taken down
// after that host is gone.
struct Sessions : ::testing::Test {
  LogCapture log;
};

TEST_F(Sessions, OnlyTheTwoExactProtocolNamesAreServed) {
  // The names miss a served one by a capital, a digit and a letter, so matching without case or by
  // prefix would let one through.
  Host host({}, {"Zintu/remote/1", "zintu/remote/12", "zintu/enroll/1x"});
  host.start();
  for (const char* alpn : {"Zintu/remote/1", "zintu/remote/12", "zintu/enroll/1x"}) {
    // From a key the registry does not know: still code 3, so the name is
    // looked at before the device.
    Viewer viewer(host.loop);
    expect_refused(viewer, host, alpn, 3, "unknown alpn");
  }
  EXPECT_TRUE(log.sink->named("session opened").empty());
}

TEST_F(Sessions, UnknownAndRevokedDevicesAreRefusedBeforeAnySessionExists) {
  Host host;
  host.start();
  Viewer revoked(host.loop);
  host.enroll(revoked.key, id(2));
  // Enrolled first, then revoked: the registry still knows the device, which is why it is refused
  // with code 2 and not with the 1 of an unknown one.
  ASSERT_TRUE(host.registry->revoke_device(id(2)));
  Viewer unknown(host.loop);
  const struct {
    Viewer* viewer;
    std::uint64_t code;
    const char* reason;
  } cases[] = {{&unknown, 1, "device not enrolled"}, {&revoked, 2, "device revoked"}};
  // The refusal can overtake the dialler's handshake: expect_refused takes both.
  for (const auto& c : cases) expect_refused(*c.viewer, host, "zintu/remote/1", c.code, c.reason);
  EXPECT_EQ(host.sessions(), 0u);
  EXPECT_TRUE(log.sink->named("session opened").empty());
  EXPECT_TRUE(host.handler->opened().empty());
}

TEST(Admission, EnrollmentProtocolIsNotChecked) {
  Loop loop;
  test_support::TempDir dir;
  auto registry = open_registry(dir.path() / "devices.json");
  ASSERT_TRUE(registry);
  p2p::Endpoint host = loop.endpoint(p2p::test::kHostNames);
  p2p::Endpoint viewer = loop.endpoint({});
  const auto enrolling = p2p::test::connect(loop, viewer, host, "zintu/enroll/1");
  // Nothing is enrolled in this registry, yet the enrolment protocol is admitted, since a new
  // device has to get in to enrol. The same viewer on the session protocol is refused with code 1.
  EXPECT_TRUE(admit_remote_connection(enrolling.accepted, **registry));
  const auto session = p2p::test::connect(loop, viewer, host, "zintu/remote/1");
  EXPECT_EQ(admit_remote_connection(session.accepted, **registry).error(),
            (AdmissionRefusal{1, "device not enrolled"}));
  loop.run([&] { return viewer.close(); });
  loop.run([&] { return host.close(); });
}

TEST_F(Sessions, LimitsCountSessionsPerDeviceIdentifier) {
  // Sessions are counted by device identifier, not by key: d1 and d2 share device 1 and fill its 2
  // places. With the host at 2 of 3, d1 is refused for its device; after e makes 3, f is refused
  // for the host although its own device has none.
  Host host(HostLimits{.max_sessions = 3, .max_sessions_per_device = 2});
  host.start();
  // Two keys of one device, one key each of two others.
  Viewer d1(host.loop), d2(host.loop), e(host.loop), f(host.loop);
  host.enroll(d1.key, id(1));
  host.enroll(d2.key, id(1));
  host.enroll(e.key, id(2));
  host.enroll(f.key, id(3));

  std::vector<p2p::Connection> open;
  // Waits for the count before returning, so that the next step starts from a known number of
  // sessions. The connections stay open until the end of the test, as a close would free a place.
  auto admit = [&](Viewer& v, std::size_t sessions_after) {
    auto connection = v.dial(host, "zintu/remote/1");
    ASSERT_TRUE(connection) << connection.error().text();
    ASSERT_TRUE(eventually([&] { return host.sessions() == sessions_after; }));
    open.push_back(*connection);
  };
  auto refuse = [&](Viewer& v) { expect_refused(v, host, "zintu/remote/1", 5, "session limit reached"); };
  admit(d1, 1);
  admit(d2, 2);
  // The device has its two sessions while the host has room for a third.
  refuse(d1);
  admit(e, 3);
  // The third is the host's last.
  refuse(f);
  EXPECT_EQ(host.sessions(), 3u);
  auto limited = log.sink->named("session limit reached");
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[0].level, spdlog::level::debug);
  EXPECT_EQ(limited[0].fields["key"], key_of(d1));
  EXPECT_EQ(limited[1].fields["key"], key_of(f));
  auto opened = log.sink->named("session opened");
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0].level, spdlog::level::info);
  EXPECT_EQ(opened[0].fields["device"], id(1).to_string());
  EXPECT_EQ(opened[0].fields["key"], key_of(d1));
  EXPECT_EQ(opened[0].fields["session"].size(), 36u);
  for (auto& c : open) c.close(0, {});
}

// One admitted session of device 1, and the way to see it end.
struct OneSession {
  explicit OneSession(HostLimits limits = {}, RequestStreamTask serve = {}) : host(limits), viewer(host.loop) {
    host.enroll(viewer.key, id(1), "Tablet");
    host.start(std::move(serve));
    auto dialled = viewer.dial(host, "zintu/remote/1");
    if (!dialled) throw std::runtime_error(dialled.error().text());
    connection.emplace(*dialled);
    // Both the session table and the handler's notice are waited for, because closed and the tests
    // read opened()[0] without checking that it is there.
    if (!eventually([&] { return host.sessions() == 1 && host.handler->opened().size() == 1; })) {
      throw std::runtime_error("no session");
    }
  }
  //! The reason of "session closed" and of the host's notification.
  std::pair<std::string, wire::CloseReason> closed(KeptLog& log) {
    // The handler's notification is the thing waited for, and the log is read right after it, so
    // this counts on the log line being written first. A missing record is reported by the
    // expectation and then returned as empty, before it could be indexed.
    if (!eventually([&] { return host.handler->closed().size() == 1; })) throw std::runtime_error("not closed");
    auto records = log.named("session closed");
    EXPECT_EQ(records.size(), 1u);
    if (records.empty()) return {};
    EXPECT_EQ(records[0].fields["device"], id(1).to_string());
    EXPECT_EQ(records[0].fields["session"], host.handler->opened()[0].session.to_string());
    return {records[0].fields["reason"], host.handler->closed()[0].reason};
  }

  // Declared before viewer, which is built from host.loop; members are initialised in the order of
  // declaration.
  Host host;
  Viewer viewer;
  std::optional<p2p::Connection> connection;
};

TEST_F(Sessions, HostShutdownClosesWithCodeFourAndStopsAccepting) {
  OneSession s;
  const SessionCaller caller = s.host.handler->opened()[0];
  EXPECT_EQ(caller.device_name, "Tablet");
  EXPECT_EQ(caller.device, id(1));
  EXPECT_EQ(caller.device_key, identity::NodeKey::of(s.viewer.key.public_key()));

  s.host.state->shutdown.raise();
  const p2p::ConnectionEnd end = end_of(s.host.loop, *s.connection);
  EXPECT_EQ(end.code, 4u);
  EXPECT_EQ(end.reason, "host shutdown");
  auto [logged, notified] = s.closed(*log.sink);
  EXPECT_EQ(logged, "HostShutdown");
  EXPECT_EQ(notified.kind, wire::CloseReason::Kind::HostShutdown);
  EXPECT_EQ(s.host.sessions(), 0u);
  EXPECT_EQ(s.host.handler->closed()[0].caller, caller);

  // The accept task has ended: a device that comes later is never served,
  // neither admitted nor refused.
  ASSERT_EQ(s.host.accepting.wait_for(10s), std::future_status::ready);
  Viewer late(s.host.loop);
  s.host.enroll(late.key, id(2));
  auto connection = late.dial(s.host, "zintu/remote/1");
  // The test takes either outcome of the dial, as a handshake may complete without the accept
  // task. If it does, 300 ms without a close reason show that nobody refused the connection.
  if (connection) {
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(connection->close_reason());
    connection->close(0, {});
  }
  EXPECT_EQ(s.host.sessions(), 0u);
  EXPECT_EQ(s.host.handler->opened().size(), 1u);
}

TEST_F(Sessions, SessionSignalLetsRequestsFinishThenClosesAsRevoked) {
  // Each request task takes 300 ms after the signal before it ends.
  auto started = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  // Holds its session open past the signal: a close that did not wait for request tasks would come
  // about 300 ms before finished is raised.
  RequestStreamTask slow = [started, finished](p2p::BiStream stream, std::shared_ptr<RemoteHostState> state,
                                               std::shared_ptr<RemoteSession> session) -> boost::asio::awaitable<void> {
    ++*started;
    co_await session->signal.wait();
    co_await async::sleep(*state->timers, std::chrono::milliseconds(300));
    ++*finished;
    static_cast<void>(stream);
  };
  OneSession s({}, slow);
  auto opened = s.host.loop.run([&] { return s.connection->open_bi(); });
  ASSERT_TRUE(opened);
  // Without a byte sent on it the stream would not show up at the host, and the request task would
  // not start.
  const std::uint8_t byte[] = {1};
  s.host.loop.run([&] { return opened->send.write_all(byte); });
  ASSERT_TRUE(eventually([&] { return started->load() == 1; })) << "the stream never reached its task";

  // Raises the signal of the one session in the table, not the host's shutdown, which is why the
  // close has code 2 instead of 4.
  lock_host_sessions(*s.host.state)->begin()->second.signal.raise();
  const p2p::ConnectionEnd end = end_of(s.host.loop, *s.connection);
  EXPECT_EQ(end.code, 2u);
  EXPECT_EQ(end.reason, "device revoked");
  EXPECT_EQ(*finished, 1) << "the request task ended before the close";
  auto [logged, notified] = s.closed(*log.sink);
  EXPECT_EQ(logged, "Revoked");
  EXPECT_EQ(notified.kind, wire::CloseReason::Kind::Revoked);
}

TEST_F(Sessions, ViewerCloseCodeGivesTheCloseReason) {
  // Codes 2 and 0 map to reasons of their own; 9 has none and becomes Transport with the number in
  // its text.
  const struct {
    std::uint64_t code;
    std::string logged;
    wire::CloseReason notified;
  } cases[] = {
      {2, "Revoked", {wire::CloseReason::Kind::Revoked, {}}},
      {0, "Normal", {wire::CloseReason::Kind::Normal, {}}},
      {9, "Transport(application close code 9)", {wire::CloseReason::Kind::Transport, "application close code 9"}},
  };
  for (const auto& c : cases) {
    // A new capture for each code, because closed expects exactly one "session closed" record.
    LogCapture fresh;
    OneSession s;
    s.connection->close(c.code, {});
    auto [logged, notified] = s.closed(*fresh.sink);
    EXPECT_EQ(logged, c.logged) << c.code;
    EXPECT_EQ(notified, c.notified) << c.code;
    EXPECT_EQ(s.host.sessions(), 0u);
  }
}

TEST_F(Sessions, SessionRemovedByTheHostStillClosesDown) {
  OneSession s;
  // With its entry gone from the table, the session must still reach the log line and the
  // notification when the connection ends.
  lock_host_sessions(*s.host.state)->clear();
  s.connection->close(0, {});
  auto [logged, notified] = s.closed(*log.sink);
  EXPECT_EQ(logged, "Normal");
  EXPECT_EQ(notified.kind, wire::CloseReason::Kind::Normal);
}

TEST_F(Sessions, ConnectionsArrivingTogetherAreServedTogether) {
  Host host;
  // Each session's opening waits until both sessions are opening: served one
  // after the other, the first would wait alone.
  auto both = std::make_shared<std::atomic<int>>(0);
  auto met = std::make_shared<std::atomic<int>>(0);
  // If openings ran one after the other, the first would wait out its 5 s with both at 1, the
  // second would see 2 at once, and met would end at 1 instead of 2. The hook is set before start
  // so that no opening can miss it.
  host.handler->on_open = [both, met] {
    ++*both;
    if (eventually([&] { return *both >= 2; }, 5s)) ++*met;
  };
  Viewer a(host.loop), b(host.loop);
  host.enroll(a.key, id(1));
  host.enroll(b.key, id(2));
  host.start();
  // Each dial blocks its thread until it has a result, so the two need threads of their own to
  // overlap.
  auto first = std::async(std::launch::async, [&] { return a.dial(host, "zintu/remote/1"); });
  auto second = std::async(std::launch::async, [&] { return b.dial(host, "zintu/remote/1"); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  ASSERT_TRUE(eventually([&] { return host.sessions() == 2; }));
  EXPECT_TRUE(eventually([&] { return log.sink->named("session opened").size() == 2; }));
  EXPECT_TRUE(eventually([&] { return *met == 2; })) << "each opening saw the other under way";
}

}  // namespace
}  // namespace zintu::remote::session_test
