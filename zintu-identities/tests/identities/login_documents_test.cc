#include "zintu/identities/login_documents.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "identities/jwt.h"
#include "identities/test_files.h"
#include "zintu/identities/login_settings.h"
#include "zintu/json/codec.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::identities::login_documents_test {
namespace {

using Kind = LoginInspection::Kind;

constexpr std::string_view kIssuer = "https://auth.grok.test";
constexpr std::string_view kGrokClient = "0b5c1a6e-0d2f-4c55-9d3e-2f1a7c9e4b10";

using testing::jwt;

class LoginDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoginSettings s;
    s.codex_token_endpoint = "http://127.0.0.1:9/codex/token";
    s.codex_client_id = "codex-client";
    s.claude_token_endpoint = "http://127.0.0.1:9/claude/token";
    s.claude_client_id = "claude-client";
    s.grok_issuer = std::string(kIssuer);
    s.grok_client_id = std::string(kGrokClient);
    s.grok_token_endpoint = "http://127.0.0.1:9/oauth2/token";
    s.antigravity_token_endpoint = "http://127.0.0.1:9/token";
    s.antigravity_gcp = {"gcp-client", "gcp-secret"};
    s.antigravity_consumer = {"consumer-client", "consumer-secret"};
    install_login_settings(s);
  }
  void TearDown() override { install_login_settings({}); }

  static std::string error_of(const IdentityError& e) { return e.message(); }
  // The inspection as "Kind secret refreshable expiry|reason".
  static std::string inspect(Provider p, std::string_view doc) {
    auto r = inspect_login(p, doc);
    if (!r) return r.error().message();
    static constexpr std::string_view kNames[] = {"NoCredential", "ApiKey", "AccessToken", "Unusable"};
    std::string out(kNames[static_cast<int>(r->kind)]);
    if (r->secret) out += " " + std::string(r->secret->view());
    if (r->kind == Kind::AccessToken) {
      out += r->refreshable ? " refreshable" : " final";
      out += " " + (r->expires_at ? format_utc_millis(*r->expires_at) : std::string("never"));
    }
    if (r->kind == Kind::Unusable) out += " " + r->reason;
    return out;
  }
  static std::string copy(Provider p, std::string_view doc) {
    auto r = identity_copy(p, doc);
    if (!r) return r.error().message();
    std::string out(r->document.view());
    for (const std::string& n : r->notices) out += "\nnotice: " + n;
    return out;
  }
  static std::string compact_copy(Provider p, std::string_view doc) {
    const std::string text = copy(p, doc);
    auto v = json::parse_value(text.substr(0, text.find("\nnotice: ")));
    return v ? json::to_text(*v) + (text.find("\nnotice: ") != std::string::npos ? text.substr(text.find("\nnotice: ")) : "")
             : text;
  }
  static TokenReply reply(std::string access, std::optional<std::string> refresh = std::nullopt,
                          std::optional<std::string> id = std::nullopt, std::optional<std::uint64_t> expires_in = 3600) {
    TokenReply r{SecretBytes(access), std::nullopt, std::nullopt, expires_in};
    if (refresh) r.refresh_token = SecretBytes(*refresh);
    if (id) r.id_token = SecretBytes(*id);
    return r;
  }
  static std::string refreshed(Provider p, std::string_view doc, const TokenReply& r) {
    auto out = apply_refresh(p, doc, r, time_from_unix_millis(1700000000000));
    if (!out) return out.error().message();
    auto v = json::parse_value(out->view());
    return v ? json::to_text(*v) : std::string(out->view());
  }
};

TEST_F(LoginDocumentsTest, Framework) {
  EXPECT_EQ(inspect(Provider::Codex, ""), "the codex credential file is not usable: the credential file is not valid JSON");
  for (Provider p : {Provider::OpenCode, Provider::Cursor}) {
    const std::string want = std::string(providers::provider_id(p)) +
                             " cannot use a private identity home: this provider's login cannot be refreshed by Zintu";
    EXPECT_EQ(refresh_request(p, "not json", std::nullopt).error().message(), want);
    EXPECT_EQ(apply_refresh(p, "not json", reply("a"), Time{}).error().message(), want);
  }
  json::Value nested = json::parse_value(R"({"a":[],"b":{},"c":[1,{"d":"é\n"}]})").value();
  EXPECT_EQ(to_pretty_json(nested)->view(),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": \"é\\n\"\n    }\n  ]\n}");
  install_login_settings({});
  EXPECT_EQ(refresh_request(Provider::Codex, R"({"tokens":{"refresh_token":"r"}})", std::nullopt).error().message(),
            "codex cannot use a private identity home: this provider's login cannot be refreshed by Zintu");
}

