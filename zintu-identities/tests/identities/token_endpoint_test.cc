#include "zintu/identities/token_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zintu/identities/http_client.h"
#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/test_support/https_fake.h"
#include "zintu/test_support/server_process.h"

namespace zintu::identities::token_endpoint_test {
namespace {

using Kind = RefreshFailureKind;
using namespace std::chrono_literals;

json::Value parse(std::string_view text) {
  auto v = json::parse_value(text);
  return v ? std::move(*v) : json::Value();
}

RefreshRequest request(std::string endpoint, Provider provider = Provider::Codex, bool json_body = false) {
  RefreshRequest r;
  r.endpoint = std::move(endpoint);
  r.client_id = "client-1";
  r.refresh_token = SecretBytes("rt+/ x");
  r.json_body = json_body;
  r.provider = provider;
  return r;
}

// "ok {access} {refresh|-} {expires|-}" or "{kind} {message}".
std::string outcome(const RefreshResult& r) {
  if (!r) {
    static constexpr const char* kKinds[] = {"transient", "terminal", "unknown"};
    return std::string(kKinds[static_cast<int>(r.error().kind)]) + ": " + r.error().message;
  }
  return "ok " + std::string(r->access_token.view()) + " " +
         (r->refresh_token ? std::string(r->refresh_token->view()) : "-") + " " +
         (r->expires_in ? std::to_string(*r->expires_in) : "-");
}

TEST(TokenEndpointTest, FormEncodingAndBodies) {
  EXPECT_EQ(form_urlencode("aZ09*-._ +/~é"), "aZ09*-._+%2B%2F%7E%C3%A9");
  RefreshRequest r = request("https://example.invalid/token");
  r.extra_fields = {{"scope", "a b"}, {"client_secret", "s&t"}};
  EXPECT_EQ(refresh_body(r).view(),
            "grant_type=refresh_token&client_id=client-1&refresh_token=rt%2B%2F+x&client_secret=s%26t&scope=a+b");
  r.json_body = true;
  r.extra_fields = {{"scope", "user:profile"}, {"client_id", "other"}};
  EXPECT_EQ(refresh_body(r).view(),
            R"({"grant_type":"refresh_token","client_id":"other","refresh_token":"rt+/ x","scope":"user:profile"})")
      << "a repeated name keeps its place and takes the later value";
  r.json_body = false;
  EXPECT_EQ(refresh_body(r).view(),
            "grant_type=refresh_token&client_id=client-1&refresh_token=rt%2B%2F+x&client_id=other&scope=user%3Aprofile")
      << "a form sends it twice";
  r.refresh_token = SecretBytes("\xff");
  EXPECT_EQ(refresh_body(r).view(),
            "grant_type=refresh_token&client_id=client-1&refresh_token=&client_id=other&scope=user%3Aprofile");
}

TEST(TokenEndpointTest, EndpointCheck) {
  const struct {
    std::string_view endpoint;
    bool allowed;
  } cases[] = {
      {"https://auth.example.com/oauth/token", true}, {"http://127.0.0.1:8080/token", true},
      {"http://localhost:1/token", true},             {"http://localhost", true},
      {"http://localhost.evil.com/token", false},     {"http://localhostx:80/", false},
      {"http://example.com/token", false},            {"http://127.0.0.2/", false},
      {"ftp://127.0.0.1/", false},                    {"http://localhost@evil.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_endpoint_allowed(c.endpoint), c.allowed) << c.endpoint;
  const HttpRefreshTransport transport(1s);
  EXPECT_EQ(outcome(transport.refresh_token_request(request("http://localhost.evil.com:1/token"))),
            "terminal: token endpoint must use https");
}

TEST(TokenEndpointTest, ErrorClassification) {
  const struct {
    Provider provider;
    std::uint16_t status;
    std::string reply;
    bool terminal;
    std::string_view message;
  } cases[] = {
      {Provider::Codex, 400, R"({"error":"invalid_grant"})", true, "token endpoint returned HTTP 400 (invalid_grant)"},
      {Provider::Grok, 400, R"({"error":"invalid_grant"})", true, "token endpoint returned HTTP 400 (invalid_grant)"},
      {Provider::Claude, 400, R"({"error":"unauthorized_client"})", true,
       "token endpoint returned HTTP 400 (unauthorized_client)"},
      {Provider::Antigravity, 400, R"({"error":"unauthorized_client"})", true,
       "token endpoint returned HTTP 400 (unauthorized_client)"},
      {Provider::Grok, 400, R"({"error":"unauthorized_client"})", false,
       "token endpoint returned HTTP 400 (unauthorized_client)"},
      {Provider::Codex, 401, R"({"error":"refresh_token_reused"})", true,
       "token endpoint returned HTTP 401 (refresh_token_reused)"},
      {Provider::Claude, 401, R"({"error":"refresh_token_reused"})", false,
       "token endpoint returned HTTP 401 (refresh_token_reused)"},
      {Provider::Claude, 401, R"({"error":"refresh_token_reused","error_description":"Token Already Used"})", true,
       "token endpoint returned HTTP 401 (refresh_token_reused)"},
      {Provider::Codex, 500, R"({"error":{"code":"INVALID_CLIENT"}})", true,
       "token endpoint returned HTTP 500 (invalid_client)"},
      {Provider::Antigravity, 400, R"({"error":"weird","error_description":"The Refresh Token Expired"})", true,
       "token endpoint returned HTTP 400"},
      {Provider::Grok, 400, R"({"error":"weird","error_description":"refresh token expired"})", false,
       "token endpoint returned HTTP 400"},
      {Provider::Codex, 401, "null", false, "token endpoint returned HTTP 401"},
      {Provider::Codex, 503, R"({"error":"Temporarily_Unavailable"})", false,
       "token endpoint returned HTTP 503 (temporarily_unavailable)"},
  };
  for (const auto& c : cases) {
    const TokenErrorVerdict v = classify_token_error(c.provider, c.status, parse(c.reply));
    EXPECT_EQ(v.terminal, c.terminal) << c.reply;
    EXPECT_EQ(v.message, c.message) << c.reply;
  }
  const std::string padded = R"({"error_description":"refresh token expired)" + std::string(4096, ' ') + R"("})";
  EXPECT_FALSE(classify_token_error(Provider::Codex, 400, parse(padded)).terminal) << "descriptions over 4096 bytes";
}

TEST(TokenEndpointTest, ReplyParsing) {
  const struct {
    std::string reply;
    std::string_view want;
  } cases[] = {
      {R"({"access_token":"  at  ","refresh_token":" rt ","expires_in":3600.9})", "at rt 3600"},
      {R"({"access_token":"at","refresh_token":"   ","expires_in":-5})", "at - 0"},
      {R"({"access_token":"at","expires_in":"3600"})", "at - -"},
      {R"({"access_token":"at","expires_in":1e30})", "at - 18446744073709551615"},
      {R"({"access_token":"at","expires_in":3600})", "at - 3600"},
      {R"({"access_token":" "})", "token endpoint reply had no access_token"},
      {R"({"error":"invalid_grant"})", "token endpoint reply had no access_token"},
      {"[]", "token endpoint reply had no access_token"},
  };
  for (const auto& c : cases) {
    auto r = parse_token_reply(parse(c.reply));
    const std::string got = r ? std::string(r->access_token.view()) + " " +
                                    (r->refresh_token ? std::string(r->refresh_token->view()) : "-") + " " +
                                    (r->expires_in ? std::to_string(*r->expires_in) : "-")
                              : r.error();
    EXPECT_EQ(got, c.want) << c.reply;
  }
}

class TokenEndpointServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ok()); }
  RefreshResult refresh(RefreshRequest r, std::chrono::milliseconds timeout = 10s) const {
    return HttpRefreshTransport(timeout, fake_.ca_file()).refresh_token_request(r);
  }

