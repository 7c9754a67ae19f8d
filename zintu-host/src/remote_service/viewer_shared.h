#pragma once
// What the remote state keeps of the viewer side for the tasks that reach
// the linked machine: the published link session, the native remote session
// slot with its connection and desktop watches, the invitation the linked
// machine handed on, the access of the surface shown, and the counter of
// handled link events. Each group has its own mutex or is atomic; members
// marked "status" are guarded by the remote state's status mutex.
//
// ViewerNativeState is the native remote session slot: the connection watch
// and the desktop watch (bumped by the viewer link when either changes) and
// the session itself, which the native I/O workers and the terminal streams
// of remote_viewer/ reach the linked machine through. Any thread may use it.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "remote_service/transport.h"
#include "zintu/async/watch.h"
#include "zintu/capture/bitmap.h"
#include "zintu/client/exchange.h"
#include "zintu/host/limits.h"
#include "zintu/json/uuid.h"
#include "zintu/p2p/connection.h"
#include "zintu/wire/native.h"

namespace zintu::remote_service {

inline constexpr std::string_view kNativeSessionChanged = "The native remote session changed.";

//! The viewed machine's session as native work reaches it.
struct NativeRemoteSession {
  p2p::Connection connection;
  remote::HostLimits limits;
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
  [[nodiscard]] std::expected<NativeRemoteSession, std::string> native_session(const NativeSessionKey& key) const;

 private:
  mutable std::mutex mu_;
  std::optional<NativeRemoteSession> session_;  // guarded by mu_
  NativeSessionKey key_;                        // guarded by mu_
};

//! A pane's latest terminal frame, or the notice shown in its place.
using TerminalPaneState = std::variant<std::monostate, wire::NativeDesktopFrame, std::string>;
using TerminalStateSender = std::shared_ptr<async::WatchSender<TerminalPaneState>>;

//! The link session other tasks of the service use, with the generation it
//! was made under and the identity of its connection.
struct PublishedSession {
  std::uint64_t generation = 0;
  std::uint64_t connection = 0;
  std::shared_ptr<remote::ViewerSession> session;
};

struct ViewerShared {
  std::mutex session_mu;
  std::optional<PublishedSession> published;  // guarded by session_mu
  //! Numbers the link's connections; every new one gets the next.
  std::atomic<std::uint64_t> connections{0};

  //! The native remote session slot and its watches; made on the service's
  //! runtime by the first link.
  std::mutex native_mu;
  std::shared_ptr<ViewerNativeState> native;  // guarded by native_mu

  std::mutex invitation_mu;
  std::optional<std::string> invitation;  // guarded by invitation_mu
  bool invitation_updated = false;        // status
  std::optional<SurfaceAccess> surface_access;  // status

  std::mutex surface_mu;
  //! The surface shown on the linked machine; never set by this system,
  //! which opens no desktop view there.
  std::optional<Uuid> current_surface;  // guarded by surface_mu

  //! Bumped once per handled link event.
  std::atomic<std::uint64_t> events{0};

  //! The desktop view of the linked machine: its number (bumped when it is
  //! ended or replaced), its latest picture, frames shown and error.
  std::atomic<std::uint64_t> view_generation{0};
  std::mutex frame_mu;
  std::shared_ptr<const capture::Bitmap> latest_frame;  // guarded by frame_mu
  std::uint64_t frames = 0;                             // status
  std::optional<std::string> view_error;                // status

  //! The upload in progress on the linked machine, if any.
  std::mutex uploads_mu;
  std::optional<Uuid> current_upload;  // guarded by uploads_mu

  //! Counted up once per answered native input (a batch counts once).
  std::atomic<std::uint64_t> answered_inputs{0};
};

}  // namespace zintu::remote_service
