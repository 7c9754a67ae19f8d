#include "zintu/identities/token_endpoint.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/http_client.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/json/writer.h"
#include "zintu/os/utf8.h"

namespace zintu::identities {

namespace {

constexpr std::size_t kMostReplyBytes = 262144;
constexpr std::size_t kMostDescriptionBytes = 4096;

constexpr std::array<std::string_view, 10> kKnownCodes = {
    "invalid_grant",         "invalid_client",        "unauthorized_client", "refresh_token_reused",
    "refresh_token_expired", "refresh_token_invalid", "invalid_request",     "invalid_scope",
    "server_error",          "temporarily_unavailable"};
constexpr std::array<std::string_view, 3> kTerminalPhrases = {"invalid refresh token", "refresh token expired",
                                                               "already used"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

const json::String* string_member(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  const json::Value* m = o ? o->find(key) : nullptr;
  return m ? m->if_string() : nullptr;
}

std::optional<std::string_view> known_code(const json::Value& reply) {
  const json::String* code = string_member(reply, "error");
  if (!code) {
    const json::Object* o = reply.if_object();
    const json::Value* error = o ? o->find("error") : nullptr;
    code = error ? string_member(*error, "code") : nullptr;
  }
  if (!code) return std::nullopt;
  for (std::string_view known : kKnownCodes) {
    if (equal_ignoring_case(*code, known)) return known;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> lifetime(const json::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* u = v->if_u64()) return *u;
  if (v->if_i64()) return 0;  // only negative integers are held signed
  if (const auto* d = v->if_f64()) {
    if (std::isnan(*d) || *d <= 0) return 0;
    if (*d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

std::optional<SecretBytes> optional_token(const json::Object& o, std::string_view key) {
  if (auto text = usable_text(o.find(key))) return SecretBytes(*text);
  return std::nullopt;
}

RefreshFailure failure(RefreshFailureKind kind, std::string message) { return {kind, std::move(message)}; }

}  // namespace

SecretBytes refresh_body(const RefreshRequest& request) {
  const std::string_view token =
      os::is_valid_utf8(request.refresh_token.view()) ? request.refresh_token.view() : std::string_view();
  if (request.json_body) {
    json::Value body = json::Object{};
    json::Object& o = body.as_object();
    members::set_member(o, "grant_type", "refresh_token");
    members::set_member(o, "client_id", request.client_id);
    members::set_member(o, "refresh_token", token);
    for (const auto& [name, value] : request.extra_fields) members::set_member(o, name, value);
    SecretBytes text = members::compact(body);
    members::wipe_value(body);
    return text;
  }
  std::string form = "grant_type=refresh_token&client_id=" + form_urlencode(request.client_id) + "&refresh_token=";
  std::string encoded = form_urlencode(token);
  form += encoded;
  wipe_string(encoded);
  for (const auto& [name, value] : request.extra_fields) {
    std::string pair = "&" + form_urlencode(name) + "=" + form_urlencode(value);
    form += pair;
    wipe_string(pair);
  }
  return SecretBytes::take(std::move(form));
}

bool refresh_endpoint_allowed(std::string_view endpoint) {
  if (endpoint.starts_with("https://")) return true;
  if (endpoint.size() < 7 || !equal_ignoring_case(endpoint.substr(0, 7), "http://")) return false;
  std::string_view authority = endpoint.substr(7);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::string_view host = authority.substr(0, authority.find(':'));
  return host == "127.0.0.1" || equal_ignoring_case(host, "localhost");
}

TokenErrorVerdict classify_token_error(Provider provider, std::uint16_t status, const json::Value& reply) {
  const std::optional<std::string_view> code = known_code(reply);
  std::string description;
  if (const json::String* d = string_member(reply, "error_description"); d && d->size() <= kMostDescriptionBytes) {
    description = *d;
    for (char& c : description) c = ascii_lower(c);
  }
  const members::ProviderIdentity& row = members::provider_identity(provider);
  const bool terminal =
      (code && std::ranges::find(row.terminal_token_errors, *code) != row.terminal_token_errors.end()) ||
      (row.terminal_error_phrases && std::ranges::any_of(kTerminalPhrases, [&](std::string_view p) {
         return description.find(p) != std::string::npos;
       }));
  std::string message = code ? fmt::format("token endpoint returned HTTP {} ({})", status, *code)
                             : fmt::format("token endpoint returned HTTP {}", status);
  return {terminal, std::move(message)};
}

json::Value take_json_reply(SecretBytes& body) {
  json::Value parsed;
  if (auto v = json::parse_value(body.view())) parsed = std::move(*v);
  body.wipe();
  return parsed;
}

[[nodiscard]] std::expected<TokenReply, std::string> parse_token_reply(const json::Value& reply) {
  const json::Object* o = reply.if_object();
  const std::optional<std::string_view> access = o ? usable_text(o->find("access_token")) : std::nullopt;
  if (!access) return std::unexpected("token endpoint reply had no access_token");
  TokenReply out;
  out.access_token = SecretBytes(*access);
  out.refresh_token = optional_token(*o, "refresh_token");
  out.id_token = optional_token(*o, "id_token");
  out.expires_in = lifetime(o->find("expires_in"));
  return out;
}

RefreshResult HttpRefreshTransport::refresh_token_request(const RefreshRequest& request) const {
  if (!refresh_endpoint_allowed(request.endpoint)) {
    return std::unexpected(failure(RefreshFailureKind::Terminal, "token endpoint must use https"));
  }
  const SecretBytes body = refresh_body(request);
  os::HttpsRequest call = json_reply_post(request.endpoint, request.json_body, body.view());
  call.body_limit = kMostReplyBytes;
  call.timeout = timeout_;
  call.ca_file = ca_file_;
  auto reply = http_call(call);
  if (!reply) {
    if (reply.error().kind == os::HttpsFailure::Other) {
      return std::unexpected(failure(RefreshFailureKind::OutcomeUnknown, "token endpoint exchange outcome is unknown"));
    }
    return std::unexpected(failure(RefreshFailureKind::Transient, "token endpoint connection failed"));
  }
  const bool success = reply->status >= 200 && reply->status <= 299;
  if (!reply->body && success) {
    return std::unexpected(failure(RefreshFailureKind::OutcomeUnknown, "token endpoint reply could not be read"));
  }
  json::Value parsed = reply->body ? take_json_reply(*reply->body) : json::Value();
  if (!success) {
    TokenErrorVerdict verdict = classify_token_error(request.provider, reply->status, parsed);
    members::wipe_value(parsed);
    return std::unexpected(failure(verdict.terminal ? RefreshFailureKind::Terminal : RefreshFailureKind::Transient,
                                   std::move(verdict.message)));
  }
  auto tokens = parse_token_reply(parsed);
  members::wipe_value(parsed);
  if (!tokens) {
    return std::unexpected(
        failure(RefreshFailureKind::OutcomeUnknown, "token endpoint reply had no usable access token"));
  }
  return std::move(*tokens);
}

}  // namespace zintu::identities
