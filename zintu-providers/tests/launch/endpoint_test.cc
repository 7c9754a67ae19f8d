/*
 * Takes a custom API endpoint from raw URL text to the settings handed to a provider. The URL is
 * normalized, the endpoint is checked against a provider and key variable, and the result becomes
 * environment variables for Claude, command-line overrides for Codex or a TOML section for Grok.
 * For Codex and Grok, header values travel in an Env passed by reference, and the generated text
 * names only the variables holding them. The Codex and Grok tests pass one Env through successive
 * calls, so their steps depend on their order. Expected messages are compared whole, so any change
 * of wording shows up here.
 */
#include "zintu/launch/endpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace zintu::providers::endpoint_test {
namespace {

// A success collapses to "ok" and a failure to its message, so a single string comparison covers
// both outcomes. Results without a value pick this overload, because a non-template function wins
// over an equally good template.
std::string error_of(const LaunchResult<void>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string error_of(const LaunchResult<T>& r) {
  return r ? "ok" : r.error().message();
}

// Fills the struct directly and skips normalization. This lets a test hold a URL that
// create_api_endpoint would have rewritten, such as one with a trailing slash. Headers and query
// parameters start empty and wire_api starts unset, so the provider's default applies until a test
// changes it.
ApiEndpoint endpoint(std::string url) { return ApiEndpoint{std::move(url), {}, {}, std::nullopt}; }

// The label "Work" comes back as the name setting in the Codex and Grok output. The variable's
// name also appears there, but the key "sk-secret" appears in none of the expected text.
LaunchAccount api_account(std::string variable, ApiEndpoint e) {
  return LaunchAccount{LaunchAccount::ApiKey{"Work", std::move(variable), "sk-secret", "/srv/homes/a", std::move(e)}};
}

TEST(EndpointTest, NormalizeBaseUrl) {
  struct Case {
    std::string in;
    std::string want;  // the URL, or the error message
  };
  const std::string ok_2048 = "https://example.com/" + std::string(2048 - 20, 'a');
  const Case cases[] = {
      {"https://localhost/", "https://localhost"},
      {"  HTTPS://API.Example.COM:443/v1//\u3000", "https://api.example.com/v1"},
      {"https://example.com", "https://example.com"},
      {"https://h/a b", "invalid endpoint: base URL contains whitespace or control characters"},
      {"https://h/a\u00A0b", "invalid endpoint: base URL contains whitespace or control characters"},
      {"https://h/\u0085x", "invalid endpoint: base URL contains whitespace or control characters"},
      {"http://127.0.0.2:8080/v1", "http://127.0.0.2:8080/v1"},
      {"http://[::1]/", "http://[::1]"},
      {"http://LocalHost:11434", "http://localhost:11434"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"http://localhost.example.com/",
       "invalid endpoint: base URL must use https; plain http is accepted only for localhost"},
      {"http://127.example/", "invalid endpoint: base URL must use https; plain http is accepted only for localhost"},
      {"http://10.0.0.1/", "invalid endpoint: base URL must use https; plain http is accepted only for localhost"},
      {"ftp://example.com/", "invalid endpoint: base URL must use http or https"},
      {"mailto:a@b", "invalid endpoint: base URL must use http or https"},
      {"", "invalid endpoint: base URL is required"},
      {" \t ", "invalid endpoint: base URL is required"},
      {ok_2048, ok_2048},
      {ok_2048 + "a", "invalid endpoint: base URL is longer than 2048 bytes"},
      {"https://example.com/?", "invalid endpoint: base URL must not carry a query string; use query_params instead"},
      {"https://example.com/#", "invalid endpoint: base URL must not carry a fragment"},
      {"https://user@example.com/",
       "invalid endpoint: base URL must not embed credentials; the account key is sent separately"},
      {"https://:pw@example.com/",
       "invalid endpoint: base URL must not embed credentials; the account key is sent separately"},
      {"not a url", "invalid endpoint: base URL contains whitespace or control characters"},
      {"example.com", "invalid endpoint: base URL is invalid: not a valid absolute URL"},
      {"https://exa%mple.com", "invalid endpoint: base URL is invalid: not a valid absolute URL"},
  };
  for (const Case& c : cases) {
    auto r = normalize_base_url(c.in);
    // On success the wanted text is the normalized URL itself, so error_of, which would return
    // only "ok", cannot be used here.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.in;
  }
}

TEST(EndpointTest, CreateAndWireApis) {
  EXPECT_EQ(create_api_endpoint(Provider::Claude, "https://h/v1/").value(), endpoint("https://h/v1"));
  // These three have no custom endpoint support, so even a well-formed URL is refused, with the
  // provider's identifier at the start of the message.
  for (Provider p : {Provider::Antigravity, Provider::OpenCode, Provider::Cursor}) {
    EXPECT_EQ(error_of(create_api_endpoint(p, "https://h")),
              std::string(provider_id(p)) + " does not support a custom API endpoint");
  }
  // With wire_api unset, the provider decides: Chat Completions for Grok, Responses for Codex,
  // Messages for Claude. Cursor takes no custom endpoint and so yields nullopt.
  EXPECT_EQ(effective_wire_api(endpoint("https://h"), Provider::Grok), WireApi::ChatCompletions);
  EXPECT_EQ(effective_wire_api(endpoint("https://h"), Provider::Codex), WireApi::Responses);
  EXPECT_EQ(effective_wire_api(endpoint("https://h"), Provider::Claude), WireApi::Messages);
  EXPECT_EQ(effective_wire_api(endpoint("https://h"), Provider::Cursor), std::nullopt);
  ApiEndpoint e = endpoint("https://h");
  e.wire_api = WireApi::Messages;
  // An explicit choice wins over the Codex default of Responses. This function only resolves the
  // value; refusing a wire API the provider cannot speak is the work of validate_custom_endpoint.
  EXPECT_EQ(effective_wire_api(e, Provider::Codex), WireApi::Messages);
  EXPECT_EQ(supported_wire_apis(Provider::Grok).accepted.size(), 3u);
}

TEST(EndpointTest, ValidateCustomEndpoint) {
  struct Case {
    std::string_view what;
    Provider provider;
    // Name of the variable that carries the account key, not the key itself. It can decide the
    // outcome: a Claude endpoint is refused when this is CLAUDE_CODE_OAUTH_TOKEN.
    std::string_view variable;
    ApiEndpoint endpoint;
    std::string want;
  };
  // Each call starts from a fresh endpoint with a normalized URL, so one case's change cannot
  // reach another and the changed field alone explains the result.
  const auto with = [](auto change) {
    ApiEndpoint e = endpoint("https://h/v1");
    change(e);
    return e;
  };
  std::map<std::string, std::string> h32, h33, q32, q33;
  // Indexes 0 to 31 fill the 32-entry maps and index 32 puts a single entry in the others. Header
  // values are "v" because an empty header value is refused, whereas an empty query value is
  // accepted.
  for (int i = 0; i < 33; ++i) {
    (i < 32 ? h32 : h33)[fmt::format("x-h{:02}", i)] = "v";
    (i < 32 ? q32 : q33)[fmt::format("q{:02}", i)] = "";
  }
  // Adds the 32 shared names to the lone x-h32, giving 33 distinct names, one over the limit. The
  // query map is completed in the same way.
  h33.insert(h32.begin(), h32.end());
  q33.insert(q32.begin(), q32.end());
  const std::string codex_reason =
      "codex does not support a chat_completions custom endpoint (Codex 0.153+ accepts only the Responses wire "
      "API; `wire_api = \"chat\"` is no longer supported)";
  // Limits are tried on both sides where the pair matters: 32 and 33 entries, names of 128 and 129
  // bytes. The "inner blanks" value is 5 + 8187 = 8192 bytes, the longest allowed, and shows that
  // spaces and tabs may stand inside a header value but not at its edge. Messages cut a long name
  // to 64 characters and drop control characters, so a name made only of those prints as
  // `<empty>`. A stored URL must already equal its normalized form; a trailing slash is reported,
  // not repaired.
  const Case cases[] = {
      {"plain", Provider::Codex, "OPENAI_API_KEY", endpoint("https://h/v1"), "ok"},
      {"no custom endpoints", Provider::OpenCode, "OPENAI_API_KEY", endpoint("https://h"),
       "opencode does not support a custom API endpoint"},
      {"stored with a slash", Provider::Codex, "OPENAI_API_KEY", endpoint("https://localhost/"),
       "invalid endpoint: base URL is not normalized; build the endpoint with ApiEndpoint::new"},
      {"stored unparsable", Provider::Codex, "OPENAI_API_KEY", endpoint("ftp://h"),
       "invalid endpoint: base URL must use http or https"},
      {"codex chat", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.wire_api = WireApi::ChatCompletions; }), codex_reason},
      {"claude responses", Provider::Claude, "ANTHROPIC_API_KEY",
       with([](ApiEndpoint& e) { e.wire_api = WireApi::Responses; }),
       "claude does not support a responses custom endpoint (Claude Code speaks only the Anthropic Messages API)"},
      {"grok messages", Provider::Grok, "XAI_API_KEY", with([](ApiEndpoint& e) { e.wire_api = WireApi::Messages; }),
       "ok"},
      {"claude token", Provider::Claude, "CLAUDE_CODE_OAUTH_TOKEN", endpoint("https://h/v1"),
       "invalid endpoint: a Claude custom endpoint needs an ANTHROPIC_API_KEY account; a subscription token cannot "
       "be routed to another host"},
      {"claude query", Provider::Claude, "ANTHROPIC_API_KEY", with([](ApiEndpoint& e) { e.query_params["a"] = ""; }),
       "claude does not support endpoint query parameters (Claude Code has no per-request query setting)"},
      {"32 and 32", Provider::Grok, "XAI_API_KEY", with([&](ApiEndpoint& e) { e.headers = h32, e.query_params = q32; }),
       "ok"},
      {"33 headers", Provider::Grok, "XAI_API_KEY", with([&](ApiEndpoint& e) { e.headers = h33; }),
       "invalid endpoint: at most 32 headers and 32 query parameters are accepted"},
      {"33 params", Provider::Grok, "XAI_API_KEY", with([&](ApiEndpoint& e) { e.query_params = q33; }),
       "invalid endpoint: at most 32 headers and 32 query parameters are accepted"},
      {"name 128", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.headers[std::string(128, 'x')] = "v"; }), "ok"},
      {"name 129", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.headers[std::string(129, 'x')] = "v"; }),
       "invalid endpoint: header name `" + std::string(64, 'x') + "` is not a valid HTTP token"},
      {"empty name", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers[""] = "v"; }),
       "invalid endpoint: header name `<empty>` is not a valid HTTP token"},
      {"control name", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers["\x01\n\x7f"] = "v"; }),
       "invalid endpoint: header name `<empty>` is not a valid HTTP token"},
      {"spaced name", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers["x y"] = "v"; }),
       "invalid endpoint: header name `x y` is not a valid HTTP token"},
      {"accented name", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers["caf\u00e9"] = "v"; }),
       "invalid endpoint: header name `caf\u00e9` is not a valid HTTP token"},
      {"token chars", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.headers["!#$%&'*+-.^_`|~Az9"] = "v"; }), "ok"},
      {"reserved", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers["Authorization"] = "v"; }),
       "invalid endpoint: header `Authorization` is set by Zintu or the provider and cannot be overridden"},
      {"leading tab", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers["x-a"] = "\tv"; }),
       "invalid endpoint: header `x-a` value must be visible ASCII without surrounding whitespace and at most 8192 "
       "bytes"},
      {"inner line feed", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers["x-a"] = "a\nb"; }),
       "invalid endpoint: header `x-a` value must be visible ASCII without surrounding whitespace and at most 8192 "
       "bytes"},
      {"empty value", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.headers["x-a"] = ""; }),
       "invalid endpoint: header `x-a` value must be visible ASCII without surrounding whitespace and at most 8192 "
       "bytes"},
      {"8193 value", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.headers["x-a"] = std::string(8193, 'v'); }),
       "invalid endpoint: header `x-a` value must be visible ASCII without surrounding whitespace and at most 8192 "
       "bytes"},
      {"inner blanks", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.headers["x-a"] = "a b\tc" + std::string(8187, 'v'); }), "ok"},
      {"empty param value", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.query_params["api-version"] = ""; }), "ok"},
      {"tab in param value", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.query_params["v"] = "a\tb"; }),
       "invalid endpoint: query parameter `v` value must have no control characters and at most 4096 bytes"},
      {"4097 param value", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.query_params["v"] = std::string(4097, 'a'); }),
       "invalid endpoint: query parameter `v` value must have no control characters and at most 4096 bytes"},
      {"spaced param name", Provider::Codex, "OPENAI_API_KEY",
       with([](ApiEndpoint& e) { e.query_params["a\u3000b"] = "x"; }),
       "invalid endpoint: query parameter name `a\u3000b` must be non-empty without whitespace or control characters"},
      {"empty param name", Provider::Codex, "OPENAI_API_KEY", with([](ApiEndpoint& e) { e.query_params[""] = "x"; }),
       "invalid endpoint: query parameter name `<empty>` must be non-empty without whitespace or control characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(validate_custom_endpoint(c.endpoint, c.provider, c.variable)), c.want) << c.what;
  }
}

