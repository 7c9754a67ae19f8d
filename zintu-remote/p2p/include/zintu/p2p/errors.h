#pragma once
// Why a connection ended, and why a stream or connection operation failed.
// Plain values; any thread may use its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zintu::p2p {

//! Why a connection ended.
struct ConnectionEnd {
  enum class Kind : std::uint8_t {
    //! The peer closed it with an application close code and reason.
    PeerClose = 1,
    //! No packet arrived within the idle time-out.
    IdleTimeout = 2,
    //! This side closed it (close(), or the endpoint's close).
    LocalClose = 3,
    //! Anything else: a failed handshake, a transport error of the peer, a
    //! version mismatch, a stateless reset. `text` tells which.
    Other = 4,
  };
  Kind kind = Kind::Other;
  //! The application close code (PeerClose and LocalClose).
  std::uint64_t code = 0;
  //! The reason bytes of the close (PeerClose and LocalClose).
  std::string reason;
  //! A display text of ours.
  std::string text;

  friend bool operator==(const ConnectionEnd&, const ConnectionEnd&) = default;
};

inline constexpr std::string_view kIdleTimeoutText = "connection timed out: no packet within the idle time-out";
inline constexpr std::string_view kLocalCloseText = "connection closed by this side";
inline constexpr std::string_view kEndedInsideText = "stream ended inside a read";
inline constexpr std::string_view kCancelledText = "operation cancelled";
inline constexpr std::string_view kStreamClosedText = "stream is finished or reset";

//! The failure of a stream or connection operation. After one the caller drops
//! the stream.
struct TransportError {
  enum class Kind : std::uint8_t {
    //! The peer finished its half inside an exact read.
    EndedInside = 1,
    //! The peer reset its send half; `code` is its code.
    Reset = 2,
    //! The peer stopped reading; `code` is its code.
    Stopped = 3,
    //! The connection ended; `end` tells why.
    ConnectionEnded = 4,
    //! The operation was cancelled.
    Cancelled = 5,
    //! This side had finished or reset the half already.
    Closed = 6,
  };
  Kind kind = Kind::Cancelled;
  std::uint64_t code = 0;
  std::optional<ConnectionEnd> end;
  //! A display text of ours.
  std::string text;
};

}  // namespace zintu::p2p
