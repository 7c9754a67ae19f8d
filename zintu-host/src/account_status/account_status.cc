#include "account_status/account_status.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

namespace zintu::account_status {

std::string_view to_string(AccountCredentialStatus status) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Checking", "SigningIn", "SignedIn", "RefreshAvailable", "NeedsSignIn",
      "SignedOut", "Configured", "NotConfigured", "Unknown"};
  return kNames.at(static_cast<std::size_t>(status));
}

AccountCredentialStatus account_credential_status(const CredentialInspector& identities,
                                                  const std::filesystem::path& data_dir,
                                                  const domain::Account& account) {
  switch (account.access) {
    case domain::AccountAccess::Managed:
      return AccountCredentialStatus::Unknown;
    case domain::AccountAccess::Api:
      return account.secret_ref ? AccountCredentialStatus::Configured : AccountCredentialStatus::NotConfigured;
    case domain::AccountAccess::Native:
      break;
  }
  const std::filesystem::path home = data_dir / "accounts" / account.id.to_string();
  if (account.provider == domain::Provider::Claude) {
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 && errno == ENOENT) return AccountCredentialStatus::SignedOut;
  }
  auto verdict = identities.verdict(account.provider, account.label, home);
  if (!verdict) return AccountCredentialStatus::Unknown;
  switch (*verdict) {
    case CredentialVerdict::Configured:
      return AccountCredentialStatus::Configured;
    case CredentialVerdict::SignedIn:
      return AccountCredentialStatus::SignedIn;
    case CredentialVerdict::RefreshAvailable:
      return AccountCredentialStatus::RefreshAvailable;
    case CredentialVerdict::NeedsSignIn:
      return AccountCredentialStatus::NeedsSignIn;
    case CredentialVerdict::SignedOut:
      return AccountCredentialStatus::SignedOut;
    case CredentialVerdict::Unknown:
      break;
  }
  return AccountCredentialStatus::Unknown;
}

std::map<Uuid, AccountCredentialStatus> list_account_statuses(const domain::AppState& state,
                                                              const CredentialInspector& identities,
                                                              const std::filesystem::path& data_dir) {
  std::map<Uuid, AccountCredentialStatus> statuses;
  std::size_t seen = 0;
  for (const domain::Account& account : state.accounts) {
    if (seen++ == kAccountStatusLimit) break;
    statuses.insert_or_assign(account.id, account_credential_status(identities, data_dir, account));
  }
  return statuses;
}

}  // namespace zintu::account_status
