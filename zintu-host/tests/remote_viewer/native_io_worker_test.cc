// The native I/O workers on a viewer's remote state whose native remote
// session is a real loopback QUIC connection. Against a scripted peer that
// answers native input streams as told (confirmations held back, refusals,
// answers a real host never gives): input scopes, confirmations and their
// time limit on a test clock, the barrier, a worker's end. Against a real
// host serving a real pty through its own handler: batching of terminal
// bytes, stale sessions, a desktop read and a terminal watch.
#include "remote_viewer/native_io_worker.h"
#include "remote_viewer/native_input_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fstream>
#include <future>
#include <sstream>

#include "../host_projects/real_host.h"
#include "executor/startup.h"
#include "host/host.h"
#include "native_panes/pane_registry.h"
#include "p2p/loop.h"
#include "remote_hosting/host_handler.h"
#include "remote_hosting/native_pane_calls.h"
#include "remote_service_task/service_task.h"
#include "session/harness.h"
#include "zintu/async/race.h"
#include "zintu/async/task.h"
#include "zintu/client/native_input.h"
#include "zintu/session/request_server.h"
#include "zintu/store/command_rules.h"
#include "zintu/terminal/session.h"
#include "zintu/test_support/eventually.h"
#include "zintu/wire/message.h"

namespace zintu::remote_viewer::native_io_worker_test {

using remote_hosting::HostServiceHandler;
using remote_service::default_transport_settings;
using remote_service::DesktopOutcome;
using remote_service::HostHandle;
using remote_service::InputOutcome;
using remote_service::InputReply;
using remote_service::kInputConnectionChanged;
using remote_service::kInputDesktopChanged;
using remote_service::kInputEnded;
using remote_service::kInputNotAccepted;
using remote_service::NativeIoJob;
using remote_service::RemoteService;
using remote_service::RemoteState;
using remote_service::start_remote_service;
using remote_service::stop_remote_service;
using remote_service::UploadFile;
using remote_service::UploadOutcome;
using remote_service_task::remote_service_task_with;
namespace {

namespace asio = boost::asio;
using remote_service::NativeSessionKey;
using test_support::eventually;
using wire::NativePaneInput;
using namespace std::chrono_literals;

using InputReceiver = async::ReplyReceiver<InputOutcome>;

Uuid id_of(std::uint8_t n) {
  Uuid out;
  out.bytes[15] = n;
  return out;
}

NativePaneInput bytes_of(std::size_t count, char fill) {
  return NativePaneInput{NativePaneInput::TerminalBytes{std::vector<std::uint8_t>(count, std::uint8_t(fill))}};
}

std::string text_of(const std::optional<InputOutcome>& outcome) {
  if (!outcome) return "closed";
  return *outcome ? "ok" : outcome->error();
}

// What a reply holds now: nothing yet, or its outcome ("closed" when the
// sender went without one).
std::optional<std::string> answered(InputReceiver& reply) {
  auto waker = std::make_shared<async::Waker>();
  auto ready = reply.value().poll(waker);
  if (!ready) return std::nullopt;
  return text_of(*ready);
}

// The viewer side: a remote state whose native remote session is `dialled`,
// with one worker on a lane of 64.
struct Viewer {
  Viewer(p2p::test::Loop& loop, p2p::Connection dialled, std::shared_ptr<async::Clock> clock)
      : loop(loop), clock(std::move(clock)) {
    state = std::make_shared<RemoteState>(dir.path() / "remote", default_transport_settings(),
                                          remote::TransportOptions{});
    native = viewer_native_state(*state, loop.executor());
    state->generation = key.generation;
    native->set_native_session(remote_service::NativeRemoteSession{std::move(dialled), {}}, key);
    std::lock_guard lock(state->status_mu);
    state->status.viewer_connected = true;
  }
  ~Viewer() { stop(); }

  void start() {
    ended = loop.spawn([this, lane = std::move(receiver)]() mutable {
      return run_native_io_worker(state, std::move(lane), clock, abort);
    });
  }
  void stop() {
    abort.raise();
    if (ended.valid()) ended.wait();
  }
  void send(NativeIoJob job) { ASSERT_EQ(lane->try_send(std::move(job)), async::SendResult::Sent); }
  InputReceiver input(NativePaneInput input, NativeSessionKey of, Uuid window = id_of(2)) {
    auto [reply, receiver] = async::reply_channel<InputOutcome>();
    send(NativeIoJob{of, std::nullopt, NativeIoJob::PaneInput{id_of(1), window, 3, std::move(input), std::move(reply)}});
    return std::move(receiver);
  }
  InputReceiver input(NativePaneInput in) { return input(std::move(in), key); }
  void prepare() { send(NativeIoJob{key, std::nullopt, NativeIoJob::PrepareInput{}}); }
  std::string wait(InputReceiver& reply) {
    return text_of(loop.run([&] { return reply.receive(); }));
  }
  void connection_changed() { native->connection_watch.send(native->connection_watch.current() + 1); }
  void desktop_changed() { native->desktop_watch.send(native->desktop_watch.current() + 1); }
  std::uint64_t answered_inputs() const { return state->viewer.answered_inputs.load(); }

