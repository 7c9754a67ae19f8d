// The Antigravity token document: its tokens at the top level or in `token`.
#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/login_settings.h"

namespace zintu::identities::members {

namespace {

constexpr Provider kAntigravity = Provider::Antigravity;

IdentityError invalid_antigravity_file(std::string_view text) {
  return IdentityError::invalid_credential_file(kAntigravity, std::string(text));
}

// The `token` member when the document has one (whatever it holds), else the document.
json::Value* container_of(json::Value& value) {
  if (json::Object* root = value.if_object()) {
    if (json::Value* token = root->find("token")) return token;
  }
  return &value;
}

}  // namespace

IdentityResult<LoginInspection> antigravity_inspect(std::string_view document) {
  auto value = parse_login_document(kAntigravity, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* container = container_of(*value)->if_object();
  if (!container) return std::unexpected(invalid_antigravity_file("Antigravity credentials must contain a token object"));
  LoginInspection out;
  if (const auto access = usable_text(container->find("access_token"))) {
    const json::Value* method = value->as_object().find("auth_method");
    if (method && method->is_string() && method->as_string() != "gcp" && method->as_string() != "consumer") {
      out.kind = LoginInspection::Kind::Unusable;
      out.reason = "This Antigravity account uses an unsupported authentication method";
    } else {
      out.kind = LoginInspection::Kind::AccessToken;
      out.secret = SecretBytes(*access);
      out.refreshable = usable_text(container->find("refresh_token")).has_value();
      if (const json::Value* expiry = container->find("expiry")) out.expires_at = timestamp_from_json(*expiry);
    }
  }
  wipe_value(*value);
  return out;
}

IdentityResult<IdentityCopy> antigravity_copy(std::string_view document) {
  if (auto inspected = antigravity_inspect(document); !inspected) return std::unexpected(std::move(inspected.error()));
  auto value = parse_login_document(kAntigravity, document);
  if (!value) return std::unexpected(std::move(value.error()));
  if (json::Object* root = value->if_object()) {
    swap_remove(*root, "refresh_token");
    if (json::Object* token = object_member(*root, "token")) swap_remove(*token, "refresh_token");
  }
  SecretBytes text = compact(*value);
  wipe_value(*value);
  return IdentityCopy{std::move(text), {}};
}

IdentityResult<RefreshRequest> antigravity_refresh_request(std::string_view document,
                                                           std::optional<std::string_view> endpoint) {
  auto value = parse_login_document(kAntigravity, document);
  if (!value) return std::unexpected(std::move(value.error()));
  std::string method = "consumer";
  if (const json::Object* root = value->if_object()) {
    if (const json::Value* m = root->find("auth_method"); m && m->is_string()) method = m->as_string();
  }
  const LoginSettings s = login_settings();
  IdentityResult<RefreshRequest> out = std::unexpected(invalid_antigravity_file("Unsupported Antigravity authentication method"));
  if (method == "gcp" || method == "consumer") {
    const OAuthClient& client = method == "gcp" ? s.antigravity_gcp : s.antigravity_consumer;
    const json::Object* container = container_of(*value)->if_object();
    const auto refresh = container ? usable_text(container->find("refresh_token")) : std::nullopt;
    if (!refresh) {
      out = std::unexpected(invalid_antigravity_file("Antigravity has no refresh token"));
    } else if ((!endpoint && s.antigravity_token_endpoint.empty()) || client.client_id.empty() ||
               client.client_secret.empty()) {
      out = std::unexpected(cannot_refresh(kAntigravity));
    } else {
      out = RefreshRequest{endpoint ? std::string(*endpoint) : s.antigravity_token_endpoint,
                           client.client_id,
                           SecretBytes(*refresh),
                           {{"client_secret", client.client_secret}},
                           false,
                           kAntigravity};
    }
  }
  wipe_value(*value);
  return out;
}

IdentityResult<SecretBytes> antigravity_apply_refresh(std::string_view document, const TokenReply& reply,
                                                      const Time& now) {
  auto value = parse_login_document(kAntigravity, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* container = container_of(*value)->if_object();
  if (!container) {
    wipe_value(*value);
    return std::unexpected(invalid_antigravity_file("Antigravity has no token object"));
  }
  set_member(*container, "access_token", secret_value(reply.access_token));
  if (reply.refresh_token) set_member(*container, "refresh_token", secret_value(*reply.refresh_token));
  set_member(*container, "expiry",
             format_utc_millis(access_token_expiry(reply.access_token.view(), reply.expires_in, now)));
  if (reply.id_token) set_member(value->as_object(), "id_token", secret_value(*reply.id_token));
  SecretBytes text = compact(*value);
  wipe_value(*value);
  return text;
}

namespace {

constexpr std::string_view kAntigravityFolders[] = {".gemini", ".gemini/config", ".gemini/antigravity-cli"};

IdentityResult<std::optional<std::string>> antigravity_check_source(const AccountSource& source) {
  if (!std::holds_alternative<AccountSource::Native>(source.v)) return std::nullopt;
  return std::unexpected(IdentityError::unsupported(
      kAntigravity,
      "Add a Google sign-in account in Zintu or use a Gemini API key; the system keyring is not a private Zintu "
      "account"));
}

}  // namespace

constinit const ProviderIdentity kAntigravityIdentity{
    .provider = kAntigravity,
    .inspect = antigravity_inspect,
    .copy = antigravity_copy,
    .refresh_request = antigravity_refresh_request,
    .apply_refresh = antigravity_apply_refresh,
    .home_credential = ".gemini/antigravity-cli/antigravity-oauth-token",
    .native_credential = {},
    .home_folders = kAntigravityFolders,
    .login_tag = LoginTag::LoginDigest,
    .check_source = antigravity_check_source,
    .terminal_token_errors = kTerminalTokenErrors,
};

}  // namespace zintu::identities::members
