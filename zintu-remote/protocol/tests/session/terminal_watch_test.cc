// The host side of a native terminal watch over loopback QUIC, paced on a
// clock the test moves: the first frame at once, the heartbeat, changes
// folded into one frame per tick, a change after a quiet spell at once, the
// last frame sent again while its key holds, and the endings.
#include "session/channel_fixture.h"
#include "zintu/json/reader.h"
#include "zintu/session/terminal_watch.h"

namespace zintu::remote::session_test {
namespace {

constexpr std::uint64_t kProcess = 3;

// Answers the pane's frame, counting calls; from call `block_from` on each
// call waits until the test opens the gate.
class TerminalHost final : public ScriptedHandler {
 public:
  HandlerResult<wire::NativeDesktopFrame> native_desktop(const SessionCaller&,
                                                         wire::NativeDesktopRequest request) override {
    return frame(std::move(request), false);
  }
  HandlerResult<wire::NativeDesktopFrame> native_desktop_compact(const SessionCaller&,
                                                                 wire::NativeDesktopRequest request) override {
    return frame(std::move(request), true);
  }

  //! The key the handler gives every frame; negative: none.
  std::optional<TerminalFrameKey> terminal_frame_key(const SessionCaller&, const wire::NativeTerminalRequest&,
                                                     bool compact) override {
    const long k = key.load();
    if (k < 0) return std::nullopt;
    return TerminalFrameKey{static_cast<std::uint64_t>(k), kProcess, 0, 0, compact};
  }

  std::atomic<long> key{-1};
  std::atomic<int> calls{0};
  std::atomic<int> compact_calls{0};
  std::atomic<std::uint64_t> shown_process{kProcess};
  std::atomic<int> block_from{1 << 30};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<bool> blocked{false};

 private:
  HandlerResult<wire::NativeDesktopFrame> frame(wire::NativeDesktopRequest request, bool compact) {
    const int n = ++calls;
    if (compact) ++compact_calls;
    if (n >= block_from) {
      blocked = true;
      opened.wait();
    }
    wire::NativeDesktopFrame out{request.desktop, static_cast<std::uint64_t>(n), {}, {}};
    const std::string grid = fmt::format(
        R"({{"rows":1,"cols":1,"lines":[{{"cells":[{{"text":"{}","width":1}}]}}],"cursor":{{"row":0,"col":1}},"plain_text":"{}"}})",
        n % 10, n % 10);
    out.panes.push_back({request.windows.at(0), shown_process.load(),
                         {wire::NativePaneContent::Terminal{*json::parse_value(grid)}}});
    return out;
  }
};

struct Watch {
  // `block_from` is set before the watch starts: its first frame is asked
  // for at once, so setting it afterwards races with that call.
  explicit Watch(bool compact = false, int block_from = 1 << 30, long key = -1) : channel({}, host, clock) {
    host->block_from = block_from;
    host->key = key;
    auto [sender, receiver] = async::watch<std::monostate>({});
    changes.emplace(std::move(sender));
    TerminalWatch watch{std::make_shared<async::WatchReceiver<std::monostate>>(std::move(receiver))};
    streams = channel.open();
    auto host_side = streams.host;
    task = channel.loop.spawn([this, host_side, watch, compact] {
      return serve_terminal_watch(host_side.receive, host_side.send, channel.state, channel.session, watch, request,
                                  compact);
    });
  }
  ~Watch() {
    if (host->block_from < (1 << 30)) host->gate.set_value();
  }
  //! The revision of the next frame, or -1 at the end.
  long next_frame() {
    auto answer = channel.next<wire::Response>(streams.viewer.receive);
    if (!answer) return -1;
    const auto& compressed = std::get<wire::Response::NativeDesktopCompressed>(answer->v);
    auto frame = wire::decode_compressed_native_frame(compressed.frame);
    EXPECT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->panes.at(0).window, request.window);
    return static_cast<long>(frame->revision);
  }
  //! Waits until the watch waits for its next tick with no frame in hand.
  void idle() { ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; })); }
  void advance(std::chrono::milliseconds d) {
    idle();
    clock->advance(d);
  }
  //! Moves the clock tick by tick until `done` holds (the watch takes a
  //! change at its next wake-up, so a tick may come before it is taken).
  template <class Done>
  bool tick_until(Done done) {
    for (int tick = 0; tick < 50; ++tick) {
      clock->advance(kTerminalFramePeriod);
      if (eventually(done, 500ms)) return true;
    }
    return false;
  }

  std::shared_ptr<TerminalHost> host = std::make_shared<TerminalHost>();
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  Channel channel;
  wire::NativeTerminalRequest request{id(20), id(21), kProcess};
  std::optional<async::WatchSender<std::monostate>> changes;
  Channel::Streams streams;
  std::future<void> task;
};

