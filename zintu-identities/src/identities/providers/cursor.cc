// The Cursor login document, `.config/cursor/auth.json`.
#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/os/paths.h"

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

namespace {

constexpr std::string_view kCursorFolders[] = {".config/cursor"};

IdentityResult<std::optional<std::string>> cursor_check_source(const AccountSource& source) {
  if (!std::holds_alternative<AccountSource::Native>(source.v)) return std::nullopt;
  auto user_home = home_dir();
  if (!user_home) return std::unexpected(std::move(user_home.error()));
  if (!is_regular_file(os::join_path(*user_home, ".config/cursor/auth.json"))) {
    return std::unexpected(IdentityError::unsupported(
        kCursor,
        "Cursor's default login is not in a readable file store; sign in to a Zintu account for a private "
        "identity, or use the native login with FullAccess"));
  }
  return std::nullopt;
}

}  // namespace

constinit const ProviderIdentity kCursorIdentity{
    .provider = kCursor,
    .inspect = cursor_inspect,
    .copy = cursor_copy,
    .refresh_request = nullptr,
    .apply_refresh = nullptr,
    .home_credential = ".config/cursor/auth.json",
    .native_credential = ".config/cursor/auth.json",
    .home_folders = kCursorFolders,
    .login_tag = LoginTag::CredentialDigest,
    .check_source = cursor_check_source,
    .terminal_token_errors = kTerminalTokenErrors,
};

}  // namespace zintu::identities::members
