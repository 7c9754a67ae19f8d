/*
 * Checks custom API endpoints and turns them into the settings each provider reads: environment
 * variables, command-line overrides or a TOML section. create_api_endpoint normalizes the URL;
 * headers, query parameters and the wire API are filled in afterwards, so validate_custom_endpoint
 * checks the complete endpoint again. The Codex and Grok builders run that validation before they
 * write to the caller's Env, so a refused endpoint leaves it unchanged. Header values go into Env,
 * and the generated text names the variables that hold them.
 */
#include "zintu/launch/endpoint.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "zintu/launch/conversions.h"
#include "zintu/launch/output.h"
#include "zintu/launch/provider_facts.h"
#include "zintu/launch/text.h"
#include "zintu/os/text.h"
#include "zintu/validation/url.h"

namespace zintu::providers {
namespace {

constexpr std::size_t kMaxBaseUrl = 2048;
constexpr std::size_t kMaxEntries = 32;
constexpr std::size_t kMaxHeaderName = 128;
constexpr std::size_t kMaxHeaderValue = 8192;
constexpr std::size_t kMaxQueryName = 1024;
constexpr std::size_t kMaxQueryValue = 4096;
// Used both as the value of model_provider and inside the model_providers key path; the two must
// match for Codex to find the entry.
constexpr std::string_view kProviderKey = "zintu_endpoint";

// Entries must be lower case, because check_header lowers the name before it searches here.
constexpr std::string_view kReservedHeaders[] = {
    "host",         "cookie",         "x-api-key",      "set-cookie",        "connection",
    "content-type", "authorization",  "content-length", "transfer-encoding", "proxy-authorization",
};

LaunchError endpoint_error(std::string text) { return LaunchError::invalid_endpoint(std::move(text)); }

bool has_custom_endpoints(Provider p) { return !provider_facts(p).wire_apis.empty(); }

// Calls `f` with each code point of `text`; invalid sequences give a negative one.
template <class F>
bool all_code_points(std::string_view text, F f) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  // U8_NEXT moves i past the sequence it read, so the loop has no step of its own. Empty text
  // gives true; callers that need content test for it separately.
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (!f(c)) return false;
  }
  return true;
}

