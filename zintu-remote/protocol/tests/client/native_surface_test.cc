// The viewer's readers of a native input stream's answers and of a surface
// stream, over real loopback QUIC streams whose host end the test writes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "p2p/loop.h"
#include "zintu/capture/jpeg.h"
#include "zintu/client/native_input.h"
#include "zintu/client/surface.h"
#include "zintu/messages/messages.h"
#include "zintu/wire/message.h"

namespace zintu::remote::native_surface_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::test::Loop;
using wire::RemoteError;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A stream the viewer opened and the host accepted.
struct Streams {
  p2p::BiStream viewer;
  p2p::BiStream host;
};

struct Fixture {
  Fixture() { pair.emplace(p2p::test::connect(loop, viewer_endpoint, host_endpoint)); }
  ~Fixture() {
    loop.run([this] { return viewer_endpoint.close(); });
    loop.run([this] { return host_endpoint.close(); });
  }
  Streams open() {
    auto viewer = loop.run([this]() -> asio::awaitable<p2p::BiStream> {
      auto opened = co_await pair->dialled.open_bi();
      const std::uint8_t hello[] = {1};
      (void)co_await opened->send.write_all(hello);
      co_return std::move(*opened);
    });
    auto host = loop.run([this]() -> asio::awaitable<p2p::BiStream> {
      auto accepted = co_await pair->accepted.accept_bi();
      (void)co_await accepted->receive.read_exact(1);
      co_return std::move(*accepted);
    });
    return {std::move(viewer), std::move(host)};
  }
  void write(p2p::BiStream& host, std::string_view json, std::vector<std::uint8_t> payload = {}) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
    const std::vector<std::uint8_t> bytes = bytes_of(json);
    auto written = loop.run([&] { return wire::write_frame(host.send, bytes, shared, 10s); });
    ASSERT_TRUE(written) << written.error().text();
  }

  Loop loop;
  p2p::Endpoint viewer_endpoint = loop.endpoint({});
  p2p::Endpoint host_endpoint = loop.endpoint(p2p::test::kHostNames);
  std::optional<p2p::test::Pair> pair;
};

TEST(NativeInputConfirmation, EachAnswerAndItsError) {
  Fixture f;
  HostLimits limits;
  limits.max_response_bytes = 1024;
  const std::string accepted = R"("NativeInputAccepted")";
  struct Case {
    std::string name;
    std::optional<std::string> json;  // none: the host finishes the stream
    std::vector<std::uint8_t> payload;
    std::string want;  // empty: accepted
  };
  const Case kCases[] = {
      {"accepted at the limit", accepted + std::string(1024 - accepted.size(), ' '), {}, ""},
      {"one byte over", accepted + std::string(1025 - accepted.size(), ' '), {},
       "transport: frame of 1025 bytes exceeds the 1024-byte limit"},
      {"a payload", accepted, {1}, "transport: frame of 1 bytes exceeds the 0-byte limit"},
      {"pong", R"("Pong")", {}, "protocol: unexpected response Pong"},
      {"refused", R"({"Error":{"code":"InvalidRequest","message":"invalid native input"}})", {},
       "rejected by host (InvalidRequest): invalid native input"},
      {"not a response", R"({"Nothing":null})", {}, "protocol: malformed payload: unknown variant `Nothing`"},
      {"finished", std::nullopt, {}, "protocol: native input stream ended"},
  };
  for (const Case& c : kCases) {
    Streams s = f.open();
    if (c.json) {
      f.write(s.host, *c.json, c.payload);
    } else {
      (void)s.host.send.finish();
    }
    auto read = f.loop.run([&] { return client::read_native_input_confirmation(s.viewer.receive, limits); });
    if (c.want.empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error().text();
      continue;
    }
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().text().starts_with(c.want)) << c.name << ": " << read.error().text();
  }
  // The refusal keeps its code and text.
  Streams s = f.open();
  f.write(s.host, R"({"Error":{"code":"InvalidRequest","message":"invalid native input"}})");
  auto refused = f.loop.run([&] { return client::read_native_input_confirmation(s.viewer.receive, limits); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RemoteError::Kind::Rejected);
  EXPECT_EQ(refused.error().code, wire::ErrorCode::InvalidRequest);
  EXPECT_EQ(refused.error().message, "invalid native input");
}

