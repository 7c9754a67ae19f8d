#pragma once
// The failures of the remote protocol: the class of a host's refusal
// (ErrorCode), why a remote connection ended (CloseReason, told between the
// peers by the QUIC application close code), and RemoteError, what every
// remote operation fails with. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/json/codec.h"
#include "zintu/p2p/errors.h"

namespace zintu::wire {

//! The class of a refusal, in an Error response or an enrollment rejection.
enum class ErrorCode : std::uint8_t {
  Unauthorized, Revoked, InvalidRequest, TooLarge, Busy, Timeout, Denied, Failed, Unsupported, Expired,
};
const json::Enum& json_description(json::Tag<ErrorCode>);
//! The variant's name ("Busy").
std::string_view error_code_name(ErrorCode code);

//! Why a remote connection ended.
struct CloseReason {
  //! Every kind but Transport is the QUIC application close code of that
  //! name, which the peers send and read: the numbers are frozen.
  enum class Kind : std::uint8_t {
    Normal = 0,
    Unauthorized = 1,
    Revoked = 2,
    Protocol = 3,
    HostShutdown = 4,
    Limit = 5,
    Timeout = 6,
    //! No close code: the transport failed.
    Transport = 7,
  };
  Kind kind = Kind::Normal;
  //! Transport: what happened.
  std::string detail;

  //! The reason of an application close code (7 and above: Transport).
  static CloseReason from_code(std::uint64_t code);
  //! The close code, none for Transport.
  std::optional<std::uint64_t> code() const;
  //! "closed normally", "device key is not enrolled", …, "transport error: {}".
  std::string text() const;

  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

//! The application close code that tells the peer `kind` (not Transport,
//! which has none).
constexpr std::uint64_t close_code(CloseReason::Kind kind) { return static_cast<std::uint64_t>(kind); }

//! The phrase sent with the close code when this system closes a connection.
inline constexpr std::string_view kPhraseUnauthorized = "device not enrolled";
inline constexpr std::string_view kPhraseRevoked = "device revoked";
inline constexpr std::string_view kPhraseUnknownAlpn = "unknown alpn";
inline constexpr std::string_view kPhraseUnexpectedResponse = "unexpected response";
inline constexpr std::string_view kPhraseProtocolMismatch = "protocol mismatch";
inline constexpr std::string_view kPhraseHostShutdown = "host shutdown";
inline constexpr std::string_view kPhraseSessionLimit = "session limit reached";

//! The message for a request of more than `limit` bytes: "request exceeds
//! {limit} bytes", the count in plain decimal digits.
std::string format_request_too_large(std::uint64_t limit);

//! The reason a QUIC connection ended with: the peer's application code, an
//! idle time-out, this side's close, or anything else as Transport with the
//! connection's own text.
CloseReason connection_close_reason(const p2p::ConnectionEnd& end);

//! The failure of a remote operation.
struct RemoteError {
  enum class Kind : std::uint8_t {
    Io, Identity, Registry, Invitation, Bind, Connect, Transport, Protocol, Rejected, Timeout, Limit, Closed,
  };
  Kind kind = Kind::Protocol;
  //! Io: the context ("reading {path}"); Rejected: the host's message; the
  //! others but Closed: their text.
  std::string message;
  //! Io: the operating system's error number.
  int os_error = 0;
  //! Rejected: the host's code.
  ErrorCode code = ErrorCode::Failed;
  //! Closed: why.
  CloseReason reason;

  static RemoteError io(std::string context, int os_error);
  static RemoteError of(Kind kind, std::string text);
  static RemoteError rejected(ErrorCode code, std::string message);
  static RemoteError closed(CloseReason reason);

  //! "{context}: {os error}", "identity: {}", "registry: {}", "invitation: {}",
  //! "bind: {}", "connect: {}", "transport: {}", "protocol: {}", "rejected by
  //! host ({code}): {}", "timed out: {}", "limit exceeded: {}", "connection
  //! closed: {reason}".
  std::string text() const;
};

}  // namespace zintu::wire