  p2p::test::Loop& loop;
  std::shared_ptr<async::Clock> clock;
  host::testing::TempDir dir;
  std::shared_ptr<RemoteState> state;
  std::shared_ptr<remote_service::ViewerNativeState> native;
  const NativeSessionKey key{5, 9};
  std::pair<async::QueueSender<NativeIoJob>, async::QueueReceiver<NativeIoJob>> queue =
      async::bounded_queue<NativeIoJob>(64);
  std::optional<async::QueueSender<NativeIoJob>> lane{std::move(queue.first)};
  async::QueueReceiver<NativeIoJob> receiver{std::move(queue.second)};
  async::Signal abort;
  std::future<void> ended;
};

// ----- a scripted peer -----

std::string response_json(const wire::Response& response) { return *wire::encode_message(response, 1 << 24); }
const std::string kAccepted = response_json(wire::Response{wire::Response::NativeInputAccepted{}});
const std::string kFinish = "finish";
//! An opening the peer never answers.
const std::string kSilent = "silent";
std::string refusal(wire::ErrorCode code, std::string message) {
  return response_json(wire::Response{wire::Response::Error{code, std::move(message)}});
}

// One stream the peer accepted: the inputs written on it and the answers
// the test hands it, written in order ("finish" ends the stream).
struct PeerStream {
  std::mutex mu;
  std::vector<wire::NativeInputRequest> inputs;  // guarded by mu
  bool single = false;                           // a single NativeInput request
  //! The viewer's half has ended (it resets it when it drops the scope).
  std::atomic<bool> inputs_ended{false};
  std::pair<async::QueueSender<std::string>, async::QueueReceiver<std::string>> answers =
      async::bounded_queue<std::string>(256);
  std::size_t received() {
    std::lock_guard lock(mu);
    return inputs.size();
  }
  void answer(const std::string& json) { ASSERT_EQ(answers.first.try_send(json), async::SendResult::Sent); }
};

struct Peer {
  //! The answer to OpenNativeInput; none: NativeInputReady.
  std::optional<std::string> opening;
  //! Raised when the test ends: every stream stops waiting for answers.
  async::Signal done;
  //! Openings read and left unanswered (the silent opening).
  std::atomic<int> held{0};
  std::mutex mu;
  std::vector<std::shared_ptr<PeerStream>> streams;  // guarded by mu
  std::shared_ptr<PeerStream> stream(std::size_t n) {
    std::lock_guard lock(mu);
    return n < streams.size() ? streams[n] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return streams.size();
  }
};

asio::awaitable<void> write_json(p2p::SendStream& send, const std::string& json) {
  const std::vector<std::uint8_t> bytes(json.begin(), json.end());
  (void)co_await wire::write_frame(send, bytes, wire::empty_payload(), std::chrono::seconds(10));
}

asio::awaitable<void> record_inputs(p2p::ReceiveStream receive, std::shared_ptr<PeerStream> stream) {
  for (;;) {
    auto frame = co_await wire::read_frame(receive, 1 << 20, 0, std::nullopt);
    if (!frame || !*frame) break;
    auto input = wire::decode_message<wire::NativeInputRequest>((*frame)->json);
    if (!input) break;
    std::lock_guard lock(stream->mu);
    stream->inputs.push_back(std::move(*input));
  }
  stream->inputs_ended = true;
}

asio::awaitable<bool> read_until_end(p2p::ReceiveStream receive) {
  auto frame = co_await wire::read_frame(receive, 1 << 20, 0, std::nullopt);
  co_return frame.has_value();
}

asio::awaitable<void> serve_peer_stream(p2p::BiStream bi, std::shared_ptr<Peer> peer) {
  auto frame = co_await wire::read_frame(bi.receive, 1 << 20, 0, std::chrono::seconds(10));
  if (!frame || !*frame) co_return;
  auto request = wire::decode_message<wire::Request>((*frame)->json);
  if (!request) co_return;
  auto stream = std::make_shared<PeerStream>();
  if (auto* single = std::get_if<wire::Request::NativeInput>(&request->v)) {
    stream->single = true;
    stream->inputs.push_back(single->request);
  } else if (peer->opening == kSilent) {
    ++peer->held;
    auto executor = co_await asio::this_coro::executor;
    auto held = async::start_task(executor, read_until_end(bi.receive));
    auto ended = peer->done.on_raise();
    auto closed = held.value();
    (void)co_await async::race(async::RaceOrder::Fixed, std::move(ended), std::move(closed));
    bi.receive.cancel();
    co_return;
  } else if (peer->opening) {
    co_await write_json(bi.send, *peer->opening);
    (void)bi.send.finish();
    co_return;
  }
  {
    std::lock_guard lock(peer->mu);
    peer->streams.push_back(stream);
  }
  if (!stream->single) {
    const std::string ready = response_json(wire::Response{wire::Response::NativeInputReady{}});
    co_await write_json(bi.send, ready);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, record_inputs(bi.receive, stream), asio::detached);
  }
  for (;;) {
    auto ended = peer->done.on_raise();
    auto answer = stream->answers.second.next();
    auto event = co_await async::race(async::RaceOrder::Fixed, std::move(ended), std::move(answer));
    if (event.index() == 0) co_return;
    std::optional<std::string> next = std::move(std::get<1>(event));
    if (!next) co_return;
    if (*next == kFinish) {
      (void)bi.send.finish();
      co_return;
    }
    co_await write_json(bi.send, *next);
  }
}

asio::awaitable<void> serve_peer(p2p::Connection connection, std::shared_ptr<Peer> peer) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    asio::co_spawn(executor, serve_peer_stream(std::move(*stream), peer), asio::detached);
  }
}