  test_support::HttpsFake fake_;
};

TEST_F(TokenEndpointServerTest, ExchangesOverHttpsAndLoopbackHttp) {
  fake_.reply("/token", R"({"status":200,"body":"{\"access_token\":\"new-at\",\"refresh_token\":\"new-rt\",)"
                        R"(\"id_token\":\"idt\",\"expires_in\":3600}"})");
  RefreshRequest form = request(fake_.https_url("/token"));
  form.extra_fields = {{"scope", "openid"}};
  auto r = refresh(std::move(form));
  EXPECT_EQ(outcome(r), "ok new-at new-rt 3600");
  ASSERT_TRUE(r && r->id_token);
  EXPECT_EQ(r->id_token->view(), "idt");
  EXPECT_EQ(outcome(refresh(request(fake_.http_url("/token"), Provider::Claude, true))), "ok new-at new-rt 3600");

  const std::string log = fake_.log();
  const std::size_t split = log.find('\n');
  const json::Value first = parse(log.substr(0, split));
  const json::Value second = parse(log.substr(split + 1, log.find('\n', split + 1) - split - 1));
  EXPECT_EQ(first.as_object().find("body")->as_string(),
            "grant_type=refresh_token&client_id=client-1&refresh_token=rt%2B%2F+x&scope=openid");
  EXPECT_EQ(second.as_object().find("body")->as_string(),
            R"({"grant_type":"refresh_token","client_id":"client-1","refresh_token":"rt+/ x"})");
  // The two headers the exchange names, in their order.
  const auto header_order = [](const json::Value& entry) {
    std::string names;
    for (const json::Value& h : entry.as_object().find("headers")->as_array()) {
      const auto& name = h.as_array()[0].as_string();
      if (name == "content-type" || name == "accept") names += name + "=" + h.as_array()[1].as_string() + ";";
    }
    return names;
  };
  EXPECT_EQ(header_order(first), "content-type=application/x-www-form-urlencoded;accept=application/json;");
  EXPECT_EQ(header_order(second), "content-type=application/json;accept=application/json;");
}

TEST_F(TokenEndpointServerTest, RepliesAndTransportFailures) {
  const std::string big = R"("body":"x","repeat":262145)";
  const struct {
    std::string_view path;
    std::string reply;
    std::string_view want;
  } cases[] = {
      {"/grant", R"({"status":400,"body":"{\"error\":\"invalid_grant\"}"})",
       "terminal: token endpoint returned HTTP 400 (invalid_grant)"},
      {"/html", R"({"status":502,"type":"text/html","body":"<html>bad gateway</html>"})",
       "transient: token endpoint returned HTTP 502"},
      {"/no-token", R"({"status":200,"body":"{\"error\":\"invalid_grant\"}"})",
       "unknown: token endpoint reply had no usable access token"},
      {"/big-ok", "{\"status\":200," + big + "}", "unknown: token endpoint reply could not be read"},
      {"/big-error", "{\"status\":400," + big + "}", "transient: token endpoint returned HTTP 400"},
      {"/moved", R"({"status":302,"location":"/token","body":""})", "transient: token endpoint returned HTTP 302"},
  };
  for (const auto& c : cases) {
    fake_.reply(std::string(c.path), c.reply);
    EXPECT_EQ(outcome(refresh(request(fake_.https_url(std::string(c.path))))), c.want) << c.path;
  }
  EXPECT_EQ(fake_.log().find("\"/token\""), std::string::npos) << "the redirect is not followed";

  fake_.reply("/slow", R"({"status":200,"delay":5,"body":"{\"access_token\":\"late\"}"})");
  EXPECT_EQ(outcome(refresh(request(fake_.https_url("/slow")), 500ms)),
            "unknown: token endpoint exchange outcome is unknown");
  EXPECT_EQ(outcome(refresh(request(fake_.tls_to_plain_url("/grant")))),
            "unknown: token endpoint exchange outcome is unknown");

  // A port nobody listens on.
  const test_support::HeldLoopbackPort nobody;
  const std::string closed = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/token";
  EXPECT_EQ(outcome(refresh(request(closed))), "transient: token endpoint connection failed");
}

}  // namespace
}  // namespace zintu::identities::token_endpoint_test
