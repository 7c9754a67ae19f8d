/*
 * Runs a server program as a child process and exchanges JSON-RPC messages with it, one per line,
 * over its standard streams. Callers queue messages under the core's mutex and sleep on a slot;
 * the strand writes the queue in order, splits the output into lines and wakes the slot an answer
 * belongs to. The streams, timers and end flags are touched on the strand alone once it has
 * started. A session is finished only when its loop has ended and its child has been reaped, in
 * either order. The blocking calls need another thread to run the io_context, or no answer can
 * reach them.
 */
#include "zintu/connection/session.h"

#include "connection/session_core.h"
#include "connection/trim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>
#include <utility>
#include <unordered_map>

#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/io.h"
#include "zintu/os/spawn.h"
#include "zintu/os/unique_fd.h"

namespace zintu::connection {
namespace asio = boost::asio;

namespace detail {

// A session over a server program's standard streams, run on the strand.
struct StdioCore final : SessionCore {
  StdioCore(asio::io_context& context, ChildRegistry& registry, const SessionLimits& limits, pid_t pid)
      : SessionCore(limits),
        strand(asio::make_strand(context)),
        input(strand),
        output(strand),
        errors(strand),
        error_tail(std::make_shared<ErrorTail>()),
        exit_watch(strand),
        kill_timer(strand),
        linger_timer(strand),
        trimmer(trim_limits(limits)),
        registry(registry),
        pid(pid) {}

  // Declared ahead of the descriptors and timers, which are built from it: members are initialised
  // in the order of their declaration.
  asio::strand<asio::io_context::executor_type> strand;
  // Used on the strand only.
  asio::posix::stream_descriptor input;      // the program's standard input
  asio::posix::stream_descriptor output;     // its standard output
  asio::posix::stream_descriptor errors;     // its standard error, drained into error_tail
  const std::shared_ptr<ErrorTail> error_tail;
  asio::posix::stream_descriptor exit_watch;  // a pidfd: readable once it exits
  asio::steady_timer kill_timer;
  asio::steady_timer linger_timer;
  // The line being read, trimmed as it comes.
  MessageTrimmer trimmer;
  // One buffer is enough because the next read starts only after take() has consumed the last one.
  std::array<char, 65536> read_buffer{};
  std::array<char, 4096> error_buffer{};
  // ended: nothing more is sent. reaped: the child is collected and its pid must not be signalled
  // again. finished: both have happened and the descriptors are closed.
  bool ended = false;
  bool reaped = false;
  bool finished = false;

  // Held by reference and used when the child exits, so the registry must outlive the core.
  ChildRegistry& registry;
  // Also the number of the child's process group, as it is spawned into a new one; hence the
  // negative pid in the kill calls.
  const pid_t pid;

  // Each handler captures this pointer, which keeps the core alive while an operation is pending.
  // It needs a shared_ptr owner, so it cannot be used in the constructor.
  std::shared_ptr<StdioCore> self() { return std::static_pointer_cast<StdioCore>(shared_from_this()); }

  void kick() override {
    // Must be posted, not called: the caller holds `mu`, and write_next locks it again.
    asio::post(strand, [self = self()] { self->write_next(); });
  }
  void stop() override {
    asio::post(strand, [self = self()] { self->end(); });
  }

  // ----- on the strand -----

  void start() {
    read_more();
    drain_errors();
    exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = self()](const boost::system::error_code&) { self->on_exit(); });
  }

  void write_next() {
    std::shared_ptr<const std::string> line;
    {
      std::lock_guard lock(mu);
      // `writing` is cleared under the same lock as the test for an empty queue. A message pushed
      // before that is found here, and one pushed after it sees false and kicks off a new chain,
      // so none is left lying.
      if (queue.empty() || closed) {
        writing = false;
        return;
      }
      line = queue.front().line;
    }
    // Only this chain pops the queue, so the front stays put while it is written.
    asio::async_write(input, asio::buffer(*line),
                      [self = self(), line](const boost::system::error_code& error, std::size_t) {
                        Outgoing done;
                        {
                          std::lock_guard lock(self->mu);
                          // close_requests may have swapped the queue away during the write; it
                          // has then marked this message as sent itself.
                          if (self->queue.empty()) return;
                          done = std::move(self->queue.front());
                          self->queue.pop_front();
                        }
                        self->room.notify_all();
                        // Done even when the write failed, so that a caller waiting in
                        // Peer::cancel is let go. It means the message is no longer pending, not
                        // that the program got it.
                        mark_sent(done.sent);
                        if (error) {
                          self->end();
                          return;
                        }
                        self->write_next();
                      });
  }

