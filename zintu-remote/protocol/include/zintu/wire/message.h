#pragma once
// The JSON step of a frame: a remote message written compactly within a byte
// limit, read back with the peer document reader, and sent as one frame
// with an empty payload. Every message type is a described type of the JSON
// engine (zintu/json/codec.h).

#include <utility>  // before Boost.Asio 1.74, which uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zintu/json/codec.h"
#include "zintu/json/message.h"
#include "zintu/wire/frame.h"

namespace zintu::wire {

//! The compact JSON of `message`; longer than `limit` bytes: Oversized with
//! its length and the limit (equal passes).
template <class T>
[[nodiscard]] std::expected<std::string, FrameError> encode_message(const T& message, std::uint64_t limit) {
  std::string json;
  json.reserve(128);
  json::write(json, message);
  if (json.size() > limit) return std::unexpected(FrameError::oversized(json.size(), limit));
  return json;
}

//! The message of a frame's JSON part; only white space may follow it. Any
//! refusal is Malformed with the reader's text.
template <class T>
[[nodiscard]] std::expected<T, FrameError> decode_message(std::span<const std::uint8_t> json) {
  auto read = json::from_message<T>(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  if (!read) return std::unexpected(FrameError::of(FrameError::Kind::Malformed, read.error().text()));
  return std::move(*read);
}

//! Writes `message` as one frame with an empty payload: encoded within
//! `limit` (nothing reaches the stream when it is over), then written within
//! `bound`. The stream is not finished.
template <class T>
boost::asio::awaitable<std::expected<void, FrameError>> write_message(p2p::SendStream& stream, const T& message,
                                                                     std::uint64_t limit,
                                                                     std::chrono::nanoseconds bound) {
  auto json = encode_message(message, limit);
  if (!json) co_return std::unexpected(std::move(json.error()));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(json->data()), json->size());
  // No temporary with a destructor beside a co_await: g++ 12 may destroy it twice.
  Payload none = empty_payload();
  co_return co_await write_frame(stream, bytes, std::move(none), bound);
}

}  // namespace zintu::wire
