// The OpenCode login document, `auth.json`: one entry per model provider.
#include <fmt/ranges.h>

#include "identities/providers/members.h"
#include "zintu/format.h"
#include "zintu/launch/text.h"

namespace zintu::identities::members {

namespace {

constexpr Provider kOpenCode = Provider::OpenCode;

enum class EntryKind { Api, OAuth, Neither };

EntryKind entry_kind(const json::Value& value) {
  const json::Object* entry = value.if_object();
  if (!entry) return EntryKind::Neither;
  const json::Value* type = entry->find("type");
  if (!type || !type->is_string()) return EntryKind::Neither;
  const std::string_view t = providers::trim_white_space(type->as_string());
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

}  // namespace zintu::identities::members