  void read_more() {
    output.async_read_some(asio::buffer(read_buffer),
                           [self = self()](const boost::system::error_code& error, std::size_t n) {
                             // End of file arrives as an error too, so a program that closes its
                             // output ends the session even if it runs on. A last line without its
                             // newline is never handed on. After end() the reading continues until
                             // finish(), so a program that is shutting down does not block on a
                             // full pipe.
                             if (error || self->finished) {
                               self->end();
                               return;
                             }
                             self->take(std::string_view(self->read_buffer.data(), n));
                             self->read_more();
                           });
  }

  // Splits what was read into lines (one message each). A message past its
  // bound fails its request alone: the server may go on answering others.
  void take(std::string_view bytes) {
    // A read may hold several lines or part of one. From `A\nB\nC`, A and B are handled now, and C
    // stays in the trimmer until a later read brings its newline.
    while (!bytes.empty()) {
      const std::size_t newline = bytes.find('\n');
      trimmer.feed(bytes.substr(0, newline));
      if (newline == std::string_view::npos) return;
      bytes.remove_prefix(newline + 1);
      if (const Refusal why = trimmer.refusal(); why != Refusal::None) {
        const auto id = trimmer.id();
        // The text is not wanted, but it is taken all the same so that the next line starts
        // afresh.
        trimmer.take();
        refuse(why, id);
        continue;
      }
      const auto id = trimmer.id();
      handle_text(trimmer.take(), id);
    }
  }

  // Read without pause, as a program whose error pipe is full would block. An error here stops
  // only the draining; the session goes on.
  void drain_errors() {
    errors.async_read_some(asio::buffer(error_buffer),
                           [self = self()](const boost::system::error_code& error, std::size_t n) {
                             if (error || self->finished) return;
                             self->error_tail->add(std::string_view(self->error_buffer.data(), n));
                             self->drain_errors();
                           });
  }

  // The program exited: its group goes with it (while the exited leader
  // still holds the group's number), then it is reaped. What it wrote before
  // is still read, for a short while.
  void on_exit() {
    // The wait's error code is ignored, so closing exit_watch in finish() leads here as well, with
    // the child already reaped.
    if (reaped) return;
    (void)os::kill_group_and_reap(pid);
    reaped = true;
    registry.remove(pid);
    kill_timer.cancel();
    if (ended) {
      finish();
      return;
    }
    // Normally end of file on the output ends the session sooner. A process that left the group
    // may still hold the pipe open, and then this timer ends it.
    linger_timer.expires_after(std::chrono::milliseconds(500));
    linger_timer.async_wait([self = self()](const boost::system::error_code&) { self->end(); });
  }

  // The end of the service loop: nothing more is sent, waiting requests are
  // dropped, the program's input is closed and its group told to stop.
  void end() {
    // Reached from the stop signal, a failed write, the end of the output and the linger timer, so
    // repeated calls are normal. While the child still runs a repeat does nothing, and on_exit
    // finishes later.
    if (ended) {
      if (reaped) finish();
      return;
    }
    ended = true;
    close_requests();
    boost::system::error_code ignored;
    input.close(ignored);
    if (reaped) {
      finish();
      return;
    }
    ::kill(-pid, SIGTERM);
    kill_timer.expires_after(limits.kill_grace);
    // A handler already queued when on_exit cancels the timer still runs without an error, so
    // `reaped` is tested too: after the reaping the number may belong to another group.
    kill_timer.async_wait([self = self()](const boost::system::error_code& error) {
      if (!error && !self->reaped) ::kill(-self->pid, SIGKILL);
    });
  }

  // Closing the descriptors aborts the pending reads, whose handlers then release the core.
  // finish_task comes last and runs the on_done callbacks on the strand, with no lock held.
  void finish() {
    if (finished) return;
    finished = true;
    boost::system::error_code ignored;
    output.close(ignored);
    errors.close(ignored);
    exit_watch.close(ignored);
    linger_timer.cancel();
    kill_timer.cancel();
    finish_task();
  }
};

}  // namespace detail

