// Throughput of one QUIC stream over loopback, against a TCP connection over
// loopback in the same run: 256 MiB each, reported as bytes per second.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "p2p/loop.h"

namespace {

namespace asio = boost::asio;
using namespace zintu::p2p;

constexpr std::size_t kTotal = 256 << 20;
constexpr std::size_t kChunk = 1 << 20;

void BM_QuicStream(benchmark::State& state) {
  test::Loop loop;
  Endpoint a = loop.endpoint({});
  Endpoint b = loop.endpoint(test::kHostNames);
  test::Pair pair = test::connect(loop, a, b);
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
BENCHMARK(BM_QuicStream)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
