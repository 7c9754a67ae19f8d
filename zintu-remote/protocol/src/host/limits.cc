#include "zintu/host/limits.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace zintu::remote {
namespace {

using wire::RemoteError;

std::unexpected<RemoteError> broken(std::string_view rule) {
  return std::unexpected(RemoteError::of(RemoteError::Kind::Limit, std::string(rule)));
}

}  // namespace

[[nodiscard]] std::expected<void, RemoteError> validate_host_limits(const HostLimits& l) {
  const std::pair<std::string_view, std::size_t> counts[] = {
      {"max_sessions", l.max_sessions},
      {"max_sessions_per_device", l.max_sessions_per_device},
      {"max_concurrent_requests", l.max_concurrent_requests},
      {"max_handler_calls", l.max_handler_calls},
      {"max_subscriptions_per_session", l.max_subscriptions_per_session},
      {"max_surfaces_per_session", l.max_surfaces_per_session},
      {"max_request_bytes", l.max_request_bytes},
      {"max_response_bytes", l.max_response_bytes},
      {"max_event_bytes", l.max_event_bytes},
      {"max_surface_frame_bytes", l.max_surface_frame_bytes},
      {"max_surface_input_bytes", l.max_surface_input_bytes},
      {"event_buffer", l.event_buffer},
      {"surface_buffer", l.surface_buffer},
      {"max_pending_invitations", l.max_pending_invitations},
  };
  for (const auto& [name, value] : counts)
    if (value == 0) return broken(name);
  if (l.max_concurrent_requests > kMaxConcurrentRequests) return broken("max_concurrent_requests");
  // The frame header carries each length in 32 bits.
  for (std::size_t bytes : {l.max_request_bytes, l.max_response_bytes, l.max_event_bytes, l.max_surface_frame_bytes,
                            l.max_surface_input_bytes})
    if (bytes > std::numeric_limits<std::uint32_t>::max()) return broken("frame size exceeds u32");
  const std::pair<std::string_view, std::chrono::nanoseconds> durations[] = {
      {"request_timeout", l.request_timeout}, {"handler_timeout", l.handler_timeout},
      {"write_timeout", l.write_timeout},     {"idle_timeout", l.idle_timeout},
      {"keep_alive_interval", l.keep_alive_interval}, {"max_invitation_ttl", l.max_invitation_ttl},
  };
  for (const auto& [name, value] : durations)
    if (value <= std::chrono::nanoseconds::zero()) return broken(name);  // a negative one is no time either
  if (l.keep_alive_interval >= l.idle_timeout) return broken("keep_alive_interval must be below idle_timeout");
  return {};
}

}  // namespace zintu::remote
