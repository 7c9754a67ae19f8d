// The relay between a Grok terminal's "leader.sock" and its leader's
// "backend.sock". Client bytes pass unchanged; backend frames (a 4-byte
// big-endian length and a JSON body) pass one by one, except the backend's
// shutdown messages, which are withheld. When the backend side ends or fails,
// the client is kept open and silent rather than closed, so the Grok terminal
// does not take the leader's end for its own.
//
// Everything runs on one thread: the accept loop, a stop watcher and two
// coroutines per connection (one per direction) share the proxy's state
// without locks.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>
#include <utility>
#include <vector>

#include "provider_terminals/grok_proxy.h"
#include "provider_terminals/os_error.h"
#include "zintu/json/reader.h"
#include "zintu/os/io.h"
#include "zintu/os/worker_thread.h"

namespace zintu::provider_terminals {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using Socket = boost::asio::local::stream_protocol::socket;

constexpr int kListenBacklog = 128;
constexpr std::size_t kCopyBuffer = 8192;

// Whether a small backend frame is one of the leader's shutdown messages.
bool is_shutdown_message(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value) return false;
  const json::Object* object = value->if_object();
  const json::Value* type = object ? object->find("type") : nullptr;
  const auto* text = type ? type->if_string() : nullptr;
  return text && (*text == "shutdown" || *text == "shutting_down");
}

struct ProxyState;

// One relayed client. `quiet` is never set to expire: a direction that has
// gone quiet waits on it until the connection ends.
struct Connection {
  Connection(ProxyState& proxy, Socket client);

  // Closes both sockets and wakes every waiter; the coroutines then return.
  void end() {
    if (ended) return;
    ended = true;
    boost::system::error_code ignored;
    client.close(ignored);
    backend.close(ignored);
    quiet.cancel();
  }

  ProxyState& proxy;
  Socket client;
  Socket backend;
  boost::asio::steady_timer quiet;
  bool ended = false;
  int running = 0;  // coroutines of this connection still running
};

struct ProxyState {
  ProxyState(boost::asio::io_context& context, std::string backend_path)
      : context(context), acceptor(context), backend_path(std::move(backend_path)), stop(context),
        slot_freed(context, boost::asio::steady_timer::time_point::max()) {}

  void shut_down() {
    if (stopping) return;
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    stop.close(ignored);
    slot_freed.cancel();
    for (auto& connection : connections) connection->end();
  }

  boost::asio::io_context& context;
  boost::asio::local::stream_protocol::acceptor acceptor;
  std::string backend_path;
  boost::asio::posix::stream_descriptor stop;
  boost::asio::steady_timer slot_freed;  // cancelled when a connection finishes
  std::list<std::shared_ptr<Connection>> connections;
  bool stopping = false;
};

Connection::Connection(ProxyState& proxy, Socket client)
    : proxy(proxy), client(std::move(client)), backend(proxy.context),
      quiet(proxy.context, boost::asio::steady_timer::time_point::max()) {}

// Runs one coroutine of a connection; the last of them to return removes the
// connection and frees its slot (one that ended abnormally counts the same).
void spawn_part(const std::shared_ptr<Connection>& c, awaitable<void> part) {
  ++c->running;
  boost::asio::co_spawn(c->proxy.context, std::move(part), [c](std::exception_ptr) {
    if (--c->running != 0) return;
    ProxyState& proxy = c->proxy;
    c->end();
    proxy.connections.remove(c);
    proxy.slot_freed.cancel();
  });
}

// Waits until the connection ends.
awaitable<void> go_quiet(std::shared_ptr<Connection> c) {
  if (c->ended) co_return;
  boost::system::error_code ec;
  co_await c->quiet.async_wait(boost::asio::redirect_error(use_awaitable, ec));
}

