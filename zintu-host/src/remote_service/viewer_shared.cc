/*
 * Holds one session and its key under a single lock and replaces them together, so a job that took
 * current_key() gets the session only while that same key is in place.
 */
#include "remote_service/viewer_shared.h"

namespace zintu::remote_service {

namespace asio = boost::asio;

ViewerNativeState::ViewerNativeState(asio::any_io_executor executor)
    : runtime(std::move(executor)),
      connection_watch(async::watch<std::uint64_t>(0).first),
      desktop_watch(async::watch<std::uint64_t>(0).first) {}

void ViewerNativeState::set_native_session(std::optional<NativeRemoteSession> session, NativeSessionKey key) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
  key_ = key;
}

NativeSessionKey ViewerNativeState::current_key() const {
  std::lock_guard lock(mu_);
  return key_;
}

std::expected<NativeRemoteSession, std::string> ViewerNativeState::native_session(const NativeSessionKey& key) const {
  std::lock_guard lock(mu_);
  // The empty slot is tested too, since a default key {0, 0} equals key_ before the first set.
  if (!session_ || key != key_) return std::unexpected(std::string(kNativeSessionChanged));
  return *session_;
}

}  // namespace zintu::remote_service