// Records what the reader did to its view.
class RecordedView final : public SurfaceView {
 public:
  bool is_current(std::uint64_t view, std::uint64_t link) override {
    std::lock_guard lock(mu);
    return view == current_view && link == current_link;
  }
  bool publish_frame(std::uint64_t view, std::uint64_t link, std::shared_ptr<const capture::Bitmap> image) override {
    std::lock_guard lock(mu);
    if (view != current_view || link != current_link) return false;
    latest = std::move(image);
    ++published;
    return true;
  }
  void count_frame() override {
    std::lock_guard lock(mu);
    ++frames;
  }
  void end_desktop_view(std::uint64_t, std::uint64_t) override {
    std::lock_guard lock(mu);
    ++ended;
  }
  void set_view_error(std::string text) override {
    std::lock_guard lock(mu);
    error = std::move(text);
  }

  std::mutex mu;
  std::uint64_t current_view = 1;
  std::uint64_t current_link = 1;
  std::shared_ptr<const capture::Bitmap> latest;
  int published = 0;
  int frames = 0;
  int ended = 0;
  std::optional<std::string> error;
};

std::vector<std::uint8_t> jpeg_of(std::uint32_t width, std::uint32_t height) {
  auto bitmap = capture::new_bitmap(width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 0x80));
  return capture::encode_jpeg(*bitmap, 80).value();
}

std::string header(std::uint32_t width, std::uint32_t height, std::uint64_t sequence = 1) {
  return *wire::encode_message(wire::SurfaceFrameHeader{sequence, wire::SurfaceFrameKind::Key, 0, width, height, {}},
                               1 << 16);
}

struct SurfaceReader : ::testing::Test {
  SurfaceReader() {
    streams.emplace(f.open());
    limits.max_surface_frame_bytes = picture.size();
  }
  //! Starts the reader for view 1 of link 1.
  std::future<void> start() {
    SurfaceStream stream(std::move(streams->viewer.receive), limits);
    auto shared = std::make_shared<SurfaceStream>(std::move(stream));
    return f.loop.spawn([this, shared]() { return run_surface_reader(std::move(*shared), view, 1, 1); });
  }
  bool shows(int published) {
    return test_support::eventually([&] {
      std::lock_guard lock(view->mu);
      return view->published == published;
    });
  }

  Fixture f;
  std::optional<Streams> streams;
  HostLimits limits;
  const std::vector<std::uint8_t> picture = jpeg_of(8, 6);
  std::shared_ptr<RecordedView> view = std::make_shared<RecordedView>();
};

TEST_F(SurfaceReader, PublishesAtTheLimitRemovesOnEmptyAndEndsOneByteOver) {
  auto reading = start();
  f.write(streams->host, header(8, 6), picture);
  ASSERT_TRUE(shows(1));
  EXPECT_TRUE(view->latest);
  EXPECT_EQ(view->latest->width, 8u);
  f.write(streams->host, header(8, 6, 2));
  ASSERT_TRUE(shows(2));
  EXPECT_FALSE(view->latest) << "an empty payload removes the picture";
  std::vector<std::uint8_t> over = picture;
  over.push_back(0);
  f.write(streams->host, header(8, 6, 3), over);
  reading.wait();
  EXPECT_EQ(view->ended, 1);
  EXPECT_EQ(view->frames, 2);
  EXPECT_FALSE(view->error);
}

TEST_F(SurfaceReader, AWrongSizeIsAnInvalidImage) {
  limits.max_surface_frame_bytes = 8 << 20;
  auto reading = start();
  f.write(streams->host, header(800, 601), jpeg_of(800, 600));
  reading.wait();
  EXPECT_EQ(view->error, kInvalidRemoteImage);
  EXPECT_EQ(view->ended, 1);
  EXPECT_EQ(view->published, 0);
}

TEST_F(SurfaceReader, AReplacedViewIsLeftAlone) {
  auto reading = start();
  {
    std::lock_guard lock(view->mu);
    view->current_view = 2;
  }
  f.write(streams->host, header(8, 6), picture);
  reading.wait();
  EXPECT_EQ(view->published, 0);
  EXPECT_EQ(view->ended, 0);
  EXPECT_EQ(view->frames, 0);
}

TEST_F(SurfaceReader, ClosingWritesCloseAndFinishesEvenOnABrokenStream) {
  SurfaceControlSender live(std::move(streams->viewer.send), limits);
  f.loop.run([&] { return SurfaceControlSender::close(std::move(live)); });
  auto got = f.loop.run([&] { return wire::read_frame(streams->host.receive, 1 << 16, 0, 10s); });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string((*got)->json.begin(), (*got)->json.end()), R"("Close")");
  auto end = f.loop.run([&] { return wire::read_frame(streams->host.receive, 1 << 16, 0, 10s); });
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "the half is finished";

  Streams broken = f.open();
  f.pair->accepted.close(0, {});
  SurfaceControlSender sender(std::move(broken.viewer.send), limits);
  f.loop.run([&] { return SurfaceControlSender::close(std::move(sender)); });
}

}  // namespace
}  // namespace zintu::remote::native_surface_test
