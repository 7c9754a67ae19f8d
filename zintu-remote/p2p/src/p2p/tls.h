#pragma once
// The TLS side of the transport: the endpoint's self-signed certificate made
// from its node key, and the GnuTLS sessions of the QUIC handshakes. Used
// under the endpoint's lock only.

#include <gnutls/gnutls.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/p2p/keys.h"

namespace zintu::p2p::detail {

//! The certificate credentials of an endpoint: a self-signed X.509
//! certificate whose public key is the node key, signed with it.
class TlsCredentials {
 public:
  [[nodiscard]] static std::expected<TlsCredentials, AppError> make(const SecretKey& key);
  TlsCredentials(TlsCredentials&& other) noexcept : credentials_(other.credentials_) { other.credentials_ = nullptr; }
  TlsCredentials& operator=(TlsCredentials&&) = delete;
  ~TlsCredentials();

  gnutls_certificate_credentials_t get() const { return credentials_; }

 private:
  explicit TlsCredentials(gnutls_certificate_credentials_t credentials) : credentials_(credentials) {}
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

//! A TLS 1.3 session for one QUIC connection, configured for ngtcp2. The
//! server requires the client's certificate and lists `alpns`; the client
//! offers `alpns` (at most one). `verify` runs when the peer's certificate
//! arrives: nonzero fails the handshake. `user` is kept as the session's
//! pointer (the ngtcp2 connection reference).
[[nodiscard]] std::expected<gnutls_session_t, AppError> make_session(bool server, const TlsCredentials& credentials,
                                                       const std::vector<std::string>& alpns,
                                                       gnutls_certificate_verify_function* verify, void* user);

//! The Ed25519 public key of the peer's certificate, when it sent one.
std::optional<PublicKey> peer_key(gnutls_session_t session);

//! The negotiated application protocol, when one was.
std::optional<std::string> negotiated_alpn(gnutls_session_t session);

}  // namespace zintu::p2p::detail
