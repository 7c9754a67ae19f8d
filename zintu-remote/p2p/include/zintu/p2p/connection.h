#pragma once
// A QUIC connection to a peer whose node key the handshake proved. A handle:
// copies share the connection. Any thread may call; open_bi and accept_bi
// may each have one caller waiting at a time. The connection lives while a
// handle, a stream half or its endpoint's work uses it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zintu/p2p/errors.h"
#include "zintu/p2p/keys.h"
#include "zintu/p2p/stream.h"

namespace zintu::p2p {

namespace detail {
struct ConnectionCore;
}

class Connection {
 public:
  //! The peer's node key as the handshake authenticated it.
  const PublicKey& peer_key() const;
  //! The negotiated application protocol name, or nothing when none was.
  const std::optional<std::string>& alpn() const;

  //! Opens a bidirectional stream, waiting while the peer's stream limit is
  //! reached. The peer learns of it with the first bytes sent.
  boost::asio::awaitable<std::expected<BiStream, TransportError>> open_bi();
  //! The next bidirectional stream the peer opens.
  boost::asio::awaitable<std::expected<BiStream, TransportError>> accept_bi();
  //! Ends the pending open_bi and accept_bi with Cancelled.
  void cancel();

  //! Closes the connection with an application code and reason bytes; the
  //! peer sees both. Its own close reason becomes LocalClose. Closing a
  //! closed connection does nothing.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  //! Nothing while the connection is open, else why it ended.
  std::optional<ConnectionEnd> close_reason() const;
  //! Completes when the connection has ended, with why.
  boost::asio::awaitable<ConnectionEnd> closed();

  //! The bidirectional and unidirectional streams the peer lets this side open
  //! (its transport parameters), after the handshake.
  std::uint64_t peer_bidi_stream_limit() const;
  std::uint64_t peer_uni_stream_limit() const;

 private:
  friend struct detail::ConnectionCore;
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace zintu::p2p
