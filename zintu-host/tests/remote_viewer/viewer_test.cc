// The viewer side against the host's session layer over a loopback relay
// trusted through SSL_CERT_FILE: enrollment with its key slots and saved
// configuration, the link with its checks and flags, and the link's event
// task. Answers a real host never gives come from a scripted host on the
// same relay address.
#include "remote_viewer/viewer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "client/relayed_host.h"
#include "remote_service_task/screen_operations.h"
#include "remote_service_task/service_task.h"
#include "test_support.h"
#include "zintu/async/clock.h"
#include "zintu/identity/node_key.h"
#include "zintu/session/request_server.h"
#include "zintu/wire/message.h"

namespace zintu::remote_viewer::viewer_test {

using remote_service::close_remote_state;
using remote_service::default_transport_settings;
using remote_service::DeviceIdentityChoice;
using remote_service::hosting_enabled;
using remote_service::kCommandLane;
using remote_service::QueuedRemoteCommand;
using remote_service::read_remote_config;
using remote_service::RelayMode;
using remote_service::RemoteCommand;
using remote_service::RemoteConfig;
using remote_service::RemoteMachineState;
using remote_service::RemoteState;
using remote_service::RemoteStatus;
using remote_service::surface_access_message;
using remote_service::SurfaceAccess;
using remote_service::TransportSettings;
using remote_service::validate_transport_config;
using remote_service_task::run_remote_service;
using remote_service_task::run_screen_operation;
using remote_service_task::ScreenContext;
using remote_service_task::ServiceLoop;
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::session_test::eventually;
using remote::session_test::id;
using remote::session_test::RelayedHost;
using wire::RemoteEvent;
using wire::Response;

// Handler of the real host whose answers a test can change between requests. The values are atomic
// because requests are handled on another thread; the two hooks are plain functions, so set them
// before sending the request that runs them.
class ViewedHandler final : public remote::session_test::ScriptedHandler {
 public:
  // The starting value 5 is the revision a freshly linked viewer is expected to hold. Tests lower
  // it to offer an older snapshot.
  std::atomic<std::uint64_t> revision{5};
  //! Below 0: the host offers no native capabilities.
  std::atomic<int> version{1};
  std::atomic<bool> deny{false};
  std::function<void()> on_enrolled;
  //! Runs on the handler's thread before each snapshot is answered.
  std::function<void()> on_snapshot;

  remote::HandlerResult<wire::Snapshot> device_state_view(const remote::SessionCaller&) override {
    // The hook comes before both the refusal and the answer, so a hook that blocks holds back the
    // whole reply. The gate test depends on this.
    if (on_snapshot) on_snapshot();
    if (deny) return std::unexpected(remote::HostCallbackError::denied("Desktop viewing denied"));
    return wire::Snapshot{revision.load(), {}};
  }
  std::optional<std::uint32_t> hosting_enabled() override {
    // -1 gives no value at all, while 3 is passed on as 3. The viewer thus sees two different
    // cases: no capabilities, and a version it doesn't support.
    if (version < 0) return std::nullopt;
    return static_cast<std::uint32_t>(version.load());
  }
  // Called while the host handles an enrollment, before the viewer has finished its own part. A
  // test can use it to change the viewer's state in between.
  void bump_generation(const remote::RegisteredDevice&) override {
    if (on_enrolled) on_enrolled();
  }
};

// A file that can't be opened gives an empty text and no error.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A viewer whose remote state reaches the relay of `relayed`.
struct Fixture {
  Fixture() {
    ::setenv("SSL_CERT_FILE", relayed.authority.path("ca.pem").c_str(), 1);
    TransportSettings settings;
    settings.relay_mode = RelayMode::Private;
    settings.relay_urls = {relayed.url.url};
    settings.bind_addresses = {os::SocketAddress::parse("127.0.0.1:0").value()};
    // A constructor can't use the ASSERT macros, so unusable settings throw and the test fails
    // before its body runs.
    auto binding = validate_transport_config(settings);
    if (!binding) throw std::runtime_error(binding.error().text());
    state = std::make_shared<RemoteState>(dir.path() / "remote", settings, *binding);
    // The directory must exist before any test writes key files into it directly.
    std::filesystem::create_directories(dir.path() / "remote");
  }
  // Unlinking needs the loop, so it is done here, before any member is destroyed. It also runs for
  // tests that never linked or have already unlinked, and so must cope with an empty viewer.
  ~Fixture() {
    loop().run([this] { return unlink_viewer(viewer, *state); });
    // The bundle goes with the fixture: a later test of the process must not
    // be pointed at it.
    ::unsetenv("SSL_CERT_FILE");
  }
  remote::session_test::Loop& loop() { return relayed.host->loop; }
  std::filesystem::path remote_dir() const { return dir.path() / "remote"; }