namespace {

using detail::Outgoing;
using detail::ResponseSlot;
using detail::SendSlot;


// `code` is an errno value; EMFILE from a pipe gives `pipe: Too many open files`.
std::unexpected<ConnectorError> launch_failure(std::string what, int code) {
  return std::unexpected(
      ConnectorError(ConnectorError::Launch{what + ": " + std::error_code(code, std::generic_category()).message()}));
}

}  // namespace

// ----- PendingRequest -----

PendingRequest::PendingRequest(std::shared_ptr<detail::SessionCore> core, std::int64_t id,
                               std::shared_ptr<detail::ResponseSlot> slot)
    : core_(std::move(core)), id_(id), slot_(std::move(slot)) {}
// The moved-from object is left with a null core_, so its destructor forgets nothing. send_request
// depends on this: it returns while holding `mu`, which forget() would lock a second time.
PendingRequest::PendingRequest(PendingRequest&&) noexcept = default;
PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  if (this != &other) {
    // The request held so far is given up first, or its entry would stay in `waiting` with no
    // owner.
    if (core_) core_->forget(id_);
    core_ = std::move(other.core_);
    id_ = other.id_;
    slot_ = std::move(other.slot_);
  }
  return *this;
}
PendingRequest::~PendingRequest() {
  // Once the entry is gone, deliver() ignores a late answer. Forgetting an id that was already
  // answered does nothing.
  if (core_) core_->forget(id_);
}

// ----- Peer -----

std::expected<PendingRequest, ServiceError> Peer::send_request(ClientRequest request,
                                                               std::chrono::steady_clock::time_point deadline) const {
  auto slot = std::make_shared<ResponseSlot>();
  std::unique_lock lock(core_->mu);
  // Only requests wait for room; notifications, cancel notices and refusals sent to the server are
  // queued past the limit. The state is tested again after a timeout, so room that appears at the
  // last moment is still used. A limit of 0 would time out every request on an open session.
  while (!core_->closed && core_->queue.size() >= core_->limits.queue_limit) {
    if (core_->room.wait_until(lock, deadline) == std::cv_status::timeout && !core_->closed &&
        core_->queue.size() >= core_->limits.queue_limit) {
      return std::unexpected(ServiceError{ServiceError::Timeout{}});
    }
  }
  if (core_->closed) return std::unexpected(ServiceError{ServiceError::TransportClosed{}});
  const std::int64_t id = core_->next_id++;
  json::Object message;
  message.push_back("jsonrpc", json::Value("2.0"));
  message.push_back("id", json::Value(id));
  message.push_back("method", json::Value(std::move(request.method)));
  if (request.params) message.push_back("params", std::move(*request.params));
  // Registered under the same lock as the push, so the answer cannot arrive before its slot is
  // there.
  core_->waiting.emplace(id, slot);
  core_->push_locked(lock, Outgoing{detail::line_of(std::move(message)), nullptr});
  return PendingRequest(core_, id, std::move(slot));
}

std::expected<void, ServiceError> Peer::notify(std::string method, std::optional<json::Value> params) const {
  json::Object message;
  message.push_back("jsonrpc", json::Value("2.0"));
  message.push_back("method", json::Value(std::move(method)));
  if (params) message.push_back("params", std::move(*params));
  std::unique_lock lock(core_->mu);
  if (core_->closed) return std::unexpected(ServiceError{ServiceError::TransportClosed{}});
  // Success means queued, not written; a later write failure is not reported to this caller.
  core_->push_locked(lock, Outgoing{detail::line_of(std::move(message)), nullptr});
  return {};
}

void Peer::cancel(const PendingRequest& request, std::string_view reason, Duration limit) const {
  json::Object params;
  params.push_back("requestId", json::Value(request.id()));
  params.push_back("reason", json::Value(reason));
  json::Object message;
  message.push_back("jsonrpc", json::Value("2.0"));
  message.push_back("method", json::Value("notifications/cancelled"));
  message.push_back("params", json::Value(std::move(params)));
  auto sent = std::make_shared<SendSlot>();
  {
    std::unique_lock lock(core_->mu);
    // With the session closed there is nobody to tell. The waiting entry is left alone here and
    // goes with its PendingRequest.
    if (core_->closed) return;
    core_->push_locked(lock, Outgoing{detail::line_of(std::move(message)), sent});
  }
  // The core's lock is released by now; the write chain needs it before it can mark the message as
  // sent. Closing the session marks it too, which ends this wait early.
  std::unique_lock lock(sent->mu);
  sent->wake.wait_for(lock, limit, [&] { return sent->done; });
}

