#pragma once
// HostLimits: what one remote connection and the host as a whole may use
// (sessions, concurrent work, message sizes, queue depths, time limits,
// invitations). The defaults are the values in force; nothing reads them
// from a file. Plain values; any thread.

#include <chrono>
#include <cstddef>
#include <expected>

#include "zintu/wire/errors.h"

namespace zintu::remote {

struct HostLimits {
  std::size_t max_sessions = 16;
  std::size_t max_sessions_per_device = 4;
  //! At most kMaxConcurrentRequests.
  std::size_t max_concurrent_requests = 8;
  std::size_t max_handler_calls = 32;
  std::size_t max_subscriptions_per_session = 1;
  std::size_t max_surfaces_per_session = 2;
  std::size_t max_request_bytes = 1'048'576;
  std::size_t max_response_bytes = 8'388'608;
  std::size_t max_event_bytes = 1'048'576;
  std::size_t max_surface_frame_bytes = 8'388'608;
  std::size_t max_surface_input_bytes = 65'536;
  std::size_t event_buffer = 256;
  std::size_t surface_buffer = 8;
  std::size_t max_pending_invitations = 16;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds handler_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  //! Below idle_timeout.
  std::chrono::nanoseconds keep_alive_interval = std::chrono::seconds(15);
  std::chrono::nanoseconds max_invitation_ttl = std::chrono::seconds(3600);
};

inline constexpr std::size_t kMaxConcurrentRequests = 1024;

//! Nothing, or the `Limit` error naming the first broken rule: a zero count
//! or duration by its field's name, "max_concurrent_requests" above 1024,
//! "frame size exceeds u32" for a byte limit a frame header cannot carry,
//! "keep_alive_interval must be below idle_timeout".
[[nodiscard]] std::expected<void, wire::RemoteError> validate_host_limits(const HostLimits& limits);

}  // namespace zintu::remote