  std::expected<void, ViewerError> enroll(std::string invitation, std::string name = "Laptop") {
    // The last field asks for a link after enrolling. It is false here, so tests decide for
    // themselves when to link.
    RemoteCommand::Enroll command{std::move(invitation), std::move(name), std::nullopt, false};
    // `run` blocks until the coroutine has its result, which is why the local command can be
    // captured by reference.
    return loop().run([&] { return enroll_viewer(command, viewer, state); });
  }
  std::string enroll_text(std::string invitation, std::string name = "Laptop") {
    auto done = enroll(std::move(invitation), std::move(name));
    return done ? "ok" : done.error().text();
  }
  std::expected<void, ViewerError> link() {
    // The generation is taken at the moment of the call. If it moves while the link is being made,
    // the link is given up as canceled.
    const std::uint64_t generation = state->generation.load();
    return loop().run([&] { return link_viewer(generation, viewer, state); });
  }
  std::string link_text() {
    auto done = link();
    return done ? "ok" : done.error().text();
  }
  // Waits for the event task to finish and returns its verdict: true for an interruption, false
  // for an end that is final. Without an event task there is nothing to wait for, and the result
  // is empty.
  std::optional<bool> link_end() {
    if (!viewer.events) return std::nullopt;
    return loop().run([&] { return viewer.events->done.receive(); });
  }
  RemoteStatus status() {
    // Returns a copy made under the lock, so a test can look at several fields of one consistent
    // moment.
    std::lock_guard lock(state->status_mu);
    return state->status;
  }
  std::optional<std::string> notice() {
    std::lock_guard lock(state->notice_mu);
    return state->viewer_notice;
  }
  //! Enrolls through a fresh invitation of the real host.
  void enroll_with_host(int n = 1) {
    // `n` keeps the ids of separate enrollments apart: 1 gives invitation id(101) and device
    // id(1), 2 gives id(102) and id(2).
    const std::string text = remote::encode_invitation(relayed.invite(id(100 + n), id(n)));
    auto done = enroll(text);
    ASSERT_TRUE(done) << done.error().text();
  }

  // The order of these members matters. The handler must exist before the relayed host takes it,
  // and the viewer, declared last, is destroyed before the state and the loop it works with.
  std::shared_ptr<ViewedHandler> handler = std::make_shared<ViewedHandler>();
  RelayedHost relayed{handler};
  host::testing::TempDir dir;
  std::shared_ptr<RemoteState> state;
  ViewerState viewer;
};

// Runs the real request server on the relayed host, so acceptance and refusal are the host's own
// decisions.
struct ViewerEnrollment : ::testing::Test, Fixture {
  ViewerEnrollment() { relayed.host->start(&remote::serve_request_stream); }
};

// Two enrollments in a row show the key slots alternating. With the first slot in use the new key
// goes to device-2.key, and the next enrollment goes back to device-1.key, so the key in use isn't
// overwritten before the new one is accepted.
TEST_F(ViewerEnrollment, WritesTheSlotNotInUseAndSavesOnceAccepted) {
  {
    std::lock_guard lock(state->config_mu);
    state->config.device_identity = DeviceIdentityChoice::First;
  }
  const std::string text = remote::encode_invitation(relayed.invite(id(101), id(1)));
  // White space around both texts is dropped: the padded invitation still decodes, and the host
  // registers the name as plain "Laptop".
  EXPECT_EQ(enroll_text(" \n" + text + "\n ", "  Laptop\n"), "ok");
  EXPECT_TRUE(std::filesystem::exists(remote_dir() / "device-2.key"));
  auto saved = read_remote_config(remote_dir() / "config.json").value();
  ASSERT_TRUE(saved && saved->enrollment);
  EXPECT_EQ(saved->device_identity, DeviceIdentityChoice::Second);
  EXPECT_EQ(saved->enrollment->device, id(1));
  EXPECT_EQ(saved->enrollment->host_name, "Desk");
  EXPECT_EQ(saved->enrollment->host, relayed.address());
  // Enrollment leaves its client in the viewer. The key it dialled with must be the one the host
  // registered and the one the status shows.
  const p2p::PublicKey key = viewer.client->key;
  const auto registered = relayed.host->registry->find_device(identity::NodeKey::of(key));
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->name, "Laptop");
  EXPECT_EQ(status().linked_machine_name, "Desk");
  EXPECT_EQ(status().viewer_key, identity::fmt_public_key(key));

  EXPECT_EQ(enroll_text(remote::encode_invitation(relayed.invite(id(102), id(2)))), "ok");
  EXPECT_TRUE(std::filesystem::exists(remote_dir() / "device-1.key"));
  saved = read_remote_config(remote_dir() / "config.json").value();
  // Read back from disk, so the switch of slot is known to be saved and not merely held in memory.
  EXPECT_EQ(saved->device_identity, DeviceIdentityChoice::First);
  EXPECT_EQ(saved->enrollment->device, id(2));
}

