#pragma once
// What native work on the linked machine checks before each step: that the
// native remote session a job began with is still the current one, that an
// upload still belongs to it, and the desktop view a surface reader
// publishes to. Any thread; each takes one state mutex at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "remote_service/native_jobs.h"
#include "remote_service/remote.h"
#include "remote_viewer/native_terminal_stream.h"
#include "zintu/client/surface.h"
#include "zintu/json/uuid.h"

namespace zintu::remote_viewer {

inline constexpr std::string_view kNativeLoginChanged = "The Zintu login for this viewer changed.";
inline constexpr std::string_view kRemoteDisconnected = "The remote machine is disconnected.";

//! The session a job holds since the worker took it: set only when the
//! state's current session had the job's generation then.
using NativeContext = std::optional<remote_service::NativeRemoteSession>;

//! The session of `key` while the viewer's login is unchanged, no `target`
//! is named, and `key` is the current generation and connection of a
//! connected session: "The Zintu login for this viewer changed." once the
//! state closed; "The remote machine is disconnected." when all that holds
//! but `context` has no session; else "The native remote session changed.".
[[nodiscard]] std::expected<remote_service::NativeRemoteSession, std::string> check_native_session(
    const NativeContext& context, remote_service::RemoteState& state, const std::optional<Uuid>& target,
    const remote_service::NativeSessionKey& key);

//! The context of a job of generation `generation`: the current session
//! when the state's generation is that one.
NativeContext native_context(remote_service::RemoteState& state, std::uint64_t generation);

//! The state's native remote session slot, made on `runtime` when missing.
std::shared_ptr<remote_service::ViewerNativeState> viewer_native_state(remote_service::RemoteState& state,
                                                                       const boost::asio::any_io_executor& runtime);

//! Reads the frame of `request` through the session of `key` (checked
//! first): the frame once it answers `request`, else the failure's text.
boost::asio::awaitable<remote_service::DesktopOutcome> read_native_desktop(
    wire::NativeDesktopRequest request, NativeContext context, std::shared_ptr<remote_service::RemoteState> state,
    remote_service::NativeSessionKey key, std::optional<Uuid> target);

//! Uploads `files` to `destination` through the session of `key`: the
//! upload is the state's current one while it runs, and its bytes go only
//! while it still is and the session is the same. The references text the
//! machine answers, else the failure's text.
boost::asio::awaitable<remote_service::UploadOutcome> upload_native_attachments(
    wire::NativeAttachmentTarget destination, std::vector<remote_service::UploadFile> files, NativeContext context,
    std::shared_ptr<remote_service::RemoteState> state, remote_service::NativeSessionKey key,
    std::optional<Uuid> target);

//! What the caller keeps of the upload in progress.
struct UploadToken {
  Uuid upload;
  std::uint64_t generation = 0;
  std::uint64_t connection = 0;
};

//! Whether `token` is still the current upload of the current, active
//! native remote session.
bool upload_target_is_current(remote_service::RemoteState& state, const UploadToken& token);

//! The linked machine's desktop view as a surface reader updates it.
class ViewerSurfaceView final : public remote::SurfaceView {
 public:
  explicit ViewerSurfaceView(std::shared_ptr<remote_service::RemoteState> state) : state_(std::move(state)) {}
  bool is_current(std::uint64_t view, std::uint64_t link) override;
  bool publish_frame(std::uint64_t view, std::uint64_t link,
                     std::shared_ptr<const capture::Bitmap> image) override;
  void count_frame() override;
  //! While `link` is current and `view` is the current view: the view's
  //! number moves on and its picture is dropped.
  void end_desktop_view(std::uint64_t view, std::uint64_t link) override;
  void set_view_error(std::string text) override;

 private:
  std::shared_ptr<remote_service::RemoteState> state_;
};

}  // namespace zintu::remote_viewer
