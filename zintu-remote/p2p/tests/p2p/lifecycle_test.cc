#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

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

// A plain UDP socket on 127.0.0.1 whose receives give up after two seconds.
class RawUdp {
 public:
  RawUdp() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_storage storage{};
    const unsigned length = os::SocketAddress{.ip = {127, 0, 0, 1}}.to_sockaddr(storage);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length);
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawUdp() { ::close(fd_); }
  os::SocketAddress address() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    return os::SocketAddress::from_sockaddr(storage);
  }
  void send(const os::SocketAddress& to, std::span<const std::uint8_t> bytes) const {
    sockaddr_storage storage{};
    const unsigned length = to.to_sockaddr(storage);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&storage), length);
  }
  //! The next datagram and where it came from; nothing after the time-out.
  std::optional<std::pair<std::vector<std::uint8_t>, os::SocketAddress>> receive() const {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return std::pair{std::move(buffer), os::SocketAddress::from_sockaddr(from)};
  }

 private:
  int fd_;
};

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

  // Once A has read B's half to its end, B's stop closes the stream at once,
  // and A's write tells the peer's code.
  auto coded = loop.run([&]() -> asio::awaitable<std::expected<void, TransportError>> {
    auto stream = co_await pair.dialled.open_bi();
    (void)co_await stream->send.write_all(std::span(data).first(10));
    auto incoming = co_await pair.accepted.accept_bi();
    (void)incoming->send.finish();
    auto end = co_await stream->receive.read_exact(1);
    if (!end || *end) co_return std::unexpected(TransportError{.text = "no end of B's half"});
    incoming->receive.stop(9);
    for (;;) {
      auto wrote = co_await stream->send.write_all(std::span(data).first(10));
      if (!wrote) co_return wrote;
    }
  });
  ASSERT_FALSE(coded);
  EXPECT_EQ(coded.error().kind, TransportError::Kind::Stopped);
  EXPECT_EQ(coded.error().code, 9u);
  EXPECT_EQ(coded.error().text, "stream stopped by the peer with code 9");
}

// A request stream whose answering side let go before the asking side came
// back to it (it stopped reading, or closed the connection once its answer
// was acknowledged): the answer that came first is still read whole, then the
// end of the stream.
TEST(Lifecycle, AnAnswerThatCameBeforeTheStopOrTheCloseIsStillRead) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  const std::string request = "request";
  const std::string answer = "answer";
  for (const bool closing : {false, true}) {
    test::Pair pair = test::connect(loop, a, b);
    auto read = loop.run([&]() -> asio::awaitable<std::string> {
      auto stream = co_await pair.dialled.open_bi();
      if (!stream) co_return "open: " + stream.error().text;
      (void)co_await stream->send.write_all(bytes_of(request));
      auto incoming = co_await pair.accepted.accept_bi();
      if (!incoming) co_return "accept: " + incoming.error().text;
      (void)co_await incoming->receive.read_exact(request.size());
      (void)co_await incoming->send.write_all(bytes_of(answer));
      (void)incoming->send.finish();
      if (closing) {
        (void)co_await incoming->send.acknowledged();
        pair.accepted.close(0, {});
        (void)co_await pair.dialled.closed();
      } else {
        incoming->receive.stop(0);
        // A learns of the stop through a refused write.
        for (;;) {
          if (!co_await stream->send.write_all(bytes_of(request))) break;
        }
      }
      auto got = co_await stream->receive.read_exact(answer.size());
      if (!got) co_return "read: " + got.error().text;
      if (!*got) co_return std::string("no answer");
      auto end = co_await stream->receive.read_exact(1);
      if (!end) co_return "end: " + end.error().text;
      co_return std::string((*got)->begin(), (*got)->end()) + (*end ? " and more" : " then the end");
    });
    EXPECT_EQ(read, "answer then the end") << (closing ? "closed" : "stopped");
  }
}

