#pragma once
// A connector session: the JSON-RPC 2.0 client side of the Model Context
// Protocol over a server program's standard input and output (one message a
// line), and the service loop that writes the program's input, reads its
// output, drains its standard error and reaps it. What the server sends is
// trimmed as it is read (SessionLimits), never kept whole.
//
// The session lives on an I/O context driven by the connector runtime's
// worker threads. A Peer is its sending handle: cheap to copy, usable from
// any thread. Its service loop ends when the program exits or closes its
// output, or when the stop signal is triggered; the ServiceTask completes once the loop has ended and the
// program has been reaped.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/connection/cancel.h"
#include "zintu/connection/error.h"
#include "zintu/json/value.h"

namespace boost::asio {
class io_context;
}

namespace zintu::connection {

using Duration = std::chrono::nanoseconds;

//! One client request: its method and its parameters, if any.
struct ClientRequest {
  std::string method;
  std::optional<json::Value> params;
};

namespace detail {
struct SessionCore;
struct ResponseSlot;
struct TaskState;
}  // namespace detail

//! A request handed to the session and not yet ended. Dropping it forgets the
//! request: a later answer is ignored and nothing is sent.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&&) noexcept;
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  std::int64_t id() const { return id_; }

 private:
  friend class Peer;
  friend std::expected<json::Value, ConnectorError> request_with_cancel(ClientRequest, Duration, const class Peer&,
                                                                        const std::optional<CancellationToken>&);
  PendingRequest(std::shared_ptr<detail::SessionCore> core, std::int64_t id,
                 std::shared_ptr<detail::ResponseSlot> slot);
  std::shared_ptr<detail::SessionCore> core_;
  std::int64_t id_ = 0;
  std::shared_ptr<detail::ResponseSlot> slot_;
};

//! The session's sending handle.
class Peer {
 public:
  explicit Peer(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  //! Hands the request over: assigns its identifier and queues it for the
  //! service loop, waiting while the queue is full, at most until `deadline`.
  //! `TransportClosed` once the loop has ended, `Timeout` past the deadline.
  [[nodiscard]] std::expected<PendingRequest, ServiceError> send_request(ClientRequest request,
                                                           std::chrono::steady_clock::time_point deadline) const;
  //! Queues a notification; never waits for room.
  [[nodiscard]] std::expected<void, ServiceError> notify(std::string method, std::optional<json::Value> params) const;
  //! Tells the server to abandon the request (`notifications/cancelled` with
  //! the reason) and waits until the message was written or could not be, at
  //! most `limit`.
  void cancel(const PendingRequest& request, std::string_view reason, Duration limit) const;
  //! Whether the service loop has ended (nothing more can be sent).
  bool closed() const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

//! The handle of a session's service loop: done once the loop has ended and
//! its program has been reaped. Copies share the state.
class ServiceTask {
 public:
  explicit ServiceTask(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  //! Whether the task ended within `limit`.
  bool wait_for(Duration limit) const;
  bool done() const;
  //! Runs `callback` once the task is done: at once, on this thread, when it
  //! already is, else on the thread that ends it (a worker of the session's
  //! I/O context), which it must not block.
  void on_done(std::function<void()> callback) const;

 private:
  std::shared_ptr<detail::TaskState> state_;
};

//! The processes of every live session of one runtime, so that none is left
//! unreaped when the runtime goes. Any thread.
class ChildRegistry {
 public:
  void add(pid_t pid);
  void remove(pid_t pid);
  //! Kills every process group still registered and reaps its leader; for
  //! the runtime's end, after its worker threads have stopped.
  void reap_all();

 private:
  std::mutex mu_;
  std::set<pid_t> live_;  // guarded by mu_
};

//! What a result's content may weigh written as JSON, for each byte of its
//! bound: a text of control characters (6 bytes each written) is cut by its
//! weight before its bytes, so that a result of its full bound, written for
//! an agent, stays well within the 4 MiB a message may keep.
inline constexpr std::size_t kWrittenPerByte = 2;

//! Bounds of a session's service loop.
struct SessionLimits {
  //! Every string of a message the server sends is cut a little past this
  //! many bytes as it arrives (connect_stdio and connect_http set it from the
  //! payload limit), so that a result is never kept whole: what bounds the
  //! result cuts it later as it would the whole string.
  std::size_t string_limit = 1048576;
  //! The items of a tool result's content are kept as they arrive while
  //! their bytes, as the result bound counts them, stay within this (set
  //! from the payload limit too); the first past it is kept for that bound
  //! to cut, the rest are dropped unread.
  std::size_t content_limit = 1048576;
  //! Likewise for what those bytes weigh written as JSON (every string the
  //! result bound counts is cut a little past it too).
  std::size_t weight_limit = kWrittenPerByte * 1048576;
  //! Likewise for the number of items (set from the payload limit too,
  //! content_item_limit).
  std::size_t item_limit = 16384;
  //! The most bytes one message may keep once it is trimmed; a longer one
  //! is read to its end and fails the request it answers ("payload exceeds
  //! {message_limit} bytes"), the session going on.
  std::size_t message_limit = 4 * 1048576;
  //! Messages queued for writing before a request's hand-over waits.
  std::size_t queue_limit = 64;
  //! Between the stop signal and the kill of the program's process group.
  Duration kill_grace = std::chrono::seconds(2);
};

//! The program to run: `program` is an absolute or relative path (the caller
//! has searched PATH), `argv` includes argv[0], `envp` is its whole
//! environment.
struct SessionProgram {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
};

//! The last lines a server program wrote to its standard error, so that
//! the end of its session can say why: at most kLines lines, each cut to
//! kLineBytes bytes. Any thread.
class ErrorTail {
 public:
  static constexpr std::size_t kLines = 20;
  static constexpr std::size_t kLineBytes = 512;
  //! The next bytes the program wrote.
  void add(std::string_view bytes);
  //! The lines kept, oldest first, an unfinished last one included.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;  // guarded by mu_
  std::string partial_;            // guarded by mu_
  bool partial_started_ = false;   // guarded by mu_
};

//! A running session; `errors` only for a server program.
struct Session {
  Peer peer;
  CancellationToken stop_signal;
  ServiceTask service_task;
  std::shared_ptr<ErrorTail> errors;
};

//! Starts the program in a process group of its own, its standard streams on
//! pipes, and its service loop on `context`. `Launch` when it cannot start.
[[nodiscard]] std::expected<Session, ConnectorError> start_session(boost::asio::io_context& context, ChildRegistry& registry,
                                                     const SessionProgram& program, const SessionLimits& limits);

namespace detail {
//! For tests only: runs on the calling thread of every request_with_cancel
//! between the hand-over and the wait, given a way to ask whether the answer
//! is already there, so that a test can make several events ready at once.
//! Unset (the default) it costs one lock per request.
using HandoverHook = std::function<void(const std::function<bool()>& answered)>;
void set_handover_hook(HandoverHook hook);
}  // namespace detail

//! One request: hands it over, then waits for the first of the token's
//! trigger, the time limit and the answer, looked at in that order whenever
//! the caller wakes; an early end tells the server to abandon the request
//! ("cancelled by the user" or "request timeout"). Blocks the calling thread,
//! which must not be a thread of the session's I/O context.
[[nodiscard]] std::expected<json::Value, ConnectorError> request_with_cancel(ClientRequest request, Duration timeout,
                                                               const Peer& peer,
                                                               const std::optional<CancellationToken>& cancel);

}  // namespace zintu::connection
