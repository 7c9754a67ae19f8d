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
//       the relay took it in, else "not ready" and exits 1, saying on its
//       error output what was tried and what answered. A URL that names no
//       relay is a wrong word, as are the others (usage, status 2).

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zintu/p2p/endpoint.h"
#include "zintu/p2p/relay_server.h"

namespace asio = boost::asio;
using namespace zintu;

namespace {

constexpr std::string_view kUsage =
    "Usage: zintu-p2p-relay serve CERT KEY [PORT] | silent [PORT] | probe URL MILLISECONDS\n";

// A word that is wholly a number of at most `most`, digits only.
template <class Number>
std::optional<Number> whole_number(std::string_view word, Number most) {
  Number value{};
  const char* end = word.data() + word.size();
  auto [at, error] = std::from_chars(word.data(), end, value);
  if (word.empty() || error != std::errc() || at != end || value > most) return std::nullopt;
  return value;
}

// The words after the mode, checked: `required` of them, then at most
// `optional` more.
struct Words {
  std::vector<std::string_view> words;
  std::string fault;
};
Words words_of(int argc, char** argv, std::size_t required, std::size_t optional) {
  Words out;
  for (int i = 2; i < argc; ++i) out.words.emplace_back(argv[i]);
  if (out.words.size() < required) {
    out.fault = "missing words";
  } else if (out.words.size() > required + optional) {
    out.fault = fmt::format("unexpected word {}", out.words[required + optional]);
  }
  return out;
}

int usage(std::string_view fault) {
  std::cerr << "Error: " << fault << "\n\n" << kUsage;
  return 2;
}

// The port word at `index` of `words`, 0 when there is none.
std::optional<std::uint16_t> port_at(const Words& words, std::size_t index) {
  if (index >= words.words.size()) return std::uint16_t{0};
  return whole_number<std::uint16_t>(words.words[index], 65535);
}

int serve(int argc, char** argv) {
  const Words words = words_of(argc, argv, 2, 1);
  if (!words.fault.empty()) return usage(words.fault);
  const auto port = port_at(words, 2);
  if (!port) return usage(fmt::format("not a port from 0 to 65535: {}", words.words[2]));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int status = 0;
  {
    auto server = p2p::RelayServer::start(
        io.get_executor(), {.listen = os::SocketAddress{.ip = {127, 0, 0, 1}, .port = *port},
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
  const Words words = words_of(argc, argv, 0, 1);
  if (!words.fault.empty()) return usage(words.fault);
  const auto port = port_at(words, 0);
  if (!port) return usage(fmt::format("not a port from 0 to 65535: {}", words.words[0]));
  asio::io_context io;
  boost::system::error_code error;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), *port);
  acceptor.open(at.protocol(), error);
  // As the relay itself does: a port a relay has just left, still in
  // TIME_WAIT, is taken.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::cerr << "listening on 127.0.0.1:" << *port << ": " << error.message() << "\n";
    return 1;
  }
  std::cout << "ready " << acceptor.local_endpoint().port() << std::endl;
  // The connections wait in the backlog, accepted by the system, unanswered.
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}

int probe(int argc, char** argv) {
  const Words words = words_of(argc, argv, 2, 0);
  if (!words.fault.empty()) return usage(words.fault);
  auto url = p2p::RelayUrl::parse(words.words[0]);
  if (!url) return usage(url.error().text());
  const auto milliseconds = whole_number<std::uint32_t>(words.words[1], UINT32_MAX);
  if (!milliseconds) return usage(fmt::format("not a whole number of milliseconds: {}", words.words[1]));
  const auto limit = std::chrono::milliseconds(*milliseconds);
  const std::string url_text = url->url;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  bool ready = false;
  std::string why;
  {
    auto endpoint = p2p::Endpoint::bind(io.get_executor(), {.key = p2p::SecretKey::generate(),
                                                            .bind_policy = p2p::BindPolicy::RelayOnly,
                                                            .relay_policy = p2p::RelayPolicy::Custom,
                                                            .relays = {std::move(*url)}});
    if (endpoint) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!ready && std::chrono::steady_clock::now() < deadline) {
        auto status = endpoint->relay_status();
        ready = !status.entries.empty() && status.entries.front().ready;
        if (!status.entries.empty() && !status.entries.front().error.empty()) why = status.entries.front().error;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ready && why.empty()) why = fmt::format("relay {}: no answer within {} ms", url_text, *milliseconds);
    } else {
      why = endpoint.error().text();
    }
  }
  std::cout << (ready ? "ready" : "not ready") << std::endl;
  if (!ready) std::cerr << why << "\n";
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
  return usage(mode.empty() ? std::string("missing words") : fmt::format("unknown mode {}", mode));
}
