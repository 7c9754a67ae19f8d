#include "zintu/identities/login_documents.h"

#include <algorithm>

#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/json/codec.h"
#include "zintu/json/pretty.h"
#include "zintu/json/reader.h"
#include "zintu/os/text.h"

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
  const std::string_view text = os::trim_white_space(value->as_string());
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
  return members::provider_identity(provider).inspect(document);
}

IdentityResult<IdentityCopy> identity_copy(Provider provider, std::string_view owner_document) {
  return members::provider_identity(provider).copy(owner_document);
}

IdentityResult<RefreshRequest> refresh_request(Provider provider, std::string_view document,
                                               std::optional<std::string_view> endpoint) {
  const members::ProviderIdentity& row = members::provider_identity(provider);
  if (row.refresh_request == nullptr) return std::unexpected(cannot_refresh(provider));
  return row.refresh_request(document, endpoint);
}

IdentityResult<SecretBytes> apply_refresh(Provider provider, std::string_view document, const TokenReply& reply,
                                          const Time& now) {
  const members::ProviderIdentity& row = members::provider_identity(provider);
  if (row.apply_refresh == nullptr) return std::unexpected(cannot_refresh(provider));
  return row.apply_refresh(document, reply, now);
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
