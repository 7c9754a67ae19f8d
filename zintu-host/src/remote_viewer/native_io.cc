#include "remote_viewer/native_io.h"

#include <mutex>

#include "zintu/client/client.h"
#include "zintu/client/exchange.h"
#include "zintu/messages/messages.h"
#include "zintu/wire/frame.h"
#include "zintu/wire/message.h"

// GCC 12 gives the frame it builds for a coroutine taking or holding a type
// of an anonymous namespace (here, or in the caller's file) linkage of its own,
// and warns of that frame, which nothing ever names, when the coroutine is
// defined in a file included into another (a header, or a unity build).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"

namespace zintu::remote_viewer {

using remote_service::DesktopOutcome;
using remote_service::remote_available;
using remote_service::RemoteState;
using remote_service::reset_viewer_view;
using remote_service::UploadFile;
using remote_service::UploadOutcome;

namespace asio = boost::asio;
using wire::RemoteError;

namespace {

std::shared_ptr<remote_service::ViewerNativeState> native_of(RemoteState& state) {
  std::lock_guard lock(state.viewer.native_mu);
  return state.viewer.native;
}

bool connected(RemoteState& state) {
  std::lock_guard lock(state.status_mu);
  return state.status.viewer_connected;
}

}  // namespace

NativeContext native_context(RemoteState& state, std::uint64_t generation) {
  auto native = native_of(state);
  if (!native) return std::nullopt;
  const remote_service::NativeSessionKey key = native->current_key();
  if (key.generation != generation || state.generation.load() != generation) return std::nullopt;
  auto session = native->native_session(key);
  if (!session) return std::nullopt;
  return std::move(*session);
}

[[nodiscard]] std::expected<remote_service::NativeRemoteSession, std::string> check_native_session(
    const NativeContext& context, RemoteState& state, const std::optional<Uuid>& target,
    const remote_service::NativeSessionKey& key) {
  if (!remote_available(state)) return std::unexpected(std::string(kNativeLoginChanged));
  const auto changed = [] { return std::unexpected(std::string(remote_service::kNativeSessionChanged)); };
  if (target) return changed();
  auto native = native_of(state);
  if (!native || key.generation != state.generation.load() || !connected(state)) return changed();
  auto current = native->native_session(key);
  if (!current) return changed();
  if (!context) return std::unexpected(std::string(kRemoteDisconnected));
  return *context;
}

std::shared_ptr<remote_service::ViewerNativeState> viewer_native_state(RemoteState& state,
                                                                       const asio::any_io_executor& runtime) {
  std::lock_guard lock(state.viewer.native_mu);
  if (!state.viewer.native) state.viewer.native = std::make_shared<remote_service::ViewerNativeState>(runtime);
  return state.viewer.native;
}

namespace {

remote::ViewerSession viewer_session_of(const remote_service::NativeRemoteSession& session) {
  return remote::ViewerSession{session.connection, session.limits, {}};
}

[[nodiscard]] DesktopOutcome desktop_frame_of(std::expected<remote::client::Answer, RemoteError> answer,
                                const wire::NativeDesktopRequest& request) {
  if (!answer) return std::unexpected(answer.error().text());
  auto* plain = std::get_if<wire::Response::NativeDesktop>(&answer->response.v);
  if (!plain) return std::unexpected(remote::unexpected_response_error(answer->response).text());
  if (auto refusal = wire::validate_native_desktop_frame(plain->frame, request)) return std::unexpected(*refusal);
  return std::move(plain->frame);
}

// The upload slot holds `upload` until it is done (unless another took it).
struct UploadSlot {
  UploadSlot(RemoteState& state, Uuid upload) : state(state), upload(upload) {
    std::lock_guard lock(state.viewer.uploads_mu);
    state.viewer.current_upload = upload;
  }
  ~UploadSlot() {
    std::lock_guard lock(state.viewer.uploads_mu);
    if (state.viewer.current_upload == upload) state.viewer.current_upload.reset();
  }
  RemoteState& state;
  Uuid upload;
};

[[nodiscard]] UploadOutcome references_of(std::expected<std::optional<wire::WireFrame>, wire::FrameError> frame,
                            const p2p::Connection& connection) {
  if (!frame) return std::unexpected(remote::frame_read_error(connection, frame.error()).text());
  if (!frame->has_value()) {
    return std::unexpected(
        RemoteError::of(RemoteError::Kind::Protocol, "host closed the stream without a response").text());
  }
  auto answer = wire::decode_message<wire::Response>((*frame)->json);
  if (!answer) return std::unexpected(RemoteError::of(RemoteError::Kind::Protocol, answer.error().text()).text());
  if (auto* added = std::get_if<wire::Response::NativeAttachmentsAdded>(&answer->v)) return std::move(added->references);
  if (auto* error = std::get_if<wire::Response::Error>(&answer->v)) {
    return std::unexpected(RemoteError::rejected(error->code, error->message).text());
  }
  return std::unexpected(remote::unexpected_response_error(*answer).text());
}

}  // namespace

asio::awaitable<DesktopOutcome> read_native_desktop(wire::NativeDesktopRequest request, NativeContext context,
                                                    std::shared_ptr<RemoteState> state,
                                                    remote_service::NativeSessionKey key, std::optional<Uuid> target) {
  auto session = check_native_session(context, *state, target, key);
  if (!session) co_return std::unexpected(session.error());
  remote::ViewerSession viewer = viewer_session_of(*session);
  wire::Request asked{wire::Request::NativeDesktop{request}};
  auto answer = co_await remote::client::request(viewer, std::move(asked));
  co_return desktop_frame_of(std::move(answer), request);
}

asio::awaitable<UploadOutcome> upload_native_attachments(wire::NativeAttachmentTarget destination,
                                                         std::vector<UploadFile> files, NativeContext context,
                                                         std::shared_ptr<RemoteState> state,
                                                         remote_service::NativeSessionKey key,
                                                         std::optional<Uuid> target) {
  auto session = check_native_session(context, *state, target, key);
  if (!session) co_return std::unexpected(session.error());
  const UploadSlot slot(*state, new_id());
  const UploadToken token{slot.upload, key.generation, key.connection};

  wire::NativeUploadRequest request{std::move(destination), {}};
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  for (const UploadFile& file : files) {
    request.files.push_back(wire::UploadFileInfo{file.name, file.bytes.size()});
    bytes->insert(bytes->end(), file.bytes.begin(), file.bytes.end());
  }
  remote::ViewerSession viewer = viewer_session_of(*session);
  wire::Request asked{wire::Request::NativeUploadAttachments{std::move(request)}};
  auto ready = co_await remote::client::exchange(viewer, std::move(asked), false);
  if (!ready) co_return std::unexpected(ready.error().text());
  if (!std::holds_alternative<wire::Response::UploadReady>(ready->response.v)) {
    co_return std::unexpected(remote::unexpected_response_error(ready->response).text());
  }
  if (!upload_target_is_current(*state, token))
    co_return std::unexpected(std::string(remote_service::kNativeSessionChanged));
  const std::vector<std::uint8_t> no_json;
  wire::Payload payload = std::move(bytes);
  auto written = co_await wire::write_frame(ready->stream.send(), no_json, std::move(payload), viewer.limits.write_timeout);
  if (!written) co_return std::unexpected(remote::frame_read_error(viewer.connection, written.error()).text());
  auto frame = co_await wire::read_frame(ready->stream.receive(), viewer.limits.max_response_bytes, 0,
                                         viewer.limits.request_timeout);
  co_return references_of(std::move(frame), viewer.connection);
}

bool upload_target_is_current(RemoteState& state, const UploadToken& token) {
  auto native = native_of(state);
  if (!native) return false;
  const remote_service::NativeSessionKey key{token.generation, token.connection};
  if (native->current_key() != key || !native->native_session(key)) return false;
  std::lock_guard lock(state.viewer.uploads_mu);
  return state.viewer.current_upload == token.upload;
}

bool ViewerSurfaceView::is_current(std::uint64_t view, std::uint64_t link) {
  return state_->viewer.view_generation.load() == view && state_->generation.load() == link;
}

bool ViewerSurfaceView::publish_frame(std::uint64_t view, std::uint64_t link,
                                      std::shared_ptr<const capture::Bitmap> image) {
  std::lock_guard lock(state_->viewer.frame_mu);
  if (!is_current(view, link)) return false;
  state_->viewer.latest_frame = std::move(image);
  return true;
}

void ViewerSurfaceView::count_frame() {
  {
    std::lock_guard lock(state_->status_mu);
    ++state_->viewer.frames;
  }
  ++state_->viewer.events;
}

void ViewerSurfaceView::end_desktop_view(std::uint64_t view, std::uint64_t link) {
  {
    std::lock_guard lock(state_->viewer.frame_mu);
    if (state_->generation.load() != link) return;
    std::uint64_t expected = view;
    if (!state_->viewer.view_generation.compare_exchange_strong(expected, view + 1)) return;
    state_->viewer.latest_frame.reset();
  }
  reset_viewer_view(*state_);
}

void ViewerSurfaceView::set_view_error(std::string text) {
  {
    std::lock_guard lock(state_->status_mu);
    state_->viewer.view_error = std::move(text);
  }
  reset_viewer_view(*state_);
}

}  // namespace zintu::remote_viewer

#pragma GCC diagnostic pop