TEST_F(LoginDocumentsTest, CredentialStateJson) {
  const CredentialState states[] = {
      {CredentialState::ApiKeyEnv{"OPENAI_API_KEY"}},
      {CredentialState::ApiKeyFile{}},
      {CredentialState::AccessToken{Time{1700000000, 5}, true}},
      {CredentialState::AccessToken{std::nullopt, false}},
      {CredentialState::None{}},
  };
  const std::string_view written[] = {
      R"({"ApiKeyEnv":{"env_var":"OPENAI_API_KEY"}})",
      R"("ApiKeyFile")",
      R"({"AccessToken":{"expires_at":{"secs_since_epoch":1700000000,"nanos_since_epoch":5},"owner_refreshable":true}})",
      R"({"AccessToken":{"expires_at":null,"owner_refreshable":false}})",
      R"("None")",
  };
  for (std::size_t i = 0; i < std::size(states); ++i) {
    EXPECT_EQ(json::to_json(states[i]), written[i]);
    auto back = json::from_text<CredentialState>(written[i]);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(json::to_json(*back), written[i]);
  }
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"None":null})", R"("None")"},
      {R"({"ApiKeyEnv":["X"]})", R"({"ApiKeyEnv":{"env_var":"X"}})"},
      {R"({"AccessToken":[null,true]})", R"({"AccessToken":{"expires_at":null,"owner_refreshable":true}})"},
      {R"({"AccessToken":{"owner_refreshable":true,"extra":1}})",
       R"({"AccessToken":{"expires_at":null,"owner_refreshable":true}})"},
      {R"({"AccessToken":{"expires_at":null}})", "missing field `owner_refreshable` at line 1 column 34"},
      {R"({"ApiKeyEnv":{}})", "missing field `env_var` at line 1 column 15"},
      {R"({"ApiKeyEnv":{"env_var":"A","env_var":"B"}})", "duplicate field `env_var` at line 1 column 37"},
      {R"("ApiKeyEnv")", "invalid type: unit variant, expected struct variant at line 1 column 11"},
      {R"("Other")",
       "unknown variant `Other`, expected one of `ApiKeyEnv`, `ApiKeyFile`, `AccessToken`, `None` at line 1 column 7"},
  };
  for (const Case& c : cases) {
    auto r = json::from_text<CredentialState>(c.text);
    EXPECT_EQ(r ? json::to_json(*r) : r.error().message(), c.want) << c.text;
  }
}

