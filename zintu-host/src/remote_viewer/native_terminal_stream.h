#pragma once
// The viewer side of a native terminal watch: while this host views another
// machine, one task per watched pane opens a terminal watch on that machine
// through the native remote session and publishes each frame it receives on
// the pane's terminal state channel, whose receivers are the pane's local
// viewers. The task ends quietly when nobody views the pane any more or the
// watch ends normally; when the connection or the viewed desktop changes,
// or the watch fails, it replaces the pane's last frame with a notice.
// The native remote session and the pane channels it works with are what
// the remote state keeps of the viewer side (remote_service/viewer_shared.h).

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "remote_service/viewer_shared.h"
#include "zintu/async/signal.h"
#include "zintu/wire/native.h"

namespace zintu::remote_viewer {

using remote_service::NativeSessionKey;
using remote_service::TerminalStateSender;
using remote_service::ViewerNativeState;

inline constexpr std::string_view kTerminalStreamEnded = "The terminal stream ended. Refreshing its connection…";
//! Opens the watch of `request` on the viewed machine and publishes every
//! frame on `pane` until the stream ends (success) or fails (its text), or
//! until `stop` is raised (success; the stream is reset).
boost::asio::awaitable<std::expected<void, std::string>> watch_remote_terminal(
    std::shared_ptr<remote_service::ViewerNativeState> state, remote_service::TerminalStateSender pane,
    remote_service::NativeSessionKey key, wire::NativeTerminalRequest request, async::Signal stop);

//! Starts the pane's task on the state's runtime and returns at once.
void start_native_terminal_stream(std::shared_ptr<remote_service::ViewerNativeState> state,
                                  remote_service::TerminalStateSender pane, remote_service::NativeSessionKey key,
                                  wire::NativeTerminalRequest request);

}  // namespace zintu::remote_viewer
