// zintu-p2p-relay: the relay server of remote access, and a probe of a relay.
// A host whose transport.json names the relay, and the devices it invites,
// meet through it (the tests start it on loopback too).
//
//   zintu-p2p-relay serve CERT KEY [PORT]   a relay on 127.0.0.1; prints
//       "ready PORT", then answers each line "count" on standard input with
//       the number of datagrams forwarded; ends at the end of its input.
//   zintu-p2p-relay silent [PORT]           accepts TCP on 127.0.0.1 and never
//       answers; prints "ready PORT"; ends at the end of its input.
//   zintu-p2p-relay probe URL MILLISECONDS  a relay-only endpoint with that
//       relay and the default trust roots; prints "ready" and exits 0 once
//       the relay took it in, else "not ready" and exits 1.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "zintu/p2p/endpoint.h"
#include "zintu/p2p/relay_server.h"

namespace asio = boost::asio;
using namespace zintu;

namespace {

std::uint16_t port_of(int argc, char** argv, int index) {
  if (index >= argc) return 0;
  unsigned value = 0;
  std::from_chars(argv[index], argv[index] + std::strlen(argv[index]), value);
  return static_cast<std::uint16_t>(value);
}

int serve(int argc, char** argv) {
  if (argc < 4) return 2;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int status = 0;
  {
    auto server = p2p::RelayServer::start(
        io.get_executor(), {.listen = os::SocketAddress{.ip = {127, 0, 0, 1}, .port = port_of(argc, argv, 4)},
                            .certificate_file = argv[2],
                            .key_file = argv[3]});
    if (!server) {
      std::cerr << server.error().text() << "\n";
      status = 1;
    } else {
      std::cout << "ready " << server->address().port << std::endl;
      for (std::string line; std::getline(std::cin, line);) {
        if (line == "count") std::cout << server->forwarded() << std::endl;
      }
    }
  }
  work.reset();
  io.stop();
  runner.join();
  return status;
}

int silent(int argc, char** argv) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port_of(argc, argv, 2)});
  std::cout << "ready " << acceptor.local_endpoint().port() << std::endl;
  // The connections wait in the backlog, accepted by the system, unanswered.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

int probe(int argc, char** argv) {
  if (argc < 4) return 2;
  const auto limit = std::chrono::milliseconds(std::stoi(argv[3]));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  bool ready = false;
  {
    auto endpoint = p2p::Endpoint::bind(io.get_executor(), {.key = p2p::SecretKey::generate(),
                                                            .bind_policy = p2p::BindPolicy::RelayOnly,
                                                            .relay_policy = p2p::RelayPolicy::Custom,
                                                            .relays = {p2p::RelayUrl{argv[2]}}});
    if (endpoint) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!ready && std::chrono::steady_clock::now() < deadline) {
        auto status = endpoint->relay_status();
        ready = !status.entries.empty() && status.entries.front().ready;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  std::cout << (ready ? "ready" : "not ready") << std::endl;
  work.reset();
  io.stop();
  runner.join();
  return ready ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve(argc, argv);
  if (mode == "silent") return silent(argc, argv);
  if (mode == "probe") return probe(argc, argv);
  std::cerr << "usage: zintu-p2p-relay serve CERT KEY [PORT] | silent [PORT] | probe URL MILLISECONDS\n";
  return 2;
}
