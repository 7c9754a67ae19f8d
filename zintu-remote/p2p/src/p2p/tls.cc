/*
 * Turns a node key into a self-signed certificate inside GnuTLS credentials, and builds the QUIC
 * sessions that present it. TlsCredentials::make() comes first; make_session() then lends the
 * credentials to a session, which keeps only the pointer, so they must outlive it. Whether a peer
 * is acceptable is left to the caller's `verify` function. peer_key() and negotiated_alpn() read
 * from the session what the other side presented and which protocol was agreed.
 */
#include "p2p/tls.h"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <ctime>
#include <memory>

#include "zintu/os/random.h"

namespace zintu::p2p::detail {

namespace {

// TLS 1.3 only, with the ciphers QUIC packet protection supports.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM";

AppError tls_error(std::string_view what, int rv) {
  return AppError::wrap(LibraryFailure{gnutls_strerror(rv), {}}, std::string(what));
}

struct PrivkeyFree {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
struct CrtFree {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, PrivkeyFree>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtFree>;

}  // namespace

std::expected<TlsCredentials, AppError> TlsCredentials::make(const SecretKey& key) {
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rv = gnutls_x509_privkey_init(&raw_key); rv != 0) return std::unexpected(tls_error("making the node certificate", rv));
  // Owned from here on, so each early return below frees the key.
  Privkey private_key(raw_key);
  // GnuTLS takes its input as non-const pointers, so the seed is copied to a local array, which is
  // wiped after the import.
  std::array<std::uint8_t, 32> seed{};
  std::copy(key.seed().begin(), key.seed().end(), seed.begin());
  std::array<std::uint8_t, 32> pub = key.public_key().bytes();
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{seed.data(), static_cast<unsigned>(seed.size())};
  // An Ed25519 public key is a single 32-byte string: it goes in as x, and y stays null.
  int rv = gnutls_x509_privkey_import_ecc_raw(private_key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  // Wiped before rv is looked at, so the copy is gone on the failure path too. gnutls_memset is
  // used because a plain memset of an array not read again may be optimised away.
  gnutls_memset(seed.data(), 0, seed.size());
  if (rv != 0) return std::unexpected(tls_error("making the node certificate", rv));

  gnutls_x509_crt_t raw_crt = nullptr;
  if (rv = gnutls_x509_crt_init(&raw_crt); rv != 0) return std::unexpected(tls_error("making the node certificate", rv));
  Crt crt(raw_crt);
  std::array<std::uint8_t, 8> serial{};
  os::fill_random(serial);
  // A DER integer is signed, so a set top bit would make the serial negative: a first byte of 0xff
  // becomes 0x7f.
  serial[0] &= 0x7f;
  // The validity runs from a day before now, which tolerates a peer whose clock is somewhat
  // behind, to 3650 days after it.
  const std::time_t now = std::time(nullptr);
  static constexpr std::string_view kName = "zintu node";
  // The chain stops at the first call that fails, with its code left in rv for the error below.
  // Signing has to stay last, because the signature covers the fields set before it. Subject and
  // issuer carry the same name, and the certificate is passed as its own issuer, which makes it
  // self-signed.
  if ((rv = gnutls_x509_crt_set_version(crt.get(), 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size())) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 24 * 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.get(), now + 3650LL * 24 * 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kName.data(), kName.size())) != 0 ||
      (rv = gnutls_x509_crt_set_issuer_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kName.data(),
                                                 kName.size())) != 0 ||
      (rv = gnutls_x509_crt_set_key(crt.get(), private_key.get())) != 0 ||
      (rv = gnutls_x509_crt_sign2(crt.get(), crt.get(), private_key.get(), GNUTLS_DIG_SHA512, 0)) != 0) {
    return std::unexpected(tls_error("making the node certificate", rv));
  }