class ScriptedPeerTest : public ::testing::Test {
 protected:
  ScriptedPeerTest() {
    pair.emplace(p2p::test::connect(loop, viewer_endpoint, host_endpoint));
    viewer.emplace(loop, pair->dialled, clock);
    asio::co_spawn(loop.executor(), serve_peer(pair->accepted, peer), asio::detached);
  }
  ~ScriptedPeerTest() override {
    viewer.reset();
    peer->done.raise();
    loop.run([this] { return viewer_endpoint.close(); });
    loop.run([this] { return host_endpoint.close(); });
  }
  std::shared_ptr<PeerStream> stream(std::size_t n = 0) {
    EXPECT_TRUE(eventually([&] { return peer->count() > n; }));
    return peer->stream(n);
  }
  void expect_received(std::size_t n, std::size_t count) {
    auto s = stream(n);
    ASSERT_TRUE(s);
    EXPECT_TRUE(eventually([&] { return s->received() == count; })) << s->received();
  }

  p2p::test::Loop loop;
  p2p::Endpoint viewer_endpoint = loop.endpoint({});
  p2p::Endpoint host_endpoint = loop.endpoint(p2p::test::kHostNames);
  std::optional<p2p::test::Pair> pair;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::optional<Viewer> viewer;
};

TEST_F(ScriptedPeerTest, SixtyFourInputsInFlightHoldTheNextUntilOneIsConfirmed) {
  viewer->start();
  std::vector<InputReceiver> replies;
  for (int i = 0; i < 65; ++i) {
    replies.push_back(viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{i + 1}}));
    if (i == 63) expect_received(0, 64);
  }
  EXPECT_FALSE(eventually([&] { return stream()->received() > 64; }, 300ms)) << "the 65th waits for a permit";
  stream()->answer(kAccepted);
  EXPECT_EQ(viewer->wait(replies[0]), "ok");
  expect_received(0, 65);
  {
    auto s = stream();
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->inputs.back().input, NativePaneInput{NativePaneInput::TerminalScroll{65}});
  }
  EXPECT_FALSE(answered(replies[1]));
  EXPECT_EQ(viewer->answered_inputs(), 1u);
}

TEST_F(ScriptedPeerTest, ARefusalInTheMiddleEndsEveryLaterInputUntilReopened) {
  viewer->start();
  std::vector<InputReceiver> replies;
  for (int i = 0; i < 5; ++i) replies.push_back(viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{i + 1}}));
  expect_received(0, 5);
  stream()->answer(kAccepted);
  stream()->answer(kAccepted);
  stream()->answer(refusal(wire::ErrorCode::InvalidRequest, "invalid native input"));
  std::vector<std::string> got;
  for (auto& reply : replies) got.push_back(viewer->wait(reply));
  const std::string ended(kInputEnded);
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "ok", ended, ended, ended}));
  EXPECT_EQ(viewer->answered_inputs(), 2u);
  // The ended scope answers later inputs itself, sending nothing.
  auto later = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{6}});
  EXPECT_EQ(viewer->wait(later), ended);
  EXPECT_EQ(stream()->received(), 5u);
  // Reopened, the next input goes on a new stream.
  viewer->prepare();
  auto reopened = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{7}});
  expect_received(1, 1);
  stream(1)->answer(kAccepted);
  EXPECT_EQ(viewer->wait(reopened), "ok");
}

