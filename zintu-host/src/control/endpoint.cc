#include "control/endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "host/control_authority.h"
#include "control/control_host.h"
#include "control/dispatch.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/connection_registry.h"
#include "zintu/os/threads.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/wakeup.h"

namespace zintu::control {
namespace {

AppError os_error(int err) { return AppError::from_failure(os_failure(err)); }

std::string simple_uuid() {
  std::string text = new_id().to_string();
  std::erase(text, '-');
  return text;
}

// How long a connection thread with nothing to serve waits for the next
// connection before it ends.
constexpr std::chrono::seconds kIdleThreadLinger{10};
// Once every socket is shut down, a thread that runs no request ends at once;
// the stop waits this long for that.
constexpr std::chrono::milliseconds kThreadsEndWithin{250};

}  // namespace

// The accepted connections not yet taken by a thread, and the threads that
// serve them. A thread serves one connection at a time and waits for the next
// one afterwards, so that a busy endpoint does not start a thread (and fault
// in its stack and heap) for every request. Every thread is joined: by the
// accept thread once it has ended, and at the latest when the endpoint stops.
struct ControlEndpointState {
  ControlEndpointState(std::weak_ptr<ControlHost> host, std::chrono::milliseconds idle_limit)
      : host(std::move(host)), idle_limit(idle_limit) {}

  const std::weak_ptr<ControlHost> host;
  const std::chrono::milliseconds idle_limit;
  //! Set by the handle when the stop begins; read by the accept thread.
  std::atomic<bool> stop{false};
  //! Wakes the accept thread: at a stop, and when a thread ended, to be joined.
  const os::Wakeup wake;
  //! The connections in service: accepted and not yet closed.
  std::atomic<unsigned> connections{0};
  //! Every accepted connection until it closes, busy while its request runs.
  const std::shared_ptr<os::ConnectionRegistry> registry = std::make_shared<os::ConnectionRegistry>();

  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable gone;                            // a thread left `running`
  std::deque<os::ConnectionRegistry::Connection> waiting;  // guarded by mu
  unsigned idle = 0;                                       // threads waiting for a connection; guarded by mu
  std::map<std::thread::id, std::thread> running;          // threads alive; guarded by mu
  std::vector<std::thread> ended;                          // threads done serving, to be joined; guarded by mu
  bool stopped = false;                                    // no connection comes any more; guarded by mu
};

namespace {

// Joins the threads that have ended so far.
void join_ended(ControlEndpointState& state) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state.mu);
    ended.swap(state.ended);
  }
  for (std::thread& thread : ended) thread.join();
}

// One connection: served unless the stop came first, its failure logged as
// one line, the count given back.
void serve_connection(os::ConnectionRegistry::Connection connection, ControlEndpointState& state) {
  bool began = false;
  const auto handle = [&](std::string_view body) -> HandlerResult {
    if (!connection.begin_request()) return std::unexpected(AppError::from_text(std::string(kShuttingDown)));
    began = true;
    return handle_control_request(body, state.host);
  };
  auto served = serve_control_connection(connection.fd(), handle, state.idle_limit);
  if (began) connection.end_request();
  // A connection that the stop cut failed for no reason of its own.
  if (!served && !state.registry->stopping()) {
    const std::string line = fmt::format("Zintu control connection closed: {}\n", served.error().message());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  { os::ConnectionRegistry::Connection closing = std::move(connection); }
  state.connections.fetch_sub(1);
}

// A connection thread: serves the queued connections one after the other,
// and ends once the queue stays empty for a while or the endpoint stopped.
// Its last step hands its own handle over to be joined.
void connection_thread(std::shared_ptr<ControlEndpointState> state) {
  os::name_thread("zintu-ctl-conn");
  std::unique_lock lock(state->mu);
  for (;;) {
    ++state->idle;
    state->ready.wait_for(lock, kIdleThreadLinger, [&] { return !state->waiting.empty() || state->stopped; });
    --state->idle;
    if (state->waiting.empty()) break;
    os::ConnectionRegistry::Connection connection = std::move(state->waiting.front());
    state->waiting.pop_front();
    lock.unlock();
    serve_connection(std::move(connection), *state);
    lock.lock();
  }
  // The thread's handle went into `running` before this thread could take the lock.
  auto self = state->running.extract(std::this_thread::get_id());
  state->ended.push_back(std::move(self.mapped()));
  state->gone.notify_all();
  state->wake.notify();
}

// Queues an accepted connection, starting a thread for it when none is free.
void hand_over(os::ConnectionRegistry::Connection connection, const std::shared_ptr<ControlEndpointState>& state) {
  {
    std::lock_guard lock(state->mu);
    state->waiting.push_back(std::move(connection));
    if (state->waiting.size() > state->idle && state->running.size() < kMaxConnections) {
      try {
        std::thread thread(connection_thread, state);
        const std::thread::id id = thread.get_id();
        state->running.emplace(id, std::move(thread));
      } catch (const std::system_error&) {
        // No thread for it: the threads already running take it when they
        // are free; with none running, it is closed and the others are still served.
        if (state->running.empty()) {
          state->connections.fetch_sub(static_cast<unsigned>(state->waiting.size()));
          state->waiting.clear();
        }
      }
    }
  }
  state->ready.notify_one();
}

void accept_loop(UniqueFd listener, std::shared_ptr<ControlEndpointState> state) {
  while (!state->stop.load()) {
    join_ended(*state);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Asleep until a client connects, a connection thread ends or the
        // endpoint stops.
        state->wake.wait(listener.get(), std::nullopt);
        continue;
      }
      // A peer that gave up before it was accepted is no reason to stop serving.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    UniqueFd socket(fd);
    if (!os::SocketAddress::from_sockaddr(peer).is_loopback()) continue;
    if (state->connections.fetch_add(1) >= kMaxConnections) {
      state->connections.fetch_sub(1);
      continue;
    }
    auto connection = state->registry->admit(std::move(socket));
    if (!connection) {
      state->connections.fetch_sub(1);
      break;  // the stop has begun
    }
    hand_over(std::move(*connection), state);
  }
  // No connection comes any more: the listener closes, and the connections
  // that no thread took yet are closed unserved. The threads still serving
  // are joined by the stop.
  listener.reset();
  {
    std::lock_guard lock(state->mu);
    state->stopped = true;
    state->connections.fetch_sub(static_cast<unsigned>(state->waiting.size()));
    state->waiting.clear();
  }
  state->ready.notify_all();
  join_ended(*state);
}

}  // namespace

