/*
 * Exercises endpoints and connections end to end over loopback sockets: keys, protocol names,
 * streams, address fallback, refusal, and recovery from a lossy path. Each test makes its own Loop
 * and endpoints, usually `a` dialling and `b` accepting. loop.spawn() starts one side and gives a
 * future, while loop.run() gives the other side's result directly, so the accepting side is
 * spawned before the dial or write that needs it. The coroutines capture locals by reference, so
 * their futures are collected while those locals still live.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <numeric>

#include "p2p/loop.h"
#include "p2p/lossy_proxy.h"

namespace zintu::p2p::connection_test {
namespace {

namespace asio = boost::asio;
using test::Loop;

// 131 is odd, so 256 neighbouring bytes within a 2048-byte block all differ, and the shifted index
// alters the pattern from block to block: byte 0 is 0, byte 2048 is 1. The whole repeats only
// after 512 KiB, so lost, doubled or swapped pieces tend to show in a comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
  return bytes;
}

TEST(Connection, HandshakeProvesBothKeysAndStreamsCarryBytes) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  ASSERT_EQ(b.local_addresses().size(), 1u);
  // The actual port is needed here, since the other tests dial the addresses reported by
  // local_addresses().
  EXPECT_NE(b.local_addresses()[0].port, 0);
  test::Pair pair = test::connect(loop, a, b);
  EXPECT_EQ(pair.dialled.peer_key(), b.key());
  EXPECT_EQ(pair.accepted.peer_key(), a.key());
  EXPECT_EQ(pair.accepted.alpn(), std::optional<std::string>("zintu/remote/1"));
  EXPECT_EQ(pair.dialled.alpn(), std::optional<std::string>("zintu/remote/1"));

  // 16 MiB, 16777216 bytes. The reader is started first, so it can drain the stream while the
  // writer is still sending.
  const std::vector<std::uint8_t> sent = pattern(16 << 20);
  auto received = loop.spawn([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto stream = co_await pair.accepted.accept_bi();
    // Each failure gives an empty vector, which cannot equal the 16 MiB sent.
    if (!stream) co_return std::vector<std::uint8_t>{};
    auto body = co_await stream->receive.read_exact(sent.size());
    // read_exact() has three outcomes: an error, an empty optional for a stream that ended before
    // the first byte asked for, and the bytes.
    auto end = co_await stream->receive.read_exact(1);
    // The peer finished after the body: the next read is the end of stream.
    if (!body || !*body || !end || *end) co_return std::vector<std::uint8_t>{};
    co_return std::move(**body);
  });
  auto written = loop.run([&]() -> asio::awaitable<std::expected<void, TransportError>> {
    auto stream = co_await pair.dialled.open_bi();
    if (!stream) co_return std::unexpected(stream.error());
    auto wrote = co_await stream->send.write_all(sent);
    if (!wrote) co_return wrote;
    co_return stream->send.finish();
  });
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_TRUE(received.get() == sent);
}

// An end between reads is a normal result, but an end part of the way through a read_exact() is an
// error. Here 3 bytes arrive where 8 are asked for.
TEST(Connection, ReadsTellTheEndFromAnEndInside) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair pair = test::connect(loop, a, b);
  auto outcome = loop.run([&]() -> asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> {
    auto stream = co_await pair.dialled.open_bi();
    const std::uint8_t three[] = {1, 2, 3};
    (void)co_await stream->send.write_all(three);
    (void)stream->send.finish();
    // One coroutine plays both sides in turn. A QUIC peer learns of a stream only from frames sent
    // on it, so the write has to come before the accept.
    auto incoming = co_await pair.accepted.accept_bi();
    co_return co_await incoming->receive.read_exact(8);
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TransportError::Kind::EndedInside);
  EXPECT_EQ(outcome.error().text, kEndedInsideText);

  // The same end seen through read_some(): 5 bytes in reads of at most 2 take at least three
  // reads, followed by an empty one for the end.
  auto some = loop.run([&]() -> asio::awaitable<std::vector<std::vector<std::uint8_t>>> {
    auto stream = co_await pair.dialled.open_bi();
    const std::uint8_t five[] = {1, 2, 3, 4, 5};
    (void)co_await stream->send.write_all(five);
    (void)stream->send.finish();
    auto incoming = co_await pair.accepted.accept_bi();
    std::vector<std::vector<std::uint8_t>> reads;
    for (;;) {
      auto read = co_await incoming->receive.read_some(2);
      // An error leaves the loop without adding an empty read, so the check of some.back() or of
      // an empty list catches it.
      if (!read) break;
      reads.push_back(*read);
      if (read->empty()) break;
    }
    co_return reads;
  });
  ASSERT_FALSE(some.empty());
  EXPECT_TRUE(some.back().empty());
  // How the bytes are split between reads is not fixed, so only the size limit and the joined
  // content are checked.
  std::vector<std::uint8_t> joined;
  for (const auto& read : some) {
    EXPECT_LE(read.size(), 2u);
    joined.insert(joined.end(), read.begin(), read.end());
  }
  EXPECT_EQ(joined, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

// A dials the address of B but names the key of C, so B answers with a valid key that is not the
// expected one.
TEST(Connection, DiallerAcceptsOnlyTheDialledKey) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  Endpoint c = loop.endpoint(test::kHostNames);
  // B must be accepting while A dials, or the dial would not get as far as B's key.
  auto accepted = loop.spawn([&]() -> asio::awaitable<std::expected<Connection, AppError>> {
    auto incoming = co_await b.accept();
    if (!incoming) co_return std::unexpected(std::move(incoming.error()));
    co_return co_await incoming->handshake(test::kHandshakeLimit);
  });
  auto dialled = loop.run([&] { return a.connect(c.key(), b.local_addresses(), "zintu/remote/1", test::kHandshakeLimit); });
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().text(), kWrongPeerKey);
  // B never gets a connection either: the dialler refused the handshake.
  auto on_b = accepted.get();
  ASSERT_FALSE(on_b);
}

TEST(Connection, UnlistedProtocolNamesCompleteWithoutAName) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  // A different case, a longer name and an empty one: names match whole and exactly. The handshake
  // still completes, and A's key is proven without an agreed name.
  for (std::string offered : {"zintu/Remote/1", "zintu/remote/12", ""}) {
    test::Pair pair = test::connect(loop, a, b, offered);
    EXPECT_EQ(pair.accepted.alpn(), std::nullopt) << offered;
    EXPECT_EQ(pair.accepted.peer_key(), a.key()) << offered;
  }
  // The same endpoints still agree on a listed name afterwards, so the earlier misses come from
  // the names alone.
  test::Pair enroll = test::connect(loop, a, b, "zintu/enroll/1");
  EXPECT_EQ(enroll.accepted.alpn(), std::optional<std::string>("zintu/enroll/1"));
}

TEST(Connection, DialTriesTheAddressesInOrder) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  // A socket that reads nothing: the first address never answers.
  boost::asio::ip::udp::socket silent(loop.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The socket stays open through the test to hold its port. On a closed port the system could
  // report the failure at once, and the dial would not meet silence.
  const os::SocketAddress dead{.ip = {127, 0, 0, 1}, .port = silent.local_endpoint().port()};
  auto accepted = loop.spawn([&]() -> asio::awaitable<std::expected<Connection, AppError>> {
    auto incoming = co_await b.accept();
    if (!incoming) co_return std::unexpected(std::move(incoming.error()));
    co_return co_await incoming->handshake(test::kHandshakeLimit);
  });
  // The silent address comes first, so success means the dial went on to the second one.
  auto dialled = loop.run([&] {
    return a.connect(b.key(), {dead, b.local_addresses()[0]}, "zintu/remote/1", std::chrono::seconds(2));
  });
  ASSERT_TRUE(dialled) << dialled.error().text();
  EXPECT_EQ(dialled->peer_key(), b.key());
  ASSERT_TRUE(accepted.get());

  // With the silent address alone there is nothing to fall back on, and the dial ends with the
  // timeout text.
  auto nowhere = loop.run([&] { return a.connect(b.key(), {dead}, "zintu/remote/1", std::chrono::milliseconds(300)); });
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), kHandshakeTimedOut);
}

// The dial is answered with a refusal, not left to run out of time, which would give
// kHandshakeTimedOut instead. Nothing calls accept() on B here.
TEST(Connection, AnEndpointWithoutNamesAcceptsNothing) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint({});
  auto dialled = loop.run([&] { return a.connect(b.key(), b.local_addresses(), "zintu/remote/1", test::kHandshakeLimit); });
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().text(), "the peer refused the connection");
}

TEST(Connection, ManyStreamsEchoAtOnce) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair pair = test::connect(loop, a, b);
  constexpr int kStreams = 12;
  // B echoes every stream it accepts, each on its own coroutine.
  std::vector<std::future<bool>> echoes;
  // Which coroutine gets which stream is not fixed, and need not be: each sends back whatever it
  // reads.
  for (int i = 0; i < kStreams; ++i) {
    echoes.push_back(loop.spawn([&]() -> asio::awaitable<bool> {
      auto stream = co_await pair.accepted.accept_bi();
      if (!stream) co_return false;
      for (;;) {
        auto read = co_await stream->receive.read_some(64 << 10);
        if (!read) co_return false;
        // The client's end of stream is passed on by finishing this side too; the client's last
        // read waits for it.
        if (read->empty()) co_return stream->send.finish().has_value();
        if (!co_await stream->send.write_all(*read)) co_return false;
      }
    }));
  }
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < kStreams; ++i) {
    // `i` is captured by value because the coroutine may run after the loop variable has changed
    // or gone.
    clients.push_back(loop.spawn([&, i]() -> asio::awaitable<bool> {
      // Sizes run from 262144 bytes for stream 0 to 273144 for stream 11. The contents share a
      // common beginning, so it is the length that exposes an echo delivered to the wrong stream.
      const std::vector<std::uint8_t> sent = pattern((256 << 10) + static_cast<std::size_t>(i) * 1000);
      auto stream = co_await pair.dialled.open_bi();
      if (!stream) co_return false;
      if (!co_await stream->send.write_all(sent)) co_return false;
      if (!stream->send.finish()) co_return false;
      auto back = co_await stream->receive.read_exact(sent.size());
      auto end = co_await stream->receive.read_exact(1);
      co_return back && *back && **back == sent && end && !*end;
    }));
  }
  // EXPECT, not ASSERT, so every future is waited for even after a failure, before `pair` goes
  // away.
  for (auto& client : clients) EXPECT_TRUE(client.get());
  for (auto& echo : echoes) EXPECT_TRUE(echo.get());
}

TEST(Connection, Ipv6LoopbackWorksWhereTheMachineHasIt) {
  Loop loop;
  const os::SocketAddress v6{.v6 = true, .ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  // Bound directly, since loop.endpoint() returns a bare Endpoint: the error here is what lets a
  // machine without IPv6 skip the test.
  auto b = Endpoint::bind(loop.executor(), {.key = SecretKey::generate(), .alpns = test::kHostNames, .bind_policy = BindPolicy::Addresses, .bind = {v6}});
  if (!b) GTEST_SKIP() << "no ::1 here: " << b.error().text();
  Endpoint a = loop.endpoint({}, {.key = SecretKey::generate(),
                                        .bind_policy = BindPolicy::Addresses,
                                        .bind = {v6, os::SocketAddress{.ip = {127, 0, 0, 1}}}});
  // Both addresses are bound, and they are listed in the order given, with the IPv6 one first.
  ASSERT_EQ(a.local_addresses().size(), 2u);
  EXPECT_TRUE(a.local_addresses()[0].v6);
  test::Pair pair = test::connect(loop, a, *b);
  EXPECT_EQ(pair.accepted.peer_key(), a.key());
  EXPECT_TRUE(pair.dialled.close_reason() == std::nullopt);
}

TEST(Connection, BytesArriveIntactThroughLossAndReordering) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::LossyProxy proxy(b.local_addresses()[0]);
  auto accepted = loop.spawn([&]() -> asio::awaitable<std::expected<Connection, AppError>> {
    auto incoming = co_await b.accept();
    if (!incoming) co_return std::unexpected(std::move(incoming.error()));
    co_return co_await incoming->handshake(test::kHandshakeLimit);
  });
  // The address dialled is the proxy's, while the key is B's: the peer is identified by its key,
  // not by where its packets come from.
  auto dialled = loop.run([&] { return a.connect(b.key(), {proxy.address()}, "zintu/remote/1", test::kHandshakeLimit); });
  ASSERT_TRUE(dialled) << dialled.error().text();
  auto on_b = accepted.get();
  ASSERT_TRUE(on_b) << on_b.error().text();

  // 4 MiB, enough for many packets to cross the proxy.
  const std::vector<std::uint8_t> sent = pattern(4 << 20);
  auto received = loop.spawn([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto stream = co_await on_b->accept_bi();
    if (!stream) co_return std::vector<std::uint8_t>{};
    auto body = co_await stream->receive.read_exact(sent.size());
    if (!body || !*body) co_return std::vector<std::uint8_t>{};
    co_return std::move(**body);
  });
  auto written = loop.run([&]() -> asio::awaitable<std::expected<void, TransportError>> {
    auto stream = co_await dialled->open_bi();
    if (!stream) co_return std::unexpected(stream.error());
    auto wrote = co_await stream->send.write_all(sent);
    if (!wrote) co_return wrote;
    (void)stream->send.finish();
    // Awaited last, so that a failure after the final write also reaches `written`.
    co_return co_await stream->send.acknowledged();
  });
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_TRUE(received.get() == sent);
}

}  // namespace
}  // namespace zintu::p2p::connection_test