TEST(EndpointTest, ClaudeEnvAndHeaderVariables) {
  ApiEndpoint e = endpoint("https://gw.example/anthropic");
  EXPECT_EQ(claude_endpoint_env(e), (Env{{"ANTHROPIC_BASE_URL", "https://gw.example/anthropic"}}));
  // Given out of order on purpose of the check: the headers come out sorted by name, one "name:
  // value" per line, so the resulting text does not depend on insertion order.
  e.headers = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(claude_endpoint_env(e), (Env{{"ANTHROPIC_BASE_URL", "https://gw.example/anthropic"},
                                         {"ANTHROPIC_CUSTOM_HEADERS", "a: 1\nb: 2"}}));
  // The environment already has a value under the first generated name. It must give way to the
  // new one rather than remain beside it, while the unrelated PATH entry survives.
  Env env = {{"ZINTU_ENDPOINT_HEADER_0", "old"}, {"PATH", "/bin"}};
  // Returns header name to variable name and writes the values into env. Numbers follow sorted
  // header order, so "a" takes 0 with value "1" and "b" takes 1 with value "2".
  EXPECT_EQ(endpoint_header_env(e, env),
            (std::map<std::string, std::string>{{"a", "ZINTU_ENDPOINT_HEADER_0"}, {"b", "ZINTU_ENDPOINT_HEADER_1"}}));
  EXPECT_EQ(env, (Env{{"PATH", "/bin"}, {"ZINTU_ENDPOINT_HEADER_0", "1"}, {"ZINTU_ENDPOINT_HEADER_1", "2"}}));
}

