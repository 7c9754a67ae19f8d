// The viewer's native input stream against the session layer's request
// server and native input loop: opening, pipelined inputs confirmed in
// order, the pane input check before anything is written, and a host that
// takes no native input stream.
#include <gtest/gtest.h>

#include "session/harness.h"
#include "zintu/client/native_input.h"
#include "zintu/session/request_server.h"
#include "zintu/wire/message.h"

namespace zintu::remote::session_test {
namespace {

using wire::NativePaneInput;

class InputHost final : public ScriptedHandler {
 public:
  std::optional<std::uint32_t> hosting_enabled() override { return 2; }
  HandlerResult<void> native_input(const SessionCaller&, wire::NativeInputRequest request) override {
    std::lock_guard lock(mu);
    received.push_back(request);
    return {};
  }
  std::vector<wire::NativeInputRequest> inputs() {
    std::lock_guard lock(mu);
    return received;
  }
  std::mutex mu;
  std::vector<wire::NativeInputRequest> received;  // guarded by mu
};

wire::NativeInputRequest bytes_input(std::string_view text) {
  return {id(20), id(21), 3, NativePaneInput{NativePaneInput::TerminalBytes{{text.begin(), text.end()}}}};
}

TEST(NativeInputStream, InputsArePipelinedAndConfirmedInOrder) {
  auto handler = std::make_shared<InputHost>();
  Host host({}, {}, handler);
  host.start(&serve_request_stream);
  Viewer viewer(host.loop);
  host.enroll(viewer.key, id(1));
  auto connection = viewer.dial(host, "zintu/remote/1");
  ASSERT_TRUE(connection) << connection.error().text();
  const HostLimits limits;
  auto opened = host.loop.run([&] { return client::open_native_input_stream(*connection, limits); });
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(*opened) << "the host takes native input streams";
  client::NativeInputStream& stream = **opened;

  // Three written before any confirmation is read.
  for (std::string_view text : {"one", "two", "three"}) {
    auto sent = host.loop.run([&] { return client::send_native_input(stream.send, limits, bytes_input(text)); });
    ASSERT_TRUE(sent) << sent.error();
  }
  for (int i = 0; i < 3; ++i) {
    auto confirmed = host.loop.run([&] { return client::read_native_input_confirmation(stream.receive, limits); });
    ASSERT_TRUE(confirmed) << confirmed.error().text();
  }
  const auto inputs = handler->inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[2], bytes_input("three"));

  // An input the pane check refuses is not written.
  auto refused = host.loop.run([&] { return client::send_native_input(stream.send, limits, bytes_input("")); });
  ASSERT_FALSE(refused);
  (void)stream.send.finish();
  auto end = host.loop.run([&] { return client::read_native_input_confirmation(stream.receive, limits); });
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "protocol: native input stream ended");
  EXPECT_EQ(handler->inputs().size(), 3u);
}

// A host that answers `OpenNativeInput` with a refusal of its choosing.
boost::asio::awaitable<void> refuse_opening(p2p::Connection connection, std::string answer) {
  auto stream = co_await connection.accept_bi();
  if (!stream) co_return;
  (void)co_await wire::read_frame(stream->receive, 1 << 20, 0, std::chrono::seconds(10));
  const std::vector<std::uint8_t> json(answer.begin(), answer.end());
  (void)co_await wire::write_frame(stream->send, json, wire::empty_payload(), std::chrono::seconds(10));
  (void)stream->send.finish();
}

TEST(NativeInputStream, ARefusedOpeningMeansNoStream) {
  Loop loop;
  p2p::Endpoint viewer = loop.endpoint({});
  p2p::Endpoint host = loop.endpoint(p2p::test::kHostNames);
  struct Case {
    std::string answer;
    std::string want;  // empty: no stream, not an error
  };
  const Case kCases[] = {
      {R"({"Error":{"code":"Unsupported","message":"no"}})", ""},
      {R"({"Error":{"code":"InvalidRequest","message":"no"}})", ""},
      {R"({"Error":{"code":"Denied","message":"no"}})", "rejected by host (Denied): no"},
      {R"("Pong")", "protocol: unexpected response Pong"},
  };
  for (const Case& c : kCases) {
    auto pair = p2p::test::connect(loop, viewer, host);
    auto served = loop.spawn([&] { return refuse_opening(pair.accepted, c.answer); });
    auto opened = loop.run([&] { return client::open_native_input_stream(pair.dialled, HostLimits{}); });
    served.wait();
    if (c.want.empty()) {
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_FALSE(*opened);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), c.want);
    }
    pair.dialled.close(0, {});
  }
  loop.run([&] { return viewer.close(); });
  loop.run([&] { return host.close(); });
}

}  // namespace
}  // namespace zintu::remote::session_test
