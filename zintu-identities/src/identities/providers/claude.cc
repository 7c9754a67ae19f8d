// The Claude Code login document, `.credentials.json`, and its start-up preferences.
#include <fcntl.h>
#include <sys/stat.h>

#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/files.h"
#include "zintu/identities/login_settings.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"
#include "zintu/os/paths.h"

namespace zintu::identities::members {

namespace {

constexpr Provider kClaude = Provider::Claude;
constexpr std::string_view kScope = "user:profile user:inference user:sessions:claude_code user:mcp_servers";

IdentityError invalid_claude_file(std::string_view text) { return IdentityError::invalid_credential_file(kClaude, std::string(text)); }

// The root object and its `claudeAiOauth` (nullptr when absent or null).
IdentityResult<json::Object*> oauth_of(json::Value& value) {
  json::Object* root = value.if_object();
  if (!root) return std::unexpected(invalid_claude_file(".credentials.json is not a JSON object"));
  json::Value* oauth = root->find("claudeAiOauth");
  if (!oauth || oauth->is_null()) return nullptr;
  if (!oauth->is_object()) return std::unexpected(invalid_claude_file("claudeAiOauth is not a JSON object"));
  return oauth->if_object();
}

}  // namespace

IdentityResult<LoginInspection> claude_inspect(std::string_view document) {
  auto value = parse_login_document(kClaude, document);
  if (!value) return std::unexpected(std::move(value.error()));
  auto oauth = oauth_of(*value);
  if (!oauth) return std::unexpected(std::move(oauth.error()));
  LoginInspection out;
  const auto access = *oauth ? usable_text((*oauth)->find("accessToken")) : std::nullopt;
  if (access) {
    out.kind = LoginInspection::Kind::AccessToken;
    out.secret = SecretBytes(*access);
    out.refreshable = usable_text((*oauth)->find("refreshToken")).has_value();
    const json::Value* stored = (*oauth)->find("expiresAt");
    out.expires_at = earlier(stored ? timestamp_from_json(*stored) : std::nullopt, jwt_expiry(*access));
  }
  wipe_value(*value);
  return out;
}

IdentityResult<IdentityCopy> claude_copy(std::string_view document) {
  if (auto inspected = claude_inspect(document); !inspected) return std::unexpected(std::move(inspected.error()));
  auto value = parse_login_document(kClaude, document);
  if (!value) return std::unexpected(std::move(value.error()));
  if (json::Object* oauth = object_member(value->as_object(), "claudeAiOauth")) set_member(*oauth, "refreshToken", "");
  auto text = to_pretty_json(*value);
  wipe_value(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return IdentityCopy{std::move(*text), {}};
}

IdentityResult<RefreshRequest> claude_refresh_request(std::string_view document,
                                                      std::optional<std::string_view> endpoint) {
  auto value = parse_login_document(kClaude, document);
  if (!value) return std::unexpected(std::move(value.error()));
  auto oauth = oauth_of(*value);
  if (!oauth) return std::unexpected(std::move(oauth.error()));
  const auto refresh = *oauth ? usable_text((*oauth)->find("refreshToken")) : std::nullopt;
  if (!refresh) return std::unexpected(invalid_claude_file(".credentials.json has no refresh token"));
  const LoginSettings s = login_settings();
  if ((!endpoint && s.claude_token_endpoint.empty()) || s.claude_client_id.empty()) {
    wipe_value(*value);
    return std::unexpected(cannot_refresh(kClaude));
  }
  RefreshRequest out{endpoint ? std::string(*endpoint) : s.claude_token_endpoint,
                     s.claude_client_id,
                     SecretBytes(*refresh),
                     {{"scope", std::string(kScope)}},
                     true,
                     kClaude};
  wipe_value(*value);
  return out;
}

IdentityResult<SecretBytes> claude_apply_refresh(std::string_view document, const TokenReply& reply, const Time& now) {
  auto value = parse_login_document(kClaude, document);
  if (!value) return std::unexpected(std::move(value.error()));
  auto oauth = oauth_of(*value);
  if (!oauth) return std::unexpected(std::move(oauth.error()));
  json::Object* target = *oauth;
  if (!target && value->as_object().find("claudeAiOauth")) return std::unexpected(invalid_claude_file("claudeAiOauth is not a JSON object"));
  if (!target) target = &value->as_object().insert_or_assign("claudeAiOauth", json::Object{}).as_object();
  set_member(*target, "accessToken", secret_value(reply.access_token));
  if (reply.refresh_token) set_member(*target, "refreshToken", secret_value(*reply.refresh_token));
  const Time expiry = access_token_expiry(reply.access_token.view(), reply.expires_in, now);
  set_member(*target, "expiresAt", json::Value(static_cast<long long>(unix_millis(expiry))));
  auto text = to_pretty_json(*value);
  wipe_value(*value);
  return text;
}

}  // namespace zintu::identities::members

namespace zintu::identities {

IdentityResult<void> ensure_claude_onboarded(std::string_view dir) {
  const auto invalid_claude_file = [](std::string_view text) {
    return std::unexpected(IdentityError::invalid_credential_file(Provider::Claude, std::string(text)));
  };
  std::string file = os::join_path(dir, ".claude.json");
  auto parent = open_dir_no_follow(dir, false);
  if (!parent) return std::unexpected(parent.error().to_io());
  struct stat st {};
  if (::fstatat(parent->get(), ".claude.json", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(IdentityError::io(errno));
    file = os::join_path(dir, ".config.json");
  }
  parent->reset();

  auto bytes = read_private_file(file, "Claude startup preferences");
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  json::Value prefs = json::Object{};
  if (*bytes) {
    auto parsed = json::parse_value((*bytes)->view());
    (*bytes)->wipe();
    if (!parsed) return invalid_claude_file("Claude startup preferences are not valid JSON");
    if (!parsed->is_object()) return invalid_claude_file("Claude startup preferences are not a JSON object");
    prefs = std::move(*parsed);
  }
  const json::Value* done = prefs.as_object().find("hasCompletedOnboarding");
  if (done && done->is_bool() && done->as_bool()) return {};
  members::set_member(prefs.as_object(), "hasCompletedOnboarding", true);
  const std::string text = json::to_text(prefs);
  if (text.size() > kMostPrivateFileBytes) return invalid_claude_file("Claude startup preferences exceed the size limit");
  return replace_private_file(file, text);
}

}  // namespace zintu::identities

namespace zintu::identities::members {

namespace {

constexpr std::string_view kClaudeNative =
    "Claude Code keeps its native login in the macOS Keychain keyed by config directory; a private identity home "
    "cannot carry it. Sign the Zintu account in from Zintu, use an API-key account, or run the user's own login "
    "unconfined.";

IdentityResult<std::optional<std::string>> claude_check_source(const AccountSource& source) {
  if (const auto* key = std::get_if<AccountSource::ApiKey>(&source.v)) {
    if (key->env_var != "ANTHROPIC_API_KEY") {
      return "a Claude subscription token (claude setup-token) has not been exercised under confinement";
    }
    return std::nullopt;
  }
  const auto* home = std::get_if<AccountSource::Home>(&source.v);
  if (home && is_regular_file(os::join_path(home->path, ".credentials.json"))) {
    return "Claude Code reads this account's .credentials.json from its private config directory (verified "
           "unconfined); a confined run has not been exercised yet";
  }
  return std::unexpected(IdentityError::unsupported(kClaude, std::string(kClaudeNative)));
}

}  // namespace

constinit const ProviderIdentity kClaudeIdentity{
    .provider = kClaude,
    .inspect = claude_inspect,
    .copy = claude_copy,
    .refresh_request = claude_refresh_request,
    .apply_refresh = claude_apply_refresh,
    .home_credential = ".credentials.json",
    .native_credential = {},
    .home_folders = {},
    .stages_first_sign_in = true,
    .missing_login_incompatible = true,
    .check_source = claude_check_source,
    .prepare_home = ensure_claude_onboarded,
    .json_code_exchange = true,
    .terminal_token_errors = kTerminalTokenErrors,
};

}  // namespace zintu::identities::members
