#include "control/server.h"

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
#include "host/control_host.h"
#include "control/dispatch.h"
#include "zintu/os/atomic_file.h"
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

// The accepted connections not yet taken by a thread, and the threads that
// serve them: a pool's queue, not a zintu/os message queue, since a
// connection that finds no idle thread starts one under the same lock. A thread serves one connection at a time and waits for the next
// one afterwards, so that a busy endpoint does not start a thread (and fault
// in its stack and heap) for every request. Every thread is joined: by the
// accept thread once it has ended, and at the latest when the endpoint stops.
struct ConnectionQueue {
  std::mutex mu;
  std::condition_variable ready;
  std::condition_variable gone;                    // a thread left `running`
  std::deque<UniqueFd> waiting;                    // guarded by mu
  unsigned idle = 0;                               // threads waiting for a connection; guarded by mu
  std::map<std::thread::id, std::thread> running;  // threads alive; guarded by mu
  std::vector<std::thread> ended;                  // threads done serving, to be joined; guarded by mu
  bool stopped = false;                            // no connection comes any more; guarded by mu
  // Wakes the accept thread: at a stop, and when a thread ended, to be joined.
  std::shared_ptr<const os::Wakeup> wake;
};

// Joins the threads that have ended so far.
void join_ended(ConnectionQueue& queue) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(queue.mu);
    ended.swap(queue.ended);
  }
  for (std::thread& thread : ended) thread.join();
}

// One connection: served, its failure logged as one line, the count given back.
void serve_connection(UniqueFd socket, const std::weak_ptr<ControlHost>& host, std::atomic<unsigned>& count,
                      std::chrono::milliseconds idle_limit) {
  auto served = serve_control_connection(
      socket.get(), [&host](std::string_view body) { return handle_control_request(body, host); }, idle_limit);
  if (!served) {
    const std::string line = fmt::format("Zintu control connection closed: {}\n", served.error().message());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  socket.reset();
  count.fetch_sub(1);
}

// A connection thread: serves the queued connections one after the other,
// and ends once the queue stays empty for a while or the endpoint stopped
// (the connections queued before the stop are still served). Its last step
// hands its own handle over to be joined.
void connection_thread(std::shared_ptr<ConnectionQueue> queue, std::weak_ptr<ControlHost> host,
                       std::shared_ptr<std::atomic<unsigned>> count, std::chrono::milliseconds idle_limit) {
  os::name_thread("zintu-ctl-conn");
  std::unique_lock lock(queue->mu);
  for (;;) {
    ++queue->idle;
    queue->ready.wait_for(lock, kIdleThreadLinger, [&] { return !queue->waiting.empty() || queue->stopped; });
    --queue->idle;
    if (queue->waiting.empty()) break;
    UniqueFd socket = std::move(queue->waiting.front());
    queue->waiting.pop_front();
    lock.unlock();
    serve_connection(std::move(socket), host, *count, idle_limit);
    lock.lock();
  }
  // The thread's handle went into `running` before this thread could take the lock.
  auto self = queue->running.extract(std::this_thread::get_id());
  queue->ended.push_back(std::move(self.mapped()));
  queue->gone.notify_all();
  queue->wake->notify();
}

// Queues an accepted connection, starting a thread for it when none is free.
void hand_over(UniqueFd socket, const std::shared_ptr<ConnectionQueue>& queue, const std::weak_ptr<ControlHost>& host,
               const std::shared_ptr<std::atomic<unsigned>>& count, std::chrono::milliseconds idle_limit) {
  {
    std::lock_guard lock(queue->mu);
    queue->waiting.push_back(std::move(socket));
    if (queue->waiting.size() > queue->idle && queue->running.size() < kMaxConnections) {
      try {
        std::thread thread(connection_thread, queue, host, count, idle_limit);
        const std::thread::id id = thread.get_id();
        queue->running.emplace(id, std::move(thread));
      } catch (const std::system_error&) {
        // No thread for it: the threads already running take it when they
        // are free; with none running, it is closed and the others are still served.
        if (queue->running.empty()) {
          while (!queue->waiting.empty()) {
            queue->waiting.pop_front();
            count->fetch_sub(1);
          }
        }
      }
    }
  }
  queue->ready.notify_one();
}

void accept_loop(UniqueFd listener, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<const os::Wakeup> wake,
                 std::weak_ptr<ControlHost> host, std::shared_ptr<std::atomic<unsigned>> count,
                 std::chrono::milliseconds idle_limit) {
  auto queue = std::make_shared<ConnectionQueue>();
  queue->wake = wake;
  while (!stop->load()) {
    join_ended(*queue);
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Asleep until a client connects, a connection thread ends or the
        // endpoint stops.
        wake->wait(listener.get(), std::nullopt);
        continue;
      }
      // A peer that gave up before it was accepted is no reason to stop serving.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    UniqueFd socket(fd);
    if (!os::SocketAddress::from_sockaddr(peer).is_loopback()) continue;
    if (count->fetch_add(1) >= kMaxConnections) {
      count->fetch_sub(1);
      continue;
    }
    hand_over(std::move(socket), queue, host, count, idle_limit);
  }
  // No connection comes any more: the listener closes, the connections
  // accepted so far are served, and every connection thread is joined.
  listener.reset();
  {
    std::unique_lock lock(queue->mu);
    queue->stopped = true;
    queue->ready.notify_all();
    queue->gone.wait(lock, [&] { return queue->running.empty(); });
  }
  join_ended(*queue);
}

}  // namespace

void ControlServer::stop() {
  if (stop_) stop_->store(true);
  if (wake_) wake_->notify();
  (void)accept_.join(os::kDropWait, "serving the control connections accepted before the stop");
}

std::expected<void, AppError> write_control_file(const std::filesystem::path& dir, const ConnectionInfo& info) {
  const os::AtomicWrite how{[] { return fmt::format("control.{}.tmp", simple_uuid()); }};
  auto written = os::write_file_atomically(dir / kControlFile, connection_info_to_json(info), how);
  if (!written) return std::unexpected(os::as_app_error(written.error()));
  return {};
}

std::expected<ControlServer, AppError> start_control_server(const std::shared_ptr<ControlHost>& host,
                                                            const std::filesystem::path& data_dir,
                                                            std::chrono::milliseconds idle_limit) {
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

  ControlAuthority& authority = host->authority();
  if (auto ok = authority.set_address(address); !ok) return std::unexpected(std::move(ok.error()));
  auto token = authority.issue(std::nullopt, std::nullopt);
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto ok = write_control_file(data_dir, ConnectionInfo{address, *token}); !ok) return std::unexpected(std::move(ok.error()));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto wake = std::make_shared<const os::Wakeup>();
  auto count = std::make_shared<std::atomic<unsigned>>(0);
  auto accept = os::WorkerThread::start(
      "zintu-control", os::Overdue::Wait,
      [listener = std::move(listener), stop, wake, host = std::weak_ptr<ControlHost>(host), count, idle_limit]() mutable {
        accept_loop(std::move(listener), stop, wake, host, count, idle_limit);
      });
  if (!accept) return std::unexpected(std::move(accept.error()));
  return ControlServer(std::move(stop), std::move(wake), std::move(count), address, std::move(*accept));
}

}  // namespace zintu::control