TEST_F(LoginDocumentsTest, Codex) {
  const std::string access = jwt(R"({"exp":1700000100})");
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"null", "the codex credential file is not usable: auth.json is not a JSON object"},
      {"{}", "NoCredential"},
      {R"({"OPENAI_API_KEY":"","auth_mode":" ApiKey "})", "ApiKey"},
      {R"({"OPENAI_API_KEY":null,"auth_mode":"APIKEY"})", "ApiKey"},
      {R"({"OPENAI_API_KEY":" sk-1 ","tokens":{"access_token":"a","refresh_token":"r"}})", "ApiKey sk-1"},
      {R"({"tokens":{"access_token":" at ","refresh_token":"r","expires_at":1800000000}})",
       "AccessToken at refreshable 2027-01-15T08:00:00.000Z"},
      {R"({"tokens":{"access_token":"at","refresh_token":" ","expires_at":1800000000000}})",
       "AccessToken at final 2027-01-15T08:00:00.000Z"},
      {R"({"tokens":{"access_token":")" + access + R"(","expires_at":1800000000}})",
       "AccessToken " + access + " final 2023-11-14T22:15:00.000Z"},
      {R"({"tokens":{"access_token":"at"},"last_refresh":"2024-01-01T00:00:00Z"})",
       "AccessToken at final 2024-01-01T01:00:00.000Z"},
      {R"({"tokens":{"access_token":"at"}})", "AccessToken at final never"},
      {R"({"tokens":{"access_token":5}})", "NoCredential"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(Provider::Codex, c.doc), c.want) << c.doc;

  EXPECT_EQ(copy(Provider::Codex, R"({"z":1,"OPENAI_API_KEY":"k"})"), "{\n  \"z\": 1,\n  \"OPENAI_API_KEY\": \"k\"\n}");
  EXPECT_EQ(compact_copy(Provider::Codex, R"({"tokens":{"access_token":"a","x":1},"y":2})"),
            R"({"tokens":{"access_token":"a","x":1,"refresh_token":""},"y":2})");

  auto request = refresh_request(Provider::Codex, R"({"tokens":{"refresh_token":" r1 "}})", std::nullopt);
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->endpoint, "http://127.0.0.1:9/codex/token");
  EXPECT_EQ(request->client_id, "codex-client");
  EXPECT_EQ(request->refresh_token.view(), "r1");
  EXPECT_TRUE(request->extra_fields.empty());
  EXPECT_FALSE(request->json_body);
  EXPECT_EQ(refresh_request(Provider::Codex, R"({"OPENAI_API_KEY":"k"})", "http://x").error().message(),
            "the codex credential file is not usable: auth.json has no refresh token");

  EXPECT_EQ(refreshed(Provider::Codex, R"({"tokens":"x"})", reply("a")),
            "the codex credential file is not usable: auth.json tokens is not an object");
  EXPECT_EQ(refreshed(Provider::Codex, "{}", reply("a", std::nullopt, "id")),
            R"({"tokens":{"access_token":"a","id_token":"id","expires_at":1700003600000},)"
            R"("last_refresh":"2023-11-14T22:13:20.000Z"})");
  EXPECT_EQ(refreshed(Provider::Codex,
                      R"({"keep":0,"tokens":{"refresh_token":"old","access_token":"x","other":1},"last_refresh":"t"})",
                      reply("new")),
            R"({"keep":0,"tokens":{"refresh_token":"old","access_token":"new","other":1,"expires_at":1700003600000},)"
            R"("last_refresh":"2023-11-14T22:13:20.000Z"})");
}

TEST_F(LoginDocumentsTest, Claude) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {"[]", "the claude credential file is not usable: .credentials.json is not a JSON object"},
      {R"({"claudeAiOauth":null})", "NoCredential"},
      {R"({"claudeAiOauth":"x"})", "the claude credential file is not usable: claudeAiOauth is not a JSON object"},
      {R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","expiresAt":1800000000000}})",
       "AccessToken a refreshable 2027-01-15T08:00:00.000Z"},
      {R"({"claudeAiOauth":{"accessToken":"a","expiresAt":1800000000}})",
       "AccessToken a final 2027-01-15T08:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(Provider::Claude, c.doc), c.want) << c.doc;
  EXPECT_EQ(refresh_request(Provider::Claude, R"({"claudeAiOauth":"x"})", std::nullopt).error().message(),
            "the claude credential file is not usable: claudeAiOauth is not a JSON object");
  EXPECT_EQ(refreshed(Provider::Claude, R"({"claudeAiOauth":"x"})", reply("a")),
            "the claude credential file is not usable: claudeAiOauth is not a JSON object");
  EXPECT_EQ(refresh_request(Provider::Claude, R"({"claudeAiOauth":{"accessToken":"a"}})", std::nullopt).error().message(),
            "the claude credential file is not usable: .credentials.json has no refresh token");

  EXPECT_EQ(compact_copy(Provider::Claude, R"({"claudeAiOauth":{"accessToken":"a","scopes":[]},"other":1})"),
            R"({"claudeAiOauth":{"accessToken":"a","scopes":[],"refreshToken":""},"other":1})");
  auto request = refresh_request(Provider::Claude, R"({"claudeAiOauth":{"refreshToken":"r"}})", "http://o/token");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->endpoint, "http://o/token");
  EXPECT_TRUE(request->json_body);
  EXPECT_EQ(request->extra_fields,
            (std::map<std::string, std::string>{
                {"scope", "user:profile user:inference user:sessions:claude_code user:mcp_servers"}}));
  EXPECT_EQ(refreshed(Provider::Claude, R"({"claudeAiOauth":{"expiresAt":5,"refreshToken":"r"}})",
                      reply("a", std::nullopt, "id", 60)),
            R"({"claudeAiOauth":{"expiresAt":1700000060000,"refreshToken":"r","accessToken":"a"}})");
}

