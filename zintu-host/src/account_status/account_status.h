#pragma once
// Whether each provider account of the state can be used: signed in, in need
// of a new sign-in, configured with an API key, and so on. Derived on demand,
// never stored, and never an error: a failure to inspect an account is a status.
//
// Any thread may call these; the inspector decides its own locking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string_view>

#include "zintu/domain/account.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"

namespace zintu::account_status {

enum class AccountCredentialStatus : std::uint8_t {
  Checking = 0,
  SigningIn = 1,
  SignedIn = 2,
  RefreshAvailable = 3,
  NeedsSignIn = 4,
  SignedOut = 5,
  Configured = 6,
  NotConfigured = 7,
  Unknown = 8,
};

//! The value's name exactly, as JSON writes it.
std::string_view to_string(AccountCredentialStatus status);

//! What the provider identities find in a native account's private home.
enum class CredentialVerdict : std::uint8_t { Configured, SignedIn, RefreshAvailable, NeedsSignIn, SignedOut, Unknown };

//! The provider identities' view of a credential home.
class CredentialInspector {
 public:
  virtual ~CredentialInspector() = default;
  [[nodiscard]] virtual std::expected<CredentialVerdict, AppError> verdict(domain::Provider provider, std::string_view label,
                                                             const std::filesystem::path& home) const = 0;
};

//! At most this many accounts are inspected by one listing.
inline constexpr std::size_t kAccountStatusLimit = 128;

//! Managed accounts are Unknown; API-key accounts Configured with a secret
//! reference, else NotConfigured; native accounts get the identities' verdict
//! for `accounts/{id}` in the data directory (a Claude account whose home is
//! missing is SignedOut without asking), Unknown when the identities fail.
AccountCredentialStatus account_credential_status(const CredentialInspector& identities,
                                                  const std::filesystem::path& data_dir,
                                                  const domain::Account& account);

//! The statuses of the first 128 accounts of the state, by identifier; a
//! repeated identifier keeps the later status.
std::map<Uuid, AccountCredentialStatus> list_account_statuses(const domain::AppState& state,
                                                              const CredentialInspector& identities,
                                                              const std::filesystem::path& data_dir);

}  // namespace zintu::account_status