// Goes through the refusals from the earliest to the latest: those found before dialling, one from
// the host, and one after the host has already accepted. None of them may touch the saved
// configuration.
TEST_F(ViewerEnrollment, RefusalsLeaveTheSavedEnrollment) {
  const remote::Invitation good = relayed.invite(id(101), id(1));
  remote::Invitation expired = good;
  // An expiry equal to the present moment already counts as expired, so the limit itself is
  // outside the valid time.
  expired.expires_at = EpochTime::now();
  EXPECT_EQ(enroll_text(remote::encode_invitation(expired)), "invitation: invitation has expired");
  EXPECT_EQ(enroll_text(remote::encode_invitation(good), std::string(257, 'n')),
            "invitation: device name: name exceeds 256 bytes");
  remote::Invitation ip_only = good;
  // Removes the first address of the host. What remains is still a well-formed invitation, but it
  // has no address the viewer accepts.
  ip_only.host.addrs.erase(ip_only.host.addrs.begin());
  EXPECT_EQ(enroll_text(remote::encode_invitation(ip_only)), "Unsupported remote machine address");
  EXPECT_FALSE(std::filesystem::exists(remote_dir() / "config.json"));

  remote::Invitation wrong = relayed.invite(id(102), id(2));
  // A changed secret can only be noticed by the host, so this attempt goes over the connection,
  // unlike the ones above.
  wrong.secret.fill(9);
  // Clears what an earlier attempt may have left, so that the file found below was surely written
  // by this attempt.
  std::filesystem::remove(remote_dir() / "device-1.key");
  EXPECT_TRUE(enroll_text(remote::encode_invitation(wrong)).starts_with("rejected by host ("));
  EXPECT_FALSE(std::filesystem::exists(remote_dir() / "config.json"));
  EXPECT_TRUE(std::filesystem::exists(remote_dir() / "device-1.key")) << "the new key stays on disk";

  // 256 bytes pass; the enrollment is saved.
  EXPECT_EQ(enroll_text(remote::encode_invitation(good), std::string(256, 'n')), "ok");
  // Kept as text so that the later comparison covers the whole file and not just selected fields.
  const std::string before = file_text(remote_dir() / "config.json");

  // The state closed while the host answers: nothing new is saved.
  handler->on_enrolled = [this] { close_remote_state(*state); };
  EXPECT_EQ(enroll_text(remote::encode_invitation(relayed.invite(id(103), id(3)))), kViewerLoginChanged);
  EXPECT_EQ(file_text(remote_dir() / "config.json"), before);
  std::lock_guard lock(state->config_mu);
  // The configuration in memory must not run ahead of the file: both still name the device from
  // the last completed enrollment.
  EXPECT_EQ(state->config.enrollment->device, id(1));
}

// Starts the real host but enrolls nothing, because one of the tests needs a viewer without any
// enrollment.
struct ViewerLink : ::testing::Test, Fixture {
  ViewerLink() { relayed.host->start(&remote::serve_request_stream); }
};

TEST_F(ViewerLink, LinksHoldsTheHostsStateAndUnlinks) {
  enroll_with_host();
  EXPECT_EQ(link_text(), "ok");
  RemoteStatus linked = status();
  EXPECT_TRUE(linked.viewer_connected);
  ASSERT_TRUE(linked.remote_state);
  EXPECT_EQ(linked.remote_state->revision, 5u);
  // The handler's default version 1 allows native panes but not the compact frames.
  EXPECT_TRUE(linked.native_panes);
  EXPECT_FALSE(linked.compact_native_frames);
  EXPECT_EQ(viewer.session->welcome.host_name, "Desk");
  EXPECT_EQ(viewer.session->welcome.device, id(1));
  {
    std::lock_guard lock(state->viewer.session_mu);
    ASSERT_TRUE(state->viewer.published);
    // The published entry shares the viewer's own session object, so other users of the state
    // reach the same link.
    EXPECT_EQ(state->viewer.published->session, viewer.session);
  }
  auto native = state->viewer.native;
  ASSERT_TRUE(native);
  // The key is taken while the link is up. After unlinking it serves to show that the old key no
  // longer finds a session.
  const remote_service::NativeSessionKey key = native->current_key();
  EXPECT_EQ(key.generation, state->generation.load());
  EXPECT_TRUE(native->native_session(key));
  // Remembered so that the test can tell that unlinking raised the value and thereby told the
  // watchers.
  const std::uint64_t told = native->connection_watch.current();

  loop().run([this] { return unlink_viewer(viewer, *state); });
  EXPECT_FALSE(status().viewer_connected);
  EXPECT_FALSE(status().remote_state);
  EXPECT_FALSE(native->native_session(key));
  EXPECT_GT(native->connection_watch.current(), told);
  // Unlinking gives up the client too, so the next link has to build another from the saved key.
  EXPECT_FALSE(viewer.client);

  // A new link is a new connection.
  EXPECT_EQ(link_text(), "ok");
  EXPECT_NE(state->viewer.native->current_key().connection, key.connection);
}

