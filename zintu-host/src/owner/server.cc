#include "owner/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "host_skills/skills_service.h"
#include "owner/reply.h"
#include "owner/router.h"
#include "zintu/json/writer.h"
#include "zintu/os/connection_registry.h"
#include "zintu/os/io.h"
#include "zintu/os/private_file.h"
#include "zintu/os/threads.h"
#include "zintu/os/unique_fd.h"
#include "zintu/os/wakeup.h"

namespace zintu::owner {
namespace {

constexpr std::string_view kMissingDirectory = "Missing owner socket directory";
constexpr std::string_view kInvalidSocket = "Invalid owner socket";
constexpr std::string_view kSocketChanged = "Owner socket changed during recovery";
constexpr std::string_view kBootstrapFailed = "The bootstrap ended unexpectedly";
constexpr std::string_view kFolderRequestFailed = "The folder request ended unexpectedly";

AppError server_os_error(int err) { return AppError::from_failure(os_failure(err)); }

[[nodiscard]] std::expected<sockaddr_un, AppError> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::unexpected(server_os_error(ENAMETOOLONG));
  path.copy(address.sun_path, path.size());
  return address;
}

// The listening endpoint, owned by the accept thread. While armed it owns the
// socket file at `path` and removes it when closed, unless the file there is
// no longer the one it bound.
struct Listener {
  bool armed = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;
  UniqueFd fd;

  Listener() = default;
  Listener(Listener&& other) noexcept
      : armed(std::exchange(other.armed, false)),
        device(other.device),
        inode(other.inode),
        path(std::move(other.path)),
        fd(std::move(other.fd)) {}
  Listener& operator=(Listener&& other) noexcept {
    if (this != &other) {
      close();
      armed = std::exchange(other.armed, false);
      device = other.device;
      inode = other.inode;
      path = std::move(other.path);
      fd = std::move(other.fd);
    }
    return *this;
  }
  ~Listener() { close(); }

  void close() {
    if (armed) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
      armed = false;
    }
    fd.reset();
  }
};