awaitable<void> client_to_backend(std::shared_ptr<Connection> c) {
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await c->client.async_read_some(boost::asio::buffer(buffer), boost::asio::redirect_error(use_awaitable, ec));
    if (c->ended) co_return;
    if (ec == boost::asio::error::eof) {
      c->end();
      co_return;
    }
    if (ec) break;
    co_await boost::asio::async_write(c->backend, boost::asio::buffer(buffer.data(), n), boost::asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  co_await go_quiet(c);
}

awaitable<void> backend_to_client(std::shared_ptr<Connection> c) {
  for (;;) {
    std::array<unsigned char, 4> header{};
    boost::system::error_code ec;
    co_await boost::asio::async_read(c->backend, boost::asio::buffer(header), boost::asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                          (std::size_t{header[2]} << 8) | std::size_t{header[3]};
    if (n > kMostRelayedFrame) break;
    std::vector<char> body(n);
    co_await boost::asio::async_read(c->backend, boost::asio::buffer(body), boost::asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (n <= kMostExaminedBody && is_shutdown_message(std::string_view(body.data(), body.size()))) break;
    const std::array<boost::asio::const_buffer, 2> frame{boost::asio::buffer(header), boost::asio::buffer(body)};
    co_await boost::asio::async_write(c->client, frame, boost::asio::redirect_error(use_awaitable, ec));
    if (ec) {
      c->end();
      co_return;
    }
  }
  co_await go_quiet(c);
}

awaitable<void> connect_backend(std::shared_ptr<Connection> c) {
  boost::system::error_code ec;
  try {
    co_await c->backend.async_connect(boost::asio::local::stream_protocol::endpoint(c->proxy.backend_path),
                                      boost::asio::redirect_error(use_awaitable, ec));
  } catch (const std::exception&) {
    ec = boost::asio::error::invalid_argument;  // a path too long for a socket address
  }
  if (ec) {
    co_await go_quiet(c);
    co_return;
  }
  if (c->ended) co_return;
  spawn_part(c, backend_to_client(c));
  co_await client_to_backend(c);
}

awaitable<void> watch_stop(ProxyState& proxy) {
  char byte = 0;
  boost::system::error_code ec;
  co_await proxy.stop.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::redirect_error(use_awaitable, ec));
  proxy.shut_down();
}

awaitable<void> accept_clients(ProxyState& proxy) {
  for (;;) {
    while (proxy.connections.size() >= kMostRelayedConnections && !proxy.stopping) {
      boost::system::error_code ec;
      proxy.slot_freed.expires_at(boost::asio::steady_timer::time_point::max());
      co_await proxy.slot_freed.async_wait(boost::asio::redirect_error(use_awaitable, ec));
    }
    if (proxy.stopping) co_return;
    boost::system::error_code ec;
    Socket client = co_await proxy.acceptor.async_accept(boost::asio::redirect_error(use_awaitable, ec));
    if (ec) {
      proxy.shut_down();
      co_return;
    }
    auto c = std::make_shared<Connection>(proxy, std::move(client));
    proxy.connections.push_back(c);
    spawn_part(c, connect_backend(c));
  }
}

void serve_grok_proxy(boost::asio::io_context& context, int listen_fd, std::string backend_path, int stop_fd) {
  ProxyState proxy(context, std::move(backend_path));
  boost::system::error_code ec;
  proxy.stop.assign(stop_fd, ec);
  if (ec) ::close(stop_fd);
  if (!ec) proxy.acceptor.assign(boost::asio::local::stream_protocol(), listen_fd, ec);
  if (ec) {
    ::close(listen_fd);
    return;
  }
  boost::asio::co_spawn(context, watch_stop(proxy), boost::asio::detached);
  boost::asio::co_spawn(context, accept_clients(proxy), boost::asio::detached);
  context.run();
}

}  // namespace

GrokProxy& GrokProxy::operator=(GrokProxy&& other) noexcept {
  if (this != &other) {
    stop_.reset();
    (void)thread_.join(os::kDropWait, "closing the relayed Grok connections");
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

GrokProxy::~GrokProxy() {
  stop_.reset();
  (void)thread_.join(os::kDropWait, "closing the relayed Grok connections");
}

[[nodiscard]] std::expected<GrokProxy, AppError> start_grok_proxy(const std::string& client_path, const std::string& backend_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (client_path.size() >= sizeof address.sun_path) return std::unexpected(system_error(ENAMETOOLONG));
  std::memcpy(address.sun_path, client_path.data(), client_path.size());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return std::unexpected(system_error(errno));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), kListenBacklog) != 0) {
    return std::unexpected(system_error(errno));
  }
  auto stop = os::make_pipe();
  if (!stop) return std::unexpected(system_error(stop.error()));

  GrokProxy proxy;
  std::unique_ptr<boost::asio::io_context> context;
  try {
    context = std::make_unique<boost::asio::io_context>(1);
  } catch (const boost::system::system_error& e) {
    return std::unexpected(system_error(e.code().value()));
  }
  // The thread holds all it uses; its context goes before its end is told.
  auto thread = os::WorkerThread::start("zintu-grok-inbx", os::Overdue::Reap,
                                        [context = std::move(context), listen_fd = listener.get(), backend_path,
                                         stop_fd = stop->read.get()]() mutable {
                                          serve_grok_proxy(*context, listen_fd, std::move(backend_path), stop_fd);
                                        });
  if (!thread) return std::unexpected(std::move(thread.error()));
  proxy.thread_ = std::move(*thread);
  // The thread owns the listener and the stop pipe's read end now.
  listener.release();
  stop->read.release();
  proxy.stop_ = std::move(stop->write);
  return proxy;
}

}  // namespace zintu::provider_terminals
