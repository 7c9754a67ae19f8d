#include "zintu/identities/accounts.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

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

// Following links; any failure to look counts as no.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IdentityError no_native_file(Provider provider) {
  return IdentityError::unsupported(provider, "no native credential file is known");
}

constexpr std::string_view kClaudeNative =
    "Claude Code keeps its native login in the macOS Keychain keyed by config directory; a private identity home "
    "cannot carry it. Sign the Zintu account in from Zintu, use an API-key account, or run the user's own login "
    "unconfined.";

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
  if (std::holds_alternative<AccountSource::ApiKey>(source.v)) {
    return std::unexpected(IdentityError::invalid_path("API-key accounts have no owner credential file"));
  }
  if (const auto* home = std::get_if<AccountSource::Home>(&source.v)) {
    if (!home->path.starts_with('/')) {
      return std::unexpected(IdentityError::invalid_path(fmt::format("account home must be absolute: {}", home->path)));
    }
    std::string_view rel;
    switch (provider) {
      case Provider::Codex:
      case Provider::Grok: rel = "auth.json"; break;
      case Provider::Claude: rel = ".credentials.json"; break;
      case Provider::Antigravity: rel = ".gemini/antigravity-cli/antigravity-oauth-token"; break;
      case Provider::OpenCode: rel = "data/opencode/auth.json"; break;
      case Provider::Cursor: rel = ".config/cursor/auth.json"; break;
    }
    return CredentialLocation{os::join_path(home->path, rel), false, home->path};
  }
  auto home = home_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  std::string_view rel;
  switch (provider) {
    case Provider::Codex: rel = ".codex/auth.json"; break;
    case Provider::Grok: rel = ".grok/auth.json"; break;
    case Provider::OpenCode: rel = ".local/share/opencode/auth.json"; break;
    case Provider::Cursor: rel = ".config/cursor/auth.json"; break;
    case Provider::Claude:
    case Provider::Antigravity: return std::unexpected(no_native_file(provider));
  }
  return CredentialLocation{os::join_path(*home, rel), true, {}};
}

IdentityResult<std::optional<std::string>> check_account_source(Provider provider, const AccountSource& source) {
  if (const auto* key = std::get_if<AccountSource::ApiKey>(&source.v)) {
    if (!providers::provider_profile(provider).accepts_api_key_env(key->env_var)) {
      return std::unexpected(IdentityError::unsupported(
          provider, fmt::format("zintu-providers does not accept the {} variable for this provider yet", key->env_var)));
    }
    if (provider == Provider::Claude && key->env_var != "ANTHROPIC_API_KEY") {
      return "a Claude subscription token (claude setup-token) has not been exercised under confinement";
    }
    return std::nullopt;
  }
  const auto* home = std::get_if<AccountSource::Home>(&source.v);
  switch (provider) {
    case Provider::Claude:
      if (home && is_regular_file(os::join_path(home->path, ".credentials.json"))) {
        return "Claude Code reads this account's .credentials.json from its private config directory (verified "
               "unconfined); a confined run has not been exercised yet";
      }
      return std::unexpected(IdentityError::unsupported(provider, std::string(kClaudeNative)));
    case Provider::Antigravity:
      if (home) return std::nullopt;
      return std::unexpected(IdentityError::unsupported(
          provider,
          "Add a Google sign-in account in Zintu or use a Gemini API key; the system keyring is not a private Zintu "
          "account"));
    case Provider::Cursor: {
      if (home) return std::nullopt;
      auto user_home = home_dir();
      if (!user_home) return std::unexpected(std::move(user_home.error()));
      if (!is_regular_file(os::join_path(*user_home, ".config/cursor/auth.json"))) {
        return std::unexpected(IdentityError::unsupported(
            provider,
            "Cursor's default login is not in a readable file store; sign in to a Zintu account for a private "
            "identity, or use the native login with FullAccess"));
      }
      return std::nullopt;
    }
    case Provider::Codex:
    case Provider::Grok:
    case Provider::OpenCode: return std::nullopt;
  }
  return std::nullopt;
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
