// The viewer side of a native terminal watch against the real host side
// over loopback QUIC: frames reach the pane's channel, a desktop change ends
// the task with the notice, and a pane nobody views ends it quietly.
#include "remote_viewer/native_terminal_stream.h"

#include <boost/asio/this_coro.hpp>

#include "session/harness.h"
#include "zintu/json/reader.h"
#include "zintu/session/responses.h"
#include "zintu/session/terminal_watch.h"
#include "zintu/wire/message.h"

// In the session harness's namespace: the test plays the viewed host with
// the harness of the remote library.
namespace zintu::remote::session_test {

using remote_service::NativeRemoteSession;
using remote_service::NativeSessionKey;
using remote_service::TerminalPaneState;
using remote_service::TerminalStateSender;
using remote_service::ViewerNativeState;
using remote_viewer::kTerminalStreamEnded;
using remote_viewer::start_native_terminal_stream;

namespace {

// Plays the viewed host's desktop: each request is answered with one terminal pane that holds a
// single cell. The counter is atomic, so it stays sound if requests arrive on a thread other than
// the test's.
class PaneHost final : public ScriptedHandler {
 public:
  HandlerResult<wire::NativeDesktopFrame> native_desktop(const SessionCaller&,
                                                         wire::NativeDesktopRequest request) override {
    // The counter is raised before it is stored, so the first frame carries 1 and every later one
    // a higher number. The desktop is echoed from the request, which lets a test compare it with
    // what it asked for.
    wire::NativeDesktopFrame out{request.desktop, ++frames, {}, {}};
    // Only the first window asked for gets a pane. `at(0)` throws on a request without windows,
    // and the parsed literal is dereferenced unchecked, so it must stay valid JSON.
    out.panes.push_back({request.windows.at(0), 3,
                         {wire::NativePaneContent::Terminal{*json::parse_value(
                             R"({"rows":1,"cols":1,"lines":[{"cells":[{"text":"a","width":1}]}],"cursor":{"row":0,"col":1},"plain_text":"a"})")}}});
    return out;
  }
  std::atomic<std::uint64_t> frames{0};
};

// Answers the watch request, then serves the watch.
boost::asio::awaitable<void> serve_one_watch(p2p::Connection connection, std::shared_ptr<RemoteHostState> state,
                                             std::shared_ptr<RemoteSession> session,
                                             std::shared_ptr<async::WatchReceiver<std::monostate>> changes) {
  // Each early `co_return` ends the host side silently. A test then notices only because no frame
  // reaches the pane in time.
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return;
  // The result has two layers: the read itself may fail, or it may succeed and hold no frame. Both
  // have to be ruled out before `(*frame)->json` is read.
  auto frame = co_await wire::read_frame(stream->receive, 1 << 20, 0, std::chrono::seconds(10));
  if (!frame || !*frame) co_return;
  auto request = wire::decode_message<wire::Request>((*frame)->json);
  if (!request) co_return;
  // Throws if the viewer's first request is anything but a terminal watch. The watched pane is
  // copied out, so it doesn't depend on the decoded request.
  const auto watched = std::get<wire::Request::WatchNativeTerminal>(request->v).request;
  const wire::Response watching{wire::Response::NativeTerminalWatching{}};
  // The acknowledgement goes out before the watch is served on the same stream, so the viewer
  // reads it ahead of any frame.
  const bool answered = co_await write_response(stream->send, state->limits, watching);
  if (!answered) co_return;
  // Named: g++ 12 may destroy an aggregate temporary beside a co_await twice.
  TerminalWatch watch{std::move(changes)};
  // Returns only when the watch is over. That completes the `serving` future, which the tests use
  // as the sign that the viewer let go of its stream.
  co_await serve_terminal_watch(stream->receive, stream->send, state, session, std::move(watch), watched, false);
}

// Joins a serving host and a viewing task over one loopback connection, ready when the constructor
// returns. A test then acts on `native` or `viewing` and watches the outcome through `pane` and
// `serving`.
struct Viewed {
  Viewed() {
    pair.emplace(p2p::test::connect(loop, viewer, host));
    state = std::make_shared<RemoteHostState>("Desk", HostLimits{}, nullptr, nullptr, handler,
                                              std::make_shared<async::SteadyClock>(loop.executor()));
    session = std::make_shared<RemoteSession>(SessionCaller{"Phone", id(1), {}, id(2)}, 8, async::Signal());
    auto [sender, receiver] = async::watch<std::monostate>({});
    // The fixture holds the sending end for its whole life although no test sends through it; the
    // host's watch gets the receiving end.
    changes.emplace(std::move(sender));
    auto watch = std::make_shared<async::WatchReceiver<std::monostate>>(std::move(receiver));
    // The host starts to accept before the viewer's task exists. The coroutine takes its arguments
    // by value, so they live in its own frame after this lambda has returned.
    serving = loop.spawn([this, watch] { return serve_one_watch(pair->accepted, state, session, watch); });
    // The session is stored under the same key that is passed to the stream below, and it has to
    // be there before the stream starts.
    native->set_native_session(NativeRemoteSession{pair->dialled, HostLimits{}}, key);
    auto [pane_sender, pane_receiver] = async::watch<TerminalPaneState>({});
    pane = std::make_shared<async::WatchSender<TerminalPaneState>>(std::move(pane_sender));
    // This receiver stands for the person looking at the pane. As long as it exists the pane
    // counts as viewed; resetting it is how a test looks away.
    viewing.emplace(std::move(pane_receiver));
    start_native_terminal_stream(native, pane, key, request);
  }
  // The shutdown signal is raised first so that a watch still being served can end; then both
  // endpoints are closed on the loop, which is still alive here.
  ~Viewed() {
    state->shutdown.raise();
    loop.run([this] { return viewer.close(); });
    loop.run([this] { return host.close(); });
  }
  bool shows_frame() {
    return eventually([&] { return std::holds_alternative<wire::NativeDesktopFrame>(pane->current()); });
  }

