// The Grok login document, `auth.json`: an API-key entry and OAuth entries
// named after the issuer and client.
#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/login_settings.h"
#include "zintu/os/text.h"

namespace zintu::identities::members {

namespace {

constexpr Provider kGrok = Provider::Grok;
constexpr std::string_view kApiKeyEntry = "xai::api_key";
constexpr std::uint64_t kLifetimeFallbackSecs = 2592000;

IdentityError invalid_grok_file(std::string_view text) { return IdentityError::invalid_credential_file(kGrok, std::string(text)); }

// The OAuth entry that counts: the own entry name first, else the first
// object member that shows a sign of an OAuth login.
json::Object* find_oauth_entry(json::Value& value, const LoginSettings& s, std::string* name = nullptr) {
  json::Object* root = value.if_object();
  if (!root) return nullptr;
  if (!s.grok_issuer.empty() && !s.grok_client_id.empty()) {
    const std::string own = s.grok_issuer + "::" + s.grok_client_id;
    if (json::Object* entry = object_member(*root, own)) {
      if (name) *name = own;
      return entry;
    }
  }
  for (json::Member& m : *root) {
    json::Object* entry = m.value.if_object();
    if (m.key == kApiKeyEntry || !entry) continue;
    const auto mode = usable_text(entry->find("auth_mode"));
    if (usable_text(entry->find("oidc_issuer")) || usable_text(entry->find("refresh_token")) ||
        (mode && *mode != "api_key") || (m.key.starts_with("https://") && m.key.find("::") != std::string::npos)) {
      if (name) *name = m.key;
      return entry;
    }
  }
  return nullptr;
}

bool renewable(std::string_view name, const json::Object& entry, const LoginSettings& s) {
  if (s.grok_issuer.empty() || !name.starts_with(s.grok_issuer + "::")) return false;
  const json::Value* issuer = entry.find("oidc_issuer");
  if (!issuer || !issuer->is_string()) return true;
  const std::string_view trimmed = os::trim_white_space(issuer->as_string());
  return trimmed.empty() || trimmed == s.grok_issuer;
}

}  // namespace

IdentityResult<LoginInspection> grok_inspect(std::string_view document) {
  auto value = parse_login_document(kGrok, document);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(invalid_grok_file("auth.json is not a JSON object"));
  const LoginSettings s = login_settings();
  std::string name;
  LoginInspection out;
  if (json::Object* entry = find_oauth_entry(*value, s, &name)) {
    if (const auto access = usable_text(entry->find("key"))) {
      out.kind = LoginInspection::Kind::AccessToken;
      out.secret = SecretBytes(*access);
      out.refreshable = usable_text(entry->find("refresh_token")) && renewable(name, *entry, s);
      const json::Value* stored = entry->find("expires_at");
      out.expires_at = earlier(stored ? timestamp_from_json(*stored) : std::nullopt, jwt_expiry(*access));
      if (!out.expires_at) {
        if (const json::Value* created = entry->find("create_time")) {
          if (std::optional<Time> t = timestamp_from_json(*created)) out.expires_at = add_seconds(*t, kLifetimeFallbackSecs);
        }
      }
    }
  } else if (json::Object* api = object_member(value->as_object(), kApiKeyEntry)) {
    if (const auto key = usable_text(api->find("key"))) {
      out.kind = LoginInspection::Kind::ApiKey;
      out.secret = SecretBytes(*key);
    }
  }
  wipe_value(*value);
  return out;
}

IdentityResult<IdentityCopy> grok_copy(std::string_view document) {
  if (auto inspected = grok_inspect(document); !inspected) return std::unexpected(std::move(inspected.error()));
  auto value = parse_login_document(kGrok, document);
  if (!value) return std::unexpected(std::move(value.error()));
  for (json::Member& m : value->as_object()) {
    if (json::Object* entry = m.value.if_object()) swap_remove(*entry, "refresh_token");
  }
  auto text = to_pretty_json(*value);
  wipe_value(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return IdentityCopy{std::move(*text), {}};
}

IdentityResult<RefreshRequest> grok_refresh_request(std::string_view document,
                                                    std::optional<std::string_view> endpoint) {
  auto value = parse_login_document(kGrok, document);
  if (!value) return std::unexpected(std::move(value.error()));
  const LoginSettings s = login_settings();
  std::string name;
  json::Object* entry = find_oauth_entry(*value, s, &name);
  IdentityResult<RefreshRequest> out = std::unexpected(invalid_grok_file("auth.json has no OAuth session"));
  if (entry && !renewable(name, *entry, s)) {
    out = std::unexpected(invalid_grok_file("OAuth issuer is not supported for renewal"));
  } else if (entry) {
    const auto refresh = usable_text(entry->find("refresh_token"));
    const auto client = usable_text(entry->find("oidc_client_id"));
    if (!refresh) {
      out = std::unexpected(invalid_grok_file("auth.json has no refresh token"));
    } else if ((!endpoint && s.grok_token_endpoint.empty()) || (!client && s.grok_client_id.empty())) {
      out = std::unexpected(cannot_refresh(kGrok));
    } else {
      RefreshRequest r{endpoint ? std::string(*endpoint) : s.grok_token_endpoint,
                       client ? std::string(*client) : s.grok_client_id, SecretBytes(*refresh), {}, false, kGrok};
      for (std::string_view field : {"principal_type", "principal_id"}) {
        if (const auto v = usable_text(entry->find(field))) r.extra_fields.emplace(field, *v);
      }
      out = std::move(r);
    }
  }
  wipe_value(*value);
  return out;
}

IdentityResult<SecretBytes> grok_apply_refresh(std::string_view document, const TokenReply& reply, const Time& now) {
  auto value = parse_login_document(kGrok, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* entry = find_oauth_entry(*value, login_settings());
  if (!entry) {
    wipe_value(*value);
    return std::unexpected(invalid_grok_file("auth.json has no OAuth session"));
  }
  set_member(*entry, "key", secret_value(reply.access_token));
  if (reply.refresh_token) set_member(*entry, "refresh_token", secret_value(*reply.refresh_token));
  set_member(*entry, "expires_at",
             format_utc_millis(access_token_expiry(reply.access_token.view(), reply.expires_in, now)));
  set_member(*entry, "create_time", format_utc_millis(now));
  auto text = to_pretty_json(*value);
  wipe_value(*value);
  return text;
}

namespace {
constexpr std::string_view kGrokTerminalErrors[] = {"invalid_grant", "invalid_client"};
}  // namespace

constinit const ProviderIdentity kGrokIdentity{
    .provider = kGrok,
    .inspect = grok_inspect,
    .copy = grok_copy,
    .refresh_request = grok_refresh_request,
    .apply_refresh = grok_apply_refresh,
    .home_credential = "auth.json",
    .native_credential = ".grok/auth.json",
    .home_folders = {},
    .client_version = "1.0.16",
    .terminal_token_errors = kGrokTerminalErrors,
    .terminal_error_phrases = false,
};

}  // namespace zintu::identities::members
