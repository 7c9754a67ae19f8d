#include "zintu/identities/login_documents.h"

#include <algorithm>

#include "identities/providers/members.h"
#include "zintu/json/codec.h"
#include "zintu/json/pretty.h"
#include "zintu/json/reader.h"
#include "zintu/launch/text.h"

namespace zintu::identities {

IdentityResult<json::Value> parse_login_document(Provider provider, std::string_view bytes) {
  auto value = json::parse_value(bytes);
  if (!value) return std::unexpected(IdentityError::invalid_credential_file(provider, "the credential file is not valid JSON"));
  return std::move(*value);
}

IdentityError cannot_refresh(Provider provider) {
  return IdentityError::unsupported(provider, "this provider's login cannot be refreshed by Zintu");
}

std::optional<std::string_view> usable_text(const json::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view text = providers::trim_white_space(value->as_string());
  if (text.empty()) return std::nullopt;
  return text;
}

IdentityResult<SecretBytes> to_pretty_json(const json::Value& value) {
  return SecretBytes::take(json::to_pretty_text(value));
}

namespace {

// The member names under which the providers' login documents keep their
// tokens and keys.
constexpr std::string_view kSecretMembers[] = {"OPENAI_API_KEY", "access_token", "id_token", "refresh_token",
                                               "accessToken",    "refreshToken", "idToken",  "apiKey",
                                               "api_key",        "key",          "token",    "access",
                                               "refresh"};

void gather_secret_values(const json::Value& value, std::vector<std::string>& out) {
  if (const json::Array* array = value.if_array()) {
    for (const json::Value& item : *array) gather_secret_values(item, out);
    return;
  }
  const json::Object* object = value.if_object();
  if (!object) return;
  for (const json::Member& m : *object) {
    const bool secret = std::find(std::begin(kSecretMembers), std::end(kSecretMembers), m.key) != std::end(kSecretMembers);
    if (const auto text = secret ? usable_text(&m.value) : std::nullopt) {
      out.emplace_back(*text);
    } else {
      gather_secret_values(m.value, out);
    }
  }
}

}  // namespace

IdentityResult<std::vector<std::string>> login_secret_values(Provider provider, std::string_view document) {
  auto value = parse_login_document(provider, document);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<std::string> out;
  gather_secret_values(*value, out);
  members::wipe_value(*value);
  return out;
}

IdentityResult<LoginInspection> inspect_login(Provider provider, std::string_view document) {
  switch (provider) {
    case Provider::Codex: return members::codex_inspect(document);
    case Provider::Claude: return members::claude_inspect(document);
    case Provider::Grok: return members::grok_inspect(document);
    case Provider::Antigravity: return members::antigravity_inspect(document);
    case Provider::OpenCode: return members::opencode_inspect(document);
    case Provider::Cursor: return members::cursor_inspect(document);
  }
  return std::unexpected(cannot_refresh(provider));
}

IdentityResult<IdentityCopy> identity_copy(Provider provider, std::string_view owner_document) {
  switch (provider) {
    case Provider::Codex: return members::codex_copy(owner_document);
    case Provider::Claude: return members::claude_copy(owner_document);
    case Provider::Grok: return members::grok_copy(owner_document);
    case Provider::Antigravity: return members::antigravity_copy(owner_document);
    case Provider::OpenCode: return members::opencode_copy(owner_document);
    case Provider::Cursor: return members::cursor_copy(owner_document);
  }
  return std::unexpected(cannot_refresh(provider));
}

IdentityResult<RefreshRequest> refresh_request(Provider provider, std::string_view document,
                                               std::optional<std::string_view> endpoint) {
  switch (provider) {
    case Provider::Codex: return members::codex_refresh_request(document, endpoint);
    case Provider::Claude: return members::claude_refresh_request(document, endpoint);
    case Provider::Grok: return members::grok_refresh_request(document, endpoint);
    case Provider::Antigravity: return members::antigravity_refresh_request(document, endpoint);
    case Provider::OpenCode:
    case Provider::Cursor: break;
  }
  return std::unexpected(cannot_refresh(provider));
}

IdentityResult<SecretBytes> apply_refresh(Provider provider, std::string_view document, const TokenReply& reply,
                                          const Time& now) {
  switch (provider) {
    case Provider::Codex: return members::codex_apply_refresh(document, reply, now);
    case Provider::Claude: return members::claude_apply_refresh(document, reply, now);
    case Provider::Grok: return members::grok_apply_refresh(document, reply, now);
    case Provider::Antigravity: return members::antigravity_apply_refresh(document, reply, now);
    case Provider::OpenCode:
    case Provider::Cursor: break;
  }
  return std::unexpected(cannot_refresh(provider));
}

// ----- JSON descriptions -----

const json::Record& json_description(json::Tag<CredentialState::ApiKeyEnv>) {
  static constexpr json::Field kFields[] = {json::field<&CredentialState::ApiKeyEnv::env_var>("env_var")};
  static constexpr json::Record kRecord =
      json::struct_variant_record("CredentialState::ApiKeyEnv", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Record& json_description(json::Tag<CredentialState::AccessToken>) {
  static constexpr json::Field kFields[] = {
      json::field<&CredentialState::AccessToken::expires_at>("expires_at"),
      json::field<&CredentialState::AccessToken::owner_refreshable>("owner_refreshable"),
  };
  static constexpr json::Record kRecord =
      json::struct_variant_record("CredentialState::AccessToken", kFields, json::UnknownKeys::Skip);
  return kRecord;
}

const json::Enum& json_description(json::Tag<CredentialState>) {
  static constexpr json::Variant kVariants[] = {
      json::struct_variant<&CredentialState::v, 0>("ApiKeyEnv"),
      json::unit_variant<&CredentialState::v, 1>("ApiKeyFile"),
      json::struct_variant<&CredentialState::v, 2>("AccessToken"),
      json::unit_variant<&CredentialState::v, 3>("None"),
  };
  static constexpr json::Enum kEnum = json::data_enum<&CredentialState::v>("CredentialState", kVariants);
  return kEnum;
}

}  // namespace zintu::identities
