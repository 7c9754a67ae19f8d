// Surface streams over loopback QUIC with a scripted host: the frame limit,
// the endings of the frame stream, and the checks and answers of the
// control stream that end the surface or let it go on.
#include "session/channel_fixture.h"
#include "zintu/session/surface_stream.h"

namespace zintu::remote::session_test {
namespace {

// Passes frames through (or refuses them) and records the inputs it gets,
// answering each with the next scripted reply.
class SurfaceHost final : public ScriptedHandler {
 public:
  // The test thread sets `refuse_frames` while the serving task may be asking about a frame, which
  // is why the flag is atomic. It takes effect only when a frame passes, so a refusal needs a
  // frame offered after it.
  HandlerResult<CapturedFrame> filter_surface_frame(const SessionCaller&, Uuid, CapturedFrame frame) override {
    if (refuse_frames) return std::unexpected(HostCallbackError::denied("Surface no longer available"));
    return frame;
  }
  HandlerResult<void> surface_input(const SessionCaller&, Uuid, wire::SurfaceInput input) override {
    std::lock_guard lock(mu);
    inputs.push_back(std::move(input));
    // With no script left an input is accepted, so tests that set no replies see a host that
    // agrees.
    if (replies.empty()) return {};
    // The reply is copied out first, because erasing the front would leave a reference to it
    // dangling.
    auto reply = replies.front();
    replies.erase(replies.begin());
    return reply;
  }
  // Takes the lock so that a test can poll the count while the task is still adding inputs.
  std::size_t input_count() {
    std::lock_guard lock(mu);
    return inputs.size();
  }

  std::atomic<bool> refuse_frames{false};
  std::mutex mu;
  std::vector<wire::SurfaceInput> inputs;
  std::vector<HandlerResult<void>> replies;
};

// One served surface with its viewer, host and frame producer. The task starts in the constructor
// and its lambda keeps `this`, so the object must stay in place and outlive the task.
struct Surface {
  explicit Surface(HostLimits limits = {}) : channel(limits, host) {
    // The queue has room for one frame: a second offer gets in only once the task has taken the
    // first.
    auto [sender, receiver] = async::bounded_queue<CapturedFrame>(1);
    frames.emplace(std::move(sender));
    receiving = std::make_shared<async::QueueReceiver<CapturedFrame>>(std::move(receiver));
    streams = channel.open();
    auto host_side = streams.host;
    task = channel.loop.spawn([this, host_side] {
      return serve_surface_frames(host_side.receive, host_side.send, surface, receiving, channel.state,
                                  channel.session);
    });
  }
  //! Offers a frame of `bytes` payload bytes, waiting for room.
  void offer(std::size_t bytes, std::uint64_t sequence = 1) {
    // The payload sits behind a shared pointer, so the repeated tries below copy a pointer and not
    // up to 72 MiB of bytes.
    CapturedFrame frame{wire::SurfaceFrameHeader{.sequence = sequence, .width = 4, .height = 2},
                        std::make_shared<const std::vector<std::uint8_t>>(bytes, 7)};
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(eventually([&] { return frames->try_send(frame) == async::SendResult::Sent; }));
  }
  //! The payload length of the next frame, or -1 at the end.
  long next_payload() {
    // An empty payload would give 0, so -1 cannot be mistaken for a frame.
    auto frame = channel.next_frame(streams.viewer.receive);
    if (!frame) return -1;
    return static_cast<long>(frame->payload->size());
  }
  void control(const wire::SurfaceControl& message) { channel.send(streams.viewer.send, message); }
  void input(wire::SurfaceInput in) { control(wire::SurfaceControl{wire::SurfaceControl::Input{std::move(in)}}); }
  bool producer_sees_closed() {
    return eventually([&] { return frames->is_closed(); });
  }