TEST_F(ViewerLink, NativeVersionsSetTheirFlags) {
  enroll_with_host();
  struct Case {
    int version;
    bool panes;
    bool compact;
  };
  // Version 2 sets both flags, 1 only the panes. An unknown version 3 and a host without
  // capabilities leave both off, and the link succeeds all the same. Each round links again over
  // the previous link, so no flag may survive from the round before.
  for (const Case c : {Case{2, true, true}, Case{1, true, false}, Case{3, false, false}, Case{-1, false, false}}) {
    handler->version = c.version;
    ASSERT_EQ(link_text(), "ok") << c.version;
    EXPECT_EQ(status().native_panes, c.panes) << c.version;
    EXPECT_EQ(status().compact_native_frames, c.compact) << c.version;
  }
}

TEST_F(ViewerLink, ChecksBeforeAndDuringTheLink) {
  // No enrollment, `first` without its key file: the identity error, no file.
  EXPECT_EQ(link_text(), kLinkFirst);
  enroll_with_host();
  ASSERT_EQ(link_text(), "ok");
  RemoteConfig saved;
  {
    std::lock_guard lock(state->config_mu);
    // A full copy, put back further down, so that the missing key file is then the only thing
    // wrong.
    saved = state->config;
    state->config.enrollment.reset();
  }
  EXPECT_EQ(link_text(), kLinkFirst);
  EXPECT_FALSE(status().viewer_connected) << "the existing link was torn down first";
  {
    std::lock_guard lock(state->config_mu);
    state->config = saved;
  }
  std::filesystem::remove(remote_dir() / "device-1.key");
  // The error must name the missing file. With an enrollment present no replacement key is made,
  // since the host wouldn't know it. The second call after `<<` runs only if the check fails.
  EXPECT_NE(link_text().find("device-1.key"), std::string::npos) << link_text();
  EXPECT_FALSE(std::filesystem::exists(remote_dir() / "device-1.key"));

  // The generation moves while the host admits the session.
  enroll_with_host(2);
  // The hook stays: the host's handler thread may still be inside it when
  // the link has already seen the generation move.
  handler->on_open = [this] { state->generation.fetch_add(1); };
  EXPECT_EQ(link_text(), kConnectionCanceled);
  // The host had admitted the session by then, yet nothing of it may be left for others to find.
  std::lock_guard lock(state->viewer.session_mu);
  EXPECT_FALSE(state->viewer.published);
}

// Where a handler operation waits until the test opens it.
struct HandlerGate {
  void wait() {
    // Set before the wait begins, so the test can tell that the handler has arrived while it is
    // still held.
    entered = true;
    std::unique_lock lock(mu);
    // The condition is checked first, so a thread that comes after the opening passes at once, and
    // a spurious wake-up goes back to waiting.
    cv.wait(lock, [&] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mu);
      opened = true;
    }
    // Wakes every waiting thread. The gate never closes again, so later snapshots pass through
    // without a stop.
    cv.notify_all();
  }
  std::atomic<bool> entered{false};
  std::mutex mu;
  std::condition_variable cv;
  bool opened = false;  // guarded by mu
};

// Opens its gate however the test ends, so that no handler thread is left
// waiting.
struct GateHold {
  // Opening twice does no harm, so the test may also open the gate itself.
  ~GateHold() { gate->open(); }
  std::shared_ptr<HandlerGate> gate;
};

