#include "zintu/identities/accounts.h"

#include <fmt/format.h>

#include <cstdlib>

#include "identities/providers/provider_row.h"
#include "zintu/domain/config.h"
#include "zintu/identities/files.h"
#include "zintu/identities/journal.h"
#include "zintu/json/codec.h"
#include "zintu/launch/error.h"
#include "zintu/launch/profile.h"
#include "zintu/launch/endpoint.h"
#include "zintu/os/paths.h"

namespace zintu::identities {

namespace {

IdentityError no_native_file(Provider provider) {
  return IdentityError::unsupported(provider, "no native credential file is known");
}

}  // namespace

std::string account_key(const AccountRef& account) {
  if (const auto* d = std::get_if<AccountRef::Default>(&account.v)) {
    return fmt::format("default-{}", providers::provider_id(d->provider));
  }
  return std::get<AccountRef::Account>(account.v).id.to_string();
}

std::string account_scope_text(Provider provider, const std::optional<Uuid>& account) {
  return account_key(account ? AccountRef{AccountRef::Account{*account}} : AccountRef{AccountRef::Default{provider}});
}

std::string login_label(Provider provider, const AccountRef& account, const AccountSource& source,
                        const providers::ApiEndpoint* endpoint) {
  const std::string base = fmt::format("{}:{}", providers::provider_id(provider), account_key(account));
  if (const auto* home = std::get_if<AccountSource::Home>(&source.v)) {
    if (auto generation = read_login_generation(home->path)) return fmt::format("{}@login:{}", base, *generation);
    return base;
  }
  if (std::holds_alternative<AccountSource::ApiKey>(source.v) && endpoint) {
    const std::optional<providers::WireApi> api = providers::effective_wire_api(*endpoint, provider);
    return fmt::format("{}@{}:{}", base, api ? providers::wire_api_name(*api) : "native", endpoint->base_url);
  }
  return base;
}

IdentityResult<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return std::unexpected(IdentityError::invalid_path("HOME is not set"));
  return std::string(home);
}

IdentityResult<CredentialLocation> credential_location(Provider provider, const AccountSource& source) {
  const members::ProviderIdentity& row = members::provider_identity(provider);
  if (std::holds_alternative<AccountSource::ApiKey>(source.v)) {
    return std::unexpected(IdentityError::invalid_path("API-key accounts have no owner credential file"));
  }
  if (const auto* home = std::get_if<AccountSource::Home>(&source.v)) {
    if (!home->path.starts_with('/')) {
      return std::unexpected(IdentityError::invalid_path(fmt::format("account home must be absolute: {}", home->path)));
    }
    return CredentialLocation{os::join_path(home->path, row.home_credential), false, home->path};
  }
  auto home = home_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  if (row.native_credential.empty()) return std::unexpected(no_native_file(provider));
  return CredentialLocation{os::join_path(*home, row.native_credential), true, {}};
}

IdentityResult<std::optional<std::string>> check_account_source(Provider provider, const AccountSource& source) {
  if (const auto* key = std::get_if<AccountSource::ApiKey>(&source.v)) {
    if (!providers::provider_profile(provider).accepts_api_key_env(key->env_var)) {
      return std::unexpected(IdentityError::unsupported(
          provider, fmt::format("zintu-providers does not accept the {} variable for this provider yet", key->env_var)));
    }
  }
  const members::ProviderIdentity& row = members::provider_identity(provider);
  if (row.check_source == nullptr) return std::nullopt;
  return row.check_source(source);
}

const json::Enum& json_description(json::Tag<AccountRef>) {
  static constexpr json::Variant kVariants[] = {
      json::newtype_variant<&AccountRef::v, 0, &AccountRef::Default::provider>("Default"),
      json::newtype_variant<&AccountRef::v, 1, &AccountRef::Account::id>("Account"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&AccountRef::v>("AccountRef", kVariants);
  return kEnum;
}

}  // namespace zintu::identities
