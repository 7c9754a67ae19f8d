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

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <variant>

#include "zintu/async/watch.h"
#include "zintu/terminal/session.h"

namespace zintu::remote {

//! Runs one relay to its end on the remote runtime. It holds the session's
//! lock only to read its generation and exit, and waits for output through
//! the session's change wakers, never blocking.
boost::asio::awaitable<void> relay_terminal_changes(std::shared_ptr<terminal::TerminalSession> session,
                                                    async::WatchSender<std::monostate> changes,
                                                    async::WatchReceiver<std::monostate> remote_changes);

}  // namespace zintu::remote