// Holds a link at its snapshot, moves the generation, and checks two things in turn: the service
// loop turns to its next work without waiting for the held link, and the link cleans up after
// itself once it is released.
TEST_F(ViewerLink, ARunningLinkIsDroppedAndUnlinkedWhenTheGenerationMoves) {
  enroll_with_host();
  // Drops the client left by the enrollment. From here on the service loop links with a viewer
  // state of its own.
  loop().run([this] { return unlink_viewer(viewer, *state); });
  auto gate = std::make_shared<HandlerGate>();
  GateHold hold{gate};
  // The hook has its own share of the gate, so a handler thread still inside it doesn't depend on
  // this test's locals.
  handler->on_snapshot = [gate] { gate->wait(); };

  // The service's main loop on this state, a test clock and a lane of its own.
  auto clock = std::make_shared<async::ManualClock>();
  ServiceLoop service{state, clock};
  auto [lane, commands] = async::bounded_queue<QueuedRemoteCommand>(kCommandLane);
  std::promise<void> ended;
  // The promise is fulfilled however the loop ends, and an exception is dropped, so the wait for
  // the end can't hang on a failure.
  boost::asio::co_spawn(loop().executor(), run_remote_service(service, commands),
                        [&ended](std::exception_ptr) { ended.set_value(); });
  // Declared after everything the loop uses and so destroyed before it. A failed assertion returns
  // early, and the loop would otherwise go on running with references to locals that are gone.
  struct Halt {
    ~Halt() {
      service.halt.raise();
      ended.get_future().wait();
    }
    ServiceLoop& service;
    std::promise<void>& ended;
  } halt{service, ended};
  // A waiting waker means the loop has finished its start and is idle, so the command below meets
  // it in a known state.
  ASSERT_TRUE(eventually([&] { return status().viewer_key && state->service_waker->waiting(); })) << "started";

  // The command carries the present generation and change count, so it is current when the loop
  // takes it and becomes outdated only through the later step.
  ASSERT_EQ(lane.try_send(QueuedRemoteCommand{RemoteCommand{RemoteCommand::Link{}}, state->generation.load(),
                                              state->change_count(), domain::Principal::user()}),
            async::SendResult::Sent);
  ASSERT_TRUE(eventually([&] { return gate->entered.load(); })) << "the link waits for its snapshot";
  {
    std::lock_guard lock(state->viewer.session_mu);
    ASSERT_TRUE(state->viewer.published) << "greeted and published before the snapshot";
  }
  ASSERT_EQ(relayed.host->sessions(), 1u);
  // The link's own viewer state, which the operation keeps while it runs;
  // the loop does not touch it while it waits for the operation.
  std::weak_ptr<ViewerState> linking = service.viewer;

  // Outdated while it runs: the loop drops it at once and unlinks.
  state->publish_generation(state->generation.fetch_add(1) + 1);
  // The gate is still closed here, so the entry can have been withdrawn only by the loop and not
  // by the held link.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(state->viewer.session_mu);
    return !state->viewer.published;
  }));
  // Idle again with no link in progress: the loop has finished giving up the link, and the status
  // can be read without a race.
  ASSERT_TRUE(eventually([&] { return !status().viewer_connecting && state->service_waker->waiting(); }));
  EXPECT_EQ(relayed.host->sessions(), 1u) << "the given-up link still waits at the host";
  EXPECT_FALSE(status().viewer_connected);
  EXPECT_EQ(status().last_error, std::nullopt);

  // Let go, the given-up link ends its own session and never counts as
  // linked; its failure is recorded nowhere.
  gate->open();
  // Apart, so that a wait that runs out says which side never finished.
  ASSERT_TRUE(eventually([&] { return relayed.host->sessions() == 0; })) << "the host still holds the link's session";
  // An expired pointer proves that the operation released its last share of the viewer state,
  // which happens only when it really ends.
  ASSERT_TRUE(eventually([&] { return linking.expired(); })) << "the given-up link's viewer state was never freed";
  // Checked a second time because the released link has now run to its end and could have written
  // its result late.
  EXPECT_FALSE(status().viewer_connected);
  EXPECT_EQ(status().last_error, std::nullopt);
  {
    std::lock_guard lock(state->viewer.session_mu);
    EXPECT_FALSE(state->viewer.published);
  }
}

// Goes through the same entry as a user's command, so the choice between stopping after the
// enrollment and going on to a link is tested where it is made.
TEST_F(ViewerLink, EnrollWithoutLinkAfterNeverDialsTheSessionProtocol) {
  remote::session_test::LogCapture log;
  // The operation needs a shared viewer state, so the fixture's own one stays unused here.
  auto shared = std::make_shared<ViewerState>();
  auto enroll_as_command = [&](int n, bool link_after) {
    RemoteCommand command{RemoteCommand::Enroll{remote::encode_invitation(relayed.invite(id(100 + n), id(n))),
                                                "Laptop", std::nullopt, link_after}};
    // Built anew for each command, so the second one doesn't carry the generation from before the
    // first.
    ScreenContext context{state, shared, domain::Principal::Kind::User, state->generation.load(),
                          std::make_shared<async::ManualClock>()};
    auto done = loop().run([&] { return run_screen_operation(std::move(command), context); });
    return done ? std::string("ok") : done.error().text();
  };

  ASSERT_EQ(enroll_as_command(1, false), "ok");
  // The enrollment's own log entry shows that the capture works; only then does the missing
  // "session opened" mean anything.
  EXPECT_EQ(log.sink->named("device enrolled").size(), 1u);
  EXPECT_TRUE(log.sink->named("session opened").empty());
  EXPECT_EQ(relayed.host->sessions(), 0u);
  EXPECT_FALSE(shared->session);
  EXPECT_FALSE(status().viewer_connected);
  auto saved = read_remote_config(remote_dir() / "config.json").value();
  ASSERT_TRUE(saved && saved->enrollment);
  EXPECT_EQ(saved->enrollment->device, id(1));

  // The same command asking for the link goes on to a session.
  ASSERT_EQ(enroll_as_command(2, true), "ok");
  EXPECT_EQ(log.sink->named("session opened").size(), 1u);
  EXPECT_TRUE(status().viewer_connected);
  // The fixture's destructor unlinks only its own viewer, so this one has to be unlinked by hand.
  loop().run([&] { return unlink_viewer(*shared, *state); });
}

