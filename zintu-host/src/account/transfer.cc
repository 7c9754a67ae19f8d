#include "account/transfer.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "host/provider_table.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"

namespace zintu::account {
namespace {

using json::Object;
using json::Value;

TransferError invalid_document() { return {TransferError::Kind::InvalidDocument}; }

bool non_empty_string(const Value* v) { return v != nullptr && v->is_string() && !v->as_string().empty(); }

// The members of `source` named in `names`, in that order, when their value
// is a scalar (or, for `scopes`, an array of strings); nothing else.
Object copy_allowed_members(const Value& source, std::initializer_list<std::string_view> names) {
  Object copy;
  for (std::string_view name : names) {
    const Value* v = member(source, name);
    if (v == nullptr) continue;
    const bool scalar = v->is_null() || v->is_bool() || v->is_number() || v->is_string();
    bool strings = false;
    if (name == "scopes" && v->is_array()) {
      strings = true;
      for (const Value& item : v->as_array()) strings = strings && item.is_string();
    }
    if (scalar || strings) copy.push_back(std::string(name), *v);
  }
  return copy;
}

// One document member for each top-level member whose value qualifies.
Object qualifying_members(const Object& top, bool (*qualifies)(const Value&),
                          std::initializer_list<std::string_view> names) {
  Object document;
  for (const json::Member& m : top) {
    if (qualifies(m.value)) document.push_back(m.key, Value(copy_allowed_members(m.value, names)));
  }
  return document;
}

using Reduced = std::expected<Object, TransferError>;

[[nodiscard]] Reduced reduce_codex(const Value& top) {
  if (non_empty_string(member(top, "OPENAI_API_KEY"))) {
    return copy_allowed_members(top, {"auth_mode", "OPENAI_API_KEY"});
  }
  const Value* tokens = member(top, "tokens");
  if (tokens == nullptr || !non_empty_string(member(*tokens, "access_token"))) {
    return std::unexpected(invalid_document());
  }
  Object document = copy_allowed_members(top, {"auth_mode", "last_refresh"});
  Object reduced = copy_allowed_members(*tokens, {"access_token", "account_id", "id_token", "expires_at"});
  reduced.insert_or_assign("refresh_token", Value(std::string()));
  document.insert_or_assign("tokens", Value(std::move(reduced)));
  return document;
}

[[nodiscard]] Reduced reduce_claude(const Value& top) {
  const Value* oauth = member(top, "claudeAiOauth");
  if (oauth == nullptr || !non_empty_string(member(*oauth, "accessToken"))) {
    return std::unexpected(invalid_document());
  }
  Object reduced =
      copy_allowed_members(*oauth, {"accessToken", "expiresAt", "scopes", "subscriptionType", "rateLimitTier"});
  reduced.insert_or_assign("refreshToken", Value(std::string()));
  Object document;
  document.push_back("claudeAiOauth", Value(std::move(reduced)));
  return document;
}

[[nodiscard]] Reduced reduce_cursor(const Value& top) {
  const Value* token = member(top, "accessToken");
  if (!non_empty_string(token)) return std::unexpected(invalid_document());
  Object document;
  document.push_back("accessToken", *token);
  document.push_back("refreshToken", *token);
  return document;
}

[[nodiscard]] Reduced reduce_grok(const Value& top) {
  Object document = qualifying_members(
      top.as_object(), [](const Value& v) { return v.is_object() && non_empty_string(member(v, "key")); },
      {"key", "expires_at", "create_time", "oidc_issuer", "oidc_client_id", "auth_mode", "principal_type",
       "principal_id"});
  if (document.empty()) return std::unexpected(invalid_document());
  return document;
}

[[nodiscard]] Reduced reduce_opencode(const Value& top) {
  Object document = qualifying_members(
      top.as_object(),
      [](const Value& v) {
        const Value* type = member(v, "type");
        const bool access_only =
            type != nullptr && type->is_string() && (type->as_string() == "wellknown" || type->as_string() == "api");
        return access_only && non_empty_string(member(v, "key"));
      },
      {"type", "key", "token"});
  if (document.empty()) return std::unexpected(TransferError{TransferError::Kind::AccessOnlyUnavailable});
  return document;
}

[[nodiscard]] Reduced reduce_antigravity(const Value& top) {
  const Value* holder = member(top, "token");
  if (holder == nullptr) holder = &top;
  if (!non_empty_string(member(*holder, "access_token"))) return std::unexpected(invalid_document());
  const Value* method = member(top, "auth_method");
  if (method != nullptr && method->is_string() && method->as_string() != "gcp" &&
      method->as_string() != "consumer") {
    return std::unexpected(invalid_document());
  }
  Object document = copy_allowed_members(top, {"auth_method", "id_token", "project_id", "region", "user_tier"});
  document.insert_or_assign("token", Value(copy_allowed_members(*holder, {"access_token", "token_type", "expiry"})));
  return document;
}

// One provider's credential file and how its document is reduced.
struct TransferRow {
  TransferProvider transfer;
  domain::Provider provider;
  //! Below the provider tool's home.
  std::string_view relative_path;
  Reduced (*reduce)(const Value& top);
};

// In the order of the Provider enum.
constexpr std::array<TransferRow, 6> kTransferRows{{
    {TransferProvider::Codex, domain::Provider::Codex, "auth.json", reduce_codex},
    {TransferProvider::Claude, domain::Provider::Claude, ".credentials.json", reduce_claude},
    {TransferProvider::Grok, domain::Provider::Grok, "auth.json", reduce_grok},
    {TransferProvider::Antigravity, domain::Provider::Antigravity, ".gemini/antigravity-cli/antigravity-oauth-token",
     reduce_antigravity},
    {TransferProvider::OpenCode, domain::Provider::OpenCode, "data/opencode/auth.json", reduce_opencode},
    {TransferProvider::Cursor, domain::Provider::Cursor, ".config/cursor/auth.json", reduce_cursor},
}};
static_assert(host::rows_in_provider_order(kTransferRows));

const TransferRow* transfer_row(TransferProvider provider) {
  const auto row = std::ranges::find(kTransferRows, provider, &TransferRow::transfer);
  return row != kTransferRows.end() ? &*row : nullptr;
}

}  // namespace

TransferProvider transfer_provider(domain::Provider provider) {
  return host::provider_row(kTransferRows, provider).transfer;
}

std::string_view TransferError::message() const {
  return kind == Kind::AccessOnlyUnavailable ? "this credential cannot be moved as an access-only provider login"
                                             : "credential document is invalid";
}

[[nodiscard]] std::expected<TransferableCredential, TransferError> read_transferable_credential(TransferProvider provider,
                                                                                 std::string_view content) {
  if (content.size() > kTransferDocumentLimit) return std::unexpected(invalid_document());
  auto parsed = json::parse_value(content);
  if (!parsed || !parsed->is_object()) return std::unexpected(invalid_document());
  const TransferRow* row = transfer_row(provider);
  if (row == nullptr) return std::unexpected(invalid_document());
  auto document = row->reduce(*parsed);
  if (!document) return std::unexpected(document.error());
  std::string text = json::to_text(Value(std::move(*document)));
  return TransferableCredential{identities::SecretBytes::take(std::move(text)), row->relative_path};
}

}  // namespace zintu::account