TEST_F(ScriptedPeerTest, AnInputUnconfirmedForTheRequestTimeEndsTheStream) {
  viewer->start();
  auto first = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  auto second = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{2}});
  expect_received(0, 2);
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
  clock->advance(29s);
  EXPECT_FALSE(eventually([&] { return answered(first).has_value(); }, 200ms));
  clock->advance(1s);
  EXPECT_EQ(viewer->wait(first), kInputEnded);
  EXPECT_EQ(viewer->wait(second), kInputEnded);
}

TEST_F(ScriptedPeerTest, AConfirmationWithNothingPendingEndsTheReader) {
  const remote::HostLimits limits;
  auto opened = loop.run([&] { return remote::client::open_native_input_stream(pair->dialled, limits); });
  ASSERT_TRUE(opened && *opened);
  auto queue = std::make_shared<ConfirmationQueue>();
  auto [wake, woken] = async::watch<std::uint64_t>(0);
  async::Semaphore permits(kInputsInFlight);
  std::optional<async::Permit> held = permits.try_acquire();
  ASSERT_TRUE(held);
  auto [reply, receiver] = async::reply_channel<InputOutcome>();
  {
    std::lock_guard lock(queue->mu);
    std::vector<InputReply> callers;
    callers.push_back(std::move(reply));
    queue->pending.push_back(PendingInput{std::move(callers), clock->after(30s), std::move(*held)});
  }
  ConfirmationReader reader{(*opened)->receive,
                            limits,
                            queue,
                            std::move(woken),
                            permits,
                            viewer->native->connection_watch.subscribe(),
                            viewer->native->desktop_watch.subscribe(),
                            viewer->state,
                            clock,
                            async::Signal()};
  auto ended = loop.spawn([&reader] { return run_confirmation_reader(std::move(reader)); });
  stream()->answer(kAccepted);
  EXPECT_EQ(viewer->wait(receiver), "ok");
  // The reader gives the permit back once it has answered the callers.
  EXPECT_TRUE(eventually([&] { return permits.available() == kInputsInFlight; })) << permits.available();
  EXPECT_EQ(ended.wait_for(200ms), std::future_status::timeout);
  stream()->answer(kAccepted);
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(permits.try_acquire()) << "the permits are closed";
  std::lock_guard lock(queue->mu);
  EXPECT_TRUE(queue->ended);
  EXPECT_EQ(viewer->answered_inputs(), 1u);
}

TEST_F(ScriptedPeerTest, ConnectionChangesEndPendingInputsAndDropTheScope) {
  viewer->start();
  auto first = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  auto second = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{2}});
  expect_received(0, 2);
  viewer->connection_changed();
  EXPECT_EQ(viewer->wait(first), kInputEnded);
  EXPECT_EQ(viewer->wait(second), kInputEnded);
  // The idle worker drops the scope, which resets the stream's input half.
  // An input it takes before it has seen the change still finds the ended
  // stream, so the next one waits for the drop.
  ASSERT_TRUE(eventually([&] { return stream(0)->inputs_ended.load(); })) << "the scope was never dropped";
  // The next input opens a new stream, and nothing is sent again on either.
  auto next = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{3}});
  expect_received(1, 1);
  stream(1)->answer(kAccepted);
  EXPECT_EQ(viewer->wait(next), "ok");
  EXPECT_EQ(stream(0)->received(), 2u);
}

TEST_F(ScriptedPeerTest, AFailedWriteEndsTheInputAndEveryPendingOneUntilReopened) {
  viewer->start();
  auto first = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  auto second = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{2}});
  expect_received(0, 2);
  // The pane input check refuses empty bytes: nothing is written.
  auto refused = viewer->input(bytes_of(0, 'x'));
  EXPECT_EQ(viewer->wait(refused), kInputEnded);
  EXPECT_EQ(viewer->wait(first), kInputEnded);
  EXPECT_EQ(viewer->wait(second), kInputEnded);
  auto later = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{3}});
  EXPECT_EQ(viewer->wait(later), kInputEnded);
  EXPECT_EQ(stream()->received(), 2u);
  viewer->prepare();
  auto reopened = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{4}});
  expect_received(1, 1);
  stream(1)->answer(kAccepted);
  EXPECT_EQ(viewer->wait(reopened), "ok");
}

