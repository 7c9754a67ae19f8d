// The OpenCode login document, `auth.json`: one entry per model provider.
#include <fmt/ranges.h>

#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/files.h"
#include "zintu/identities/running_identity.h"
#include "zintu/opencode_store/store.h"
#include "zintu/os/paths.h"
#include "zintu/format.h"
#include "zintu/os/text.h"

namespace zintu::identities::members {

namespace {

constexpr Provider kOpenCode = Provider::OpenCode;

enum class EntryKind { Api, OAuth, Neither };

EntryKind entry_kind(const json::Value& value) {
  const json::Object* entry = value.if_object();
  if (!entry) return EntryKind::Neither;
  const json::Value* type = entry->find("type");
  if (!type || !type->is_string()) return EntryKind::Neither;
  const std::string_view t = os::trim_white_space(type->as_string());
  if ((t == "api" || t == "wellknown") && usable_text(entry->find("key"))) return EntryKind::Api;
  return t == "oauth" ? EntryKind::OAuth : EntryKind::Neither;
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

}  // namespace

IdentityResult<LoginInspection> opencode_inspect(std::string_view document) {
  auto value = parse_login_document(kOpenCode, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* root = value->if_object();
  if (!root) return std::unexpected(IdentityError::invalid_credential_file(kOpenCode, "auth.json is not a JSON object"));
  std::string keys;
  std::vector<std::string> oauth;
  for (json::Member& m : *root) {
    switch (entry_kind(m.value)) {
      case EntryKind::Api:
        keys.append(m.key).append("=").append(*usable_text(m.value.as_object().find("key"))).append(";");
        break;
      case EntryKind::OAuth: oauth.push_back(m.key); break;
      case EntryKind::Neither: break;
    }
  }
  LoginInspection out;
  if (!keys.empty()) {
    out.kind = LoginInspection::Kind::ApiKey;
    out.secret = SecretBytes::take(std::move(keys));
  } else if (!oauth.empty()) {
    out.kind = LoginInspection::Kind::Unusable;
    out.reason = fmt::format(
        "the OpenCode account only holds OAuth logins ({}); their refresh belongs to OpenCode's provider plugins, so "
        "an agent cannot receive an access-only copy. Add an API-key provider to the account.",
        joined(oauth));
  }
  wipe_value(*value);
  return out;
}

IdentityResult<IdentityCopy> opencode_copy(std::string_view document) {
  auto value = parse_login_document(kOpenCode, document);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Object* root = value->if_object();
  if (!root) return std::unexpected(IdentityError::invalid_credential_file(kOpenCode, "auth.json is not a JSON object"));
  json::Object copy;
  std::vector<std::string> omitted;
  for (json::Member& m : *root) {
    if (entry_kind(m.value) == EntryKind::Api) {
      copy.push_back(m.key, m.value);
    } else {
      omitted.push_back(m.key);
    }
  }
  json::Value copied(std::move(copy));
  auto text = to_pretty_json(copied);
  wipe_value(copied);
  wipe_value(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  IdentityCopy out{std::move(*text), {}};
  if (!omitted.empty()) {
    out.notices.push_back(
        fmt::format("OpenCode OAuth logins omitted from the identity home (refresh belongs to OpenCode): {}",
                    joined(omitted)));
  }
  return out;
}

namespace {

constexpr std::string_view kOpenCodeFolders[] = {"data/opencode", "config/opencode", "cache", "state"};

// OpenCode 2 keeps its logins in the database beside the credential file.
IdentityResult<std::optional<SecretBytes>> opencode_read_store(std::string_view path) {
  const std::string_view dir = path.substr(0, path.rfind('/'));
  auto store = providers::read_opencode_credentials(os::join_path(dir, "opencode.db"));
  if (!store) {
    return std::unexpected(IdentityError::invalid_path("Could not read the selected OpenCode 2 credential store"));
  }
  if (*store) return SecretBytes::take(std::move(**store));
  return std::nullopt;
}

IdentityResult<void> opencode_after_copy(const CredentialLocation& location, std::string_view home,
                                         std::string_view document) {
  if (auto r = replace_private_file(os::join_path(home, "data/opencode/zintu-credentials.json"), document); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return sync_opencode_config(location, home);
}

}  // namespace

constinit const ProviderIdentity kOpenCodeIdentity{
    .provider = kOpenCode,
    .inspect = opencode_inspect,
    .copy = opencode_copy,
    .refresh_request = nullptr,
    .apply_refresh = nullptr,
    .home_credential = "data/opencode/auth.json",
    .native_credential = ".local/share/opencode/auth.json",
    .home_folders = kOpenCodeFolders,
    .read_owner_store = opencode_read_store,
    .after_copy = opencode_after_copy,
    .terminal_token_errors = kTerminalTokenErrors,
};

}  // namespace zintu::identities::members
