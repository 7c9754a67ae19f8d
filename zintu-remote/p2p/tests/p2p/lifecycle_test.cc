#include <gtest/gtest.h>

#include "p2p/loop.h"
#include "zintu/test_support/eventually.h"

namespace zintu::p2p::lifecycle_test {
namespace {

namespace asio = boost::asio;
using test::Loop;
using test_support::eventually;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Lifecycle, CloseCodesAndReasonsReachThePeer) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  struct Case {
    std::uint64_t code;
    std::string_view reason;
  };
  const Case kCases[] = {{0, ""},
                         {1, "unauthorized"},
                         {2, "device revoked"},
                         {3, "unknown alpn"},
                         {4, "host shutting down"},
                         {5, "session limit reached"},
                         {6, "timed out"},
                         {7, "\xff binary \x01 reason"}};
  for (const Case& c : kCases) {
    test::Pair pair = test::connect(loop, a, b);
    EXPECT_EQ(pair.dialled.close_reason(), std::nullopt);
    pair.accepted.close(c.code, bytes_of(c.reason));
    ConnectionEnd seen = loop.run([&] { return pair.dialled.closed(); });
    EXPECT_EQ(seen.kind, ConnectionEnd::Kind::PeerClose) << c.code;
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.reason, c.reason);
    auto own = pair.accepted.close_reason();
    ASSERT_TRUE(own) << c.code;
    EXPECT_EQ(own->kind, ConnectionEnd::Kind::LocalClose);
    EXPECT_EQ(own->text, kLocalCloseText);
    // A stream operation after the end reports it.
    auto opened = loop.run([&] { return pair.dialled.open_bi(); });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, TransportError::Kind::ConnectionEnded);
    ASSERT_TRUE(opened.error().end);
    EXPECT_EQ(opened.error().end->code, c.code);
  }
}

TEST(Lifecycle, IdleConnectionsTimeOutUnlessKeptAlive) {
  Loop loop;
  const std::chrono::milliseconds idle{300};
  Endpoint a = loop.endpoint({}, {.key = SecretKey::generate(), .idle_timeout = idle});
  Endpoint b = loop.endpoint(test::kHostNames, {.key = SecretKey::generate(), .idle_timeout = idle});
  test::Pair pair = test::connect(loop, a, b);
  ConnectionEnd on_a = loop.run([&] { return pair.dialled.closed(); });
  ConnectionEnd on_b = loop.run([&] { return pair.accepted.closed(); });
  EXPECT_EQ(on_a.kind, ConnectionEnd::Kind::IdleTimeout);
  EXPECT_EQ(on_b.kind, ConnectionEnd::Kind::IdleTimeout);
  EXPECT_EQ(on_a.text, kIdleTimeoutText);

  Endpoint c = loop.endpoint({}, {.key = SecretKey::generate(),
                                  .idle_timeout = idle,
                                  .keep_alive = std::chrono::milliseconds(100)});
  test::Pair kept = test::connect(loop, c, b);
  // Five idle periods without a byte of the application: still open.
  EXPECT_FALSE(eventually([&] { return kept.dialled.close_reason() || kept.accepted.close_reason(); },
                          5 * idle));
  EXPECT_EQ(kept.dialled.close_reason(), std::nullopt);
}

TEST(Lifecycle, StreamLimitHoldsBackTheNextStream) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames, {.key = SecretKey::generate(), .max_bidi_streams = 3});
  test::Pair pair = test::connect(loop, a, b);
  EXPECT_EQ(pair.dialled.peer_uni_stream_limit(), 0u);
  EXPECT_EQ(pair.dialled.peer_bidi_stream_limit(), 3u);

  std::vector<BiStream> mine, theirs;
  for (int i = 0; i < 3; ++i) {
    auto stream = loop.run([&] { return pair.dialled.open_bi(); });
    ASSERT_TRUE(stream) << stream.error().text;
    const std::uint8_t one[] = {1};
    ASSERT_TRUE(loop.run([&] { return stream->send.write_all(one); }));
    auto accepted = loop.run([&] { return pair.accepted.accept_bi(); });
    ASSERT_TRUE(accepted);
    mine.push_back(*stream);
    theirs.push_back(*accepted);
  }
  auto fourth = loop.spawn([&] { return pair.dialled.open_bi(); });
  // B has all three; a round trip later the fourth still waits.
  auto echoed = loop.run([&]() -> asio::awaitable<bool> {
    const std::uint8_t two[] = {2};
    (void)co_await theirs[0].send.write_all(two);
    auto read = co_await mine[0].receive.read_exact(1);
    co_return read && *read;
  });
  ASSERT_TRUE(echoed);
  EXPECT_EQ(fourth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Ending one stream in both directions frees its place.
  loop.run([&]() -> asio::awaitable<void> {
    (void)mine[1].send.finish();
    (void)co_await theirs[1].receive.read_exact(1);
    (void)co_await theirs[1].receive.read_exact(1);
    (void)theirs[1].send.finish();
    (void)co_await mine[1].receive.read_exact(1);
  });
  auto opened = fourth.get();
  ASSERT_TRUE(opened) << opened.error().text;
}

