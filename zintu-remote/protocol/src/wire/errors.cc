/*
 * Turns failures into values that can be sent, compared and shown. Numeric close codes and
 * connection endings become a CloseReason, which a RemoteError of kind Closed then carries. The
 * factories of RemoteError each fill the members their kind needs, and text() reads back those
 * same members, so a factory and its case in text() must change together. Error code names are
 * kept twice, once for JSON and once for messages.
 */
#include "zintu/wire/errors.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

namespace zintu::wire {

namespace {

// Indexed by the enumerator's value, so the order must be that of ErrorCode and the same as in
// kNames below.
constexpr std::string_view kErrorCodeNames[] = {"Unauthorized", "Revoked", "InvalidRequest", "TooLarge", "Busy",
                                                "Timeout",      "Denied",  "Failed",         "Unsupported", "Expired"};

}  // namespace

const json::Enum& json_description(json::Tag<ErrorCode>) {
  // No entry carries a number; its place in the list is what ties it to an enumerator.
  static constexpr json::Variant kNames[] = {{"Unauthorized"}, {"Revoked"}, {"InvalidRequest"}, {"TooLarge"},
                                             {"Busy"},         {"Timeout"}, {"Denied"},         {"Failed"},
                                             {"Unsupported"},  {"Expired"}};
  static constexpr json::Enum kEnum = json::unit_enum<ErrorCode>("ErrorCode", kNames);
  return kEnum;
}

// The value is used as an index without a range test: `code` must be one of the ten named
// enumerators.
std::string_view error_code_name(ErrorCode code) { return kErrorCodeNames[static_cast<std::size_t>(code)]; }

CloseReason CloseReason::from_code(std::uint64_t code) {
  // Codes up to Timeout's map straight to the kind of the same number, so the kinds before it may
  // have no gaps. A greater code keeps its number only in the text.
  if (code <= close_code(Kind::Timeout)) return CloseReason{static_cast<Kind>(code), {}};
  return CloseReason{Kind::Transport, fmt::format("application close code {}", code)};
}

std::optional<std::uint64_t> CloseReason::code() const {
  // Transport stands for endings that have no close code of their own, so there is no number to
  // give back, even if it came from an unknown code.
  if (kind == Kind::Transport) return std::nullopt;
  return static_cast<std::uint64_t>(kind);
}

std::string CloseReason::text() const {
  switch (kind) {
    case Kind::Normal: return "closed normally";
    case Kind::Unauthorized: return "device key is not enrolled";
    case Kind::Revoked: return "device is revoked";
    case Kind::Protocol: return "protocol violation";
    case Kind::HostShutdown: return "host shut down";
    case Kind::Limit: return "host session limit reached";
    case Kind::Timeout: return "connection timed out";
    case Kind::Transport: return "transport error: " + detail;
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // when a new kind lacks its text.
  return {};
}

// Only a close by the peer carries a code to interpret; an ending of kind Other keeps the
// transport's own text as detail.
CloseReason connection_close_reason(const p2p::ConnectionEnd& end) {
  switch (end.kind) {
    case p2p::ConnectionEnd::Kind::PeerClose:
      return CloseReason::from_code(end.code);
    case p2p::ConnectionEnd::Kind::IdleTimeout:
      return CloseReason{CloseReason::Kind::Timeout, {}};
    case p2p::ConnectionEnd::Kind::LocalClose:
      return CloseReason{CloseReason::Kind::Normal, {}};
    case p2p::ConnectionEnd::Kind::Other:
      break;
  }
  return CloseReason{CloseReason::Kind::Transport, end.text};
}

RemoteError RemoteError::io(std::string context, int os_error) {
  RemoteError e;
  e.kind = Kind::Io;
  e.message = std::move(context);
  e.os_error = os_error;
  return e;
}

RemoteError RemoteError::of(Kind kind, std::string text) {
  RemoteError e;
  e.kind = kind;
  e.message = std::move(text);
  return e;
}

RemoteError RemoteError::rejected(ErrorCode code, std::string message) {
  RemoteError e;
  e.kind = Kind::Rejected;
  e.code = code;
  e.message = std::move(message);
  return e;
}

// `message` stays empty here, because text() takes the words from `reason` for this kind.
RemoteError RemoteError::closed(CloseReason reason) {
  RemoteError e;
  e.kind = Kind::Closed;
  e.reason = std::move(reason);
  return e;
}

std::string format_request_too_large(std::uint64_t limit) { return fmt::format("request exceeds {} bytes", limit); }

std::string RemoteError::text() const {
  switch (kind) {
    case Kind::Io:
      // With context "open" and os_error 2, Linux gives "open: No such file or directory (os error
      // 2)".
      return fmt::format("{}: {} (os error {})", message, std::generic_category().message(os_error), os_error);
    case Kind::Identity: return "identity: " + message;
    case Kind::Registry: return "registry: " + message;
    case Kind::Invitation: return "invitation: " + message;
    case Kind::Bind: return "bind: " + message;
    case Kind::Connect: return "connect: " + message;
    case Kind::Transport: return "transport: " + message;
    case Kind::Protocol: return "protocol: " + message;
    case Kind::Rejected: return fmt::format("rejected by host ({}): {}", error_code_name(code), message);
    case Kind::Timeout: return "timed out: " + message;
    case Kind::Limit: return "limit exceeded: " + message;
    case Kind::Closed: return "connection closed: " + reason.text();
  }
  return {};
}

}  // namespace zintu::wire