  // Declared first and therefore destroyed last: the endpoints and the viewer state below are
  // built on this loop.
  Loop loop;
  p2p::Endpoint viewer = loop.endpoint({});
  p2p::Endpoint host = loop.endpoint(p2p::test::kHostNames);
  std::optional<p2p::test::Pair> pair;
  std::shared_ptr<PaneHost> handler = std::make_shared<PaneHost>();
  std::shared_ptr<RemoteHostState> state;
  std::shared_ptr<RemoteSession> session;
  std::optional<async::WatchSender<std::monostate>> changes;
  std::future<void> serving;
  std::shared_ptr<ViewerNativeState> native = std::make_shared<ViewerNativeState>(loop.executor());
  NativeSessionKey key{1, 7};
  wire::NativeTerminalRequest request{id(20), id(21), 3};
  // Null until the constructor fills it, which must happen before the stream is started with it.
  TerminalStateSender pane;
  std::optional<async::WatchReceiver<TerminalPaneState>> viewing;
};

TEST(NativeTerminalStream, FramesOfTheHostWatchReachThePane) {
  Viewed v;
  ASSERT_TRUE(v.shows_frame());
  const auto frame = std::get<wire::NativeDesktopFrame>(v.pane->current());
  EXPECT_EQ(frame.desktop, v.request.desktop);
  EXPECT_EQ(frame.panes.at(0).window, v.request.window);
}

TEST(NativeTerminalStream, ADesktopChangeReplacesTheFrameWithTheNotice) {
  Viewed v;
  ASSERT_TRUE(v.shows_frame());
  // Sent only once a frame is showing, so the notice has something to replace.
  v.native->desktop_watch.send(1);
  ASSERT_TRUE(eventually([&] { return v.pane->current() == TerminalPaneState(std::string(kTerminalStreamEnded)); }));
  // The future is only waited for, up to 20 seconds, so a watch that never ends fails this line
  // and does not block it forever.
  EXPECT_EQ(v.serving.wait_for(20s), std::future_status::ready) << "the host's watch ends with the stream";
}

TEST(NativeTerminalStream, APaneNobodyViewsEndsTheTaskWithoutTheNotice) {
  Viewed v;
  ASSERT_TRUE(v.shows_frame());
  // Drops the receiver while the frame is showing. No desktop change is sent, so the missing
  // viewer is the only reason for the end.
  v.viewing.reset();
  EXPECT_EQ(v.serving.wait_for(20s), std::future_status::ready) << "the host's watch ends with the stream";
  // The last frame is still in the channel. It is read after the host's watch has ended, when the
  // viewer's side has already given up the stream.
  EXPECT_TRUE(std::holds_alternative<wire::NativeDesktopFrame>(v.pane->current()));
}

}  // namespace
}  // namespace zintu::remote::session_test