TEST_F(ScriptedPeerTest, PrepareInputWaitsForEveryPendingConfirmation) {
  viewer->start();
  auto first = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  viewer->prepare();
  auto after = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{2}});
  expect_received(0, 1);
  EXPECT_FALSE(eventually([&] { return stream()->received() > 1; }, 300ms)) << "held behind the barrier";
  stream()->answer(kAccepted);
  EXPECT_EQ(viewer->wait(first), "ok");
  expect_received(0, 2);
  stream()->answer(kAccepted);
  EXPECT_EQ(viewer->wait(after), "ok");
  EXPECT_EQ(peer->count(), 1u) << "a scope still streaming is kept";
}

TEST_F(ScriptedPeerTest, DroppingAStreamingScopeAnswersEachPendingInputOnce) {
  viewer->start();
  auto first = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  auto second = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{2}});
  expect_received(0, 2);
  // A new connection identity: an input of the new key replaces the scope.
  const NativeSessionKey moved{5, 10};
  viewer->native->set_native_session(
      remote_service::NativeRemoteSession{viewer->native->native_session(viewer->key)->connection, {}}, moved);
  auto other = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{3}}, moved);
  EXPECT_EQ(viewer->wait(first), kInputEnded);
  EXPECT_EQ(viewer->wait(second), kInputEnded);
  expect_received(1, 1);
  // A late confirmation on the old stream answers nothing twice.
  stream(0)->answer(kAccepted);
  stream(1)->answer(kAccepted);
  EXPECT_EQ(viewer->wait(other), "ok");
  EXPECT_EQ(viewer->answered_inputs(), 1u);
}

TEST_F(ScriptedPeerTest, AHostRefusingTheStreamTakesInputsOneRequestEach) {
  for (auto code : {wire::ErrorCode::InvalidRequest, wire::ErrorCode::Unsupported}) {
    SCOPED_TRACE(static_cast<int>(code));
    peer->opening = refusal(code, "no native input stream");
    Viewer one(loop, pair->dialled, clock);
    one.start();
    auto reply = one.input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
    ASSERT_TRUE(eventually([&] { return peer->count() > 0; }));
    auto single = peer->stream(peer->count() - 1);
    EXPECT_TRUE(single->single);
    single->answer(kAccepted);
    EXPECT_EQ(one.wait(reply), "ok");
    // A single-request input counts once its caller has been answered.
    EXPECT_TRUE(eventually([&] { return one.answered_inputs() == 1; })) << one.answered_inputs();
    std::lock_guard lock(peer->mu);
    peer->streams.clear();
  }
}

TEST_F(ScriptedPeerTest, ASingleRequestInputIsNeverSentTwice) {
  peer->opening = refusal(wire::ErrorCode::Unsupported, "no native input stream");
  viewer->start();
  auto desktop = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  expect_received(0, 1);
  viewer->desktop_changed();
  EXPECT_EQ(viewer->wait(desktop), kInputDesktopChanged);
  auto connection = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{2}});
  expect_received(1, 1);
  viewer->connection_changed();
  EXPECT_EQ(viewer->wait(connection), kInputConnectionChanged);
  auto refused = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{3}});
  expect_received(2, 1);
  stream(2)->answer(refusal(wire::ErrorCode::Denied, "Terminal input denied"));
  EXPECT_EQ(viewer->wait(refused), kInputNotAccepted);
  EXPECT_EQ(peer->count(), 3u);
  for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(stream(n)->received(), 1u);
  EXPECT_TRUE(eventually([&] { return viewer->answered_inputs() == 3; })) << viewer->answered_inputs();
}

TEST_F(ScriptedPeerTest, AConnectionChangeWhileTheStreamOpensBreaksTheScope) {
  // The peer never answers the opening: the scope waits until the change.
  peer->opening = kSilent;
  viewer->start();
  auto reply = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  // The opening is under way once the peer holds it; a change before that
  // would come before the opening and never reach it.
  ASSERT_TRUE(eventually([&] { return peer->held.load() == 1; }));
  EXPECT_FALSE(eventually([&] { return answered(reply).has_value(); }, 300ms));
  viewer->connection_changed();
  EXPECT_EQ(viewer->wait(reply), kInputEnded);
}