// Needs no host or relay, only a state and its directory. With no slot chosen and no enrollment,
// the first load creates device.key.
TEST(ViewerKey, LegacyWithoutEnrollmentMakesItsKey) {
  host::testing::TempDir dir;
  RemoteState state(dir.path() / "remote", default_transport_settings(), {});
  std::filesystem::create_directories(dir.path() / "remote");
  auto made = load_viewer_device_key(state);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "remote" / "device.key"));
  // The second load reads the file back. A different public key here would mean that every start
  // made a new identity.
  EXPECT_EQ(load_viewer_device_key(state)->public_key(), made->public_key());
  {
    std::lock_guard lock(state.config_mu);
    state.config.device_identity = DeviceIdentityChoice::Second;
  }
  // A chosen slot whose file is missing is an error, and no file is made in its place.
  EXPECT_FALSE(load_viewer_device_key(state));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "remote" / "device-2.key"));
}

// ----- the link's event task, against the real host -----

struct LinkEventsTest : ::testing::Test, Fixture {
  // Each test begins with an established link and its event task running. A constructor can't use
  // ASSERT, so a failed link is only recorded and the test body still runs.
  LinkEventsTest() {
    relayed.host->start(&remote::serve_request_stream);
    enroll_with_host();
    EXPECT_EQ(link_text(), "ok");
  }
  void broadcast(RemoteEvent event) { remote::broadcast_remote_event(*relayed.host->state, std::move(event)); }
  //! Sends `event` and waits until the task handled it.
  void handled(RemoteEvent event) {
    // Read before the broadcast. Read afterwards, the count might already include the event, and
    // the wait would never see it rise.
    const std::uint64_t before = state->viewer.events.load();
    broadcast(std::move(event));
    ASSERT_TRUE(eventually([&] { return state->viewer.events.load() > before; }));
  }
  // Tests compare the pointer itself, which tells a replaced snapshot from a kept one even when
  // the revisions are equal.
  std::shared_ptr<const RemoteMachineState> cached() { return status().remote_state; }
};

TEST_F(LinkEventsTest, RefreshesTheSnapshotUnlessItIsOlder) {
  // The link took revision 5. A snapshot with revision 3 is ignored, while one with 5 again
  // replaces the cached object, so only strictly older ones are refused.
  const auto first = cached();
  handler->revision = 3;
  handled(RemoteEvent{RemoteEvent::StateChanged{3}});
  EXPECT_EQ(cached(), first) << "an older snapshot is not taken";
  handler->revision = 5;
  // A report of missed events also fetches the snapshot. Its number 2 is below the cached revision
  // 5 and doesn't stop the refresh.
  handled(RemoteEvent{RemoteEvent::Lagged{2}});
  ASSERT_TRUE(cached());
  EXPECT_NE(cached(), first) << "the same revision replaces it";
  handler->deny = true;
  handled(RemoteEvent{RemoteEvent::StateChanged{6}});
  EXPECT_FALSE(cached()) << "a refusal drops the cached snapshot";
  EXPECT_TRUE(status().viewer_connected) << "and the link goes on";
}

// Every kind of event that must be ignored is sent first, and then one that must be taken. Since
// each is waited for, an empty result means it was ignored and not that it is still on its way.
TEST_F(LinkEventsTest, SurfaceNoticesAndInvitations) {
  const Uuid shown = id(40);
  {
    std::lock_guard lock(state->viewer.surface_mu);
    // The viewer is made to look at id(40), so a notice about id(41) concerns a surface that isn't
    // shown.
    state->viewer.current_surface = shown;
  }
  const auto access = [this] {
    // The access is read under `status_mu`, while the surface shown is set under `surface_mu`; the
    // two locks are not interchangeable.
    std::lock_guard lock(state->status_mu);
    return state->viewer.surface_access;
  };
  handled(RemoteEvent{RemoteEvent::Notice{surface_access_message({id(41), SurfaceAccess::DesktopControl})}});
  // The bare text names no surface and must leave the access empty.
  handled(RemoteEvent{RemoteEvent::Notice{"zintu-surface-access"}});
  EXPECT_FALSE(access());
  handled(RemoteEvent{RemoteEvent::Notice{surface_access_message({shown, SurfaceAccess::DesktopView})}});
  EXPECT_EQ(access(), SurfaceAccess::DesktopView);

  const auto saved = [this] {
    std::lock_guard lock(state->viewer.invitation_mu);
    return state->viewer.invitation;
  };
  remote::Invitation other = relayed.invite(id(110), id(9));
  // An otherwise valid invitation now names another host's key. Only invitations to the linked
  // host are kept.
  other.host.key = identity::NodeKey::of(p2p::SecretKey::generate().public_key());
  remote::Invitation expired = relayed.invite(id(111), id(9));
  expired.expires_at = EpochTime{EpochTime::now().secs - 1, 0};
  const remote::Invitation good = relayed.invite(id(112), id(9));
  handled(RemoteEvent{RemoteEvent::InvitationReady{remote::encode_invitation(other)}});
  handled(RemoteEvent{RemoteEvent::InvitationReady{remote::encode_invitation(expired)}});
  {
    std::lock_guard lock(state->status_mu);
    // Cleared by hand while the link and its task go on, so the flag alone decides that the good
    // invitation is dropped.
    state->status.viewer_connected = false;
  }
  handled(RemoteEvent{RemoteEvent::InvitationReady{remote::encode_invitation(good)}});
  // One check covers all three: wrong host, expired, and not connected.
  EXPECT_FALSE(saved());
  {
    std::lock_guard lock(state->status_mu);
    state->status.viewer_connected = true;
  }
  // The same invitation is taken once the flag is back, so having been dropped before doesn't
  // count against it.
  handled(RemoteEvent{RemoteEvent::InvitationReady{remote::encode_invitation(good)}});
  EXPECT_EQ(saved(), remote::encode_invitation(good));
  std::lock_guard lock(state->status_mu);
  EXPECT_TRUE(state->viewer.invitation_updated);
}

