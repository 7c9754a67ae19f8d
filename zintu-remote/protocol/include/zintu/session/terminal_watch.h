#pragma once
// The host side of a native terminal watch, on the stream of an accepted
// WatchNativeTerminal(Compact) request: a fresh one-pane frame of the
// watched terminal, as a NativeDesktopCompressed answer, whenever the
// terminal changed and at least once a second, frames at least 16 ms apart
// (the first at once). A change that comes 16 ms or more after the last
// frame is sent at once, so a keystroke's echo waits for nothing; closer
// changes are folded into one frame 16 ms after the last. While nothing
// changes the watch sleeps until the once-a-second frame, waking for nothing
// in between. A frame whose key (HostHandler::
// terminal_frame_key) is that of the last one is that frame again, copied
// rather than made (the once-a-second repeat of a quiet terminal). The watch
// ends silently: on
// the host's shutdown, the session's signal, any read on the viewer's half
// (data, its end or a reset), a frame that cannot be made or written, and
// after one last frame once the terminal watch's change channel closed.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/host_state/host_state.h"
#include "zintu/p2p/stream.h"
#include "zintu/session/session.h"
#include "zintu/wire/native.h"

namespace zintu::remote {

inline constexpr std::chrono::milliseconds kTerminalFramePeriod{16};
inline constexpr std::chrono::seconds kTerminalHeartbeat{1};
inline constexpr std::string_view kTerminalProcessChanged = "terminal process changed";
inline constexpr std::string_view kTerminalFrameTooLarge = "terminal frame exceeds limits";

//! The last frame a watch made, and its key.
struct LastTerminalFrame {
  std::optional<TerminalFrameKey> key;
  std::string text;
};

//! The frame operation of one watch tick, run on the blocking pool: the
//! watched pane's frame (compact or full), checked to show the watched
//! process still, in its compressed text form; `last`'s text when the
//! handler's key is `last`'s, else made and kept in `last` with its key.
HandlerResult<std::string> watched_terminal_frame(HostHandler& handler, const SessionCaller& caller,
                                                  const wire::NativeTerminalRequest& request, bool compact,
                                                  LastTerminalFrame& last);

//! Serves one terminal watch to its end; the timers are the state's.
boost::asio::awaitable<void> serve_terminal_watch(p2p::ReceiveStream receive, p2p::SendStream send,
                                                  std::shared_ptr<RemoteHostState> state,
                                                  std::shared_ptr<RemoteSession> session, TerminalWatch watch,
                                                  wire::NativeTerminalRequest request, bool compact);

}  // namespace zintu::remote
