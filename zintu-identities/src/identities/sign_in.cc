#include "zintu/identities/sign_in.h"

#include <fmt/format.h>

#include <algorithm>

#include "identities/providers/members.h"
#include "identities/providers/provider_row.h"
#include "zintu/identities/http_client.h"
#include "zintu/identities/token_endpoint.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/os/utf8.h"

namespace zintu::identities {

namespace {

constexpr std::size_t kMostDiscoveryBytes = 1048576;
constexpr std::size_t kMostTokenReplyBytes = 262144;
constexpr std::size_t kMostDescriptionChars = 160;
constexpr std::string_view kNotHttps = "endpoint is not an HTTPS URL";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_host_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

bool is_localhost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = (host[i] >= 'A' && host[i] <= 'Z') ? static_cast<char>(host[i] - 'A' + 'a') : host[i];
    if (c != kName[i]) return false;
  }
  return true;
}

// ":" and a port of 1 to 65535: an optional "+", then digits (leading zeros allowed).
bool valid_port_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, is_digit)) return false;
  std::uint32_t value = 0;
  for (char c : rest) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

std::string without_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

std::string utf8_or_empty(const SecretBytes& s) {
  return os::is_valid_utf8(s.view()) ? std::string(s.view()) : std::string();
}

}  // namespace

[[nodiscard]] std::expected<void, std::string> validate_endpoint_url(std::string_view url) {
  const auto refuse = [] { return std::unexpected(std::string(kNotHttps)); };
  if (url.find('#') != std::string_view::npos) return refuse();
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return refuse();
  const std::string_view scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return refuse();
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    const std::string_view inside = authority.substr(1, close - 1);
    if (inside.empty() || !std::ranges::all_of(inside, [](char c) { return is_hex(c) || c == ':'; })) return refuse();
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty() || !std::ranges::all_of(host, is_host_char)) return refuse();
  }
  if (!valid_port_suffix(rest)) return refuse();
  const bool loopback = host == "[::1]" || host == "127.0.0.1" || is_localhost(host);
  if (scheme == "https" || (scheme == "http" && loopback)) return {};
  return refuse();
}

[[nodiscard]] std::expected<DiscoveryDocument, std::string> parse_discovery_document(std::string_view body,
                                                                       std::string_view issuer) {
  auto parsed = json::parse_value(body);
  if (!parsed) return std::unexpected("discovery document is not valid JSON");
  const json::Object* o = parsed->if_object();
  const auto text = [&](std::string_view key) { return o ? usable_text(o->find(key)) : std::nullopt; };
  const auto missing = [](std::string_view key) { return fmt::format("discovery document has no {}", key); };
  const std::optional<std::string_view> stated = text("issuer");
  if (!stated) return std::unexpected(missing("issuer"));
  DiscoveryDocument doc;
  doc.issuer = without_trailing_slashes(*stated);
  if (doc.issuer != without_trailing_slashes(issuer)) {
    return std::unexpected("discovery issuer does not match the configured issuer");
  }
  const std::optional<std::string_view> authorization = text("authorization_endpoint");
  if (!authorization) return std::unexpected(missing("authorization_endpoint"));
  const std::optional<std::string_view> token = text("token_endpoint");
  if (!token) return std::unexpected(missing("token_endpoint"));
  doc.authorization_endpoint = *authorization;
  doc.token_endpoint = *token;
  if (auto ok = validate_endpoint_url(doc.authorization_endpoint); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_endpoint_url(doc.token_endpoint); !ok) return std::unexpected(ok.error());
  return doc;
}

SecretBytes code_exchange_body(const CodeExchange& exchange) {
  std::string code = utf8_or_empty(exchange.code);
  std::string verifier = utf8_or_empty(exchange.code_verifier);
  SecretBytes body;
  if (members::provider_identity(exchange.provider).json_code_exchange) {
    json::Value v = json::Object{};
    json::Object& o = v.as_object();
    members::set_member(o, "grant_type", "authorization_code");
    members::set_member(o, "code", code);
    members::set_member(o, "redirect_uri", exchange.redirect_uri);
    members::set_member(o, "client_id", exchange.client_id);
    members::set_member(o, "code_verifier", verifier);
    members::set_member(o, "state", exchange.state);
    body = members::compact(v);
    members::wipe_value(v);
  } else {
    std::string form = "grant_type=authorization_code&code=";
    const auto append_secret = [&](const std::string& value) {
      std::string encoded = form_urlencode(value);
      form += encoded;
      wipe_string(encoded);
    };
    append_secret(code);
    form += "&redirect_uri=" + form_urlencode(exchange.redirect_uri) + "&client_id=" +
            form_urlencode(exchange.client_id) + "&code_verifier=";
    append_secret(verifier);
    body = SecretBytes::take(std::move(form));
  }
  wipe_string(code);
  wipe_string(verifier);
  return body;
}

std::string transport_failure_text(std::string_view context, std::string_view description) {
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < description.size() && chars < kMostDescriptionChars; ++chars) {
    cut += os::utf8_sequence_at(description, cut).length;
  }
  return fmt::format("{}: {}", context, os::utf8_lossy(description.substr(0, std::min(cut, description.size()))));
}

std::expected<DiscoveryDocument, std::string> TokenEndpointClient::discover_endpoints(std::string_view issuer) const {
  if (auto ok = validate_endpoint_url(issuer); !ok) return std::unexpected(ok.error());
  os::HttpsRequest call =
      identity_request("GET", without_trailing_slashes(issuer) + "/.well-known/openid-configuration");
  call.headers = {{"accept", "application/json"}};
  call.body_limit = kMostDiscoveryBytes;
  call.timeout = timeout_;
  call.ca_file = ca_file_;
  auto reply = http_call(call);
  if (!reply) return std::unexpected(transport_failure_text("discovery request failed", reply.error().description));
  if (!reply->body) return std::unexpected("discovery reply could not be read");
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("discovery returned HTTP {}", reply->status));
  }
  return parse_discovery_document(reply->body->view(), issuer);
}

std::expected<SignInTokens, std::string> TokenEndpointClient::token_endpoint_request(
    const CodeExchange& exchange) const {
  if (auto ok = validate_endpoint_url(exchange.token_endpoint); !ok) return std::unexpected(ok.error());
  const SecretBytes body = code_exchange_body(exchange);
  const members::ProviderIdentity& row = members::provider_identity(exchange.provider);
  os::HttpsRequest call = json_reply_post(exchange.token_endpoint, row.json_code_exchange, body.view());
  if (!row.client_version.empty()) call.headers.emplace_back("x-grok-client-version", std::string(row.client_version));
  call.body_limit = kMostTokenReplyBytes;
  call.timeout = timeout_;
  call.ca_file = ca_file_;
  auto reply = http_call(call);
  if (!reply) {
    return std::unexpected(transport_failure_text("token endpoint request failed", reply.error().description));
  }
  if (!reply->body) return std::unexpected("token endpoint reply could not be read");
  json::Value parsed = take_json_reply(*reply->body);
  if (reply->status < 200 || reply->status > 299) {
    std::string message = classify_token_error(exchange.provider, reply->status, parsed).message;
    members::wipe_value(parsed);
    return std::unexpected(std::move(message));
  }
  auto tokens = parse_token_reply(parsed);
  std::optional<std::string> scope;
  if (const json::Object* o = parsed.if_object()) {
    if (auto s = usable_text(o->find("scope"))) scope = std::string(*s);
  }
  members::wipe_value(parsed);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return SignInTokens{std::move(*tokens), std::move(scope)};
}

}  // namespace zintu::identities