TEST(EndpointTest, CodexOverrides) {
  Env env;
  // An account without an API key has no endpoint to describe, so it yields an empty argument list
  // rather than an error.
  EXPECT_EQ(codex_endpoint_overrides(LaunchAccount{LaunchAccount::Default{}}, env).value(),
            std::vector<std::string>{});
  ApiEndpoint e = endpoint("https://gw.example/v1");
  // Each setting is a "-c" followed by one key=value argument, with strings quoted as TOML.
  // env_key passes on the variable's name, which keeps the key out of the argument list.
  EXPECT_EQ(codex_endpoint_overrides(api_account("OPENAI_API_KEY", e), env).value(),
            (std::vector<std::string>{
                "-c", "model_provider=\"zintu_endpoint\"",                         //
                "-c", "model_providers.zintu_endpoint.name=\"Work\"",               //
                "-c", "model_providers.zintu_endpoint.base_url=\"https://gw.example/v1\"",
                "-c", "model_providers.zintu_endpoint.wire_api=\"responses\"",      //
                "-c", "model_providers.zintu_endpoint.env_key=\"OPENAI_API_KEY\"",  //
                "-c", "model_providers.zintu_endpoint.request_max_retries=1",        //
                "-c", "model_providers.zintu_endpoint.stream_max_retries=1",         //
                "-c", "model_providers.zintu_endpoint.stream_idle_timeout_ms=20000",  //
                "-c", "disable_response_storage=true",
            }));
  // Without custom headers nothing needs to travel through the environment. This also gives the
  // next call an empty starting point, which the later comparison of the whole Env relies on.
  EXPECT_TRUE(env.empty());

  e.headers = {{"X-Org", "o1"}, {"x.b", "v"}};
  e.query_params = {{"api-version", "2025-01-01"}};
  auto args = codex_endpoint_overrides(api_account("CODEX_API_KEY", e), env).value();
  // The plain endpoint gives 9 pairs, or 18 arguments; headers and query parameters add one pair
  // each, making 22. The assertion stops the test before the fixed indexes below could run past a
  // shorter list. Settings sit at odd indexes, and the two new pairs follow env_key.
  ASSERT_EQ(args.size(), 22u);
  // X-Org is a valid bare TOML key, but x.b must be quoted, since an unquoted dot would make it a
  // nested key. X-Org gets number 0 because uppercase letters sort before lowercase ones.
  EXPECT_EQ(args[11], R"(model_providers.zintu_endpoint.env_http_headers={X-Org = "ZINTU_ENDPOINT_HEADER_0", "x.b" = "ZINTU_ENDPOINT_HEADER_1"})");
  EXPECT_EQ(args[13], R"(model_providers.zintu_endpoint.query_params={api-version = "2025-01-01"})");
  EXPECT_EQ(args[21], "disable_response_storage=true");
  EXPECT_EQ(env, (Env{{"ZINTU_ENDPOINT_HEADER_0", "o1"}, {"ZINTU_ENDPOINT_HEADER_1", "v"}}));

  // A refused endpoint leaves the environment as it was.
  Env untouched = {{"PATH", "/bin"}};
  // Codex refuses Chat Completions. Two headers are still set on the endpoint, so a version that
  // wrote variables before validating would leave them behind in the Env.
  e.wire_api = WireApi::ChatCompletions;
  EXPECT_FALSE(codex_endpoint_overrides(api_account("OPENAI_API_KEY", e), untouched));
  EXPECT_EQ(untouched, (Env{{"PATH", "/bin"}}));
}

