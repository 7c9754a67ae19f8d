#pragma once
// The one error of the provider identities, the digest text used to name and
// compare credential material, and the byte buffer that holds such material.
//
// An IdentityError's message() is what the user finally sees when an agent
// cannot start; it is fixed to the byte and never contains a secret. Errors
// own their data and may move between threads. SecretBytes is a plain value
// owned by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/domain/config.h"
#include "zintu/error/app_error.h"
#include "zintu/launch/error.h"
#include "zintu/os/digest.h"

namespace zintu::identities {

using domain::Provider;

class IdentityError {
 public:
  enum class Kind : std::uint8_t {
    Unsupported = 0,
    OwnerNotLoggedIn = 1,
    OwnerNeedsRelogin = 2,
    OwnerLoginChanged = 3,
    OwnerCredentialExpired = 4,
    RefreshFailed = 5,
    InvalidCredentialFile = 6,
    InvalidPath = 7,
    Provider = 8,
    Io = 9,
    Json = 10,
  };

  //! "{provider} cannot use a private identity home: {reason}"
  static IdentityError unsupported(Provider provider, std::string reason);
  static IdentityError owner_not_logged_in(Provider provider);
  static IdentityError owner_needs_relogin(Provider provider);
  static IdentityError owner_login_changed(Provider provider);
  static IdentityError owner_credential_expired(Provider provider);
  //! "refreshing the {provider} login failed ({transient|terminal}): {reason}"
  static IdentityError refresh_failed(Provider provider, bool transient, std::string reason);
  //! "the {provider} credential file is not usable: {reason}"
  static IdentityError invalid_credential_file(Provider provider, std::string reason);
  //! "invalid path: {text}"
  static IdentityError invalid_path(std::string text);
  //! A provider launch error, shown unchanged.
  static IdentityError provider(providers::LaunchError error);
  //! A system failure, shown as "{strerror} (os error {n})".
  static IdentityError io(int err);
  //! An I/O failure of the general kind with its own text (no error number).
  static IdentityError io_other(std::string text);
  //! A JSON reading or writing failure, shown with the reader's or writer's text.
  static IdentityError json(std::string text);

  Kind kind() const { return kind_; }
  Provider provider_of() const { return provider_; }
  bool transient() const { return transient_; }
  //! The reason, the path text, or the I/O or JSON text.
  const std::string& text() const { return text_; }
  //! The errno of an Io error from the system; 0 otherwise.
  int os_error() const { return os_error_; }
  //! The launch error of a Provider error.
  const std::optional<providers::LaunchError>& launch_error() const { return launch_; }

  //! The display text.
  std::string message() const;
  //! The error beneath: a Provider error passes on its launch error's wrapped
  //! I/O or JSON text; every other variant has none.
  std::optional<std::string> cause() const;
  //! The host's error value: the message, with the cause beneath it.
  AppError to_app_error() const;

  friend bool operator==(const IdentityError&, const IdentityError&) = default;

 private:
  explicit IdentityError(Kind kind) : kind_(kind) {}
  static IdentityError about(Kind kind, Provider provider, std::string text);

  Kind kind_;
  Provider provider_ = Provider::Codex;
  bool transient_ = false;
  int os_error_ = 0;
  std::string text_;
  std::optional<providers::LaunchError> launch_;
};

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

//! Credential material. Its bytes are overwritten with zeros (writes the
//! optimiser keeps) before its memory is released, and whenever it is
//! reassigned; copies are explicit.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : bytes_(bytes) {}
  //! Takes the buffer of `bytes`; the caller's string is left empty.
  static SecretBytes take(std::string&& bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  SecretBytes copy() const { return SecretBytes(bytes_); }
  std::string_view view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  //! Zeroes and empties the buffer.
  void wipe();

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

//! Zeroes the whole buffer of `s` (its capacity, not only its size) and empties it.
void wipe_string(std::string& s);

//! The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
using os::sha256_hex;

}  // namespace zintu::identities