  gnutls_certificate_credentials_t credentials = nullptr;
  if (rv = gnutls_certificate_allocate_credentials(&credentials); rv != 0) {
    return std::unexpected(tls_error("making the TLS credentials", rv));
  }
  // Takes ownership before the key is set, so that the error return below frees the credentials.
  TlsCredentials out(credentials);
  gnutls_x509_crt_t list[1] = {crt.get()};
  if (rv = gnutls_certificate_set_x509_key(credentials, list, 1, private_key.get()); rv != 0) {
    return std::unexpected(tls_error("making the TLS credentials", rv));
  }
  // Moved into the result; the move constructor nulls the source, so the destructor of `out` frees
  // nothing.
  return out;
}

TlsCredentials::~TlsCredentials() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// On success the caller owns the session and has to deinitialise it; on failure it is already
// released.
[[nodiscard]] std::expected<gnutls_session_t, AppError> make_session(bool server, const TlsCredentials& credentials,
                                                       const std::vector<std::string>& alpns,
                                                       gnutls_certificate_verify_function* verify, void* user) {
  gnutls_session_t session = nullptr;
  // QUIC does not use TLS's EndOfEarlyData message, hence the flag.
  int rv = gnutls_init(&session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return std::unexpected(tls_error("starting a TLS session", rv));
  // Every failure after gnutls_init goes through here, so the session is not leaked.
  auto failed = [&](int code) {
    gnutls_deinit(session);
    return std::unexpected(tls_error("starting a TLS session", code));
  };
  rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
              : ngtcp2_crypto_gnutls_configure_client_session(session);
  // The ngtcp2 helper's result is not a GnuTLS error code, so a general one stands in for the
  // text.
  if (rv != 0) return failed(GNUTLS_E_INTERNAL_ERROR);
  if ((rv = gnutls_priority_set_direct(session, kPriority, nullptr)) != 0) return failed(rv);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials.get())) != 0) return failed(rv);
  // Without this request a client would send no certificate, and peer_key() would have nothing to
  // read on the server.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  gnutls_session_set_verify_function(session, verify);
  // With no names the ALPN extension is left unset. With names, the flags value 0 does not make a
  // match mandatory: a handshake without a common name can still complete, and negotiated_alpn()
  // then returns nothing.
  if (!alpns.empty()) {
    std::vector<gnutls_datum_t> names;
    for (const std::string& name : alpns) {
      // The entries point into `alpns`; the const_cast is there because gnutls_datum_t has no
      // const form.
      names.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                       static_cast<unsigned>(name.size())});
    }
    if ((rv = gnutls_alpn_set_protocols(session, names.data(), static_cast<unsigned>(names.size()), 0)) != 0) {
      return failed(rv);
    }
  }
  // Only the pointer is stored: what `user` points to must stay valid while the session may use
  // it.
  gnutls_session_set_ptr(session, user);
  return session;
}

std::optional<PublicKey> peer_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
  // Also the answer before the peer's certificate has arrived.
  if (!certificates || count == 0) return std::nullopt;
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) != 0) return std::nullopt;
  Crt crt(raw);
  // Entry 0 is the peer's own certificate; further entries of the list are ignored.
  if (gnutls_x509_crt_import(crt.get(), &certificates[0], GNUTLS_X509_FMT_DER) != 0) return std::nullopt;
  // Other key types are turned away before their parameters are read as a curve point.
  if (gnutls_x509_crt_get_pk_algorithm(crt.get(), nullptr) != GNUTLS_PK_EDDSA_ED25519) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  // On success x and y are allocated for the caller, so the paths after this one must reach the
  // two gnutls_free calls.
  if (gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y) != 0) return std::nullopt;
  std::optional<PublicKey> key;
  if (curve == GNUTLS_ECC_CURVE_ED25519) {
    auto parsed = PublicKey::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
    // Bytes that from_bytes() refuses leave `key` empty, the same answer as for no certificate.
    if (parsed) key = *parsed;
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  return key;
}

std::optional<std::string> negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  // An empty name counts as no protocol.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 || selected.size == 0) return std::nullopt;
  // `selected` points into memory of the session, so the name is copied out.
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

}  // namespace zintu::p2p::detail