TEST_F(LoginDocumentsTest, CursorAndOpenCode) {
  const std::string access = jwt(R"({"exp":"1700000100"})");
  EXPECT_EQ(inspect(Provider::Cursor, R"({"apiKey":"k","accessToken":"a"})"), "AccessToken a final never");
  EXPECT_EQ(inspect(Provider::Cursor, R"({"accessToken":")" + access + R"("})"),
            "AccessToken " + access + " final 2023-11-14T22:15:00.000Z");
  EXPECT_EQ(inspect(Provider::Cursor, R"({"apiKey":"k"})"),
            "Unusable Cursor auth.json contains only an API key; select a CURSOR_API_KEY account instead of a "
            "browser login");
  EXPECT_EQ(copy(Provider::Cursor, R"({"apiKey":"k"})"),
            "the cursor credential file is not usable: auth.json has no browser access token");
  EXPECT_EQ(copy(Provider::Cursor, R"({"x":1,"refreshToken":"owner","accessToken":" a ","apiKey":"k"})"),
            "{\n  \"accessToken\": \"a\",\n  \"refreshToken\": \"a\"\n}");

  const std::string doc =
      R"({"openai":{"type":" api ","key":" k1 ","extra":true},"anthropic":{"type":"oauth","refresh":"r"},)"
      R"("xai":{"type":"API","key":"k"},"empty":{"type":"api","key":"  "},"text":"s","google":{"type":"wellknown","key":"k2"}})";
  EXPECT_EQ(inspect(Provider::OpenCode, doc), "ApiKey openai=k1;google=k2;");
  EXPECT_EQ(compact_copy(Provider::OpenCode, doc),
            R"({"openai":{"type":" api ","key":" k1 ","extra":true},"google":{"type":"wellknown","key":"k2"}})"
            "\nnotice: OpenCode OAuth logins omitted from the identity home (refresh belongs to OpenCode): "
            "anthropic, xai, empty, text");
  EXPECT_EQ(inspect(Provider::OpenCode, R"({"a":{"type":"oauth"},"b":{"type":"oauth"}})"),
            "Unusable the OpenCode account only holds OAuth logins (a, b); their refresh belongs to OpenCode's "
            "provider plugins, so an agent cannot receive an access-only copy. Add an API-key provider to the account.");
  EXPECT_EQ(inspect(Provider::OpenCode, "{}"), "NoCredential");
  EXPECT_EQ(copy(Provider::OpenCode, "{}"), "{}");
  EXPECT_EQ(copy(Provider::OpenCode, "1"), "the opencode credential file is not usable: auth.json is not a JSON object");
}

TEST_F(LoginDocumentsTest, SecretValues) {
  struct Case {
    Provider provider;
    std::string doc;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {Provider::Codex,
       R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"it","access_token":" at ","refresh_token":"","account_id":"x"},)"
       R"("last_refresh":"2026-01-01T00:00:00Z"})",
       {"it", "at"}},
      {Provider::Codex, R"({"OPENAI_API_KEY":"sk-1"})", {"sk-1"}},
      {Provider::Claude, R"({"claudeAiOauth":{"accessToken":"a","refreshToken":"r","scopes":["user:inference"]}})",
       {"a", "r"}},
      {Provider::OpenCode,
       R"({"openai":{"type":"api","key":"k1"},"google":{"type":"wellknown","key":"k2","token":"t2"},)"
       R"("anthropic":{"type":"oauth","refresh":"r","access":"a","expires":1}})",
       {"k1", "k2", "t2", "r", "a"}},
      {Provider::Antigravity, R"({"token":{"access_token":"a","expiry":"soon"},"id_token":"i","auth_method":"m"})",
       {"a", "i"}},
      {Provider::Grok, R"({"https://x.test::c":{"key":"k","oidc_client_id":"c"}})", {"k"}},
      {Provider::Cursor, R"({"accessToken":"a","apiKey":"k","list":[{"api_key":"l"}]})", {"a", "k", "l"}},
  };
  for (const Case& c : cases) {
    auto secrets = login_secret_values(c.provider, c.doc);
    ASSERT_TRUE(secrets) << c.doc;
    EXPECT_EQ(*secrets, c.want) << c.doc;
  }
  EXPECT_FALSE(login_secret_values(Provider::Codex, "not json"));
}

