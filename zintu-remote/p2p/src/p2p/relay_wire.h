#pragma once
// The relay protocol of the transport, over TLS on TCP. Frames are a type
// byte, a 4-byte big-endian length and the payload. The server opens with a
// fresh 32-byte challenge; the client answers with its node key and its
// signature of kHelloContext followed by the challenge; the server accepts or
// refuses with a text. Then the client sends datagrams addressed to a node key
// and receives datagrams with the key they came from; a ping of the client's
// is answered with a pong, so that a relay that stops answering is noticed
// on a quiet link too. The relay sees QUIC packets only, which it cannot
// read.

#include <gnutls/gnutls.h>

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/p2p/keys.h"

namespace zintu::p2p::detail {

enum class FrameType : std::uint8_t {
  Challenge = 1,  // server: 32 random bytes
  Hello = 2,      // client: key (32) and signature (64)
  Accepted = 3,   // server: empty
  Refused = 4,    // server: a text
  Send = 5,       // client: destination key (32) and a datagram
  Receive = 6,    // server: source key (32) and a datagram
  Ping = 7,       // client: empty
  Pong = 8,       // server: empty, the answer to a ping
};

inline constexpr std::string_view kHelloContext = "zintu relay hello v1";
inline constexpr std::size_t kMaxFramePayload = 32 + 65536;

struct Frame {
  FrameType type = FrameType::Refused;
  std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b = {});

//! The host and port of a relay URL: "https://" then a host name, an IPv4
//! address or an IPv6 address in brackets, an optional port (443 when none),
//! and an optional path, which is ignored.
struct RelayTarget {
  std::string host;  // without brackets
  std::uint16_t port = 443;
  bool ip_literal = false;
};
[[nodiscard]] std::expected<RelayTarget, std::string> parse_relay_url(std::string_view url);
//! A relay host under the reserved domain .invalid: the default relay's
//! placeholder, refused without a name lookup.
inline bool placeholder_relay_host(std::string_view host) { return host == "invalid" || host.ends_with(".invalid"); }

//! A TLS session over a connected TCP socket, driven by coroutines on one
//! strand: a reader and a writer may be suspended at once, never run at once.
class TlsStream {
 public:
  TlsStream(boost::asio::ip::tcp::socket socket, gnutls_session_t session);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  //! The handshake; on a failure the text says why (the certificate check's
  //! verdict when that failed).
  boost::asio::awaitable<std::expected<void, std::string>> handshake();
  boost::asio::awaitable<std::expected<void, std::string>> write(std::span<const std::uint8_t> bytes);
  //! The next frame; nothing at a clean end. Reads what the socket has,
  //! beyond the frame too, and keeps the rest for the next frames.
  boost::asio::awaitable<std::expected<std::optional<Frame>, std::string>> read_frame();
  //! Whether a whole frame is already read: read_frame() gives it at once.
  bool frame_buffered() const;
  //! Closes the socket: pending operations end with an error.
  void close();
  //! The server's certificate must name `host` and chain to the roots.
  void verify_host(std::string host);

 private:
  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::uint8_t* data, std::size_t size);
  //! The length of the frame at the start of the buffer, when it is whole.
  std::optional<std::size_t> whole_frame() const;

  boost::asio::ip::tcp::socket socket_;
  gnutls_session_t session_;
  std::string host_;  // GnuTLS keeps a pointer to it
  std::vector<std::uint8_t> in_;  // [in_start_, in_end_) read, not yet taken as frames
  std::size_t in_start_ = 0;
  std::size_t in_end_ = 0;
};

//! The trust roots of relay clients: `roots` (DER certificates) when given,
//! else the system's trust store or, when SSL_CERT_FILE names a bundle, that
//! bundle.
[[nodiscard]] std::expected<gnutls_certificate_credentials_t, std::string> client_credentials(
    const std::optional<std::vector<std::vector<std::uint8_t>>>& roots);

//! A client session for `target` (its name as the server name indication).
[[nodiscard]] std::expected<gnutls_session_t, std::string> client_session(gnutls_certificate_credentials_t credentials,
                                                            const RelayTarget& target);

}  // namespace zintu::p2p::detail