TEST_F(ScriptedPeerTest, ClosingTheLaneEndsTheWorkerAndHeldJobsSeeTheirChannelsClosed) {
  viewer->start();
  auto first = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  expect_received(0, 1);
  viewer->lane.reset();
  ASSERT_EQ(viewer->ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(viewer->wait(first), kInputEnded) << "the pending input, answered as its scope is dropped";
}

TEST_F(ScriptedPeerTest, AStoppedWorkerClosesTheChannelsOfTheJobsItHeld) {
  peer->opening = refusal(wire::ErrorCode::Unsupported, "no native input stream");
  viewer->start();
  auto first = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{1}});
  expect_received(0, 1);
  auto held = viewer->input(NativePaneInput{NativePaneInput::TerminalScroll{2}});
  viewer->stop();
  EXPECT_EQ(viewer->wait(first), "closed");
  EXPECT_EQ(viewer->wait(held), "closed");
}

// ----- uploads -----

// A host whose handler takes native attachments and names what it got.
class UploadHost final : public remote::session_test::ScriptedHandler {
 public:
  remote::HandlerResult<void> native_attachment_target(const remote::SessionCaller&,
                                                       wire::NativeUploadRequest) override {
    return {};
  }
  remote::HandlerResult<std::string> deliver_attachments(const remote::SessionCaller&, wire::NativeUploadRequest request,
                                                         std::vector<wire::UploadPiece> pieces) override {
    std::string out = "window " + request.target.window.to_string();
    for (const auto& piece : pieces) {
      const auto bytes = piece.bytes();
      out += " " + piece.name + "=" + std::string(bytes.begin(), bytes.end());
    }
    return out;
  }
};

TEST(NativeUploads, FilesReachTheLinkedMachineAndTheSlotIsFreedAfterwards) {
  remote::session_test::Host served({}, {}, std::make_shared<UploadHost>());
  served.start(&remote::serve_request_stream);
  remote::session_test::Viewer device(served.loop);
  served.enroll(device.key, id_of(1));
  auto dialled = device.dial(served, std::string(remote::kSessionAlpn));
  ASSERT_TRUE(dialled) << dialled.error().text();
  {
    Viewer viewer(served.loop, *dialled, nullptr);
    viewer.start();
    const auto upload = [&](NativeSessionKey key, std::vector<UploadFile> files) {
      auto [reply, receiver] = async::reply_channel<UploadOutcome>();
      viewer.send(NativeIoJob{key, std::nullopt,
                              NativeIoJob::Upload{wire::NativeAttachmentTarget{id_of(3), id_of(4), id_of(5), 2},
                                                  std::move(files), std::move(reply)}});
      auto got = served.loop.run([&] { return receiver.receive(); });
      if (!got) return std::string("closed");
      return *got ? **got : "error: " + got->error();
    };
    EXPECT_EQ(upload(viewer.key, {{"a.txt", {'h', 'i'}}, {"b.txt", {'y', 'o', '!'}}}),
              "window " + id_of(4).to_string() + " a.txt=hi b.txt=yo!");
    {
      std::lock_guard lock(viewer.state->viewer.uploads_mu);
      EXPECT_FALSE(viewer.state->viewer.current_upload) << "the finished upload leaves the slot";
    }
    EXPECT_EQ(upload(viewer.key, {}), "error: rejected by host (InvalidRequest): Attach one to four files");
    EXPECT_EQ(upload(NativeSessionKey{4, 9}, {{"a.txt", {'h'}}}),
              "error: " + std::string(remote_service::kNativeSessionChanged));
  }
  served.loop.run([&] { return device.endpoint.close(); });
}

TEST(NativeLanes, EachLaneIsServedByAWorkerOfTheServiceThread) {
  host::testing::TempDir tmp;
  auto rules = std::shared_ptr<const store::Rules>(std::shared_ptr<void>(), &store::command_rules());
  executor::Service host_service = executor::open_host(tmp.path(), rules).value();
  std::shared_ptr<host::Host> host = host_service.host;
  RemoteService& service = *host_service.remote;
  start_remote_service(service, host, remote_service_task_with(std::make_shared<async::ManualClock>()));
  const auto read_on = [&](std::mutex& mu, std::optional<async::QueueSender<NativeIoJob>>& lane) {
    auto [reply, receiver] = async::reply_channel<DesktopOutcome>();
    {
      std::lock_guard lock(mu);
      const NativeSessionKey key{service.state->generation.load(), 0};
      EXPECT_EQ(lane->try_send(NativeIoJob{key, std::nullopt, NativeIoJob::ReadDesktop{{}, std::move(reply)}}),
                async::SendResult::Sent);
    }
    p2p::test::Loop loop;
    auto got = loop.run([&] { return receiver.receive(); });
    return got ? (*got ? std::string("frame") : got->error()) : std::string("closed");
  };
  // Not linked to any machine: each worker answers that the session changed.
  EXPECT_EQ(read_on(service.side_a_mu, service.side_a), remote_service::kNativeSessionChanged);
  EXPECT_EQ(read_on(service.side_b_mu, service.side_b), remote_service::kNativeSessionChanged);
  EXPECT_EQ(read_on(service.side_c_mu, service.side_c), remote_service::kNativeSessionChanged);
  stop_remote_service(service);
}