TEST(Lifecycle, VersionNegotiationBothWays) {
  Loop loop;
  Endpoint b = loop.endpoint(test::kHostNames);
  // A first packet of a version B does not speak is answered with the
  // versions B does speak.
  RawUdp raw;
  std::vector<std::uint8_t> initial(1200, 0);
  const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 1, 1, 1, 1, 1, 1, 1, 8, 2, 2, 2, 2, 2, 2, 2, 2};
  std::copy(std::begin(head), std::end(head), initial.begin());
  raw.send(b.local_addresses()[0], initial);
  auto answer = raw.receive();
  ASSERT_TRUE(answer);
  const std::vector<std::uint8_t>& vn = answer->first;
  ASSERT_GE(vn.size(), 27u);
  EXPECT_TRUE(vn[0] & 0x80);
  EXPECT_EQ(std::vector<std::uint8_t>(vn.begin() + 1, vn.begin() + 5), std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(vn[5], 8);
  EXPECT_EQ(vn[6], 2);  // B's answer goes to the sender's connection ID
  const std::vector<std::uint8_t> v1 = {0, 0, 0, 1};
  EXPECT_TRUE(std::search(vn.begin() + 23, vn.end(), v1.begin(), v1.end()) != vn.end());

  // A dialler answered with versions it does not speak gives up with our text.
  Endpoint a = loop.endpoint({});
  RawUdp server;
  std::jthread answering([&] {
    auto first = server.receive();
    if (!first) return;
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, first->first.data(), first->first.size(), 16) != 0) return;
    const std::uint32_t only[] = {0x1a2a3a4a};
    std::vector<std::uint8_t> out(256);
    ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), 0, vc.scid, vc.scidlen, vc.dcid,
                                                           vc.dcidlen, only, 1);
    out.resize(static_cast<std::size_t>(n));
    server.send(first->second, out);
  });
  auto dialled = loop.run([&] { return a.connect(b.key(), {server.address()}, "zintu/remote/1", test::kHandshakeLimit); });
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().text(), "no QUIC version in common with the peer");
}

TEST(Lifecycle, AnEndpointRestartedWithItsKeyResetsWhatItForgot) {
  Loop loop;
  const SecretKey key = SecretKey::generate();
  Endpoint a = loop.endpoint({});
  auto b = std::make_optional(loop.endpoint(test::kHostNames, {.key = key}));
  test::Pair pair = test::connect(loop, a, *b);
  const os::SocketAddress address = b->local_addresses()[0];
  // B goes away without a word, and comes back on its port with its key.
  b.reset();
  Endpoint again = loop.endpoint(test::kHostNames, {.key = key, .bind_policy = BindPolicy::Addresses, .bind = {address}});
  auto written = loop.run([&]() -> asio::awaitable<std::expected<BiStream, TransportError>> {
    auto stream = co_await pair.dialled.open_bi();
    if (stream) (void)co_await stream->send.write_all(bytes_of("are you there"));
    co_return stream;
  });
  ASSERT_TRUE(written);
  ConnectionEnd end = loop.run([&] { return pair.dialled.closed(); });
  EXPECT_EQ(end.kind, ConnectionEnd::Kind::Other);
  EXPECT_EQ(end.text, "the peer reset the connection (stateless reset)");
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

// Runs `work` to its end and keeps its result in `out`.
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> work, std::optional<T>& out) {
  out.emplace(co_await std::move(work));
}

