#include "zintu/identities/login_queries.h"

#include "identities/providers/provider_row.h"
#include "zintu/identities/files.h"
#include "zintu/identities/journal.h"
#include "zintu/identities/staged_sign_in.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/os/paths.h"

namespace zintu::identities {

IdentityResult<std::optional<SecretBytes>> read_owner_credential(Provider provider, std::string_view path) {
  if (const auto read_store = members::provider_identity(provider).read_owner_store) {
    auto stored = read_store(path);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return std::move(*stored);
  }
  return read_private_file(path, "owner credential file");
}

bool owner_login_invalid(const CredentialLocation& location, std::string_view document) {
  if (location.native) return false;
  // The owner home is a write root of the provider's own confined sign-in:
  // the marker is read and removed through the file layer, never followed.
  const std::string marker = os::join_path(location.home, ".zintu-oauth-invalid");
  auto bytes = read_private_file(marker, "invalid-login marker");
  if (!bytes || !*bytes) return false;
  auto parsed = json::parse_value((*bytes)->view());
  const json::Object* o = parsed ? parsed->if_object() : nullptr;
  const json::Value* digest = o ? o->find("owner_sha256") : nullptr;
  if (digest && digest->is_string() && digest->as_string() == sha256_hex(document)) return true;
  (void)remove_private_file(marker);
  return false;
}

IdentityResult<OwnerLoginStatus> owner_credential_status(IdentityBroker& broker, Provider provider,
                                                         const AccountSource& source) {
  if (std::holds_alternative<AccountSource::ApiKey>(source.v)) return OwnerLoginStatus::ApiKey;
  auto location = credential_location(provider, source);
  if (!location) {
    if (location.error().kind() == IdentityError::Kind::Unsupported) return OwnerLoginStatus::Incompatible;
    return std::unexpected(std::move(location.error()));
  }
  auto lock = broker.owner_locks().lock_owner_credential(location->path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto document = read_owner_credential(provider, location->path);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) {
    return members::provider_identity(provider).missing_login_incompatible ? OwnerLoginStatus::Incompatible
                                                                          : OwnerLoginStatus::NoLogin;
  }
  const SecretBytes& doc = **document;
  if (owner_login_invalid(*location, doc.view())) return OwnerLoginStatus::NeedsLogin;
  if (!location->native) {
    const JournalPaths paths = journal_paths(broker.identities_dir(), location->path);
    if (auto intent = read_install_intent(paths); !intent) return std::unexpected(std::move(intent.error()));
    const Revision revision = current_revision(location->home, doc.view());
    auto journal = read_journal(paths);
    if (!journal) return std::unexpected(std::move(journal.error()));
    if (*journal && (*journal)->revision == revision) {
      const auto* exchanging = std::get_if<Phase::Exchanging>(&(*journal)->phase.v);
      if ((*journal)->terminal || (exchanging && !exchanging->successor)) return OwnerLoginStatus::NeedsLogin;
    }
  }
  const Time now = broker.clock().now();
  auto inspection = inspect_login(provider, doc.view());
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  switch (inspection->kind) {
    case LoginInspection::Kind::NoCredential: return OwnerLoginStatus::NoLogin;
    case LoginInspection::Kind::ApiKey: return OwnerLoginStatus::ApiKey;
    case LoginInspection::Kind::Unusable: return OwnerLoginStatus::Incompatible;
    case LoginInspection::Kind::AccessToken:
      if (!inspection->expires_at || now < *inspection->expires_at) return OwnerLoginStatus::Valid;
      return inspection->refreshable ? OwnerLoginStatus::Renewable : OwnerLoginStatus::NeedsLogin;
  }
  return OwnerLoginStatus::Incompatible;
}

IdentityResult<std::optional<Time>> owner_login_expiry(IdentityBroker& broker, Provider provider,
                                                       const AccountSource& source) {
  auto location = credential_location(provider, source);
  if (!location) return std::unexpected(std::move(location.error()));
  auto lock = broker.owner_locks().lock_owner_credential(location->path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto document = read_owner_credential(provider, location->path);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return std::unexpected(IdentityError::owner_not_logged_in(provider));
  auto inspection = inspect_login(provider, (*document)->view());
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  if (inspection->kind == LoginInspection::Kind::NoCredential) {
    return std::unexpected(IdentityError::owner_not_logged_in(provider));
  }
  if (inspection->kind == LoginInspection::Kind::AccessToken) return inspection->expires_at;
  return std::nullopt;
}

IdentityResult<void> replace_account_credential(IdentityBroker& broker, Provider provider, const AccountSource& source,
                                                std::string_view document) {
  if (!std::holds_alternative<AccountSource::Home>(source.v)) {
    return std::unexpected(IdentityError::invalid_path("only a Zintu account home can be replaced in place"));
  }
  auto location = credential_location(provider, source);
  if (!location) return std::unexpected(std::move(location.error()));
  auto inspection = inspect_login(provider, document);
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  if (inspection->kind != LoginInspection::Kind::AccessToken || inspection->refreshable) {
    return std::unexpected(
        IdentityError::unsupported(provider, "only an access-only sign-in can replace this account in place"));
  }
  auto lock = broker.owner_locks().lock_owner_credential(location->path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return replace_private_file(location->path, document);
}

}  // namespace zintu::identities