// ----- a real host -----

// A viewer on a real session over loopback QUIC, served by the host's own
// handler; its panes are real ptys registered as the host loop registers them.
class RealHostWorkerTest : public host_projects::testing::RealHostTest {
 protected:
  void SetUp() override {
    RealHostTest::SetUp();
    RemoteState& s = *service_.remote->state;
    {
      std::lock_guard lock(s.host_mu);
      s.host = HostHandle{host_};
    }
    {
      std::lock_guard lock(s.config_mu);
      s.config.enabled = true;
    }
    device_ = new_id();
    commit(domain::Principal::user(),
           commands::Action{commands::Action::UpsertDevice{
               .device = domain::Device{.id = device_, .name = "Tablet", .grants = {{.desktop = desktop_, .control = true}}}}});
    served_.state = std::make_shared<remote::RemoteHostState>(
        "Desk", remote::HostLimits{}, served_.endpoint, served_.registry,
        std::make_shared<HostServiceHandler>(service_.remote->state),
        std::make_shared<async::SteadyClock>(served_.loop.executor()));
    served_.enroll(device_key_.key, device_);
    served_.start([](p2p::BiStream stream, std::shared_ptr<remote::RemoteHostState> state,
                     std::shared_ptr<remote::RemoteSession> session) {
      return remote::serve_request_stream(std::move(stream), std::move(state), std::move(session));
    });
    auto dialled = device_key_.dial(served_, std::string(remote::kSessionAlpn));
    ASSERT_TRUE(dialled) << dialled.error().text();
    viewer_.emplace(served_.loop, std::move(*dialled), nullptr);
  }
  void TearDown() override {
    viewer_.reset();
    served_.loop.run([this] { return device_key_.endpoint.close(); });
    live_.clear();
    RealHostTest::TearDown();
  }

  // A terminal window whose pty runs `script` under sh; its pane generation.
  std::pair<Uuid, std::uint64_t> terminal_running(const std::string& script) {
    const commands::Receipt r = commit(
        domain::Principal::user(),
        commands::Action{commands::Action::OpenWindow{.desktop = desktop_, .kind = domain::WindowKind::Terminal,
                                                      .title = "Pane", .placement = {0, 0, 640, 480}, .owner = main_}});
    host_->pending_effects.take();
    const Uuid window = r.created.at(0).id();
    auto session = terminal::spawn_terminal_session(
        terminal::CommandSpec{"/bin/sh", {"-c", script}, folder_.path().string(), {}, {}}, 10, 40,
        terminal::kDefaultColors);
    if (!session) throw std::runtime_error(session.error().report());
    live_.push_back(std::make_shared<terminal::TerminalSession>(std::move(*session)));
    return {window, native_panes::register_terminal_pane(*service_.native_panes, window, live_.back(), std::nullopt)};
  }
  InputReceiver input(const Uuid& window, std::uint64_t generation, NativePaneInput in) {
    auto [reply, receiver] = async::reply_channel<InputOutcome>();
    viewer_->send(NativeIoJob{viewer_->key, std::nullopt,
                              NativeIoJob::PaneInput{desktop_, window, generation, std::move(in), std::move(reply)}});
    return std::move(receiver);
  }
  std::string file_text(const std::string& name) {
    std::ifstream in(folder_.path() / name, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  host::testing::TempDir folder_;
  Uuid device_;
  remote::session_test::Host served_;
  remote::session_test::Viewer device_key_{served_.loop};
  std::optional<Viewer> viewer_;
  std::vector<std::shared_ptr<terminal::TerminalSession>> live_;
};

TEST_F(RealHostWorkerTest, TerminalBytesForOnePaneTravelInBatchesOfUpTo4096Bytes) {
  // The pty hands on every byte as it comes: raw, no echo, recorded in a file.
  const auto [window, generation] = terminal_running("stty raw -echo && touch ready && exec cat > typed");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder_.path() / "ready"); }));
  struct Case {
    std::vector<NativePaneInput> inputs;
    std::vector<bool> caller_left;
    std::uint64_t batches;
    std::string typed;
  };
  const NativePaneInput paste{NativePaneInput::TerminalPaste{"pasted"}};
  const std::vector<Case> cases = {
      {{bytes_of(2000, 'a'), bytes_of(2000, 'b'), bytes_of(200, 'c')}, {false, false, false}, 2,
       std::string(2000, 'a') + std::string(2000, 'b') + std::string(200, 'c')},
      {{bytes_of(2048, 'd'), bytes_of(2048, 'e')}, {false, false}, 1, std::string(2048, 'd') + std::string(2048, 'e')},
      {{bytes_of(3, 'f'), paste}, {false, false}, 2, "fffpasted"},
      {{bytes_of(5, 'g'), bytes_of(4, 'h')}, {true, false}, 1, "hhhh"},
  };
  std::string expected;
  for (const Case& c : cases) {
    // Queued back to back before a worker starts, so that it finds them together.
    viewer_->stop();
    viewer_->abort = async::Signal();
    auto [tx, rx] = async::bounded_queue<NativeIoJob>(64);
    viewer_->lane.emplace(std::move(tx));
    viewer_->receiver = std::move(rx);
    const std::uint64_t before = viewer_->answered_inputs();
    std::vector<InputReceiver> replies;
    for (std::size_t i = 0; i < c.inputs.size(); ++i) {
      replies.push_back(input(window, generation, c.inputs[i]));
      if (c.caller_left[i]) replies.back().close();
    }
    viewer_->start();
    for (std::size_t i = 0; i < replies.size(); ++i) {
      if (!c.caller_left[i]) { EXPECT_EQ(viewer_->wait(replies[i]), "ok"); }
    }
    EXPECT_EQ(viewer_->answered_inputs() - before, c.batches);
    expected += c.typed;
    EXPECT_TRUE(eventually([&] { return file_text("typed").size() >= expected.size(); }));
    EXPECT_EQ(file_text("typed"), expected);
  }
}

