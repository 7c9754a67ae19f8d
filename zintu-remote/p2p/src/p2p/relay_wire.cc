#include "p2p/relay_wire.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace zintu::p2p::detail {

namespace asio = boost::asio;

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) {
  const std::size_t length = a.size() + b.size();
  std::vector<std::uint8_t> out;
  out.reserve(5 + length);
  out.push_back(static_cast<std::uint8_t>(type));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

[[nodiscard]] std::expected<RelayTarget, std::string> parse_relay_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  const auto bad = [&](std::string_view why) { return std::unexpected(fmt::format("relay URL {:?}: {}", url, why)); };
  if (!url.starts_with(kScheme)) return bad("not an https URL");
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Said without the URL: what comes before the "@" may be a password.
  if (rest.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("relay URL must carry no credentials (a user or password before \"@\")"));
  }
  RelayTarget target;
  std::string_view port;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 address");
    target.host = std::string(rest.substr(1, close - 1));
    std::array<std::uint8_t, 16> ip{};
    if (::inet_pton(AF_INET6, target.host.c_str(), ip.data()) != 1) return bad("invalid IPv6 address");
    target.ip_literal = true;
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("invalid port");
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = rest.find(':');
    target.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    std::array<std::uint8_t, 4> ip{};
    target.ip_literal = ::inet_pton(AF_INET, target.host.c_str(), ip.data()) == 1;
  }
  if (target.host.empty()) return bad("no host");
  if (port.data() != nullptr) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("invalid port");
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  return target;
}

namespace {

std::string relay_tls_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, gnutls_session_t session)
    : socket_(std::move(socket)), session_(session) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  gnutls_transport_set_int(session_, socket_.native_handle());
}

TlsStream::~TlsStream() { gnutls_deinit(session_); }

void TlsStream::verify_host(std::string host) {
  host_ = std::move(host);
  gnutls_session_set_verify_cert(session_, host_.c_str(), 0);
}

void TlsStream::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<std::expected<void, std::string>> TlsStream::handshake() {
  for (;;) {
    if (!socket_.is_open()) co_return std::unexpected("closed");
    int rv = gnutls_handshake(session_);
    if (rv == GNUTLS_E_SUCCESS) co_return std::expected<void, std::string>{};
    if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
      boost::system::error_code error;
      const auto wait = gnutls_record_get_direction(session_) == 0 ? asio::socket_base::wait_read
                                                                   : asio::socket_base::wait_write;
      co_await socket_.async_wait(wait, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::unexpected(error.message());
      continue;
    }
    if (gnutls_error_is_fatal(rv) == 0) continue;
    if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      const unsigned status = gnutls_session_get_verify_cert_status(session_);
      gnutls_datum_t text{};
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        std::string verdict(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
        co_return std::unexpected(fmt::format("TLS handshake failed: {}", verdict));
      }
    }
    co_return std::unexpected(fmt::format("TLS handshake failed: {}", relay_tls_text(rv)));
  }
}

asio::awaitable<std::expected<void, std::string>> TlsStream::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!socket_.is_open()) co_return std::unexpected("closed");
    ssize_t n = gnutls_record_send(session_, bytes.data() + done, bytes.size() - done);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      boost::system::error_code error;
      co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::unexpected(error.message());
      // GnuTLS keeps the record it began: the same call goes on with it.
      continue;
    }
    if (n < 0) co_return std::unexpected(relay_tls_text(static_cast<int>(n)));
    done += static_cast<std::size_t>(n);
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::size_t, std::string>> TlsStream::read_some(std::uint8_t* data, std::size_t size) {
  for (;;) {
    if (!socket_.is_open()) co_return std::unexpected("closed");
    ssize_t n = gnutls_record_recv(session_, data, size);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      boost::system::error_code error;
      co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, error));
      if (error) co_return std::unexpected(error.message());
      continue;
    }
    if (n == GNUTLS_E_PREMATURE_TERMINATION) co_return 0;
    if (gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
    co_return std::unexpected(relay_tls_text(static_cast<int>(n)));
  }
}

std::optional<std::size_t> TlsStream::whole_frame() const {
  const std::size_t have = in_end_ - in_start_;
  if (have < 5) return std::nullopt;
  const std::uint8_t* head = in_.data() + in_start_;
  const std::size_t length = (std::size_t{head[1]} << 24) | (std::size_t{head[2]} << 16) |
                             (std::size_t{head[3]} << 8) | std::size_t{head[4]};
  // A frame too large is taken as whole, so that the reader refuses it.
  if (length > kMaxFramePayload || have >= 5 + length) return 5 + length;
  return std::nullopt;
}

bool TlsStream::frame_buffered() const { return whole_frame().has_value(); }

asio::awaitable<std::expected<std::optional<Frame>, std::string>> TlsStream::read_frame() {
  constexpr std::size_t kReadSize = 256 << 10;
  for (;;) {
    if (auto whole = whole_frame()) {
      const std::uint8_t* head = in_.data() + in_start_;
      const std::size_t length = *whole - 5;
      if (length > kMaxFramePayload) co_return std::unexpected("relay frame too large");
      Frame frame;
      frame.type = static_cast<FrameType>(head[0]);
      frame.payload.assign(head + 5, head + *whole);
      in_start_ += *whole;
      co_return std::optional<Frame>(std::move(frame));
    }
    // Keep the unread part at the front, then read after it.
    const std::size_t kept = in_end_ - in_start_;
    if (in_start_ > 0) std::memmove(in_.data(), in_.data() + in_start_, kept);
    in_start_ = 0;
    in_end_ = kept;
    if (in_.size() < kept + kReadSize) in_.resize(kept + kReadSize);
    auto n = co_await read_some(in_.data() + kept, in_.size() - kept);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      if (kept == 0) co_return std::nullopt;
      co_return std::unexpected("connection ended inside a frame");
    }
    in_end_ += *n;
  }
}

[[nodiscard]] std::expected<gnutls_certificate_credentials_t, std::string> client_credentials(
    const std::optional<std::vector<std::vector<std::uint8_t>>>& roots) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&credentials); rv != 0) return std::unexpected(relay_tls_text(rv));
  int rv = 0;
  if (roots) {
    for (const auto& der : *roots) {
      gnutls_datum_t datum{const_cast<std::uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
      rv = gnutls_certificate_set_x509_trust_mem(credentials, &datum, GNUTLS_X509_FMT_DER);
      if (rv < 0) break;
    }
  } else if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    rv = gnutls_certificate_set_x509_trust_file(credentials, bundle, GNUTLS_X509_FMT_PEM);
  } else {
    rv = gnutls_certificate_set_x509_system_trust(credentials);
  }
  if (rv < 0) {
    gnutls_certificate_free_credentials(credentials);
    return std::unexpected(fmt::format("loading the relay trust roots: {}", relay_tls_text(rv)));
  }
  return credentials;
}

[[nodiscard]] std::expected<gnutls_session_t, std::string> client_session(gnutls_certificate_credentials_t credentials,
                                                            const RelayTarget& target) {
  gnutls_session_t session = nullptr;
  // No SIGPIPE when the relay has gone: a write fails as an error instead.
  if (int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL); rv != 0) {
    return std::unexpected(relay_tls_text(rv));
  }
  int rv = gnutls_set_default_priority(session);
  if (rv == 0) rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv == 0 && !target.ip_literal) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, target.host.data(), target.host.size());
  }
  if (rv != 0) {
    gnutls_deinit(session);
    return std::unexpected(relay_tls_text(rv));
  }
  return session;
}

}  // namespace zintu::p2p::detail
