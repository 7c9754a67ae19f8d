#pragma once
// Wire frames: how every remote message travels on a QUIC stream. A frame is
// an 8-byte header of two big-endian unsigned 32-bit lengths (the JSON part,
// the payload), then the JSON part (one message, compact), then the payload
// (bulk bytes beside it; empty for plain messages). Frames follow each other
// directly; a stream carries any number of them.
//
// read_frame and write_frame are coroutines on the stream's executor; one
// reader at a time per receive half and one writer at a time per send half.
// After a failure the stream's position is unspecified: the caller stops
// reading (or writing) it. A frame is never returned in part.

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zintu/p2p/stream.h"

namespace zintu::wire {

//! The failure of a frame operation.
struct FrameError {
  enum class Kind : std::uint8_t {
    //! A part is longer than the limit in force.
    Oversized,
    //! The stream ended inside a frame.
    Truncated,
    //! The time bound passed first.
    TimedOut,
    //! The stream failed while the frame was read; `message` is its text.
    ReadFailed,
    //! The stream failed while the frame was written; `message` is its text.
    WriteFailed,
    //! The JSON part is no valid document of the expected type; `message` is
    //! the JSON reader's refusal.
    Malformed,
  };
  Kind kind = Kind::Truncated;
  //! Oversized: the part's length and the largest length allowed.
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::string message;

  static FrameError oversized(std::uint64_t size, std::uint64_t limit);
  static FrameError of(Kind kind, std::string message = {});

  //! "frame of {size} bytes exceeds the {limit}-byte limit", "stream ended
  //! inside a frame", "timed out", "read failed: {}", "write failed: {}",
  //! "malformed payload: {}".
  std::string text() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

//! A payload: shared, immutable bytes (empty for plain messages).
using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

//! One frame as read.
struct WireFrame {
  //! The JSON part, exactly the announced length.
  std::vector<std::uint8_t> json;
  //! The payload, exactly the announced length; never null.
  Payload payload;
};

//! The largest part length the header can carry.
inline constexpr std::uint64_t kMaxPartLength = 0xFFFF'FFFF;

//! Reads one frame. Nothing when the peer finished the stream exactly at a
//! frame boundary. A part longer than its limit (`max_json`, then
//! `max_payload`; equal passes) fails Oversized from the header alone, before
//! anything is allocated. With a time bound the whole read must finish
//! within it (a bound that overflows the clock is no bound).
boost::asio::awaitable<std::expected<std::optional<WireFrame>, FrameError>> read_frame(
    p2p::ReceiveStream& stream, std::uint64_t max_json, std::uint64_t max_payload,
    std::optional<std::chrono::nanoseconds> bound);

//! Writes one frame: the header, the JSON part, then the payload unless it is
//! empty, without copying them together and without finishing the stream.
//! A part of more than kMaxPartLength bytes fails Oversized and writes
//! nothing. The whole write must finish within `bound`.
boost::asio::awaitable<std::expected<void, FrameError>> write_frame(p2p::SendStream& stream,
                                                                   std::span<const std::uint8_t> json,
                                                                   Payload payload, std::chrono::nanoseconds bound);

//! An empty payload.
Payload empty_payload();

}  // namespace zintu::wire