// Binds a new listener at `path`: a Unix stream socket, listening, of mode
// 0600, non-blocking. A socket file already created stays when a later step fails.
[[nodiscard]] std::expected<Listener, AppError> bind_owner_listener(const std::string& path) {
  auto address = socket_address(path);
  if (!address) return std::unexpected(std::move(address.error()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(server_os_error(errno));
  // The socket's mode, set before bind, is the one its file is made with:
  // private from the start rather than after the chmod below.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(server_os_error(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(server_os_error(errno));
  }
  os::created_private_entry(AT_FDCWD, path);
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(server_os_error(errno));
  if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(server_os_error(errno));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(server_os_error(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(server_os_error(errno));
  Listener listener;
  listener.armed = true;
  listener.device = st.st_dev;
  listener.inode = st.st_ino;
  listener.path = path;
  listener.fd = std::move(fd);
  return listener;
}

// Makes sure the socket file is still this listener's, and binds a new one in
// its place when it was removed. A file that is not a private socket of this
// user is left alone.
[[nodiscard]] std::expected<void, AppError> check_owner_socket(Listener& listener) {
  const std::filesystem::path path(listener.path);
  if (!path.has_parent_path()) return fail(kMissingDirectory);
  if (auto dir = private_host_dir(path.parent_path()); !dir) return std::unexpected(std::move(dir.error()));

  struct stat before {};
  bool existed = false;
  if (::lstat(listener.path.c_str(), &before) == 0) {
    if (!S_ISSOCK(before.st_mode) || (before.st_mode & 077) != 0 || before.st_uid != ::geteuid()) {
      return fail(kInvalidSocket);
    }
    existed = true;
  } else if (errno != ENOENT) {
    return std::unexpected(server_os_error(errno));
  }

  auto address = socket_address(listener.path);
  if (!address) return std::unexpected(std::move(address.error()));
  {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return std::unexpected(server_os_error(errno));
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return {};
    const int err = errno;
    if (err == EAGAIN || err == EINPROGRESS) return {};
    if (err != ENOENT && err != ECONNREFUSED) return std::unexpected(server_os_error(err));
  }

  // Nobody answers at the path: unless a connection waits on the listener in
  // use, put a new socket there.
  pollfd waiting{listener.fd.get(), POLLIN, 0};
  const int ready = os::retry_eintr([&] { return ::poll(&waiting, 1, 0); });
  if (ready < 0) return std::unexpected(server_os_error(errno));
  if (ready > 0 && (waiting.revents & POLLIN)) return {};

  if (existed) {
    struct stat again {};
    if (::lstat(listener.path.c_str(), &again) != 0) return std::unexpected(server_os_error(errno));
    if (again.st_dev != before.st_dev || again.st_ino != before.st_ino) return fail(kSocketChanged);
    if (::unlink(listener.path.c_str()) != 0) return std::unexpected(server_os_error(errno));
  }
  auto fresh = bind_owner_listener(listener.path);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  // The old listener must not remove the new file when it closes.
  listener.armed = false;
  listener = std::move(*fresh);
  return {};
}

// Reads one request: everything up to the end of the client's sending side,
// at most 3 MiB plus one byte.
[[nodiscard]] std::expected<Request, AppError> read_owner_request(int fd) {
  auto bytes = os::read_bounded(fd, kWallpaperRequestLimit);
  if (!bytes) return std::unexpected(server_os_error(bytes.error()));
  return decode_owner_request(*bytes);
}

// Sends the reply for `result`; a failed write is the client's loss.
void send_reply(int fd, std::expected<json::Value, AppError> result) {
  const std::string text = json::to_text(owner_reply_json(std::move(result)));
  (void)os::send_all(fd, text);
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

// What the accept thread, the skills workers and the handle share.
struct OwnerSocketState {
  OwnerServices services;
  OwnerTiming timing;
  std::atomic<bool> stop{false};
  const os::Wakeup wake;  // given at the stop
  std::atomic<unsigned> checks{0};
  const std::shared_ptr<RequestWorkers> workers = std::make_shared<RequestWorkers>();
  //! The workers of `bootstrap` requests, which take their turns.
  const std::shared_ptr<RequestWorkers> pairing =
      std::make_shared<RequestWorkers>(kPairingWorkers, os::ThreadName("zintu-own-pair"), "a bootstrap request");
  //! The workers of the folder requests that may take long.
  const std::shared_ptr<RequestWorkers> folders =
      std::make_shared<RequestWorkers>(kFolderWorkers, os::ThreadName("zintu-own-fold"), "a folder request");
  //! The connection in hand, busy while its request runs.
  const std::shared_ptr<os::ConnectionRegistry> registry = std::make_shared<os::ConnectionRegistry>();
};

namespace {

void skills_worker(const std::shared_ptr<OwnerSocketState>& shared, const std::shared_ptr<WorkerConnection>& connection,
                   const Request::Skills& request) {
  run_owner_skills_worker(connection, shared->services.skills, shared->stop, *shared->workers, request.desktop,
                          request.request);
}

// Hands a `skills` request to a worker of its own, or answers that the
// workers are busy.
void hand_off_skills(const std::shared_ptr<OwnerSocketState>& shared, UniqueFd fd, Request::Skills request) {
  auto connection = std::make_shared<WorkerConnection>(std::move(fd));
  if (!shared->workers->take(connection)) {
    (void)connection->answer(kSkillsBusyReply);
    return;
  }
  // A stop waits for the workers a bounded time (OwnerSocket::stop).
  auto started = shared->workers->start(
      [shared, connection, request = std::move(request)] { skills_worker(shared, connection, request); });
  if (!started) shared->workers->give_back(*connection);
}

// Hands a `bootstrap` request to a pairing worker, or answers that too many
// are in hand. The worker withdraws the request once its client has gone or
// the stop has begun.
void hand_off_bootstrap(const std::shared_ptr<OwnerSocketState>& shared, UniqueFd fd, Request request) {
  auto connection = std::make_shared<WorkerConnection>(std::move(fd));
  if (!shared->pairing->take(connection)) {
    (void)connection->answer(kBootstrapBusyReply);
    return;
  }
  auto started = shared->pairing->start([shared, connection, request = std::move(request)] {
    run_owner_worker(connection, *shared->pairing, [&]() -> std::expected<json::Value, AppError> {
      if (shared->stop.load()) return fail(kShuttingDown);
      auto result = shared->services.dispatch(request, [&] { return shared->stop.load() || connection->client_gone(); });
      if (!result && shared->stop.load()) return fail(kShuttingDown);
      return result;
    }, kBootstrapFailed);
  });
  if (!started) shared->pairing->give_back(*connection);
}

bool long_folder_request(const Request& request) {
  return std::holds_alternative<Request::ProjectReview>(request.v) ||
         std::holds_alternative<Request::ProjectApply>(request.v) ||
         std::holds_alternative<Request::ProjectBranch>(request.v) ||
         std::holds_alternative<Request::ProjectDiscard>(request.v);
}

// Hands a long folder request to a folder worker, whose slot the accept
// thread (the only one taking them) found free.
void hand_off_folder_request(const std::shared_ptr<OwnerSocketState>& shared, UniqueFd fd, Request request) {
  auto connection = std::make_shared<WorkerConnection>(std::move(fd));
  if (!shared->folders->take(connection)) return;
  auto started = shared->folders->start([shared, connection, request = std::move(request)] {
    run_owner_worker(connection, *shared->folders, [&]() -> std::expected<json::Value, AppError> {
      if (shared->stop.load()) return fail(kShuttingDown);
      return shared->services.dispatch(request, {});
    }, kFolderRequestFailed);
  });
  if (!started) {
    (void)connection->answer(json::to_text(owner_reply_json(std::unexpected(std::move(started.error())))));
    shared->folders->give_back(*connection);
    connection->end();
  }
}

void serve_connection(const std::shared_ptr<OwnerSocketState>& shared, os::ConnectionRegistry::Connection connection) {
  const int fd = connection.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return;
  set_timeouts(fd, shared->timing.io_timeout);
  auto request = read_owner_request(fd);
  // Once the stop has begun no request runs; a read that the stop cut is
  // answered the same (if the connection can still take it).
  if (request && !connection.begin_request()) {
    send_reply(fd, fail(kShuttingDown));
    return;
  }
  if (request) {
    if (auto* skills = std::get_if<Request::Skills>(&request->v)) {
      // The skills workers answer for their connections at a stop.
      connection.end_request();
      hand_off_skills(shared, connection.release(), std::move(*skills));
      return;
    }
    if (std::holds_alternative<Request::Bootstrap>(request->v)) {
      connection.end_request();
      hand_off_bootstrap(shared, connection.release(), std::move(*request));
      return;
    }
    if (long_folder_request(*request) && shared->folders->running() < kFolderWorkers) {
      connection.end_request();
      hand_off_folder_request(shared, connection.release(), std::move(*request));
      return;
    }
  }
  std::expected<json::Value, AppError> result =
      request ? shared->services.dispatch(*request, {}) : std::unexpected(std::move(request.error()));
  send_reply(fd, std::move(result));
  connection.end_request();
}

void accept_loop(std::shared_ptr<OwnerSocketState> shared, Listener listener) {
  auto last_check = std::chrono::steady_clock::now();
  while (!shared->stop.load()) {
    if (std::chrono::steady_clock::now() - last_check >= shared->timing.check_interval) {
      // A failed check changes nothing; the listener in use stays.
      (void)check_owner_socket(listener);
      shared->checks.fetch_add(1);
      last_check = std::chrono::steady_clock::now();
    }
    const int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Asleep until a client connects, the socket stops or the file is
        // due to be checked.
        const auto since = std::chrono::steady_clock::now() - last_check;
        const auto due = std::chrono::ceil<std::chrono::milliseconds>(shared->timing.check_interval - since);
        shared->wake.wait(listener.fd.get(), std::max(due, std::chrono::milliseconds(0)));
        continue;
      }
      // A client that gave up before it was accepted is no reason to stop serving.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    auto connection = shared->registry->admit(UniqueFd(fd));
    if (!connection) break;  // the stop has begun
    serve_connection(shared, std::move(*connection));
  }
  listener.close();
}

}  // namespace

bool WorkerConnection::answer(std::string_view reply) {
  std::lock_guard lock(mu_);
  if (answered_) return false;
  answered_ = true;
  (void)os::send_all(fd_.get(), reply);
  return true;
}

void WorkerConnection::end() {
  std::lock_guard lock(mu_);
  ::shutdown(fd_.get(), SHUT_WR);
}

bool WorkerConnection::client_gone() {
  std::lock_guard lock(mu_);
  // The client ended its sending side with its request; only a close of its
  // whole end hangs the connection up.
  pollfd ends{fd_.get(), POLLRDHUP, 0};
  if (os::retry_eintr([&] { return ::poll(&ends, 1, 0); }) <= 0) return false;
  return (ends.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool RequestWorkers::take(std::shared_ptr<WorkerConnection> connection) {
  std::lock_guard lock(mu_);
  if (held_.size() >= slots_) return false;
  held_.push_back(std::move(connection));
  return true;
}

void RequestWorkers::give_back(const WorkerConnection& connection) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(held_, [&](const auto& held) { return held.get() == &connection; });
  }
  ended_.notify_all();
}

unsigned RequestWorkers::running() const {
  std::lock_guard lock(mu_);
  return static_cast<unsigned>(held_.size());
}

struct RequestWorkers::Lasting {
  //! A work given, with the number that tells it from every other.
  struct Given {
    std::uint64_t ticket = 0;
    std::function<void()> run;
  };

  std::mutex mu;
  std::condition_variable_any given;
  std::deque<Given> work;        // given, not yet taken; guarded by mu
  std::uint64_t next_ticket = 0;  // guarded by mu
  unsigned threads = 0;           // started and not ended; guarded by mu
  bool closing = false;           // guarded by mu

  // A thread's loop: each work given, until the workers close or it is asked to stop.
  static void serve(const std::shared_ptr<Lasting>& self, const std::stop_token& stop) {
    std::unique_lock lock(self->mu);
    for (;;) {
      const bool given = self->given.wait(lock, stop, [&] { return !self->work.empty() || self->closing; });
      if (!given || self->work.empty()) break;
      std::function<void()> next = std::move(self->work.front().run);
      self->work.pop_front();
      lock.unlock();
      next();
      next = nullptr;  // what the work held goes before the thread waits again
      lock.lock();
    }
    --self->threads;
  }
};

std::shared_ptr<RequestWorkers::Lasting> RequestWorkers::make_lasting() { return std::make_shared<Lasting>(); }

RequestWorkers::~RequestWorkers() {
  {
    std::lock_guard lock(lasting_->mu);
    lasting_->closing = true;
  }
  lasting_->given.notify_all();
}

std::expected<void, AppError> RequestWorkers::start(std::function<void()> work) {
  // Work is given only for a taken slot, and a thread is started only for a
  // slot no thread serves: the threads never outnumber the slots. A worker
  // gives its slot back before its client sees the end of its answer, so a
  // request that follows an answer is served by the thread that gave it.
  const std::size_t taken = running();
  std::unique_lock lock(lasting_->mu);
  const bool needs_thread = taken > lasting_->threads;
  const std::uint64_t ticket = lasting_->next_ticket++;
  lasting_->work.push_back(Lasting::Given{ticket, std::move(work)});
  if (!needs_thread) {
    lock.unlock();
    lasting_->given.notify_one();
    return {};
  }
  ++lasting_->threads;
  lock.unlock();
  os::WorkerBody body = [lasting = lasting_](std::stop_token stop) { Lasting::serve(lasting, stop); };
  auto started = start_thread_ ? start_thread_(thread_name_, std::move(body))
                               : os::WorkerThread::start(thread_name_, os::Overdue::Reap, std::move(body));
  if (started) {
    threads_.adopt(std::move(*started));
    return {};
  }
  // The work is withdrawn, and the caller answers its client, unless a
  // thread that ended its work took it meanwhile: that thread runs it.
  lock.lock();
  --lasting_->threads;
  const auto own = std::ranges::find(lasting_->work, ticket, &Lasting::Given::ticket);
  if (own == lasting_->work.end()) return {};
  lasting_->work.erase(own);
  return std::unexpected(std::move(started.error()));
}

bool RequestWorkers::wait_then_answer(std::chrono::steady_clock::time_point deadline) {
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  const bool in_time = ended_.wait_until(lock, deadline, [&] { return held_.empty(); });
  const std::vector<std::shared_ptr<WorkerConnection>> late = held_;
  lock.unlock();
  // The idle threads end now, the others once their work is done.
  {
    std::lock_guard closing(lasting_->mu);
    lasting_->closing = true;
  }
  lasting_->given.notify_all();
  const std::string reply = json::to_text(owner_reply_json(fail(kShuttingDown)));
  for (const auto& connection : late) {
    if (connection->answer(reply)) connection->end();
  }
  // A worker gives its slot back as its last step, so those that did end
  // now; the late ones are not waited for again.
  const auto waited = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(deadline - began));
  (void)threads_.join_until(in_time ? std::chrono::steady_clock::now() + os::kDropWait : deadline, waited,
                            what_);
  return in_time;
}

void run_owner_worker(const std::shared_ptr<WorkerConnection>& connection, RequestWorkers& workers,
                      const std::function<std::expected<json::Value, AppError>()>& work,
                      std::string_view on_exception) {
  // The slot goes back before the client sees the end of its answer, so that
  // a client that has its answer finds the slot free; this happens however
  // the work ends.
  struct Release {
    RequestWorkers& workers;
    WorkerConnection& connection;
    ~Release() {
      workers.give_back(connection);
      connection.end();
    }
  } release{workers, *connection};
  // No exception leaves the worker's thread: the client hears of it.
  std::string reply;
  try {
    reply = json::to_text(owner_reply_json(work()));
  } catch (...) {
    reply = json::to_text(owner_reply_json(fail(std::string(on_exception))));
  }
  (void)connection->answer(reply);
}

void run_owner_skills_worker(const std::shared_ptr<WorkerConnection>& connection, const SkillsHandler& handler,
                             const std::atomic<bool>& stop, RequestWorkers& workers, const Uuid& desktop,
                             const host_skills::SkillRequest& request) {
  static const std::atomic<bool> kNeverCancelled{false};
  run_owner_worker(
      connection, workers,
      [&]() -> std::expected<json::Value, AppError> {
        if (stop.load()) return fail(kShuttingDown);
        return handler(desktop, request, kNeverCancelled);
      },
      host_skills::kSkillsUnavailable);
}

void OwnerSocket::begin_stop() {
  if (!state_) return;
  if (!stop_began_) stop_began_ = std::chrono::steady_clock::now();
  state_->stop.store(true);
  state_->registry->begin_stop();
  state_->wake.notify();
}

bool OwnerSocket::stop() {
  if (!state_) return true;
  begin_stop();
  const auto deadline = *stop_began_ + state_->timing.stop_grace;
  // The request in hand, if any, runs until the deadline at most; its
  // connection is shut down then, which ends a reply still being written.
  (void)state_->registry->finish_stop(deadline);
  const auto left = std::max(std::chrono::milliseconds(0),
                             std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  // One still at its request stays held, and is joined when the socket goes.
  const bool accepted_last = accept_.wait(left);
  if (accepted_last) (void)accept_.join(std::chrono::milliseconds(0));
  // No worker starts once the accept thread has ended.
  const bool skills_ended = state_->workers->wait_then_answer(deadline);
  const bool pairing_ended = state_->pairing->wait_then_answer(deadline);
  const bool folders_ended = state_->folders->wait_then_answer(deadline);
  return accepted_last && skills_ended && pairing_ended && folders_ended;
}

unsigned OwnerSocket::checks() const { return state_ ? state_->checks.load() : 0; }

[[nodiscard]] std::expected<std::filesystem::path, AppError> private_host_dir(const std::filesystem::path& dir) {
  // What a linked data directory names is what the host serves, and what
  // must be private: the link itself says nothing about who can reach it.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(server_os_error(ec.value()));
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) return std::unexpected(server_os_error(errno));
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return fail(kPrivateDirRequired);
  return canonical;
}

[[nodiscard]] std::expected<void, AppError> fits_owner_socket(const std::filesystem::path& resolved) {
  const std::size_t length = resolved.native().size();
  if (length <= kLongestHostDir) return {};
  return fail(fmt::format("The data directory {} is {} bytes long, over the {} bytes its owner socket's address "
                          "allows (a Unix socket path holds at most 107 bytes); choose a shorter data directory",
                          resolved.native(), length, kLongestHostDir));
}

[[nodiscard]] std::expected<OwnerSocket, AppError> start_owner_socket(OwnerServices services, const std::filesystem::path& data_dir,
                                                        OwnerTiming timing) {
  auto dir = private_host_dir(data_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string path = (*dir / kSocketName).native();
  // Whatever an earlier run left at the path goes: a socket or any other file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return std::unexpected(server_os_error(errno));
  auto listener = bind_owner_listener(path);
  if (!listener) return std::unexpected(std::move(listener.error()));

  auto shared = std::make_shared<OwnerSocketState>();
  shared->services = std::move(services);
  shared->timing = timing;
  auto accept = os::WorkerThread::start("zintu-owner", os::Overdue::Wait,
                                        [shared, listener = std::move(*listener)]() mutable {
                                          accept_loop(shared, std::move(listener));
                                        });
  if (!accept) return std::unexpected(std::move(accept.error()));
  return OwnerSocket(std::move(shared), std::move(*accept));
}

[[nodiscard]] std::expected<OwnerSocket, AppError> start_owner_socket(Components owner, const std::filesystem::path& data_dir) {
  auto shared = std::make_shared<const Components>(std::move(owner));
  OwnerServices services;
  services.dispatch = [shared](const Request& request, const ClientGone& client_gone) {
    return dispatch_owner_request(*shared, request, client_gone);
  };
  services.skills = [shared](const Uuid& desktop, const host_skills::SkillRequest& request, const std::atomic<bool>&) {
    return handle_owner_skills(*shared, desktop, request);
  };
  return start_owner_socket(std::move(services), data_dir);
}

}  // namespace zintu::owner
