#pragma once
// The terminal change relay of one native terminal watch: it turns new
// output of the watched terminal session, and each change of the remote
// state's terminal change channel, into a change on the watch's own channel,
// whose receiver the watch reads. Several changes before the reader looks
// fold into one. The relay ends, dropping its sender (the watch sees the
// channel closed), once every receiver of the watch's channel is gone, once
// the remote state's channel has no sender, or right after the change that
// found the terminal's process exited (its exit counts as a change), so
// that the final screen is still announced. It only signals; no terminal content passes through it.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "zintu/async/watch.h"
#include "zintu/os/worker_thread.h"
#include "zintu/terminal/session.h"

namespace zintu::native_panes {

//! What a relay counts as already seen of its session: its output
//! generation and revision.
struct RelayMark {
  std::uint64_t output_generation = 0;
  std::uint64_t revision = 0;
};
//! The session as it stands now.
RelayMark relay_mark(terminal::TerminalSession& session);

//! Runs one relay to its end on the remote runtime: every change after
//! `seen` is told to `changes`. It holds the session's lock only to read its
//! generation and exit, and waits for output through the session's change
//! wakers, never blocking.
boost::asio::awaitable<void> relay_terminal_changes(std::shared_ptr<terminal::TerminalSession> session,
                                                    async::WatchSender<std::monostate> changes,
                                                    async::WatchReceiver<std::uint64_t> remote_changes,
                                                    RelayMark seen);

//! Where the relays of terminal watches run: one thread, "zintu-relays",
//! started with the first relay and ended (its relays dropped) when the
//! runtime goes. Any thread may ask for its executor.
class RelayRuntime {
 public:
  RelayRuntime() = default;
  RelayRuntime(const RelayRuntime&) = delete;
  RelayRuntime& operator=(const RelayRuntime&) = delete;
  ~RelayRuntime();
  boost::asio::any_io_executor executor();

 private:
  std::mutex mu_;
  std::optional<boost::asio::io_context> io_;  // guarded by mu_
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;  // guarded by mu_
  os::WorkerThread thread_;  // guarded by mu_; runs io_, joined before it goes
};

//! Starts one relay on `runtime`; it runs on without its caller. What the
//! session shows when this is called counts as seen, so output that comes
//! before the relay's thread takes it up is still told.
void start_terminal_relay(RelayRuntime& runtime, std::shared_ptr<terminal::TerminalSession> session,
                          async::WatchSender<std::monostate> changes,
                          async::WatchReceiver<std::uint64_t> remote_changes);

}  // namespace zintu::native_panes