TEST(TerminalWatch, TheFirstFrameComesAtOnceAndThenOneASecondWhileNothingChanges) {
  Watch w(true);
  EXPECT_EQ(w.next_frame(), 1);
  for (long second = 2; second <= 6; ++second) {
    w.advance(500ms);
    w.advance(500ms);
    EXPECT_EQ(w.next_frame(), second);
  }
  w.idle();
  EXPECT_EQ(w.host->calls, 6);
  EXPECT_EQ(w.host->compact_calls, 6) << "the compact watch asks for compact frames";
}

TEST(TerminalWatch, ChangesWithinOneTickGiveOneFrame) {
  // The changes come while the first frame is made, so that the watch
  // takes them all at once after it.
  Watch w(false, 1);
  ASSERT_TRUE(eventually([&] { return w.host->blocked.load(); }));
  for (int i = 0; i < 20; ++i) w.changes->send({});
  w.host->block_from = 1 << 30;
  w.host->gate.set_value();
  EXPECT_EQ(w.next_frame(), 1);
  ASSERT_TRUE(w.tick_until([&] { return w.host->calls == 2; }));
  EXPECT_EQ(w.next_frame(), 2);
  for (int tick = 0; tick < 5; ++tick) w.advance(16ms);
  w.idle();
  EXPECT_EQ(w.host->calls, 2);
  EXPECT_EQ(w.host->compact_calls, 0);
}

TEST(TerminalWatch, AChangeAfterAQuietSpellIsSentWithoutWaitingForATick) {
  Watch w;
  EXPECT_EQ(w.next_frame(), 1);
  // Past a tick (nothing to send on it) and 20 ms after the frame.
  w.advance(10ms);
  w.advance(10ms);
  w.idle();
  w.changes->send({});
  EXPECT_EQ(w.next_frame(), 2) << "sent on the change, the clock standing still";
  // One right behind it waits for the next tick.
  w.idle();
  w.changes->send({});
  w.idle();
  EXPECT_EQ(w.host->calls, 2);
  ASSERT_TRUE(w.tick_until([&] { return w.host->calls == 3; }));
  EXPECT_EQ(w.next_frame(), 3);
}

TEST(TerminalWatch, WhileTheKeyHoldsTheLastFrameIsSentAgainWithoutMakingIt) {
  Watch w(true, 1 << 30, 7);
  EXPECT_EQ(w.next_frame(), 1);
  for (int second = 0; second < 3; ++second) {
    w.advance(500ms);
    w.advance(500ms);
    EXPECT_EQ(w.next_frame(), 1) << "the heartbeat repeats the frame made first";
  }
  // A change under the same key is the same frame too.
  w.changes->send({});
  w.advance(16ms);
  EXPECT_EQ(w.next_frame(), 1);
  EXPECT_EQ(w.host->calls, 1);
  // A new key makes a new frame, which the next heartbeat repeats.
  w.host->key = 8;
  w.changes->send({});
  ASSERT_TRUE(w.tick_until([&] { return w.host->calls == 2; }));
  EXPECT_EQ(w.next_frame(), 2);
  w.advance(500ms);
  w.advance(500ms);
  EXPECT_EQ(w.next_frame(), 2);
  EXPECT_EQ(w.host->calls, 2);
  // Without a key every frame is made.
  w.host->key = -1;
  w.advance(500ms);
  w.advance(500ms);
  EXPECT_EQ(w.next_frame(), 3);
}

TEST(TerminalWatch, AReplacedProcessEndsTheWatchWithoutAFrame) {
  Watch w;
  EXPECT_EQ(w.next_frame(), 1);
  w.host->shown_process = kProcess + 1;
  w.changes->send({});
  ASSERT_TRUE(w.tick_until([&] { return w.host->calls == 2; }));
  EXPECT_EQ(w.next_frame(), -1);
  ASSERT_TRUE(ends(w.task));
  EXPECT_EQ(w.host->calls, 2);
}

TEST(TerminalWatch, TheEndOfTheTerminalWatchGivesOneLastFrame) {
  Watch w;
  EXPECT_EQ(w.next_frame(), 1);
  w.idle();
  w.changes.reset();
  ASSERT_TRUE(w.tick_until([&] { return w.host->calls == 2; }));
  EXPECT_EQ(w.next_frame(), 2);
  EXPECT_EQ(w.next_frame(), -1);
  ASSERT_TRUE(ends(w.task));
}

TEST(TerminalWatch, TheViewerLeavingWhileAFrameIsMadeEndsTheWatchWithoutIt) {
  Watch w(false, 2);
  EXPECT_EQ(w.next_frame(), 1);
  w.idle();
  w.changes->send({});
  ASSERT_TRUE(w.tick_until([&] { return w.host->blocked.load(); }));
  ASSERT_TRUE(w.streams.viewer.send.finish());
  ASSERT_TRUE(ends(w.task));
  w.host->gate.set_value();
  w.host->block_from = 1 << 30;
  EXPECT_EQ(w.next_frame(), -1);
}

}  // namespace
}  // namespace zintu::remote::session_test