TEST(Lifecycle, ResetStopAndAcknowledgement) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair pair = test::connect(loop, a, b);
  const std::vector<std::uint8_t> data(100'000, 7);

  // A resets its half; B's read fails with the code.
  auto reset = loop.run([&]() -> asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> {
    auto stream = co_await pair.dialled.open_bi();
    (void)co_await stream->send.write_all(std::span(data).first(10));
    auto incoming = co_await pair.accepted.accept_bi();
    stream->send.reset(0);
    for (;;) {
      auto read = co_await incoming->receive.read_exact(10);
      if (!read) co_return read;
    }
  });
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, TransportError::Kind::Reset);
  EXPECT_EQ(reset.error().code, 0u);
  EXPECT_EQ(reset.error().text, "stream reset by the peer with code 0");

  // The acknowledgement wait completes once B has received everything.
  auto acknowledged = loop.run([&]() -> asio::awaitable<std::expected<void, TransportError>> {
    auto stream = co_await pair.dialled.open_bi();
    (void)co_await stream->send.write_all(data);
    (void)stream->send.finish();
    auto incoming = co_await pair.accepted.accept_bi();
    auto read = co_await incoming->receive.read_exact(data.size());
    if (!read || !*read) co_return std::unexpected(TransportError{.text = "read failed"});
    co_return co_await stream->send.acknowledged();
  });
  EXPECT_TRUE(acknowledged) << acknowledged.error().text;

  // B stops its half while A still has bytes beyond B's window: A's
  // acknowledgement wait and its pending write complete, and its next write fails.
  const std::vector<std::uint8_t> large(20 << 20, 5);
  auto stopped = loop.run([&]() -> asio::awaitable<std::array<TransportError, 3>> {
    auto stream = co_await pair.dialled.open_bi();
    auto writing = loop.spawn([&] { return stream->send.write_all(large); });
    auto incoming = co_await pair.accepted.accept_bi();
    (void)co_await incoming->receive.read_exact(1 << 20);
    incoming->receive.stop(9);
    auto waited = co_await stream->send.acknowledged();
    auto wrote = co_await stream->send.write_all(std::span(data).first(10));
    auto pending = writing.get();
    co_return std::array{waited ? TransportError{} : waited.error(), wrote ? TransportError{} : wrote.error(),
                         pending ? TransportError{} : pending.error()};
  });
  // ngtcp2 0.12 tells of a STOP_SENDING without its code until the stream closes.
  for (const TransportError& error : stopped) {
    EXPECT_EQ(error.kind, TransportError::Kind::Stopped) << error.text;
    EXPECT_TRUE(error.text.starts_with("stream stopped by the peer")) << error.text;
  }
}

TEST(Lifecycle, CancelledReadReturnsAndTheConnectionGoesOn) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair pair = test::connect(loop, a, b);
  auto stream = loop.run([&] { return pair.dialled.open_bi(); });
  ASSERT_TRUE(stream);
  auto pending = loop.spawn([&] { return stream->receive.read_exact(4); });
  stream->receive.cancel();
  auto read = pending.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, TransportError::Kind::Cancelled);
  EXPECT_EQ(read.error().text, kCancelledText);

  auto echoed = loop.run([&]() -> asio::awaitable<bool> {
    auto other = co_await pair.dialled.open_bi();
    const std::uint8_t four[] = {1, 2, 3, 4};
    (void)co_await other->send.write_all(four);
    auto incoming = co_await pair.accepted.accept_bi();
    auto got = co_await incoming->receive.read_exact(4);
    co_return got && *got && **got == std::vector<std::uint8_t>{1, 2, 3, 4};
  });
  EXPECT_TRUE(echoed);
}

TEST(Lifecycle, EndpointCloseEndsEveryConnection) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint c = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair first = test::connect(loop, a, b);
  test::Pair second = test::connect(loop, c, b);
  loop.run([&] { return b.close(); });
  for (Connection* peer : {&first.dialled, &second.dialled}) {
    ConnectionEnd end = loop.run([&] { return peer->closed(); });
    EXPECT_EQ(end.kind, ConnectionEnd::Kind::PeerClose);
    EXPECT_EQ(end.code, 0u);
    EXPECT_EQ(end.reason, "");
  }
  EXPECT_EQ(first.accepted.close_reason()->kind, ConnectionEnd::Kind::LocalClose);
  auto accepted = loop.run([&] { return b.accept(); });
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), kAcceptsNoMore);
  auto dialled = loop.run([&] { return b.connect(a.key(), a.local_addresses(), "", test::kHandshakeLimit); });
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().text(), kEndpointClosed);

  // With no connection, close returns at once; closing again does nothing.
  loop.run([&] { return a.close(); });
  loop.run([&] { return a.close(); });
}

}  // namespace
}  // namespace zintu::p2p::lifecycle_test
