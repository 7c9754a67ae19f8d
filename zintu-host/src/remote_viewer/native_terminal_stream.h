#pragma once
// The viewer side of a native terminal watch: while this host views another
// machine, one task per watched pane opens a terminal watch on that machine
// through the native remote session and publishes each frame it receives on
// the pane's terminal state channel, whose receivers are the pane's local
// viewers. The task ends quietly when nobody views the pane any more or the
// watch ends normally; when the connection or the viewed desktop changes,
// or the watch fails, it replaces the pane's last frame with a notice.
//
// ViewerNativeState is what the remote state keeps for this: the connection
// watch and the desktop watch (bumped by the viewer link when either
// changes) and the native remote session slot. Any thread may use it.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zintu/async/signal.h"
#include "zintu/async/watch.h"
#include "zintu/host/limits.h"
#include "zintu/p2p/connection.h"
#include "zintu/wire/native.h"

namespace zintu::remote {

inline constexpr std::string_view kTerminalStreamEnded = "The terminal stream ended. Refreshing its connection…";
inline constexpr std::string_view kNativeSessionChanged = "The native remote session changed.";

//! The viewed machine's session as native work reaches it.
struct NativeRemoteSession {
  p2p::Connection connection;
  HostLimits limits;
};

//! The session a job began with: compared with the current one at every step.
struct NativeSessionKey {
  std::uint64_t generation = 0;
  std::uint64_t connection = 0;
  friend bool operator==(const NativeSessionKey&, const NativeSessionKey&) = default;
};

class ViewerNativeState {
 public:
  //! Tasks of the viewer side run on `runtime`.
  explicit ViewerNativeState(boost::asio::any_io_executor runtime);

  const boost::asio::any_io_executor runtime;
  //! Changed whenever the connection to the viewed machine changes.
  async::WatchSender<std::uint64_t> connection_watch;
  //! Changed whenever the viewed desktop changes.
  async::WatchSender<std::uint64_t> desktop_watch;

  //! Replaces the native remote session (none: disconnected) and its key.
  void set_native_session(std::optional<NativeRemoteSession> session, NativeSessionKey key);
  NativeSessionKey current_key() const;
  //! The session while `key` is still the current one; else "The native
  //! remote session changed.".
  std::expected<NativeRemoteSession, std::string> native_session(const NativeSessionKey& key) const;

 private:
  mutable std::mutex mu_;
  std::optional<NativeRemoteSession> session_;  // guarded by mu_
  NativeSessionKey key_;                        // guarded by mu_
};

//! A pane's latest terminal frame, or the notice shown in its place.
using TerminalPaneState = std::variant<std::monostate, wire::NativeDesktopFrame, std::string>;
using TerminalStateSender = std::shared_ptr<async::WatchSender<TerminalPaneState>>;

//! Opens the watch of `request` on the viewed machine and publishes every
//! frame on `pane` until the stream ends (success) or fails (its text), or
//! until `stop` is raised (success; the stream is reset).
boost::asio::awaitable<std::expected<void, std::string>> watch_remote_terminal(
    std::shared_ptr<ViewerNativeState> state, TerminalStateSender pane, NativeSessionKey key,
    wire::NativeTerminalRequest request, async::Signal stop);

//! Starts the pane's task on the state's runtime and returns at once.
void start_native_terminal_stream(std::shared_ptr<ViewerNativeState> state, TerminalStateSender pane,
                                  NativeSessionKey key, wire::NativeTerminalRequest request);

}  // namespace zintu::remote