// An operation can first run after the handle it was called on is gone: a
// task spawned for a race that ended first starts on its own later. Each
// operation is started here on a context that is not yet running, its
// handle destroyed, and only then the context run: every operation must end
// on the state it took at the call, the endpoint's stop reported.
TEST(Lifecycle, OperationsOutliveTheHandlesThatStartedThem) {
  Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair pair = test::connect(loop, a, b);
  auto opened = loop.run([&] { return pair.dialled.open_bi(); });
  ASSERT_TRUE(opened);

  asio::io_context later;
  auto endpoint = std::make_unique<Endpoint>(*Endpoint::bind(later.get_executor(), {.key = SecretKey::generate()}));
  auto connection = std::make_unique<Connection>(std::move(pair.dialled));
  auto send = std::make_unique<SendStream>(std::move(opened->send));
  auto receive = std::make_unique<ReceiveStream>(std::move(opened->receive));
  const std::uint8_t byte = 7;

  std::optional<RelayStatus> status;
  std::optional<std::expected<Incoming, AppError>> accepted;
  std::optional<std::expected<Connection, AppError>> dialled;
  std::optional<std::expected<Connection, AppError>> dialled_by_address;
  std::optional<std::expected<BiStream, TransportError>> bi_opened;
  std::optional<std::expected<BiStream, TransportError>> bi_accepted;
  std::optional<ConnectionEnd> end;
  std::optional<std::expected<void, TransportError>> written;
  std::optional<std::expected<void, TransportError>> acknowledged;
  std::optional<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> read_exactly;
  std::optional<std::expected<std::vector<std::uint8_t>, TransportError>> read;
  bool closed = false;

  asio::co_spawn(later, keep(endpoint->relay_status_changed(0), status), asio::detached);
  asio::co_spawn(later, keep(endpoint->accept(), accepted), asio::detached);
  asio::co_spawn(later, keep(endpoint->connect(b.key(), b.local_addresses(), "", test::kHandshakeLimit), dialled),
                 asio::detached);
  asio::co_spawn(later, keep(endpoint->connect(b.current_address(), "", test::kHandshakeLimit), dialled_by_address),
                 asio::detached);
  asio::co_spawn(later, [](asio::awaitable<void> close, bool& done) -> asio::awaitable<void> {
    co_await std::move(close);
    done = true;
  }(endpoint->close(), closed), asio::detached);
  asio::co_spawn(later, keep(connection->open_bi(), bi_opened), asio::detached);
  asio::co_spawn(later, keep(connection->accept_bi(), bi_accepted), asio::detached);
  asio::co_spawn(later, keep(connection->closed(), end), asio::detached);
  asio::co_spawn(later, keep(send->write_all({&byte, 1}), written), asio::detached);
  asio::co_spawn(later, keep(send->acknowledged(), acknowledged), asio::detached);
  asio::co_spawn(later, keep(receive->read_exact(4), read_exactly), asio::detached);
  asio::co_spawn(later, keep(receive->read_some(4), read), asio::detached);

  endpoint.reset();
  connection->close(0, {});
  connection.reset();
  send.reset();
  receive.reset();
  later.run();

  ASSERT_TRUE(status);
  EXPECT_TRUE(status->entries.empty());
  ASSERT_TRUE(accepted && !*accepted);
  EXPECT_EQ(accepted->error().text(), kAcceptsNoMore);
  ASSERT_TRUE(dialled && !*dialled);
  EXPECT_EQ(dialled->error().text(), kEndpointClosed);
  ASSERT_TRUE(dialled_by_address && !*dialled_by_address);
  EXPECT_EQ(dialled_by_address->error().text(), kEndpointClosed);
  EXPECT_TRUE(closed);
  ASSERT_TRUE(bi_opened && !*bi_opened);
  EXPECT_EQ(bi_opened->error().kind, TransportError::Kind::ConnectionEnded);
  ASSERT_TRUE(bi_accepted && !*bi_accepted);
  EXPECT_EQ(bi_accepted->error().kind, TransportError::Kind::ConnectionEnded);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, ConnectionEnd::Kind::LocalClose);
  ASSERT_TRUE(written && !*written);
  EXPECT_EQ(written->error().kind, TransportError::Kind::ConnectionEnded);
  ASSERT_TRUE(acknowledged);
  ASSERT_TRUE(read_exactly && !*read_exactly);
  EXPECT_EQ(read_exactly->error().kind, TransportError::Kind::ConnectionEnded);
  ASSERT_TRUE(read && !*read);
  EXPECT_EQ(read->error().kind, TransportError::Kind::ConnectionEnded);
}

}  // namespace
}  // namespace zintu::p2p::lifecycle_test
