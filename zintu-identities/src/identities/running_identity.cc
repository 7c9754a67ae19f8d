#include "zintu/identities/running_identity.h"

#include <fmt/format.h>

#include "identities/providers/provider_row.h"
#include "zintu/identities/files.h"
#include "zintu/identities/login_queries.h"
#include "zintu/identities/owner_renewal.h"
#include "zintu/identities/staged_sign_in.h"
#include "zintu/json/codec.h"
#include "zintu/launch/error.h"
#include "zintu/os/paths.h"

namespace zintu::identities {

namespace {

constexpr std::string_view kUserDefault = "user default";

IdentityError manifest_mismatch() {
  return IdentityError::invalid_path("running identity manifest is missing or mismatched; start a new run");
}

// A login account that waits for its first sign-in may have one staged.
IdentityResult<void> install_first_sign_in(IdentityBroker& broker, const IdentityRequest& request) {
  const members::ProviderIdentity& row = members::provider_identity(request.provider);
  const auto* home = std::get_if<AccountSource::Home>(&request.source.v);
  if (!row.stages_first_sign_in || !home || members::is_regular_file(os::join_path(home->path, row.home_credential))) {
    return {};
  }
  auto location = credential_location(request.provider, request.source);
  if (!location) return std::unexpected(std::move(location.error()));
  auto lock = broker.owner_locks().lock_owner_credential(location->path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return install_staged_sign_in(journal_paths(broker.identities_dir(), location->path), location->path,
                                location->home);
}

// The path of the provider's credential file inside an identity home: where
// the tool keeps it in an account home too.
std::string home_credential_path(Provider provider, std::string_view home) {
  auto location = credential_location(provider, AccountSource{AccountSource::Home{std::string(home), {}}});
  return location ? location->path : std::string();
}

// Writes `content` unless the file already holds exactly it.
IdentityResult<void> write_if_changed(const std::string& path, std::string_view label, std::string_view content) {
  auto current = read_private_file(path, label);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current && (*current)->view() == content) return {};
  return replace_private_file(path, content);
}

// The expiry rule: refresh, warn or refuse before the login is copied. Leaves
// `document` and `inspection` describing the login to copy.
IdentityResult<void> decide_refresh(IdentityBroker& broker, Provider provider, const CredentialLocation& location,
                                    SecretBytes& document, LoginInspection& inspection,
                                    std::vector<std::string>& notices) {
  const Time now = broker.clock().now();
  const std::optional<Time> expires_at = inspection.expires_at;
  const bool expired = expires_at && !(now < *expires_at);
  auto due = needs_refresh(broker, location, document.view(), expires_at, now);
  if (!due) return std::unexpected(std::move(due.error()));
  if (!*due) return {};
  const std::string_view id = providers::provider_id(provider);
  if (location.native) {
    if (expired) return std::unexpected(IdentityError::owner_credential_expired(provider));
    notices.push_back(fmt::format("the user's own {} login expires soon; Zintu never refreshes it", id));
    return {};
  }
  if (!inspection.refreshable) {
    if (expired) return std::unexpected(IdentityError::owner_needs_relogin(provider));
    notices.push_back(fmt::format("the {} access token expires soon; sign in again to renew this account", id));
    return {};
  }
  auto renewed = refresh_owner_credential(broker, provider, location, document.view(), now);
  if (renewed) {
    auto again = inspect_login(provider, renewed->view());
    if (!again) return std::unexpected(std::move(again.error()));
    document = std::move(*renewed);
    inspection = std::move(*again);
    return {};
  }
  const IdentityError& failure = renewed.error();
  if (failure.kind() == IdentityError::Kind::RefreshFailed && failure.transient() &&
      (!expires_at || broker.clock().now() < *expires_at)) {
    notices.push_back(fmt::format("{} refresh deferred: {}", id, failure.text()));
    return {};
  }
  return std::unexpected(failure);
}

}  // namespace

IdentityResult<PreparedIdentity> prepare_running_identity(IdentityBroker& broker, const IdentityRequest& request) {
  return prepare_identity(broker, request, false);
}

IdentityResult<PreparedIdentity> require_running_identity(IdentityBroker& broker, const IdentityRequest& request) {
  return prepare_identity(broker, request, true);
}

IdentityResult<PreparedIdentity> prepare_identity(IdentityBroker& broker, const IdentityRequest& request,
                                                  bool require) {
  if (auto r = install_first_sign_in(broker, request); !r) return std::unexpected(std::move(r.error()));
  auto caveat = check_account_source(request.provider, request.source);
  if (!caveat) return std::unexpected(std::move(caveat.error()));
  if (request.agent.is_nil()) return std::unexpected(IdentityError::invalid_path("agent id must not be nil"));

  const std::string home = broker.identity_home_path(request.account, request.agent);
  if (auto r = ensure_private_dir(home); !r) return std::unexpected(std::move(r.error()));
  const members::ProviderIdentity& row = members::provider_identity(request.provider);
  for (std::string_view dir : row.home_folders) {
    if (auto r = ensure_private_dir(os::join_path(home, dir)); !r) return std::unexpected(std::move(r.error()));
  }

  const Time now = broker.clock().now();
  auto stored = read_manifest(home);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const bool matches = *stored && (*stored)->provider == request.provider && (*stored)->account == request.account;
  std::optional<std::string> previous_scope;
  Manifest manifest;
  std::optional<Manifest> before;
  if (matches) {
    before = **stored;
    manifest = std::move(**stored);
    if (require) previous_scope = manifest.resume_scope;
  } else if (require) {
    return std::unexpected(manifest_mismatch());
  } else {
    manifest = new_manifest(request.account, request.agent, request.provider, now);
  }

  PreparedIdentity out;
  out.account_caveat = std::move(*caveat);
  out.home = home;
  out.account = request.account;
  out.agent = request.agent;
  out.provider = request.provider;
  out.launch_account.home = home;
  std::optional<std::string> digest;
  if (const auto* key = std::get_if<AccountSource::ApiKey>(&request.source.v)) {
    out.credential = CredentialState{CredentialState::ApiKeyEnv{key->env_var}};
    out.resume_scope = login_label(request.provider, request.account, request.source,
                                   request.endpoint ? &*request.endpoint : nullptr);
    out.launch_account.api_key = *key;
    out.launch_account.endpoint = request.endpoint;
  } else {
    auto location = credential_location(request.provider, request.source);
    if (!location) return std::unexpected(std::move(location.error()));
    auto installed = prepare_identity_credential(broker, request, *location, home, previous_scope);
    if (!installed) return std::unexpected(std::move(installed.error()));
    out.credential = std::move(installed->credential);
    out.resume_scope = std::move(installed->login_label);
    out.notices = std::move(installed->notices);
    digest = std::move(installed->document_digest);
    out.secret_values = std::move(installed->secret_values);
    const auto* account_home = std::get_if<AccountSource::Home>(&request.source.v);
    out.launch_account.label = account_home ? account_home->label : std::string(kUserDefault);
  }

  if (row.prepare_home != nullptr && !require) {
    if (auto r = row.prepare_home(home); !r) return std::unexpected(std::move(r.error()));
  }

  manifest.sealed_at_ms = UnixMillis{unix_millis(broker.clock().now())};
  manifest.sealed_sha256 = std::move(digest);
  manifest.credential = out.credential;
  manifest.resume_scope = out.resume_scope;
  // A seal that only moves its time may be lost to a crash: the manifest
  // it replaces describes the same home and login, and stays whole.
  Replacement lasting = Replacement::Durable;
  if (before) {
    before->sealed_at_ms = manifest.sealed_at_ms;
    auto was = json::to_value(*before);
    auto now_is = json::to_value(manifest);
    if (was && now_is && *was == *now_is) lasting = Replacement::MayRevert;
  }
  if (auto r = write_manifest(home, manifest, lasting); !r) return std::unexpected(std::move(r.error()));
  return out;
}

IdentityResult<IdentityCredential> prepare_identity_credential(IdentityBroker& broker, const IdentityRequest& request,
                                                               const CredentialLocation& location,
                                                               std::string_view home,
                                                               const std::optional<std::string>& previous_scope) {
  const Provider provider = request.provider;
  auto lock = broker.owner_locks().lock_owner_credential(location.path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto current = current_owner_credential(broker, provider, location);
  if (!current) return std::unexpected(std::move(current.error()));
  SecretBytes document = std::move(*current);

  IdentityCredential out;
  out.login_label = login_label(provider, request.account, request.source);
  const members::ProviderIdentity& row = members::provider_identity(provider);
  switch (row.login_tag) {
    case members::LoginTag::None: break;
    case members::LoginTag::CredentialDigest:
      out.login_label = fmt::format("{}@credential:{}", out.login_label, sha256_hex(document.view()));
      break;
    case members::LoginTag::LoginDigest: {
      auto state = renewal_state(broker, location, document.view());
      if (!state) return std::unexpected(std::move(state.error()));
      out.login_label = fmt::format("{}@login:{}", out.login_label, state->login_digest);
      break;
    }
  }
  if (previous_scope && *previous_scope != out.login_label) {
    return std::unexpected(IdentityError::owner_login_changed(provider));
  }
  if (owner_login_invalid(location, document.view())) {
    return std::unexpected(IdentityError::owner_needs_relogin(provider));
  }

  auto inspection = inspect_login(provider, document.view());
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  switch (inspection->kind) {
    case LoginInspection::Kind::NoCredential: return std::unexpected(IdentityError::owner_not_logged_in(provider));
    case LoginInspection::Kind::Unusable:
      return std::unexpected(IdentityError::unsupported(provider, inspection->reason));
    case LoginInspection::Kind::ApiKey: break;
    case LoginInspection::Kind::AccessToken:
      if (auto r = decide_refresh(broker, provider, location, document, *inspection, out.notices); !r) {
        return std::unexpected(std::move(r.error()));
      }
      break;
  }

  auto copy = identity_copy(provider, document.view());
  if (!copy) return std::unexpected(std::move(copy.error()));
  for (std::string& notice : copy->notices) out.notices.push_back(std::move(notice));
  const std::string target = home_credential_path(provider, home);
  const std::string_view target_view = target;
  if (auto r = ensure_private_dir(target_view.substr(0, target_view.rfind('/'))); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = write_if_changed(target, "identity credential file", copy->document.view()); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (row.after_copy != nullptr) {
    if (auto r = row.after_copy(location, home, copy->document.view()); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  if (inspection->kind == LoginInspection::Kind::ApiKey) {
    out.credential = CredentialState{CredentialState::ApiKeyFile{}};
  } else {
    out.credential = CredentialState{
        CredentialState::AccessToken{inspection->expires_at, inspection->refreshable && !location.native}};
  }
  out.document_digest = sha256_hex(copy->document.view());
  auto secrets = login_secret_values(provider, copy->document.view());
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  out.secret_values = std::move(*secrets);
  return out;
}

IdentityResult<void> sync_opencode_config(const CredentialLocation& location, std::string_view home) {
  std::string source_dir;
  if (location.native) {
    auto user_home = home_dir();
    if (!user_home) return std::unexpected(std::move(user_home.error()));
    source_dir = os::join_path(*user_home, ".config/opencode");
  } else {
    source_dir = os::join_path(location.home, "config/opencode");
  }
  const std::string target_dir = os::join_path(home, "config/opencode");
  for (std::string_view name : {std::string_view("opencode.json"), std::string_view("opencode.jsonc")}) {
    auto source = read_private_file(os::join_path(source_dir, name), "OpenCode config");
    if (!source) {
      // A link, a shared or an oversized file is not the owner's to copy.
      if (source.error().kind() == IdentityError::Kind::InvalidPath) continue;
      return std::unexpected(std::move(source.error()));
    }
    if (!*source) continue;
    if (auto r = write_if_changed(os::join_path(target_dir, name), "identity OpenCode config", (*source)->view()); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

}  // namespace zintu::identities