  // Declared before `channel`, whose initialiser reads it: members are built in the order of their
  // declaration.
  std::shared_ptr<SurfaceHost> host = std::make_shared<SurfaceHost>();
  Channel channel;
  Uuid surface = id(9);
  std::optional<async::QueueSender<CapturedFrame>> frames;
  std::shared_ptr<async::QueueReceiver<CapturedFrame>> receiving;
  Channel::Streams streams;
  std::future<void> task;
};

TEST(SurfaceFrames, APayloadOfTheLimitIsSentAndOneByteMoreClosesTheSurface) {
  // The limit is inclusive: 1000 bytes pass and 1001 do not. The queue takes both, as the size is
  // checked only when the frame is served.
  Surface s(HostLimits{.max_surface_frame_bytes = 1000});
  s.offer(1000);
  EXPECT_EQ(s.next_payload(), 1000);
  s.offer(1001, 2);
  EXPECT_EQ(s.next_payload(), -1);
  // The log is read after the task has ended, when no further record of it can come.
  ASSERT_TRUE(ends(s.task));
  // The fixture still holds `receiving`, so the sender cannot see the closing through the
  // receiver's destruction; serving has to close the queue itself.
  EXPECT_TRUE(s.producer_sees_closed());
  auto warned = s.channel.log.sink->named("surface frame exceeds max_surface_frame_bytes; closing surface");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, spdlog::level::warn);
  EXPECT_EQ(warned[0].fields["surface"], s.surface.to_string());
  EXPECT_EQ(warned[0].fields["bytes"], "1001");
}

TEST(SurfaceFrames, EveryEndingFinishesTheFrameStream) {
  // Each case ends a fresh surface from another side: the control stream, the shared state, the
  // session, the producer or the host's filter.
  const struct {
    const char* name;
    std::function<void(Surface&)> end;
  } cases[] = {
      {"close from the viewer", [](Surface& s) { s.control(wire::SurfaceControl{wire::SurfaceControl::Close{}}); }},
      {"shutdown", [](Surface& s) { s.channel.state->shutdown.raise(); }},
      {"revocation", [](Surface& s) { s.channel.session->signal.raise(); }},
      {"frame channel closed", [](Surface& s) { s.frames.reset(); }},
      {"frame refused by the host",
       [](Surface& s) {
         // Set before the offer, or the second frame could still pass the filter.
         s.host->refuse_frames = true;
         s.offer(10, 2);
       }},
  };
  for (const auto& c : cases) {
    Surface s;
    // The first frame shows that the surface is being served before the ending is set off.
    s.offer(10);
    EXPECT_EQ(s.next_payload(), 10) << c.name;
    c.end(s);
    EXPECT_EQ(s.next_payload(), -1) << c.name;
    ASSERT_TRUE(ends(s.task)) << c.name;
    EXPECT_TRUE(s.channel.log.sink->records().empty()) << c.name << ": ends silently";
  }
}

TEST(SurfaceFrames, AViewerThatStopsReadingMakesTheWriteFailAfterTheLimit) {
  // The 80 MiB limit lets the 72 MiB payload past the size check, so that the write itself is what
  // fails. The short timeout keeps the wait at 300 ms.
  Surface s(HostLimits{.max_surface_frame_bytes = 80 << 20, .write_timeout = std::chrono::milliseconds(300)});
  // More than the stream's and the connection's windows, never read.
  s.offer(72 << 20);
  // Nothing may read the viewer's stream before this, since reading would open the flow-control
  // windows again.
  ASSERT_TRUE(ends(s.task));
  auto failed = s.channel.log.sink->named("surface frame could not be written");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["error"], "timed out");
}