TEST_F(LoginDocumentsTest, Grok) {
  const std::string own = std::string(kIssuer) + "::" + std::string(kGrokClient);
  struct Case {
    std::string doc;
    std::string want;
  };
  const Case cases[] = {
      {R"({"xai::api_key":{"key":" xk "}})", "ApiKey xk"},
      {R"({"xai::api_key":{"key":""}})", "NoCredential"},
      {R"({"xai::api_key":{"key":"xk"},"https://other::c":{"key":""}})", "NoCredential"},
      {R"({"https://other::c":{"key":"o","refresh_token":"r"},")" + own + R"(":{"key":"mine","refresh_token":"r"}})",
       "AccessToken mine refreshable never"},
      {R"({"plain":{"key":"k","refresh_token":"r"}})", "AccessToken k final never"},
      {R"({"plain":{"key":"k","auth_mode":"api_key"}})", "NoCredential"},
      {R"({")" + own + R"(":{"key":"k","refresh_token":"r","oidc_issuer":"https://evil"}})", "AccessToken k final never"},
      {R"({")" + own + R"(":{"key":"k","refresh_token":"r","oidc_issuer":" )" + std::string(kIssuer) + R"( "}})",
       "AccessToken k refreshable never"},
      {R"({")" + own + R"(":{"key":"k","expires_at":"2027-01-15T08:00:00Z"}})",
       "AccessToken k final 2027-01-15T08:00:00.000Z"},
      {R"({")" + own + R"(":{"key":"k","create_time":1700000000}})", "AccessToken k final 2023-12-14T22:13:20.000Z"},
      {"[]", "the grok credential file is not usable: auth.json is not a JSON object"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(Provider::Grok, c.doc), c.want) << c.doc;

  EXPECT_EQ(compact_copy(Provider::Grok, R"({")" + own + R"(":{"key":"k","refresh_token":"r","expires_at":1,)"
                                                          R"("create_time":2},"other":{"refresh_token":"x","a":1},"n":3})"),
            R"({")" + own + R"(":{"key":"k","create_time":2,"expires_at":1},"other":{"a":1},"n":3})");

  EXPECT_EQ(refresh_request(Provider::Grok, R"({"plain":{"key":"k","refresh_token":"r"}})", std::nullopt)
                .error()
                .message(),
            "the grok credential file is not usable: OAuth issuer is not supported for renewal");
  EXPECT_EQ(refresh_request(Provider::Grok, "{}", std::nullopt).error().message(),
            "the grok credential file is not usable: auth.json has no OAuth session");
  EXPECT_EQ(refresh_request(Provider::Grok, R"({")" + own + R"(":{"key":"k"}})", std::nullopt).error().message(),
            "the grok credential file is not usable: auth.json has no refresh token");
  auto request = refresh_request(
      Provider::Grok, R"({")" + own + R"(":{"refresh_token":"r","principal_id":" p ","oidc_client_id":"c2"}})",
      "http://override");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->endpoint, "http://override");
  EXPECT_EQ(request->client_id, "c2");
  EXPECT_EQ(request->extra_fields, (std::map<std::string, std::string>{{"principal_id", "p"}}));

  EXPECT_EQ(refreshed(Provider::Grok, R"({")" + own + R"(":{"key":"k","refresh_token":"r","expires_at":5,"z":0}})",
                      reply("new", std::nullopt, "id")),
            R"({")" + own + R"(":{"key":"new","refresh_token":"r","expires_at":"2023-11-14T23:13:20.000Z","z":0,)"
            R"("create_time":"2023-11-14T22:13:20.000Z"}})");
}

TEST_F(LoginDocumentsTest, Antigravity) {
  struct Case {
    std::string doc;
    std::string want;
  };
  const std::string token = jwt(R"({"exp":1})");
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expiry":"2027-01-15T08:00:00Z"})",
       "AccessToken a refreshable 2027-01-15T08:00:00.000Z"},
      {R"({"token":{"access_token":")" + token + R"("}})", "AccessToken " + token + " final never"},
      {R"({"token":"x"})", "the antigravity credential file is not usable: Antigravity credentials must contain a token object"},
      {R"({"auth_method":"GCP","access_token":"a"})",
       "Unusable This Antigravity account uses an unsupported authentication method"},
      {R"({"auth_method":"GCP","access_token":""})", "NoCredential"},
      {R"({"auth_method":5,"access_token":"a"})", "AccessToken a final never"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(Provider::Antigravity, c.doc), c.want) << c.doc;

  EXPECT_EQ(copy(Provider::Antigravity, "{\n  \"refresh_token\": \"top\",\n  \"token\": {\"refresh_token\": \"r\", "
                                         "\"access_token\": \"a\", \"expiry\": 1},\n  \"auth_method\": \"gcp\"\n}"),
            R"({"auth_method":"gcp","token":{"expiry":1,"access_token":"a"}})");
  EXPECT_EQ(copy(Provider::Antigravity, R"({"token":"x"})"),
            "the antigravity credential file is not usable: Antigravity credentials must contain a token object");

  EXPECT_EQ(refresh_request(Provider::Antigravity, R"({"token":"x"})", std::nullopt).error().message(),
            "the antigravity credential file is not usable: Antigravity has no refresh token");
  EXPECT_EQ(refresh_request(Provider::Antigravity, R"({"auth_method":"GCP","refresh_token":"r"})", std::nullopt)
                .error()
                .message(),
            "the antigravity credential file is not usable: Unsupported Antigravity authentication method");
  for (const auto& [doc, client, secret] :
       {std::tuple{R"({"auth_method":"gcp","refresh_token":"r"})", "gcp-client", "gcp-secret"},
        std::tuple{R"({"auth_method":5,"token":{"refresh_token":"r"}})", "consumer-client", "consumer-secret"}}) {
    auto r = refresh_request(Provider::Antigravity, doc, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->client_id, client);
    EXPECT_EQ(r->extra_fields, (std::map<std::string, std::string>{{"client_secret", secret}}));
    EXPECT_EQ(r->endpoint, "http://127.0.0.1:9/token");
  }

  EXPECT_EQ(refreshed(Provider::Antigravity, R"({"token":"x"})", reply("a")),
            "the antigravity credential file is not usable: Antigravity has no token object");
  auto out = apply_refresh(Provider::Antigravity, R"({"token":{"access_token":"old","refresh_token":"r"},"auth_method":"gcp"})",
                           reply("new", "r2", "id"), time_from_unix_millis(1700000000000));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->view(), R"({"token":{"access_token":"new","refresh_token":"r2","expiry":"2023-11-14T23:13:20.000Z"},)"
                         R"("auth_method":"gcp","id_token":"id"})");
}

