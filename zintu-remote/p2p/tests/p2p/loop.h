#pragma once
// The transport tests' runtime: an I/O context run by two threads, as the
// remote service runs the transport, and helpers to make endpoints on
// 127.0.0.1 and to run a coroutine to its end from the test's thread.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "zintu/p2p/endpoint.h"

// GCC 12 gives the frame it builds for a coroutine taking or holding a type
// of an anonymous namespace (here, or in the caller's file) linkage of its own,
// and warns of that frame, which nothing ever names, when the coroutine is
// defined in a file included into another (a header, or a unity build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace zintu::p2p::test {

class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    // What the test's endpoints and relays left behind ends on its own once
    // they are closed; wait a little for it, then stop what still waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  //! Starts the coroutine `make()` returns on the loop; its result arrives in
  //! the future. `make` (a lambda whose captures the coroutine uses) lives
  //! until the coroutine ends.
  template <class Make>
  auto spawn(Make make) {
    using T = typename decltype(make())::value_type;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, deliver<T>(promise, std::move(make)), boost::asio::detached);
    return future;
  }
  //! Runs the coroutine `make()` returns on the loop and returns its result.
  template <class Make>
  auto run(Make make) {
    return spawn(std::move(make)).get();
  }

  //! An endpoint with a fresh key on 127.0.0.1, port chosen by the system.
  Endpoint endpoint(std::vector<std::string> alpns, EndpointOptions options = {.key = SecretKey::generate()}) {
    options.alpns = std::move(alpns);
    auto endpoint = Endpoint::bind(executor(), std::move(options));
    if (!endpoint) throw std::runtime_error(endpoint.error().text());
    return std::move(*endpoint);
  }

 private:
  template <class T, class Make>
  static boost::asio::awaitable<void> deliver(std::shared_ptr<std::promise<T>> promise, Make make) {
    if constexpr (std::is_void_v<T>) {
      co_await make();
      promise->set_value();
    } else {
      promise->set_value(co_await make());
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline const std::vector<std::string> kHostNames = {"zintu/remote/1", "zintu/enroll/1"};
inline constexpr std::chrono::milliseconds kHandshakeLimit{10'000};

//! A connected pair: `dialled` is A's connection to B, `accepted` B's.
struct Pair {
  Connection dialled;
  Connection accepted;
};

//! Dials `b` from `a` with `alpn` and accepts on `b`; both handshakes complete.
inline Pair connect(Loop& loop, Endpoint& a, Endpoint& b, std::string alpn = "zintu/remote/1") {
  auto accepted = loop.spawn([&b]() -> boost::asio::awaitable<std::expected<Connection, AppError>> {
    auto incoming = co_await b.accept();
    if (!incoming) co_return std::unexpected(std::move(incoming.error()));
    co_return co_await incoming->handshake(kHandshakeLimit);
  });
  auto dialled = loop.run([&] { return a.connect(b.key(), b.local_addresses(), alpn, kHandshakeLimit); });
  auto accepted_connection = accepted.get();
  if (!dialled) throw std::runtime_error("connect: " + dialled.error().text());
  if (!accepted_connection) throw std::runtime_error("accept: " + accepted_connection.error().text());
  return Pair{std::move(*dialled), std::move(*accepted_connection)};
}

}  // namespace zintu::p2p::test

#pragma GCC diagnostic pop
