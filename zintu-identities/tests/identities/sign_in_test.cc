/*
 * Checks the parts of a browser sign-in that talk to a provider: which endpoint URLs are accepted,
 * how a discovery document is read, and how an authorization code is exchanged for tokens. The
 * first tests call the pure functions with tables of input and expected text. The later ones send
 * requests through a client to a local HTTPS fake and read its log to see what was really sent.
 * Errors are compared as whole strings where the wording is fixed, and by prefix where the
 * transport library supplies the rest.
 */
#include "zintu/identities/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/test_support/https_fake.h"

namespace zintu::identities::sign_in_test {
namespace {

using namespace std::chrono_literals;

TEST(SignInTest, EndpointRule) {
  // The scheme is matched by case, the host is not. Plain http passes for the loopback hosts
  // listed, and user info or a fragment is refused, yet an @ inside the path is fine. A port is
  // read as a number from 1 to 65535: 0 and 65536 fail, 0080 and a long run of zeros before 80
  // both mean 80, and one leading plus is accepted, but a bare plus or an empty port is not.
  const struct {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"https://auth.example.com/oauth/authorize", true},
      {"https://auth.example.com/a#frag", false},
      {"https://user@auth.example.com/", false},
      {"https://auth.example.com/path@x", true},
      {"HTTPS://auth.example.com/", false},
      {"http://auth.example.com/", false},
      {"http://LOCALHOST:8080/cb", true},
      {"http://127.0.0.1/", true},
      {"http://[::1]:80/", true},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://[fe80::1]/", true},
      {"https://[]/", false},
      {"https://[::1/", false},
      {"https://host:0/", false},
      {"https://host:65536/", false},
      {"https://host:65535/", true},
      {"https://host:/", false},
      {"https://host:-1/", false},
      {"https://host:+80/", true},
      {"https://host:+/", false},
      {"https://host:0080/", true},
      {"https://host:00000000000000000080/", true},
      {"https://ho_st/", false},
      {"https://", false},
      {"auth.example.com", false},
      {"https://host?q=1", true},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint_url(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      // The refusals share one message, so the cause cannot be read from the text.
      EXPECT_EQ(r.error(), "endpoint is not an HTTPS URL");
    }
  }
}

TEST(SignInTest, DiscoveryDocumentChecks) {
  // The spaces around the first URL are deliberate; the last check of this test expects them to be
  // trimmed.
  const std::string endpoints =
      R"("authorization_endpoint":" https://a.example/authorize ","token_endpoint":"https://a.example/token")";
  const struct {
    std::string body;
    std::string_view issuer;
    // One column serves both outcomes, which works because an issuer cannot be mistaken for one of
    // the messages.
    std::string_view want;  // the issuer read, or the error
  } cases[] = {
      {R"({"issuer":"https://a.example",)" + endpoints + "}", "https://a.example/", "https://a.example"},
      {R"({"issuer":"  https://a.example//  ",)" + endpoints + "}", "https://a.example", "https://a.example"},
      {R"({"issuer":"https://A.example",)" + endpoints + "}", "https://a.example",
       "discovery issuer does not match the configured issuer"},
      {R"({"issuer":5,)" + endpoints + "}", "https://a.example", "discovery document has no issuer"},
      {R"({"issuer":"  ",)" + endpoints + "}", "https://a.example", "discovery document has no issuer"},
      {R"({"issuer":"https://a.example","token_endpoint":"https://a.example/token"})", "https://a.example",
       "discovery document has no authorization_endpoint"},
      {R"({"issuer":"https://a.example","authorization_endpoint":"http://a.example/authorize",)"
       R"("token_endpoint":"https://a.example/token"})",
       "https://a.example", "endpoint is not an HTTPS URL"},
      {R"({"issuer":"https://a.example","authorization_endpoint":"http://LOCALHOST:9/authorize",)"
       R"("token_endpoint":"https://a.example/token"})",
       "https://a.example", "https://a.example"},
      {"<html></html>", "https://a.example", "discovery document is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto r = parse_discovery_document(c.body, c.issuer);
    EXPECT_EQ(r ? r->issuer : r.error(), c.want) << c.body;
  }
  auto doc = parse_discovery_document(R"({"issuer":"https://a.example",)" + endpoints + "}", "https://a.example");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->authorization_endpoint, "https://a.example/authorize");
}

TEST(SignInTest, BodiesAndTransportText) {
  // The values contain a space, a plus and a slash, the characters that a form body must encode
  // and a JSON body may keep.
  CodeExchange e;
  e.token_endpoint = "https://a.example/token";
  e.client_id = "client id";
  e.code = SecretBytes("c+de");
  e.redirect_uri = "http://localhost:1455/auth/callback";
  e.code_verifier = SecretBytes("ver/ifier");
  e.state = "st";
  e.provider = Provider::Codex;
  // In the form a plus becomes %2B and a space becomes a plus; without the first step the server
  // would read the code as "c de". The state is left out for this provider.
  EXPECT_EQ(code_exchange_body(e).view(),
            "grant_type=authorization_code&code=c%2Bde&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
            "&client_id=client+id&code_verifier=ver%2Fifier");
  // The same exchange becomes a JSON object here, with the values unencoded and the state added.
  e.provider = Provider::Claude;
  EXPECT_EQ(code_exchange_body(e).view(),
            R"({"grant_type":"authorization_code","code":"c+de","redirect_uri":"http://localhost:1455/auth/callback",)"
            R"("client_id":"client id","code_verifier":"ver/ifier","state":"st"})");

  std::string long_text(159, 'x');
  long_text += "\xc3\xa9\xc3\xa9";  // the 160th and 161st characters are two bytes each
  // The limit counts characters and not bytes: 159 letters and one two-byte character make 160
  // characters in 161 bytes. Cutting at 160 bytes would split that character and leave invalid
  // UTF-8.
  EXPECT_EQ(transport_failure_text("discovery request failed", long_text),
            "discovery request failed: " + std::string(159, 'x') + "\xc3\xa9");
  EXPECT_EQ(transport_failure_text("token endpoint request failed", "Couldn't connect"),
            "token endpoint request failed: Couldn't connect");
}

class SignInServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ok()); }
  // The client gets the fake's own CA file, without which the local certificate would not verify.
  TokenEndpointClient client() const { return TokenEndpointClient(10s, fake_.ca_file()); }
  // The code holds a space, so the logged body shows which encoding was used.
  CodeExchange exchange(Provider provider, const std::string& path) const {
    CodeExchange e;
    e.token_endpoint = fake_.https_url(path);
    e.client_id = "cid";
    e.code = SecretBytes("code 1");
    e.redirect_uri = "http://localhost:1/cb";
    e.code_verifier = SecretBytes("verifier");
    e.state = "state-1";
    e.provider = provider;
    return e;
  }
  // The last logged request's member `key`.
  json::Value last_request(std::string_view key) const {
    // The log has one JSON record per line and ends in a line break. Removing that break lets
    // rfind find the start of the last record; with a single record it returns npos, and npos + 1
    // wraps to 0, the start of the text. A request must have been logged before.
    std::string log = fake_.log();
    log.pop_back();
    auto v = json::parse_value(log.substr(log.rfind('\n') + 1));
    return v ? *v->as_object().find(key) : json::Value();
  }
  bool last_request_has_header(std::string_view name) const {
    // Held in a named value because the loop walks an array inside it, which a temporary would not
    // keep alive. Each header is a pair with the name first.
    const json::Value headers = last_request("headers");
    for (const json::Value& h : headers.as_array()) {
      if (h.as_array()[0].as_string() == name) return true;
    }
    return false;
  }

  test_support::HttpsFake fake_;
};

TEST_F(SignInServerTest, Discovery) {
  const std::string issuer = fake_.https_url("/tenant");
  const std::string doc = R"({"issuer":")" + issuer + R"(","authorization_endpoint":")" + issuer +
                          R"(/authorize","token_endpoint":")" + issuer + R"(/token"})";
  fake_.answer("/tenant/.well-known/openid-configuration", 200, doc);
  // The two slashes at the end are removed before the well-known path is added; the logged path
  // below would otherwise contain them.
  auto found = client().discover_endpoints(issuer + "//");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->token_endpoint, issuer + "/token");
  EXPECT_EQ(last_request("path").as_string(), "/tenant/.well-known/openid-configuration");
  EXPECT_EQ(last_request("method").as_string(), "GET");

  const struct {
    std::string_view path;
    int status;
    std::string body;
    std::string_view want;
  } cases[] = {
      {"/html", 200, "<html>", "discovery document is not valid JSON"},
      {"/moved", 302, "", "discovery returned HTTP 302"},
      {"/big", 200, std::string(1048577, ' '), "discovery reply could not be read"},
  };
  for (const auto& c : cases) {
    fake_.answer(std::string(c.path) + "/.well-known/openid-configuration", c.status, c.body);
    auto r = client().discover_endpoints(fake_.https_url(std::string(c.path)));
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.path;
  }
  EXPECT_EQ(client().discover_endpoints("http://example.com").error(), "endpoint is not an HTTPS URL");
  auto unreachable = client().discover_endpoints(fake_.tls_to_plain_url(""));
  ASSERT_FALSE(unreachable);
  // The text after the prefix comes from the transport layer and may differ between systems, so it
  // is not compared.
  EXPECT_TRUE(unreachable.error().starts_with("discovery request failed: ")) << unreachable.error();
}