ControlServer::~ControlServer() {
  if (!state_) return;
  (void)stop();
  {
    std::unique_lock lock(state_->mu);
    state_->gone.wait(lock, [&] { return state_->running.empty(); });
  }
  join_ended(*state_);
}

void ControlServer::begin_stop() {
  if (!state_) return;
  if (!stop_began_) {
    stop_began_ = std::chrono::steady_clock::now();
    busy_at_stop_ = state_->registry->busy() > 0;
  }
  state_->stop.store(true);
  state_->registry->begin_stop();
  state_->wake.notify();
}

bool ControlServer::settle() {
  if (!state_) return false;
  begin_stop();
  const bool in_hand = busy_at_stop_ || state_->registry->busy() > 0;
  (void)state_->registry->finish_stop(*stop_began_ + stop_grace_);
  return in_hand;
}

bool ControlServer::stop() {
  if (!state_) return true;
  begin_stop();
  (void)accept_.join(os::kDropWait, "closing the control listener");
  (void)state_->registry->finish_stop(*stop_began_ + stop_grace_);
  bool ended = false;
  {
    std::unique_lock lock(state_->mu);
    ended = state_->gone.wait_for(lock, kThreadsEndWithin, [&] { return state_->running.empty(); });
  }
  join_ended(*state_);
  return ended;
}

unsigned ControlServer::connections() const { return state_ ? state_->connections.load() : 0; }

[[nodiscard]] std::expected<void, AppError> write_control_file(const std::filesystem::path& dir, const ConnectionInfo& info) {
  const os::AtomicWrite how{[] { return fmt::format("control.{}.tmp", simple_uuid()); }};
  auto written = os::write_file_atomically(dir / kControlFile, connection_info_to_json(info), how);
  if (!written) return std::unexpected(os::as_app_error(written.error()));
  return {};
}

[[nodiscard]] std::expected<ControlServer, AppError> start_control_server(const std::shared_ptr<ControlHost>& host,
                                                            const std::filesystem::path& data_dir,
                                                            std::chrono::milliseconds idle_limit,
                                                            std::chrono::milliseconds stop_grace) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(os_error(errno));
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind_to.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (::listen(listener.get(), 128) != 0) return std::unexpected(os_error(errno));
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return std::unexpected(os_error(errno));
  }
  const os::SocketAddress address = os::SocketAddress::from_sockaddr(bound);
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(os_error(errno));

  host::ControlAuthority& authority = host->authority();
  if (auto ok = authority.set_address(address); !ok) return std::unexpected(std::move(ok.error()));
  auto token = authority.issue(std::nullopt, std::nullopt);
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto ok = write_control_file(data_dir, ConnectionInfo{address, *token}); !ok) return std::unexpected(std::move(ok.error()));

  auto state = std::make_shared<ControlEndpointState>(std::weak_ptr<ControlHost>(host), idle_limit);
  auto accept = os::WorkerThread::start("zintu-control", os::Overdue::Wait,
                                        [listener = std::move(listener), state]() mutable {
                                          accept_loop(std::move(listener), state);
                                        });
  if (!accept) return std::unexpected(std::move(accept.error()));
  return ControlServer(std::move(state), address, stop_grace, std::move(*accept));
}

}  // namespace zintu::control