// An untrusted name in a message: control characters dropped, at most 64
// characters, "<empty>" when nothing remains.
std::string display_name(std::string_view name) {
  std::string shown = os::printable_prefix(name, 64);
  return shown.empty() ? "<empty>" : shown;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Accepts the whole 127.x.x.x block, not just 127.0.0.1. A name such as 127.example.com fails
// because its last character is not a digit. The prefix test comes first, so back() is not called
// on an empty host.
bool is_local_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser serialises an IPv4 host as four decimal numbers; a domain never
  // ends in a number.
  if (!host.starts_with("127.") || host.back() < '0' || host.back() > '9') return false;
  return std::ranges::count(host, '.') == 3 &&
         std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

LaunchResult<void> check_header(const std::string& name, const std::string& value) {
  // The name is checked before anything else, so the later messages can print it as it is; only
  // this one needs display_name.
  if (name.empty() || name.size() > kMaxHeaderName || !std::ranges::all_of(name, is_token_char)) {
    return std::unexpected(
        endpoint_error(fmt::format("header name `{}` is not a valid HTTP token", display_name(name))));
  }
  if (std::ranges::find(kReservedHeaders, ascii_lower(name)) != std::end(kReservedHeaders)) {
    return std::unexpected(
        endpoint_error(fmt::format("header `{}` is set by Zintu or the provider and cannot be overridden", name)));
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The empty test must stay ahead of front() and back(), which need at least one character. Tabs
  // and spaces are allowed inside the value but not at its ends. Line breaks are refused, which
  // claude_endpoint_env depends on when it joins headers with '\n'.
  const bool value_ok = !value.empty() && value.size() <= kMaxHeaderValue && !blank(value.front()) &&
                        !blank(value.back()) &&
                        std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
  if (!value_ok) {
    return std::unexpected(endpoint_error(fmt::format(
        "header `{}` value must be visible ASCII without surrounding whitespace and at most {} bytes", name,
        kMaxHeaderValue)));
  }
  return {};
}

LaunchResult<void> check_query_param(const std::string& name, const std::string& value) {
  // Malformed UTF-8 arrives as a negative c; the c >= 0 test keeps it away from is_white_space,
  // where the cast would turn it into a huge code point.
  const bool name_ok = !name.empty() && name.size() <= kMaxQueryName && all_code_points(name, [](UChar32 c) {
    return !is_control_character(static_cast<char32_t>(c)) && !(c >= 0 && is_white_space(static_cast<char32_t>(c)));
  });
  if (!name_ok) {
    return std::unexpected(endpoint_error(fmt::format(
        "query parameter name `{}` must be non-empty without whitespace or control characters", display_name(name))));
  }
  // Looser than the rule for names: a value may be empty and may contain spaces.
  const bool value_ok =
      value.size() <= kMaxQueryValue && all_code_points(value, [](UChar32 c) { return !is_control_character(static_cast<char32_t>(c)); });
  if (!value_ok) {
    return std::unexpected(endpoint_error(fmt::format(
        "query parameter `{}` value must have no control characters and at most {} bytes", name, kMaxQueryValue)));
  }
  return {};
}

// Null means there is no custom endpoint to configure, either because the account is not an API
// key account or because its endpoint is unset. The pointer refers into account and must not
// outlive it.
const LaunchAccount::ApiKey* endpoint_account(const LaunchAccount& account) {
  const auto* api_key = std::get_if<LaunchAccount::ApiKey>(&account.v);
  return api_key != nullptr && api_key->endpoint ? api_key : nullptr;
}

}  // namespace

std::string_view wire_api_name(WireApi api) {
  switch (api) {
    case WireApi::Responses: return "responses";
    case WireApi::ChatCompletions: return "chat_completions";
    case WireApi::Messages: return "messages";
  }
  return "responses";
}

// Leaves the wire API unset, so effective_wire_api falls back to the provider's default until a
// caller chooses one.
LaunchResult<ApiEndpoint> create_api_endpoint(Provider provider, std::string_view base_url) {
  if (!has_custom_endpoints(provider)) {
    return std::unexpected(LaunchError::unsupported(provider, "a custom API endpoint"));
  }
  LaunchResult<std::string> url = normalize_base_url(base_url);
  if (!url) return std::unexpected(std::move(url.error()));
  return ApiEndpoint{std::move(*url), {}, {}, std::nullopt};
}

SupportedWireApis supported_wire_apis(Provider provider) {
  const ProviderFacts& facts = provider_facts(provider);
  return {facts.wire_apis, facts.default_wire_api};
}

// An explicit choice is returned without asking whether the provider accepts it;
// validate_custom_endpoint does that check.
std::optional<WireApi> effective_wire_api(const ApiEndpoint& endpoint, Provider provider) {
  if (endpoint.wire_api) return endpoint.wire_api;
  return supported_wire_apis(provider).default_api;
}

// The result has to be a fixed point: validate_custom_endpoint runs this again on the stored URL
// and refuses the endpoint if the text changes. A new rewriting step here must therefore give the
// same text when applied twice.
LaunchResult<std::string> normalize_base_url(std::string_view text) {
  const std::string_view trimmed = os::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(endpoint_error("base URL is required"));
  // Measured after trimming, in bytes rather than characters. The message spells the limit out, so
  // it has to change together with kMaxBaseUrl.
  if (trimmed.size() > kMaxBaseUrl) return std::unexpected(endpoint_error("base URL is longer than 2048 bytes"));
  // Runs before parsing because URL parsers may silently drop or encode such characters instead of
  // refusing them. The range 0x7F to 0x9F covers DEL and the C1 controls.
  const bool clean = all_code_points(trimmed, [](UChar32 c) {
    return !(c >= 0 && (c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(static_cast<char32_t>(c))));
  });
  if (!clean) return std::unexpected(endpoint_error("base URL contains whitespace or control characters"));
  std::optional<validation::ParsedUrl> url = validation::parse_url(trimmed);
  if (!url) return std::unexpected(endpoint_error("base URL is invalid: not a valid absolute URL"));
  if (!url->username.empty() || !url->password.empty()) {
    return std::unexpected(
        endpoint_error("base URL must not embed credentials; the account key is sent separately"));
  }
  if (url->has_query) {
    return std::unexpected(endpoint_error("base URL must not carry a query string; use query_params instead"));
  }
  if (url->has_fragment) return std::unexpected(endpoint_error("base URL must not carry a fragment"));
  if (url->scheme == "http") {
    // Plain http without a host is refused here with the https message; the separate host check
    // below serves https.
    if (!url->host || !is_local_host(*url->host)) {
      return std::unexpected(endpoint_error("base URL must use https; plain http is accepted only for localhost"));
    }
  } else if (url->scheme != "https") {
    return std::unexpected(endpoint_error("base URL must use http or https"));
  }
  if (!url->host) return std::unexpected(endpoint_error("base URL needs a host"));
  // Slashes are stripped from the serialized form, not the input, so one added by the serializer
  // goes too. A path of /v1// ends up as /v1.
  std::string out = validation::serialize_url(*url);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

LaunchResult<void> validate_custom_endpoint(const ApiEndpoint& endpoint, Provider provider,
                                            std::string_view key_variable) {
  const ProviderFacts& facts = provider_facts(provider);
  if (!has_custom_endpoints(provider)) {
    return std::unexpected(LaunchError::unsupported(provider, "a custom API endpoint"));
  }
  LaunchResult<std::string> url = normalize_base_url(endpoint.base_url);
  if (!url) return std::unexpected(std::move(url.error()));
  // Catches a base_url that was set or edited without going through create_api_endpoint.
  if (*url != endpoint.base_url) {
    return std::unexpected(endpoint_error("base URL is not normalized; build the endpoint with ApiEndpoint::new"));
  }
  // An unset wire API needs no check, since it stands for the provider's default.
  if (endpoint.wire_api) {
    const SupportedWireApis supported = supported_wire_apis(provider);
    if (std::ranges::find(supported.accepted, *endpoint.wire_api) == supported.accepted.end()) {
      return std::unexpected(LaunchError::unsupported(
          provider,
          fmt::format("a {} custom endpoint ({})", wire_api_name(*endpoint.wire_api), facts.wire_api_reason)));
    }
  }
  // An empty endpoint_key_variable means the provider takes its key from a variable of any name;
  // otherwise the account must use exactly that one.
  if (!facts.endpoint_key_variable.empty() && key_variable != facts.endpoint_key_variable) {
    return std::unexpected(endpoint_error(std::string(facts.endpoint_key_refusal)));
  }
  // The limits apply separately: 32 headers together with 32 query parameters pass, while 33 of
  // either fail.
  if (endpoint.headers.size() > kMaxEntries || endpoint.query_params.size() > kMaxEntries) {
    return std::unexpected(endpoint_error(fmt::format(
        "at most {} headers and {} query parameters are accepted", kMaxEntries, kMaxEntries)));
  }
  for (const auto& [name, value] : endpoint.headers) {
    if (LaunchResult<void> r = check_header(name, value); !r) return r;
  }
  // Providers with a refusal text still accept an endpoint whose query parameters are empty.
  if (!facts.query_params_refusal.empty() && !endpoint.query_params.empty()) {
    return std::unexpected(LaunchError::unsupported(provider, std::string(facts.query_params_refusal)));
  }
  for (const auto& [name, value] : endpoint.query_params) {
    if (LaunchResult<void> r = check_query_param(name, value); !r) return r;
  }
  return {};
}

// Runs no validation of its own, unlike the Codex and Grok builders. The header variable holds one
// "name: value" line per header and is left out when there are none.
Env claude_endpoint_env(const ApiEndpoint& endpoint) {
  Env env;
  env["ANTHROPIC_BASE_URL"] = endpoint.base_url;
  if (!endpoint.headers.empty()) {
    std::string joined;
    for (const std::string& line : header_lines(endpoint.headers)) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    env["ANTHROPIC_CUSTOM_HEADERS"] = std::move(joined);
  }
  return env;
}

// Puts each header value in env under a numbered variable and returns header name to variable
// name, so the values stay out of arguments and config text. Numbers follow the map's sorted
// order: headers A and B get ZINTU_ENDPOINT_HEADER_0 and _1. A second call on the same env reuses
// those names and overwrites the earlier values.
std::map<std::string, std::string> endpoint_header_env(const ApiEndpoint& endpoint, Env& env) {
  std::map<std::string, std::string> names;
  std::size_t i = 0;
  for (const auto& [name, value] : endpoint.headers) {
    std::string variable = fmt::format("ZINTU_ENDPOINT_HEADER_{}", i++);
    env[variable] = value;
    names.emplace(name, std::move(variable));
  }
  return names;
}

LaunchResult<std::vector<std::string>> codex_endpoint_overrides(const LaunchAccount& account, Env& env) {
  const LaunchAccount::ApiKey* a = endpoint_account(account);
  // No custom endpoint is not an error: the list is empty and Codex keeps its normal provider.
  if (a == nullptr) return std::vector<std::string>{};
  const ApiEndpoint& e = *a->endpoint;
  if (LaunchResult<void> r = validate_custom_endpoint(e, Provider::Codex, a->variable); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::vector<std::string> args;
  // Each override is two arguments, "-c" and "key=value". The value must already be TOML, so
  // strings are quoted by the caller while numbers and booleans are passed bare.
  const auto pair = [&](std::string_view key, std::string_view value) {
    args.emplace_back("-c");
    args.push_back(fmt::format("{}={}", key, value));
  };
  const auto provider_key = [](std::string_view member) {
    return fmt::format("model_providers.{}.{}", kProviderKey, member);
  };
  pair("model_provider", toml_quote_string(kProviderKey));
  pair(provider_key("name"), toml_quote_string(a->label));
  pair(provider_key("base_url"), toml_quote_string(e.base_url));
  // Written as a constant without reading e.wire_api, so accepting a further API for Codex in the
  // provider facts also needs a change here.
  pair(provider_key("wire_api"), toml_quote_string("responses"));
  // Passes the name of the variable that holds the key, not the key itself.
  pair(provider_key("env_key"), toml_quote_string(a->variable));
  if (!e.headers.empty()) pair(provider_key("env_http_headers"), toml_inline_table(endpoint_header_env(e, env)));
  if (!e.query_params.empty()) pair(provider_key("query_params"), toml_inline_table(e.query_params));
  // Codex's defaults retry a failing request for half a minute and more;
  // one retry of each kind is enough to ride out a dropped connection.
  pair(provider_key("request_max_retries"), "1");
  pair(provider_key("stream_max_retries"), "1");
  // Codex waits five minutes for the next event of an answer that stopped
  // coming; a live answer sends its events much more often than this. The
  // bound is on the gap, not on the answer: a long answer streams on. (Codex
  // has no bound on the wait for the answer's first bytes.)
  pair(provider_key("stream_idle_timeout_ms"), std::to_string(kCodexStreamIdleMs));
  pair("disable_response_storage", "true");
  return args;
}

LaunchResult<std::string> grok_endpoint_section(const LaunchAccount& account, std::optional<std::string_view> model,
                                                Env& env) {
  const LaunchAccount::ApiKey* a = endpoint_account(account);
  if (a == nullptr) return std::string();
  const ApiEndpoint& e = *a->endpoint;
  if (LaunchResult<void> r = validate_custom_endpoint(e, Provider::Grok, a->variable); !r) {
    return std::unexpected(std::move(r.error()));
  }
  const std::string_view m = model ? os::trim_white_space(*model) : std::string_view();
  // A missing model and one made only of white space are treated alike, because the model id names
  // the table that holds the endpoint.
  if (m.empty()) {
    return std::unexpected(
        LaunchError::invalid_model("a Grok custom endpoint needs a model id; Grok configures endpoints per model"));
  }
  // The default is chosen here and not through effective_wire_api, so a new default for Grok in
  // the provider facts has to be repeated here.
  const WireApi wire = e.wire_api.value_or(WireApi::ChatCompletions);
  std::string out = "[models]\n";
  out += fmt::format("default = {}\n\n", toml_quote_string(m));
  // The id must stay a single key: written bare, a.b would open table b inside model.a.
  out += fmt::format("[model.{}]\n", toml_key(m));
  out += fmt::format("model = {}\n", toml_quote_string(m));
  out += fmt::format("name = {}\n", toml_quote_string(a->label));
  out += fmt::format("base_url = {}\n", toml_quote_string(e.base_url));
  out += fmt::format("api_backend = {}\n", toml_quote_string(wire_api_name(wire)));

  std::map<std::string, std::string> header_vars = endpoint_header_env(e, env);
  std::map<std::string, std::string> static_headers;
  if (wire != WireApi::Messages) {
    out += fmt::format("env_key = {}\n", toml_quote_string(a->variable));
  } else {
    // The Messages API takes its key in the x-api-key header, so the key's variable joins the
    // header table instead of env_key. It cannot replace a caller's header, since check_header
    // refuses that name.
    header_vars["x-api-key"] = a->variable;
    // Header names ignore case, so the comparison does too; a version given by the caller takes
    // precedence over the one added below.
    const bool has_version = std::ranges::any_of(
        e.headers, [](const auto& h) { return ascii_lower(h.first) == "anthropic-version"; });
    if (!has_version) static_headers["anthropic-version"] = "2023-06-01";
  }
  // extra_headers carries literal values, while env_http_headers carries the names of variables to
  // read them from; swapping the maps would send variable names as header values.
  if (!static_headers.empty()) out += fmt::format("extra_headers = {}\n", toml_inline_table(static_headers));
  if (!header_vars.empty()) out += fmt::format("env_http_headers = {}\n", toml_inline_table(header_vars));
  if (!e.query_params.empty()) out += fmt::format("query_params = {}\n", toml_inline_table(e.query_params));
  return out;
}

}  // namespace zintu::providers