TEST_F(SignInServerTest, CodeExchange) {
  fake_.answer("/token", 200, R"({"access_token":"at","refresh_token":"rt","scope":" openid email "})");
  auto claude = client().token_endpoint_request(exchange(Provider::Claude, "/token"));
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->tokens.access_token.view(), "at");
  // The blanks around the scope are trimmed while the one between the two names stays, since it
  // separates them.
  EXPECT_EQ(claude->scope, "openid email");
  EXPECT_EQ(last_request("body").as_string(),
            R"({"grant_type":"authorization_code","code":"code 1","redirect_uri":"http://localhost:1/cb",)"
            R"("client_id":"cid","code_verifier":"verifier","state":"state-1"})");
  // The version header belongs to Grok's requests; the same call for Grok further down must send
  // it.
  EXPECT_FALSE(last_request_has_header("x-grok-client-version"));

  ASSERT_TRUE(client().token_endpoint_request(exchange(Provider::Grok, "/token")));
  EXPECT_EQ(last_request("body").as_string(),
            "grant_type=authorization_code&code=code+1&redirect_uri=http%3A%2F%2Flocalhost%3A1%2Fcb&client_id=cid"
            "&code_verifier=verifier");
  EXPECT_TRUE(last_request_has_header("x-grok-client-version"));

  const struct {
    std::string_view path;
    int status;
    std::string body;
    // A known error code is added in lower case, and access_denied is left out of the text. A
    // blank access token counts as none. The large body is one byte over 256 KiB (262144 + 1), and
    // the read error wins over its status of 400.
    std::string_view want;
  } cases[] = {
      {"/grant", 400, R"({"error":"Invalid_Grant"})", "token endpoint returned HTTP 400 (invalid_grant)"},
      {"/denied", 400, R"({"error":"access_denied"})", "token endpoint returned HTTP 400"},
      {"/blank", 200, R"({"access_token":"  "})", "token endpoint reply had no access_token"},
      {"/big", 400, std::string(262145, ' '), "token endpoint reply could not be read"},
  };
  for (const auto& c : cases) {
    fake_.answer(std::string(c.path), c.status, c.body);
    auto r = client().token_endpoint_request(exchange(Provider::Codex, std::string(c.path)));
    // A success would read "ok", which matches none of the expected texts, so an accepted reply
    // shows up as a failure.
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.path;
  }
  fake_.answer("/no-scope", 200, R"({"access_token":"at","scope":5})");
  auto no_scope = client().token_endpoint_request(exchange(Provider::Antigravity, "/no-scope"));
  ASSERT_TRUE(no_scope);
  // A scope of the wrong type is treated as absent and does not spoil a reply whose access token
  // is usable.
  EXPECT_FALSE(no_scope->scope);
}

}  // namespace
}  // namespace zintu::identities::sign_in_test
