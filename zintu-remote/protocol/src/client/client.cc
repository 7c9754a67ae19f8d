/*
 * Turns failures seen on a connection or stream into the RemoteError a caller gets, preferring the
 * connection's close reason where it applies.
 */
#include "zintu/client/client.h"

#include <string>

namespace zintu::remote {

using wire::RemoteError;

RemoteError unexpected_response_error(const wire::Response& response) {
  return RemoteError::of(RemoteError::Kind::Protocol,
                         "unexpected response " + std::string(wire::response_name(response)));
}

std::optional<wire::CloseReason> connection_close_reason(const p2p::Connection& connection) {
  auto end = connection.close_reason();
  if (!end) return std::nullopt;
  return wire::connection_close_reason(*end);
}

// A closing connection also breaks its streams, so the close reason, being the cause, replaces the
// stream's own error. Without a reason the error passes unchanged.
RemoteError stream_error(const p2p::Connection& connection, RemoteError error) {
  if (auto reason = connection_close_reason(connection)) return RemoteError::closed(std::move(*reason));
  return error;
}

RemoteError frame_read_error(const p2p::Connection& connection, const wire::FrameError& error) {
  using Kind = wire::FrameError::Kind;
  switch (error.kind) {
    // Size and format faults keep their own error even on a closed connection. A timeout or a
    // broken transfer may be a mere symptom of the close, so those go through stream_error().
    case Kind::Oversized:
      return RemoteError::of(RemoteError::Kind::Limit, "frame exceeds the configured limit");
    case Kind::TimedOut:
      return stream_error(connection, RemoteError::of(RemoteError::Kind::Timeout, "response"));
    case Kind::Malformed:
      return RemoteError::of(RemoteError::Kind::Protocol, error.message);
    case Kind::Truncated:
    case Kind::ReadFailed:
    case Kind::WriteFailed:
      break;
  }
  return stream_error(connection, RemoteError::of(RemoteError::Kind::Transport, error.text()));
}

void close_connection(p2p::Connection& connection) {
  connection.close(wire::close_code(wire::CloseReason::Kind::Normal), {});
}

}  // namespace zintu::remote
