// The Cursor login document, `.config/cursor/auth.json`.
#include "identities/providers/members.h"

namespace zintu::identities::members {

namespace {

constexpr Provider kCursor = Provider::Cursor;

}  // namespace

IdentityResult<LoginInspection> cursor_inspect(std::string_view document) {
  auto value = parse_login_document(kCursor, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* root = value->if_object();
  if (!root) return std::unexpected(IdentityError::invalid_credential_file(kCursor, "auth.json is not a JSON object"));
  LoginInspection out;
  if (const auto access = usable_text(root->find("accessToken"))) {
    out.kind = LoginInspection::Kind::AccessToken;
    out.secret = SecretBytes(*access);
    out.expires_at = jwt_expiry(*access);
  } else if (usable_text(root->find("apiKey"))) {
    out.kind = LoginInspection::Kind::Unusable;
    out.reason =
        "Cursor auth.json contains only an API key; select a CURSOR_API_KEY account instead of a browser login";
  }
  wipe_value(*value);
  return out;
}

IdentityResult<IdentityCopy> cursor_copy(std::string_view document) {
  auto inspected = cursor_inspect(document);
  if (!inspected) return std::unexpected(std::move(inspected.error()));
  if (!inspected->secret) {
    return std::unexpected(IdentityError::invalid_credential_file(kCursor, "auth.json has no browser access token"));
  }
  json::Object copy;
  copy.push_back("accessToken", secret_value(*inspected->secret));
  copy.push_back("refreshToken", secret_value(*inspected->secret));
  json::Value value(std::move(copy));
  auto text = to_pretty_json(value);
  wipe_value(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return IdentityCopy{std::move(*text), {}};
}

}  // namespace zintu::identities::members