TEST_F(RealHostWorkerTest, AJobOfAnOlderSessionGenerationIsRefused) {
  const auto [window, generation] = terminal_running("exec cat > typed");
  viewer_->state->generation = 8;
  viewer_->native->set_native_session(
      remote_service::NativeRemoteSession{viewer_->native->native_session(viewer_->key)->connection, {}},
      NativeSessionKey{8, 9});
  viewer_->start();
  auto reply = input(window, generation, bytes_of(4, 'x'));
  EXPECT_EQ(viewer_->wait(reply), remote_service::kNativeSessionChanged);
  EXPECT_EQ(viewer_->answered_inputs(), 0u);
}

TEST_F(RealHostWorkerTest, ADesktopReadAndATerminalWatchReachTheRealTerminal) {
  const auto [window, generation] = terminal_running("echo first-$((6*7)); exec cat");
  viewer_->start();
  const auto terminal_text = [](const wire::NativePaneFrame& pane) {
    const auto* t = std::get_if<wire::NativePaneContent::Terminal>(&pane.content.v);
    return t ? json::to_text(t->snapshot) : std::string("(not a terminal)");
  };
  const auto read = [&] {
    auto [reply, receiver] = async::reply_channel<DesktopOutcome>();
    viewer_->send(NativeIoJob{viewer_->key, std::nullopt,
                              NativeIoJob::ReadDesktop{wire::NativeDesktopRequest{desktop_, {window}, {}}, std::move(reply)}});
    auto got = served_.loop.run([&] { return receiver.receive(); });
    EXPECT_TRUE(got && got->has_value()) << (got ? got->error() : "closed");
    return got && got->has_value() ? std::move(**got) : wire::NativeDesktopFrame{};
  };
  EXPECT_TRUE(eventually([&] {
    const wire::NativeDesktopFrame frame = read();
    return frame.desktop == desktop_ && frame.panes.size() == 1 && frame.panes[0].window == window &&
           frame.panes[0].generation == generation && terminal_text(frame.panes[0]).find("first-42") != std::string::npos;
  }));

  auto [pane_sender, pane_receiver] = async::watch<remote_service::TerminalPaneState>({});
  auto pane = std::make_shared<async::WatchSender<remote_service::TerminalPaneState>>(std::move(pane_sender));
  viewer_->send(NativeIoJob{viewer_->key, std::nullopt,
                            NativeIoJob::WatchTerminal{wire::NativeTerminalRequest{desktop_, window, generation}, pane}});
  const auto shows = [&](const std::string& text) {
    return eventually([&] {
      const remote_service::TerminalPaneState current = pane->current();
      const auto* frame = std::get_if<wire::NativeDesktopFrame>(&current);
      return frame && frame->panes.size() == 1 && terminal_text(frame->panes[0]).find(text) != std::string::npos;
    });
  };
  EXPECT_TRUE(shows("first-42"));
  ASSERT_TRUE(live_.back()->write_terminal_input("typed-later\r"));
  EXPECT_TRUE(shows("typed-later"));
}

}  // namespace
}  // namespace zintu::remote_viewer::native_io_worker_test
