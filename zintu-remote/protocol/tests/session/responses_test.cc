// Answers on a request's own stream, read by a viewer over loopback QUIC:
// the cut of error texts, the replacement of an oversized answer, and when
// the stream is finished.
#include "session/harness.h"
#include "zintu/session/responses.h"
#include "zintu/wire/message.h"

namespace zintu::remote::session_test {
namespace {

// A stream the viewer opened and the host accepted.
struct Exchange {
  Exchange() {
    pair.emplace(p2p::test::connect(loop, viewer, host));
    auto accepted = loop.spawn([this]() -> boost::asio::awaitable<std::expected<p2p::BiStream, p2p::TransportError>> {
      co_return co_await pair->accepted.accept_bi();
    });
    stream = *loop.run([this] { return pair->dialled.open_bi(); });
    const std::uint8_t hello[] = {'x'};
    loop.run([this, &hello] { return stream.send.write_all(hello); });
    auto got = accepted.get();
    if (!got) throw std::runtime_error(got.error().text);
    host_side = std::move(*got);
  }
  ~Exchange() {
    loop.run([this] { return viewer.close(); });
    loop.run([this] { return host.close(); });
  }

  //! The next frame the viewer reads: its answer, or nothing at the end.
  std::optional<wire::Response> next() {
    auto frame = loop.run([this] { return wire::read_frame(stream.receive, 1 << 24, 0, std::chrono::seconds(10)); });
    if (!frame) throw std::runtime_error(frame.error().text());
    if (!*frame) return std::nullopt;
    auto answer = wire::decode_message<wire::Response>((*frame)->json);
    if (!answer) throw std::runtime_error(answer.error().text());
    return std::move(*answer);
  }
  std::string error_message() {
    auto answer = next();
    if (!answer) return "<end>";
    const auto* error = std::get_if<wire::Response::Error>(&answer->v);
    return error ? error->message : "<not an error>";
  }

  Loop loop;
  p2p::Endpoint viewer = loop.endpoint({});
  p2p::Endpoint host = loop.endpoint(p2p::test::kHostNames);
  std::optional<p2p::test::Pair> pair;
  p2p::BiStream stream;
  p2p::BiStream host_side;
};

TEST(ResponseWriting, ErrorMessagesAreCutOnACharacterBoundary) {
  const std::string three_bytes = "\u20ac";
  const struct {
    std::string message;
    std::string arrives;
  } cases[] = {
      {std::string(4096, 'a'), std::string(4096, 'a')},
      {std::string(5000, 'a'), std::string(4096, 'a') + "\u2026"},
      // The character over bytes 4095 to 4097 does not fit: cut before it.
      {std::string(4095, 'a') + three_bytes + "tail", std::string(4095, 'a') + "\u2026"},
  };
  const HostLimits limits;
  for (const auto& c : cases) {
    Exchange x;
    x.loop.run([&] { return write_error_response(x.host_side.send, limits, wire::ErrorCode::Denied, c.message); });
    EXPECT_EQ(x.error_message(), c.arrives);
    EXPECT_FALSE(x.next()) << "the stream is finished after the error";
  }
}

TEST(ResponseWriting, AnswerOverTheLimitIsReplacedByTooLarge) {
  const wire::Response answer{wire::Response::NativeAttachmentsAdded{std::string(300, 'r')}};
  const std::size_t size = wire::encode_message(answer, 1 << 20)->size();

  Exchange exact;
  const HostLimits fits{.max_response_bytes = size};
  EXPECT_TRUE(exact.loop.run([&] { return write_response(exact.host_side.send, fits, answer); }));
  auto got = exact.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<wire::Response::NativeAttachmentsAdded>(got->v).references, std::string(300, 'r'));

  Exchange over;
  const HostLimits short_by_one{.max_response_bytes = size - 1};
  EXPECT_FALSE(over.loop.run([&] { return write_response(over.host_side.send, short_by_one, answer); }));
  EXPECT_EQ(over.error_message(), fmt::format("response exceeds {} bytes", size - 1));
  EXPECT_FALSE(over.next());
}

TEST(ResponseWriting, StreamIsFinishedAfterTheAnswerAndAfterAnUnwritableError) {
  const HostLimits limits;
  const wire::Response pong_answer{wire::Response::Pong{}};
  Exchange answered;
  answered.loop.run([&] { return respond_and_finish(answered.host_side.send, limits, pong_answer); });
  auto pong = answered.next();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(std::holds_alternative<wire::Response::Pong>(pong->v));
  EXPECT_FALSE(answered.next());

  // An error answer that cannot be encoded within the limit: no answer, but
  // the end of the stream.
  const HostLimits tiny{.max_response_bytes = 8};
  Exchange unwritable;
  unwritable.loop.run([&] {
    return write_error_response(unwritable.host_side.send, tiny, wire::ErrorCode::Failed, "too long for eight bytes");
  });
  EXPECT_FALSE(unwritable.next());
}

}  // namespace
}  // namespace zintu::remote::session_test