TEST(EndpointTest, GrokSection) {
  Env env;
  // A home-directory account has no custom endpoint, so the section is empty even though a model
  // is given.
  EXPECT_EQ(grok_endpoint_section(LaunchAccount{LaunchAccount::Home{"h", "/h"}}, "grok-4", env).value(), "");
  ApiEndpoint e = endpoint("https://api.example/v1");
  // Blanks around the model id are trimmed before use. The dot in grok-4.6 forces quotes in the
  // table name, where the plain id "m" further down needs none.
  EXPECT_EQ(grok_endpoint_section(api_account("XAI_API_KEY", e), " grok-4.6 ", env).value(),
            "[models]\n"
            "default = \"grok-4.6\"\n"
            "\n"
            "[model.\"grok-4.6\"]\n"
            "model = \"grok-4.6\"\n"
            "name = \"Work\"\n"
            "base_url = \"https://api.example/v1\"\n"
            "api_backend = \"chat_completions\"\n"
            "env_key = \"XAI_API_KEY\"\n");

  e.wire_api = WireApi::Messages;
  e.headers = {{"x-team", "t"}};
  e.query_params = {{"beta", "1"}};
  // With the Messages API the key moves from env_key to an x-api-key header, still by variable
  // name, and a default anthropic-version is added as literal text. x-api-key takes no number, so
  // x-team is header 0.
  EXPECT_EQ(grok_endpoint_section(api_account("XAI_API_KEY", e), "m", env).value(),
            "[models]\n"
            "default = \"m\"\n"
            "\n"
            "[model.m]\n"
            "model = \"m\"\n"
            "name = \"Work\"\n"
            "base_url = \"https://api.example/v1\"\n"
            "api_backend = \"messages\"\n"
            "extra_headers = {anthropic-version = \"2023-06-01\"}\n"
            "env_http_headers = {x-api-key = \"XAI_API_KEY\", x-team = \"ZINTU_ENDPOINT_HEADER_0\"}\n"
            "query_params = {beta = \"1\"}\n");

  // The name differs in case from the default anthropic-version yet still replaces it, so the
  // match ignores case. Sending both would give the same header twice.
  e.headers = {{"Anthropic-Version", "2024-01-01"}};
  e.query_params.clear();
  const std::string section = grok_endpoint_section(api_account("GROK_API_KEY", e), "m", env).value();
  // The default version was the only entry in extra_headers, so once it is replaced the whole line
  // disappears rather than staying as an empty table.
  EXPECT_EQ(section.find("extra_headers = "), std::string::npos) << section;
  EXPECT_NE(section.find("env_http_headers = {Anthropic-Version = \"ZINTU_ENDPOINT_HEADER_0\", x-api-key = "
                         "\"GROK_API_KEY\"}\n"),
            std::string::npos)
      << section;

  Env untouched;
  // A missing model and a blank one are treated alike, because the id is trimmed before the check.
  // The endpoint still has a header, so the untouched Env below shows that the refusal comes
  // before any variable is written.
  for (std::optional<std::string_view> model : {std::optional<std::string_view>(), std::optional<std::string_view>(" ")}) {
    EXPECT_EQ(error_of(grok_endpoint_section(api_account("XAI_API_KEY", e), model, untouched)),
              "invalid model: a Grok custom endpoint needs a model id; Grok configures endpoints per model");
  }
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace zintu::providers::endpoint_test