TEST(EnsureClaudeOnboardedTest, StartupPreferences) {
  namespace fs = std::filesystem;
  const testing::TempDir tmp;
  const fs::path dir = tmp.root();
  const auto put = testing::put_file;
  const auto get = testing::file_text;
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };

  ASSERT_TRUE(ensure_claude_onboarded(dir.string()));
  EXPECT_EQ(get(dir / ".config.json"), R"({"hasCompletedOnboarding":true})");
  fs::remove(dir / ".config.json");

  put(dir / ".claude.json", "{\n  \"a\": 1,\n  \"hasCompletedOnboarding\": false,\n  \"b\": 2\n}");
  ASSERT_TRUE(ensure_claude_onboarded(dir.string()));
  EXPECT_EQ(get(dir / ".claude.json"), R"({"a":1,"hasCompletedOnboarding":true,"b":2})");
  const auto before = inode(dir / ".claude.json");
  ASSERT_TRUE(ensure_claude_onboarded(dir.string()));
  EXPECT_EQ(inode(dir / ".claude.json"), before) << "nothing is written once the key holds true";
  EXPECT_FALSE(fs::exists(dir / ".config.json"));

  put(dir / ".claude.json", std::string(R"({"x":")") + std::string(262144 - 37, 'x') + R"("})");
  EXPECT_EQ(ensure_claude_onboarded(dir.string()).error().message(),
            "the claude credential file is not usable: Claude startup preferences exceed the size limit");
  put(dir / ".claude.json", std::string(R"({"x":")") + std::string(262144 - 38, 'x') + R"("})");
  EXPECT_TRUE(ensure_claude_onboarded(dir.string())) << "exactly 262144 bytes pass";
  put(dir / ".claude.json", "[]");
  EXPECT_EQ(ensure_claude_onboarded(dir.string()).error().message(),
            "the claude credential file is not usable: Claude startup preferences are not a JSON object");
  put(dir / ".claude.json", "{");
  EXPECT_EQ(ensure_claude_onboarded(dir.string()).error().message(),
            "the claude credential file is not usable: Claude startup preferences are not valid JSON");

  fs::remove(dir / ".claude.json");
  put(dir / "elsewhere.json", "{}");
  fs::create_symlink(dir / "elsewhere.json", dir / ".claude.json");
  EXPECT_EQ(ensure_claude_onboarded(dir.string()).error().message(),
            "invalid path: cannot open Claude startup preferences without following links: Too many levels of "
            "symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir / ".config.json"));
}

}  // namespace
}  // namespace zintu::identities::login_documents_test
