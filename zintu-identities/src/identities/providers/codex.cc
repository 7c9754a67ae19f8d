// The Codex login document, `auth.json`.
#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/login_settings.h"
#include "zintu/launch/text.h"

namespace zintu::identities::members {

namespace {

constexpr Provider kCodex = Provider::Codex;

IdentityError invalid_codex_file(std::string_view text) { return IdentityError::invalid_credential_file(kCodex, std::string(text)); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

LoginInspection inspect_value(json::Object& root) {
  LoginInspection out;
  if (auto key = usable_text(root.find("OPENAI_API_KEY"))) {
    out.kind = LoginInspection::Kind::ApiKey;
    out.secret = SecretBytes(*key);
    return out;
  }
  if (auto mode = usable_text(root.find("auth_mode")); mode && ascii_iequals(*mode, "apikey")) {
    out.kind = LoginInspection::Kind::ApiKey;
    return out;
  }
  json::Object* tokens = object_member(root, "tokens");
  if (!tokens) return out;
  const auto access = usable_text(tokens->find("access_token"));
  if (!access) return out;
  out.kind = LoginInspection::Kind::AccessToken;
  out.secret = SecretBytes(*access);
  out.refreshable = usable_text(tokens->find("refresh_token")).has_value();
  const json::Value* stored = tokens->find("expires_at");
  out.expires_at = earlier(stored ? timestamp_from_json(*stored) : std::nullopt, jwt_expiry(*access));
  if (!out.expires_at) {
    if (const json::Value* last = root.find("last_refresh")) {
      if (std::optional<Time> t = timestamp_from_json(*last)) out.expires_at = add_seconds(*t, 3600);
    }
  }
  return out;
}

}  // namespace

IdentityResult<LoginInspection> codex_inspect(std::string_view document) {
  auto value = parse_login_document(kCodex, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* root = value->if_object();
  if (!root) return std::unexpected(invalid_codex_file("auth.json is not a JSON object"));
  LoginInspection out = inspect_value(*root);
  wipe_value(*value);
  return out;
}

IdentityResult<IdentityCopy> codex_copy(std::string_view document) {
  if (auto inspected = codex_inspect(document); !inspected) return std::unexpected(std::move(inspected.error()));
  auto value = parse_login_document(kCodex, document);
  if (!value) return std::unexpected(std::move(value.error()));
  if (json::Object* tokens = object_member(value->as_object(), "tokens")) set_member(*tokens, "refresh_token", "");
  auto text = to_pretty_json(*value);
  wipe_value(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return IdentityCopy{std::move(*text), {}};
}

IdentityResult<RefreshRequest> codex_refresh_request(std::string_view document,
                                                     std::optional<std::string_view> endpoint) {
  auto value = parse_login_document(kCodex, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* root = value->if_object();
  json::Object* tokens = root ? object_member(*root, "tokens") : nullptr;
  const auto refresh = tokens ? usable_text(tokens->find("refresh_token")) : std::nullopt;
  if (!refresh) return std::unexpected(invalid_codex_file("auth.json has no refresh token"));
  const LoginSettings s = login_settings();
  if ((!endpoint && s.codex_token_endpoint.empty()) || s.codex_client_id.empty()) {
    wipe_value(*value);
    return std::unexpected(cannot_refresh(kCodex));
  }
  RefreshRequest out{endpoint ? std::string(*endpoint) : s.codex_token_endpoint, s.codex_client_id,
                     SecretBytes(*refresh), {}, false, kCodex};
  wipe_value(*value);
  return out;
}

IdentityResult<SecretBytes> codex_apply_refresh(std::string_view document, const TokenReply& reply, const Time& now) {
  auto value = parse_login_document(kCodex, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* root = value->if_object();
  if (!root) return std::unexpected(invalid_codex_file("auth.json is not a JSON object"));
  json::Value* tokens_value = root->find("tokens");
  if (!tokens_value) tokens_value = &root->insert_or_assign("tokens", json::Object{});
  json::Object* tokens = tokens_value->if_object();
  if (!tokens) {
    wipe_value(*value);
    return std::unexpected(invalid_codex_file("auth.json tokens is not an object"));
  }
  set_member(*tokens, "access_token", secret_value(reply.access_token));
  if (reply.refresh_token) set_member(*tokens, "refresh_token", secret_value(*reply.refresh_token));
  if (reply.id_token) set_member(*tokens, "id_token", secret_value(*reply.id_token));
  const Time expiry = access_token_expiry(reply.access_token.view(), reply.expires_in, now);
  set_member(*tokens, "expires_at", json::Value(static_cast<long long>(unix_millis(expiry))));
  set_member(*root, "last_refresh", format_utc_millis(now));
  auto text = to_pretty_json(*value);
  wipe_value(*value);
  return text;
}

namespace {
constexpr std::string_view kCodexTerminalErrors[] = {
    "unauthorized_client",   "invalid_client",        "invalid_grant",
    "refresh_token_expired", "refresh_token_invalid", "refresh_token_reused",
};
}  // namespace

constinit const ProviderIdentity kCodexIdentity{
    .provider = kCodex,
    .inspect = codex_inspect,
    .copy = codex_copy,
    .refresh_request = codex_refresh_request,
    .apply_refresh = codex_apply_refresh,
    .home_credential = "auth.json",
    .native_credential = ".codex/auth.json",
    .home_folders = {},
    .terminal_token_errors = kCodexTerminalErrors,
};

}  // namespace zintu::identities::members
