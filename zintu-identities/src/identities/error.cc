#include "zintu/identities/error.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace zintu::identities {

IdentityError IdentityError::about(Kind kind, Provider provider, std::string text) {
  IdentityError e(kind);
  e.provider_ = provider;
  e.text_ = std::move(text);
  return e;
}

IdentityError IdentityError::unsupported(Provider provider, std::string reason) {
  return about(Kind::Unsupported, provider, std::move(reason));
}

IdentityError IdentityError::owner_not_logged_in(Provider provider) {
  return about(Kind::OwnerNotLoggedIn, provider, {});
}

IdentityError IdentityError::owner_needs_relogin(Provider provider) {
  return about(Kind::OwnerNeedsRelogin, provider, {});
}

IdentityError IdentityError::owner_login_changed(Provider provider) {
  return about(Kind::OwnerLoginChanged, provider, {});
}

IdentityError IdentityError::owner_credential_expired(Provider provider) {
  return about(Kind::OwnerCredentialExpired, provider, {});
}

IdentityError IdentityError::refresh_failed(Provider provider, bool transient, std::string reason) {
  IdentityError e = about(Kind::RefreshFailed, provider, std::move(reason));
  e.transient_ = transient;
  return e;
}

IdentityError IdentityError::invalid_credential_file(Provider provider, std::string reason) {
  return about(Kind::InvalidCredentialFile, provider, std::move(reason));
}

IdentityError IdentityError::invalid_path(std::string text) {
  IdentityError e(Kind::InvalidPath);
  e.text_ = std::move(text);
  return e;
}

IdentityError IdentityError::provider(providers::LaunchError error) {
  IdentityError e(Kind::Provider);
  e.launch_ = std::move(error);
  return e;
}

IdentityError IdentityError::io(int err) {
  IdentityError e(Kind::Io);
  e.os_error_ = err;
  e.text_ = os_failure(err).text;
  return e;
}

IdentityError IdentityError::io_other(std::string text) {
  IdentityError e(Kind::Io);
  e.text_ = std::move(text);
  return e;
}

IdentityError IdentityError::json(std::string text) {
  IdentityError e(Kind::Json);
  e.text_ = std::move(text);
  return e;
}

std::string IdentityError::message() const {
  const std::string_view id = providers::provider_id(provider_);
  switch (kind_) {
    case Kind::Unsupported: return fmt::format("{} cannot use a private identity home: {}", id, text_);
    case Kind::OwnerNotLoggedIn: return fmt::format("the selected {} account has no login", id);
    case Kind::OwnerNeedsRelogin:
      return fmt::format("the selected {} account needs a new login before agents can use it", id);
    case Kind::OwnerLoginChanged: return fmt::format("the selected {} sign-in changed; start a new run to use it", id);
    case Kind::OwnerCredentialExpired:
      return fmt::format("the {} login has expired; run the provider's own login or add a Zintu account", id);
    case Kind::RefreshFailed:
      return fmt::format("refreshing the {} login failed ({}): {}", id, transient_ ? "transient" : "terminal", text_);
    case Kind::InvalidCredentialFile: return fmt::format("the {} credential file is not usable: {}", id, text_);
    case Kind::InvalidPath: return "invalid path: " + text_;
    case Kind::Provider: return launch_->message();
    case Kind::Io:
    case Kind::Json: return text_;
  }
  return text_;
}

std::optional<std::string> IdentityError::cause() const {
  if (kind_ != Kind::Provider) return std::nullopt;
  const auto k = launch_->kind();
  if (k == providers::LaunchError::Kind::Io || k == providers::LaunchError::Kind::Json) return launch_->text();
  return std::nullopt;
}

AppError IdentityError::to_app_error() const {
  if (std::optional<std::string> c = cause()) return AppError::wrap(AppError::from_text(*c), message());
  return AppError::from_text(message());
}

SecretBytes SecretBytes::take(std::string&& bytes) {
  SecretBytes s;
  s.bytes_ = std::move(bytes);
  wipe_string(bytes);
  return s;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.wipe();
  }
  return *this;
}

void SecretBytes::wipe() { wipe_string(bytes_); }

void wipe_string(std::string& s) {
  OPENSSL_cleanse(s.data(), s.capacity());
  s.clear();
}

}  // namespace zintu::identities