bool Peer::closed() const {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

// ----- ServiceTask -----

bool ServiceTask::wait_for(Duration limit) const {
  std::unique_lock lock(state_->mu);
  return state_->wake.wait_for(lock, limit, [&] { return state_->done; });
}

bool ServiceTask::done() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

void ServiceTask::on_done(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    // finish_task sets `done` and takes the list under this same lock, so a callback is run once:
    // by finish_task if it was listed in time, otherwise below on the caller's own thread, outside
    // the lock.
    if (!state_->done) {
      state_->when_done.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

// ----- ErrorTail -----

void ErrorTail::add(std::string_view bytes) {
  std::lock_guard lock(mu_);
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // Bytes past kLineBytes are dropped up to the newline, so a long line keeps its beginning and
    // memory stays bounded.
    if (partial_.size() < kLineBytes) partial_.append(piece.substr(0, kLineBytes - partial_.size()));
    partial_started_ = true;
    if (newline == std::string_view::npos) return;
    bytes.remove_prefix(newline + 1);
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    lines_.push_back(std::exchange(partial_, {}));
    partial_started_ = false;
    if (lines_.size() > kLines) lines_.pop_front();
  }
}

std::vector<std::string> ErrorTail::lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(lines_.begin(), lines_.end());
  if (partial_started_) out.push_back(partial_);
  // The unfinished line counts towards kLines: with kLines complete ones stored it makes one too
  // many, and the oldest goes.
  if (out.size() > kLines) out.erase(out.begin());
  return out;
}

// ----- ChildRegistry -----

void ChildRegistry::add(pid_t pid) {
  std::lock_guard lock(mu_);
  live_.insert(pid);
}

void ChildRegistry::remove(pid_t pid) {
  std::lock_guard lock(mu_);
  live_.erase(pid);
}

void ChildRegistry::reap_all() {
  std::set<pid_t> left;
  {
    std::lock_guard lock(mu_);
    // The set is emptied under the lock and the children are killed outside it, so add and remove
    // are not held up by the reaping.
    left.swap(live_);
  }
  for (pid_t pid : left) (void)os::kill_group_and_reap(pid);
}

// ----- start -----

[[nodiscard]] std::expected<Session, ConnectorError> start_session(asio::io_context& context, ChildRegistry& registry,
                                                     const SessionProgram& program, const SessionLimits& limits) {
  auto in = os::make_pipe();
  if (!in) return launch_failure("pipe", in.error());
  auto out = os::make_pipe();
  if (!out) return launch_failure("pipe", out.error());
  auto err = os::make_pipe();
  if (!err) return launch_failure("pipe", err.error());

  os::SpawnRequest spawn;
  spawn.program = program.program;
  spawn.argv = program.argv;
  spawn.envp = program.envp;
  spawn.stdio = {os::Descriptor{in->read.get()}, os::Descriptor{out->write.get()}, os::Descriptor{err->write.get()}};
  spawn.new_process_group = true;
  auto pid = os::spawn(spawn);
  if (!pid) {
    return launch_failure(std::string(pid.error().call) + " " + pid.error().path, pid.error().code);
  }
  // Registered right after the spawn, so that reap_all can find the child from here on.
  registry.add(*pid);
  // The parent's copies of the child's ends must go: while it held the write ends, its own reads
  // would never see end of file.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  auto core = std::make_shared<detail::StdioCore>(context, registry, limits, *pid);
  // The child has not been reaped, so the pid still means it even if it has exited; the pidfd is
  // then readable at once.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    // Saved first, because the clean-up calls may change errno.
    const int code = errno;
    (void)os::kill_group_and_reap(*pid);
    registry.remove(*pid);
    return launch_failure("pidfd_open", code);
  }
  // These are the parent's ends only. The child's ends are separate open files and keep blocking
  // as usual.
  for (int fd : {in->write.get(), out->read.get(), err->read.get(), pidfd}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  // release() passes ownership on, so from here the core closes the descriptors.
  core->input.assign(in->write.release());
  core->output.assign(out->read.release());
  core->errors.assign(err->read.release());
  core->exit_watch.assign(pidfd);

  Session session{Peer(core), CancellationToken(), ServiceTask(core->task), core->error_tail};
  // The stop signal ends the loop; it holds the session only weakly, so that
  // a token kept elsewhere does not keep a finished session alive.
  detail::watch_stop_signal(core, session.stop_signal);
  // A stop raised before this is queued ahead of it. start() still arms the exit watch, through
  // which the child is reaped.
  asio::post(core->strand, [core] { core->start(); });
  return session;
}

// ----- request_with_cancel -----

namespace detail {
namespace {
std::mutex hook_mu;
HandoverHook handover_hook;  // guarded by hook_mu
}  // namespace

void set_handover_hook(HandoverHook hook) {
  std::lock_guard lock(hook_mu);
  handover_hook = std::move(hook);
}
}  // namespace detail

[[nodiscard]] std::expected<json::Value, ConnectorError> request_with_cancel(ClientRequest request, Duration timeout,
                                                               const Peer& peer,
                                                               const std::optional<CancellationToken>& cancel) {
  const auto handed_at = std::chrono::steady_clock::now();
  // The timeout is applied twice: here to the wait for room in the queue, and afresh to the wait
  // for the answer. With 30 s a caller may wait up to 30 s, then 30 s more, plus at most 1 s for
  // the notice.
  auto handed = peer.send_request(std::move(request), handed_at + timeout);
  if (!handed) return std::unexpected(service_error_to_connector_error(handed.error()));
  // Kept until the function returns; its destructor then removes the waiting entry on every path.
  PendingRequest pending = std::move(*handed);
  const std::shared_ptr<ResponseSlot> slot = pending.slot_;
  // The time limit runs from the hand-over.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The trigger runs its callbacks under the token's lock: the callback
  // marks the cancel under the slot's lock, and the wait reads that mark,
  // never the token, so that the two locks are never taken the other way.
  const auto cancelled = std::make_shared<bool>(false);  // guarded by slot->mu
  CancellationToken::Registration registration;
  if (cancel) {
    registration = cancel->on_trigger([slot, cancelled] {
      std::lock_guard lock(slot->mu);
      *cancelled = true;
      slot->wake.notify_all();
    });
  }

  detail::HandoverHook hook;
  {
    std::lock_guard lock(detail::hook_mu);
    // Copied so that the hook runs without hook_mu held and may itself call set_handover_hook.
    hook = detail::handover_hook;
  }
  if (hook) {
    hook([slot] {
      std::lock_guard lock(slot->mu);
      return slot->answer.has_value() || slot->dropped;
    });
  }

  enum class Winner { Cancel, Timer, Answer };
  Winner winner;
  std::optional<std::expected<json::Value, ServiceError>> answer;
  {
    std::unique_lock lock(slot->mu);
    for (;;) {
      // The fixed order: an earlier event wins when several are ready.
      if (*cancelled) {
        winner = Winner::Cancel;
        break;
      }
      // Tested before the answer: with a limit of 5 s, an answer stored at 4.9 s but first seen
      // here at 5.1 s counts as a timeout.
      if (std::chrono::steady_clock::now() >= deadline) {
        winner = Winner::Timer;
        break;
      }
      if (slot->answer || slot->dropped) {
        winner = Winner::Answer;
        // When the session was dropped this stays empty, which becomes Closed below.
        answer = std::move(slot->answer);
        break;
      }
      // The result is not looked at, as the loop tests all the conditions again after any wake-up,
      // a spurious one included.
      slot->wake.wait_until(lock, deadline);
    }
  }
  // Released only after the slot's lock, in keeping with the lock order described above.
  registration = {};

  // The wait for the cancellation notice to be written is bounded, so that a
  // program that no longer reads its input cannot hold the caller.
  constexpr Duration kNoticeLimit = std::chrono::seconds(1);
  switch (winner) {
    case Winner::Cancel:
      peer.cancel(pending, "cancelled by the user", kNoticeLimit);
      return std::unexpected(ConnectorError(ConnectorError::Cancelled{}));
    case Winner::Timer:
      peer.cancel(pending, "request timeout", kNoticeLimit);
      return std::unexpected(ConnectorError(ConnectorError::Timeout{}));
    case Winner::Answer:
      break;
  }
  // Three outcomes are nested here: no answer at all, an answer that is an error, and a value.
  if (!answer) return std::unexpected(ConnectorError(ConnectorError::Closed{}));
  if (!*answer) return std::unexpected(service_error_to_connector_error(answer->error()));
  return std::move(**answer);
}

}  // namespace zintu::connection
