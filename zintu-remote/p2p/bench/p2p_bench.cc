// Throughput of one QUIC stream over loopback, directly and through a relay
// on loopback, against a TCP connection over loopback in the same run: 256 MiB
// each, reported as bytes per second.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "p2p/loop.h"
#include "p2p/test_authority.h"
#include "zintu/test_support/eventually.h"

namespace {

namespace asio = boost::asio;
using namespace zintu::p2p;

constexpr std::size_t kTotal = 256 << 20;
constexpr std::size_t kChunk = 1 << 20;

// Sends kTotal bytes from `pair.dialled` to `pair.accepted` on one stream per
// iteration.
void stream_through(benchmark::State& state, test::Loop& loop, test::Pair& pair) {
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    auto received = loop.spawn([&]() -> asio::awaitable<std::size_t> {
      auto stream = co_await pair.accepted.accept_bi();
      if (!stream) co_return 0;
      std::size_t total = 0;
      for (;;) {
        auto read = co_await stream->receive.read_some(kChunk);
        if (!read || read->empty()) break;
        total += read->size();
      }
      co_return total;
    });
    loop.run([&]() -> asio::awaitable<void> {
      auto stream = co_await pair.dialled.open_bi();
      if (!stream) co_return;
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
        if (!co_await stream->send.write_all(chunk)) co_return;
      }
      (void)stream->send.finish();
    });
    if (received.get() != kTotal) state.SkipWithError("the stream lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_QuicStream(benchmark::State& state) {
  test::Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair pair = test::connect(loop, a, b);
  stream_through(state, loop, pair);
}
BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_QuicStreamThroughRelay(benchmark::State& state) {
  test::TestAuthority authority;
  test::Loop loop;
  auto relay = RelayServer::start(loop.executor(), authority.server());
  if (!relay) {
    state.SkipWithError(relay.error().text().c_str());
    return;
  }
  const RelayUrl url{"https://127.0.0.1:" + std::to_string(relay->address().port)};
  const auto relayed = [&] {
    return EndpointOptions{.key = SecretKey::generate(),
                           .bind_policy = BindPolicy::RelayOnly,
                           .relay_policy = RelayPolicy::Custom,
                           .relays = {url},
                           .relay_roots = authority.roots()};
  };
  Endpoint a = loop.endpoint({}, relayed());
  Endpoint b = loop.endpoint(test::kHostNames, relayed());
  const auto ready = [](const Endpoint& e) {
    auto status = e.relay_status();
    return !status.entries.empty() && status.entries.front().ready;
  };
  if (!zintu::test_support::eventually([&] { return ready(a) && ready(b); })) {
    state.SkipWithError("the relay did not take the endpoints in");
    return;
  }
  auto accepted = loop.spawn([&b]() -> asio::awaitable<std::expected<Connection, zintu::AppError>> {
    auto incoming = co_await b.accept();
    if (!incoming) co_return std::unexpected(std::move(incoming.error()));
    co_return co_await incoming->handshake(test::kHandshakeLimit);
  });
  auto dialled = loop.run([&] { return a.connect(b.current_address(), "zintu/remote/1", test::kHandshakeLimit); });
  auto accepted_connection = accepted.get();
  if (!dialled || !accepted_connection) {
    state.SkipWithError("no connection through the relay");
    return;
  }
  test::Pair pair{std::move(*dialled), std::move(*accepted_connection)};
  stream_through(state, loop, pair);
}
BENCHMARK(BM_QuicStreamThroughRelay)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TcpLoopback(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  std::vector<std::uint8_t> buffer(kChunk);
  for (auto _ : state) {
    std::jthread writer([&] {
      for (std::size_t sent = 0; sent < kTotal;) {
        ssize_t n = ::send(client, chunk.data(), std::min(kChunk, kTotal - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
      }
    });
    std::size_t total = 0;
    while (total < kTotal) {
      ssize_t n = ::recv(server, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    if (total != kTotal) state.SkipWithError("the socket lost bytes");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  ::close(server);
  ::close(client);
  ::close(listener);
}
BENCHMARK(BM_TcpLoopback)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
