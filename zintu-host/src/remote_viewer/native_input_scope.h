#pragma once
// How pane input reaches the linked machine: an input scope, keyed by the
// native remote session, is Streaming (one native input stream carrying up
// to 64 unconfirmed inputs, their confirmations matched in order by a
// reader task of their own), PerRequest (the machine takes no input
// stream: each input is one request) or Broken (opening failed; its text
// answers every input). Nothing is ever sent twice: an input written, or
// perhaps written, and not confirmed is answered with kInputEnded.
//
// A Streaming scope is shared by the native I/O worker that appends and
// writes and the reader that confirms; the queue's mutex is held only to
// read the oldest deadline, append, remove one entry or close, never across
// a wait. Coroutines run on the remote service's runtime.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "remote_service/native_jobs.h"
#include "remote_viewer/native_io.h"
#include "zintu/async/clock.h"
#include "zintu/async/semaphore.h"
#include "zintu/async/signal.h"
#include "zintu/async/watch.h"
#include "zintu/host/limits.h"
#include "zintu/p2p/stream.h"

namespace zintu::remote_viewer {

inline constexpr std::size_t kInputsInFlight = 64;

//! One input written (or about to be) and not yet confirmed.
struct PendingInput {
  std::vector<remote_service::InputReply> callers;
  //! When its confirmation is overdue.
  async::Clock::time_point deadline;
  async::Permit permit;
};

struct ConfirmationQueue {
  std::mutex mu;
  bool ended = false;                 // guarded by mu; never cleared
  std::deque<PendingInput> pending;  // guarded by mu; oldest first
};

//! Marks `queue` ended and answers every pending input, oldest first, with
//! kInputEnded, releasing its permit. The caller holds `queue.mu`.
void close_confirmation_queue(ConfirmationQueue& queue);

//! An open native input stream and what its inputs wait on. Dropping it
//! stops its reader, closes the permits, answers what is pending and resets
//! the stream.
class StreamingScope {
 public:
  StreamingScope(p2p::SendStream send, remote::HostLimits limits, std::shared_ptr<async::Clock> clock);
  StreamingScope(const StreamingScope&) = delete;
  StreamingScope& operator=(const StreamingScope&) = delete;
  ~StreamingScope();

  p2p::SendStream send;
  const remote::HostLimits limits;
  const std::shared_ptr<async::Clock> clock;
  const std::shared_ptr<ConfirmationQueue> queue = std::make_shared<ConfirmationQueue>();
  async::Semaphore permits{kInputsInFlight};
  //! Told after each append, so the reader watches the oldest deadline.
  async::WatchSender<std::uint64_t> wake;
  //! Raised to stop the reader.
  async::Signal reader_abort;

  bool ended();
  //! Appends `input` unless the queue has ended (then it is handed back),
  //! and wakes the reader.
  std::optional<PendingInput> append(PendingInput input);
  //! Closes the queue: every pending input answered with kInputEnded.
  void end();
};

struct PerRequestScope {};
struct BrokenScope {
  std::string text;
};

struct InputScope {
  remote_service::NativeSessionKey key;
  std::variant<std::unique_ptr<StreamingScope>, PerRequestScope, BrokenScope> state;
};

//! Opens the scope of `key`: never fails otherwise than by a Broken scope.
//! The reader of a Streaming scope runs on the caller's executor and times
//! confirmations on `clock` (the client's request time each).
boost::asio::awaitable<InputScope> open_input_scope(NativeContext context,
                                                    std::shared_ptr<remote_service::RemoteState> state,
                                                    std::optional<Uuid> target, remote_service::NativeSessionKey key,
                                                    std::shared_ptr<async::Clock> clock);

//! What the confirmation reader works with.
struct ConfirmationReader {
  p2p::ReceiveStream receive;
  remote::HostLimits limits;
  std::shared_ptr<ConfirmationQueue> queue;
  async::WatchReceiver<std::uint64_t> wake;
  async::Semaphore permits;
  async::WatchReceiver<std::uint64_t> connection_watch;
  async::WatchReceiver<std::uint64_t> desktop_watch;
  std::shared_ptr<remote_service::RemoteState> state;
  std::shared_ptr<async::Clock> clock;
  async::Signal abort;
};

//! Hands each confirmation to the callers of the oldest pending input,
//! until a watch changes, the oldest input's deadline passes, an answer is
//! anything but an acceptance (or comes with nothing pending), or `abort`.
boost::asio::awaitable<void> run_confirmation_reader(ConfirmationReader reader);

}  // namespace zintu::remote_viewer
