#include "remote_service/native_io.h"

#include <mutex>

namespace zintu::remote_service {

namespace {

std::shared_ptr<remote::ViewerNativeState> native_of(RemoteState& state) {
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
  const remote::NativeSessionKey key = native->current_key();
  if (key.generation != generation || state.generation.load() != generation) return std::nullopt;
  auto session = native->native_session(key);
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::expected<remote::NativeRemoteSession, std::string> check_native_session(const NativeContext& context,
                                                                            RemoteState& state,
                                                                            const std::optional<Uuid>& target,
                                                                            const remote::NativeSessionKey& key) {
  if (!remote_available(state)) return std::unexpected(std::string(kNativeLoginChanged));
  const auto changed = [] { return std::unexpected(std::string(remote::kNativeSessionChanged)); };
  if (target) return changed();
  auto native = native_of(state);
  if (!native || key.generation != state.generation.load() || !connected(state)) return changed();
  auto current = native->native_session(key);
  if (!current) return changed();
  if (!context) return std::unexpected(std::string(kRemoteDisconnected));
  return *context;
}

bool upload_target_is_current(RemoteState& state, const UploadToken& token) {
  auto native = native_of(state);
  if (!native) return false;
  const remote::NativeSessionKey key{token.generation, token.connection};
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

}  // namespace zintu::remote_service