// The device is removed from the registry first and the sessions are signalled afterwards, so a
// session that wakes up already finds its device revoked.
TEST_F(LinkEventsTest, RevocationEndsTheLinkWithItsText) {
  ASSERT_TRUE(relayed.host->registry->revoke_device(id(1)));
  for (auto& [session, entry] : *remote::lock_host_sessions(*relayed.host->state)) entry.signal.raise();
  EXPECT_EQ(link_end(), false);
  EXPECT_EQ(notice(), kAccessRevoked);
  EXPECT_FALSE(status().viewer_connected);
  // A final end also clears the cached host state, so nothing of the revoked host is still shown.
  EXPECT_FALSE(status().remote_state);
}

// The shutdown is a deliberate end by the host. The result is false, unlike for a connection that
// merely closed.
TEST_F(LinkEventsTest, AHostShutdownEndsTheLinkForGood) {
  relayed.host->state->shutdown.raise();
  EXPECT_EQ(link_end(), false);
  EXPECT_EQ(notice(), "Remote connection ended: host shut down");
}

TEST_F(LinkEventsTest, ANormalCloseIsAnInterruption) {
  // Closes with code 0 and no reason, and without any event before it. The viewer has no sign of a
  // deliberate end and so reports an interruption.
  for (auto& [session, entry] : *remote::lock_host_sessions(*relayed.host->state)) entry.connection.close(0, {});
  EXPECT_EQ(link_end(), true);
  EXPECT_EQ(notice(), kConnectionInterrupted);
  EXPECT_FALSE(status().viewer_connected);
}

// ----- a scripted host: answers the real host never gives -----

// Serves one connection on the relayed host's endpoint, answering each
// request with `answer`; the subscription's stream is kept for events.
struct ScriptedPeer {
  // Must be set before the peer is served, since it is called for every request that decodes.
  std::function<Response(const wire::Request&)> answer;
  std::mutex mu;
  std::optional<p2p::Connection> connection;  // guarded by mu
  std::optional<p2p::BiStream> events;        // guarded by mu
};

// Accepts a single connection and takes its streams strictly one after another. A request that
// can't be read or decoded is skipped and the connection stays open; a failed accept or write ends
// the serving.
asio::awaitable<void> serve_scripted(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<ScriptedPeer> peer) {
  auto incoming = co_await endpoint->accept();
  if (!incoming) co_return;
  auto connection = co_await incoming->handshake(10s);
  if (!connection) co_return;
  {
    std::lock_guard lock(peer->mu);
    peer->connection = *connection;
  }
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    auto frame = co_await wire::read_frame(stream->receive, 1 << 20, 0, 10s);
    if (!frame || !*frame) continue;
    auto request = wire::decode_message<wire::Request>((*frame)->json);
    if (!request) continue;
    const Response response = peer->answer(*request);
    auto written = co_await wire::write_message(stream->send, response, 8 << 20, 10s);
    if (!written) co_return;
    if (std::holds_alternative<wire::Request::Subscribe>(request->v)) {
      // The stream is stored only after its answer has been written, so no event can get ahead of
      // the subscription's reply. It isn't finished, because finishing would end the sending side
      // before the first event.
      std::lock_guard lock(peer->mu);
      peer->events = std::move(*stream);
    } else {
      (void)stream->send.finish();
    }
  }
}

asio::awaitable<bool> send_event(std::shared_ptr<ScriptedPeer> peer, RemoteEvent event) {
  // The mutex must not be held across a `co_await`, so only the address is taken under it. This
  // relies on `events` staying in place until the write is done.
  p2p::SendStream* send = nullptr;
  {
    std::lock_guard lock(peer->mu);
    if (peer->events) send = &peer->events->send;
  }
  // False means that the viewer hasn't subscribed yet, so a test that sends too early fails at its
  // assertion.
  if (!send) co_return false;
  auto written = co_await wire::write_message(*send, event, 1 << 20, 10s);
  co_return written.has_value();
}

Response welcome(std::uint32_t protocol) { return Response{Response::Welcome{protocol, "Desk", id(1), id(2)}}; }
Response refused(wire::ErrorCode code) { return Response{Response::Error{code, "no"}}; }

