#pragma once
// The two halves of a bidirectional QUIC stream. A half is a handle: copies
// share the half. Operations are coroutines on asio; each may be called from
// any thread, one at a time per half. cancel() ends the half's pending
// operation with TransportError::Cancelled at its next suspension; after a
// cancelled or failed operation the caller drops the half.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zintu/p2p/errors.h"

namespace zintu::p2p {

namespace detail {
struct StreamCore;
}

//! This side's sending half.
class SendStream {
 public:
  SendStream() = default;

  //! Writes all of `bytes`, waiting for flow-control credit as needed. Fails
  //! with Stopped when the peer stopped reading, ConnectionEnded, Cancelled,
  //! or Closed after finish() or reset().
  boost::asio::awaitable<std::expected<void, TransportError>> write_all(std::span<const std::uint8_t> bytes);
  //! Ends the half after what was written; the peer reads the end of stream.
  [[nodiscard]] std::expected<void, TransportError> finish();
  //! Abandons the half with an application code; unsent bytes are dropped.
  void reset(std::uint64_t code);
  //! Completes once the peer has acknowledged everything sent, the end
  //! included when finished (success), or has stopped the half (Stopped).
  boost::asio::awaitable<std::expected<void, TransportError>> acknowledged();
  //! Ends the pending operation with Cancelled.
  void cancel();

  std::int64_t id() const;

 private:
  friend struct detail::StreamCore;
  explicit SendStream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StreamCore> core_;
};

//! The peer's sending half as this side reads it.
class ReceiveStream {
 public:
  ReceiveStream() = default;

  //! Exactly `n` bytes (n > 0); nothing (std::nullopt) when the peer finished
  //! its half before the first of them; EndedInside when it finished after
  //! some but fewer; Reset with the peer's code; ConnectionEnded; Cancelled.
  boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint8_t>>, TransportError>> read_exact(
      std::size_t n);
  //! Between 1 and `max` bytes as they arrive; an empty vector at the end of
  //! the stream. Errors as read_exact.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, TransportError>> read_some(std::size_t max);
  //! Asks the peer to stop sending, with an application code; this side reads
  //! no more.
  void stop(std::uint64_t code);
  //! Ends the pending read with Cancelled.
  void cancel();

  std::int64_t id() const;

 private:
  friend struct detail::StreamCore;
  explicit ReceiveStream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StreamCore> core_;
};

//! Both halves of one bidirectional stream.
struct BiStream {
  SendStream send;
  ReceiveStream receive;
};

}  // namespace zintu::p2p