TEST(SurfaceControl, InputsAreCheckedBeforeTheHostSeesThem) {
  using In = wire::SurfaceInput;
  // Both bounds are tried at the last good value and one past it. The text with a zero byte is
  // built with its length, 3, as a plain literal would stop after the "a".
  const struct {
    const char* name;
    In input;
    bool passes;
  } cases[] = {
      {"text of 4096 bytes", In{In::Text{std::string(4096, 't')}}, true},
      {"resize 16384 x 16384", In{In::Resize{16384, 16384}}, true},
      {"text of 4097 bytes", In{In::Text{std::string(4097, 't')}}, false},
      {"text with a zero byte", In{In::Text{std::string("a\0b", 3)}}, false},
      {"resize 0 x 100", In{In::Resize{0, 100}}, false},
      {"resize 16385 x 100", In{In::Resize{16385, 100}}, false},
  };
  for (const auto& c : cases) {
    Surface s;
    s.input(c.input);
    if (c.passes) {
      // Seeing the count under the lock makes the unlocked read of `inputs[0]` sound, as no second
      // input is sent.
      ASSERT_TRUE(eventually([&] { return s.host->input_count() == 1; })) << c.name;
      EXPECT_EQ(s.host->inputs[0], c.input) << c.name;
      // A good input leaves the surface running, so the test has to close it.
      s.control(wire::SurfaceControl{wire::SurfaceControl::Close{}});
      ASSERT_TRUE(ends(s.task)) << c.name;
      EXPECT_TRUE(s.channel.log.sink->records().empty()) << c.name;
    } else {
      EXPECT_EQ(s.next_payload(), -1) << c.name;
      ASSERT_TRUE(ends(s.task)) << c.name;
      EXPECT_EQ(s.host->input_count(), 0u) << c.name;
      auto invalid = s.channel.log.sink->named("invalid surface input");
      ASSERT_EQ(invalid.size(), 1u) << c.name;
      EXPECT_EQ(invalid[0].level, spdlog::level::debug);
      // Compared with the validator's own message, so its wording is not fixed here.
      EXPECT_EQ(invalid[0].fields["message"], *wire::validate_surface_input(c.input)) << c.name;
    }
  }
}

TEST(SurfaceControl, DeniedInputKeepsTheSurfaceAndUnsupportedEndsIt) {
  using In = wire::SurfaceInput;
  Surface s;
  // Filled without the lock, which holds only because no input has been sent yet and the task
  // reads the script only on an input.
  s.host->replies = {std::unexpected(HostCallbackError::denied("not now")),
                     std::unexpected(HostCallbackError::unsupported())};
  s.input(In{In::Focus{true}});
  s.input(In{In::RequestKeyframe{}});
  EXPECT_EQ(s.next_payload(), -1);
  ASSERT_TRUE(ends(s.task));
  // The second input arrived, so the denial of the first did not end the surface.
  EXPECT_EQ(s.host->input_count(), 2u);
  auto rejected = s.channel.log.sink->named("surface input rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0].fields["code"], "Denied");
  EXPECT_EQ(rejected[0].fields["message"], "not now");
  EXPECT_EQ(rejected[1].fields["code"], "Unsupported");
  EXPECT_EQ(rejected[1].fields["message"], "not supported by this host");
}

TEST(SurfaceControl, AFrameWithAPayloadOrNoControlEndsTheSurface) {
  {
    Surface s;
    // The JSON alone names a control; the one payload byte is what breaks the frame, since control
    // frames have a payload limit of 0. The string must outlive the write, which gets only a span
    // over it.
    const std::string json = R"({"Close":null})";
    const std::vector<std::uint8_t> payload{1};
    auto written = s.channel.loop.run([&] {
      return wire::write_frame(s.streams.viewer.send,
                               std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
                               std::make_shared<const std::vector<std::uint8_t>>(payload), std::chrono::seconds(5));
    });
    ASSERT_TRUE(written);
    EXPECT_EQ(s.next_payload(), -1);
    ASSERT_TRUE(ends(s.task));
    auto ended = s.channel.log.sink->named("surface control stream ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].fields["error"], "frame of 1 bytes exceeds the 0-byte limit");
  }
  {
    Surface s;
    // This frame reads well but holds a response, so it fails a step later than the one above and
    // is logged under another name.
    s.channel.send(s.streams.viewer.send, wire::Response{wire::Response::Pong{}});
    EXPECT_EQ(s.next_payload(), -1);
    ASSERT_TRUE(ends(s.task));
    auto malformed = s.channel.log.sink->named("malformed surface control");
    ASSERT_EQ(malformed.size(), 1u);
    // Finding the prefix at position 0 is a starts-with test; the parser's wording after it stays
    // free.
    EXPECT_EQ(malformed[0].fields["error"].rfind("malformed payload: ", 0), 0u);
  }
}

}  // namespace
}  // namespace zintu::remote::session_test