// Leaves the real request server unstarted and answers on the same endpoint instead. Enrollment is
// written by hand, because the scripted peer knows no enrollment request.
struct ScriptedLink : ::testing::Test, Fixture {
  ScriptedLink() {
    // Enrolled as a device of the scripted host, under the legacy key.
    const identity::NodeIdentity key = identity::generate_identity();
    EXPECT_TRUE(identity::write_identity_file(remote_dir() / "device.key", key));
    {
      std::lock_guard lock(state->config_mu);
      // The address is that of the relayed endpoint, and id(1) is also the device named in the
      // scripted welcome.
      state->config.enrollment = remote::Enrollment{relayed.address(), "Desk", id(1)};
    }
    // Set before the peer starts serving on the next line.
    peer->answer = [this](const wire::Request& request) { return answer(request); };
    serving = loop().spawn([this] { return serve_scripted(relayed.host->endpoint, peer); });
  }
  Response answer(const wire::Request& request) {
    std::lock_guard lock(mu);
    if (std::holds_alternative<wire::Request::Hello>(request.v)) return welcome(protocol);
    if (std::holds_alternative<wire::Request::Subscribe>(request.v)) return Response{Response::Subscribed{}};
    if (std::holds_alternative<wire::Request::NativeCapabilities>(request.v)) return capabilities;
    if (std::holds_alternative<wire::Request::Snapshot>(request.v)) {
      // The first snapshot is always a good one, since 1 > 1 is false, so the link can be made.
      // From the second request on, the replacement is used if there is one.
      if (++snapshots > 1 && later_snapshot) return *later_snapshot;
      return Response{Response::Snapshot{wire::Snapshot{1, {}}}};
    }
    // Requests the script doesn't know are refused and not left unanswered, so the viewer fails
    // quickly and doesn't run into a timeout.
    return refused(wire::ErrorCode::InvalidRequest);
  }
  p2p::ConnectionEnd host_end() {
    std::optional<p2p::Connection> connection;
    {
      std::lock_guard lock(peer->mu);
      // Copied out so that the lock is free during the wait for the close.
      connection = peer->connection;
    }
    if (!connection) throw std::runtime_error("no connection");
    return loop().run([&] { return connection->closed(); });
  }

  std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
  std::future<void> serving;
  std::mutex mu;
  std::uint32_t protocol = 1;                                         // guarded by mu
  Response capabilities{Response::NativeCapabilities{1}};            // guarded by mu
  int snapshots = 0;                                                  // guarded by mu
  std::optional<Response> later_snapshot;                             // guarded by mu
};

// The welcome says 2 where the viewer expects 1. Besides its own error, the viewer must tell the
// host why, which is read from the host's end of the connection.
TEST_F(ScriptedLink, AnotherProtocolClosesTheConnection) {
  protocol = 2;
  EXPECT_EQ(link_text(), "protocol: host speaks protocol 2");
  const p2p::ConnectionEnd end = host_end();
  EXPECT_EQ(end.code, 3u);
  EXPECT_EQ(end.reason, "protocol mismatch");
}

// A refusal is treated differently from a host without capabilities: there the link succeeds with
// its flags off, here it fails as a whole.
TEST_F(ScriptedLink, DeniedCapabilitiesFailTheLink) {
  capabilities = refused(wire::ErrorCode::Denied);
  EXPECT_EQ(link_text(), "rejected by host (Denied): no");
  EXPECT_FALSE(status().viewer_connected);
}

// Unlike a denied snapshot, which only empties the cache, a busy answer to a refresh ends the
// link, and as an interruption.
TEST_F(ScriptedLink, ABusyRefreshEndsTheLinkAsInterrupted) {
  later_snapshot = refused(wire::ErrorCode::Busy);
  ASSERT_EQ(link_text(), "ok");
  // The change makes the viewer ask for its second snapshot, the first one the script answers with
  // the refusal.
  ASSERT_TRUE(loop().run([this] { return send_event(peer, RemoteEvent{RemoteEvent::StateChanged{2}}); }));
  EXPECT_EQ(link_end(), true);
  EXPECT_EQ(notice(), kConnectionInterrupted);
}

// The event and the close follow each other at once, so the viewer may meet either first. In both
// cases the end must be final and carry the revocation text.
TEST_F(ScriptedLink, RevokedThenClosedWithCodeTwo) {
  ASSERT_EQ(link_text(), "ok");
  ASSERT_TRUE(loop().run([this] { return send_event(peer, RemoteEvent{RemoteEvent::Revoked{}}); }));
  {
    std::lock_guard lock(peer->mu);
    const std::string_view phrase = wire::kPhraseRevoked;
    // The close reason is passed as raw bytes, so the phrase is viewed as such and not copied.
    peer->connection->close(2, std::span(reinterpret_cast<const std::uint8_t*>(phrase.data()), phrase.size()));
  }
  EXPECT_EQ(link_end(), false);
  EXPECT_EQ(notice(), kAccessRevoked);
}

}  // namespace
}  // namespace zintu::remote_viewer::viewer_test
