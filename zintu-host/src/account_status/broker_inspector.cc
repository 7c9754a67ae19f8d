/*
 * Translates the identity broker's status of an owner login into the credential verdict that the
 * account listing works with. A broker failure is passed on as an AppError and not turned into a
 * verdict.
 */
#include "account_status/broker_inspector.h"

#include "zintu/identities/login_queries.h"

namespace zintu::account_status {

std::expected<CredentialVerdict, AppError> BrokerInspector::verdict(domain::Provider provider, std::string_view label,
                                                                    const std::filesystem::path& home) const {
  using identities::OwnerLoginStatus;
  const identities::AccountSource source{identities::AccountSource::Home{home.native(), std::string(label)}};
  auto status = identities::owner_credential_status(*broker_, provider, source);
  if (!status) return std::unexpected(status.error().to_app_error());
  switch (*status) {
    case OwnerLoginStatus::ApiKey: return CredentialVerdict::Configured;
    case OwnerLoginStatus::Valid: return CredentialVerdict::SignedIn;
    case OwnerLoginStatus::Renewable: return CredentialVerdict::RefreshAvailable;
    case OwnerLoginStatus::NeedsLogin: return CredentialVerdict::NeedsSignIn;
    case OwnerLoginStatus::NoLogin: return CredentialVerdict::SignedOut;
    case OwnerLoginStatus::Incompatible: return CredentialVerdict::Unknown;
  }
  // Reached for a status value outside the cases above. The switch has no default, so a compiler
  // with enum warnings on can point out an enumerator added later.
  return CredentialVerdict::Unknown;
}

}  // namespace zintu::account_status
