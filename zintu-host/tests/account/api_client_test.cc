// The account service's HTTP client against the loopback stand-in: the
// target it builds, the headers and body it sends, and how each way an
// exchange can fail is reported.
#include "account/api_client.h"

#include <gtest/gtest.h>

#include "stand_in.h"
#include "zintu/json/reader.h"
#include "zintu/test_support/https_fake.h"
#include "zintu/test_support/server_process.h"

namespace zintu::account::api_client_test {
namespace {

using test_support::HttpsFake;
using testing::header;

// Only fills the user part of the session saved in RefusalsBeforeAnythingIsSent; no expectation
// compares it.
const std::string kUser = "7f1c3b56-1d1e-4c4a-9b2a-0c8f2f6a9d10";

// GoogleTest builds a new fixture for each test, so the request log starts empty and no session
// carries over. The exact request counts and indexes below depend on that.
class AccountClient : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a server that failed to start is
  // reported once.
  void SetUp() override { ASSERT_TRUE(fake_.ok()) << "the loopback server did not start"; }

  // Turns a result into text that can be compared with an expected error. An unexpected success
  // reads "(succeeded)", so the comparison fails instead of error() being called on a value.
  std::string message(const std::expected<AccountResponse, AppError>& r) const {
    return r ? "(succeeded)" : r.error().message();
  }

  // Must stay declared before account_, whose initializer asks it for the URL; members are
  // initialized in declaration order.
  HttpsFake fake_;
  // Trailing slashes are trimmed before "/v1" is appended.
  AccountService account_{fake_.http_url("//"), "/nonexistent/account"};
};

TEST_F(AccountClient, SendsTheHeadersAndTheIndentedBodyToTheTrimmedOrigin) {
  fake_.answer("/v1/hosts/register", 201, R"({"id":"x"})");
  // The order of insertion matters, since the sent body is compared as exact text with "name"
  // before "kind".
  json::Object body;
  body.push_back("name", "desk");
  body.push_back("kind", "local");
  auto r = account_request(account_, "POST", "/hosts/register", std::string("tok-1"), json::Value(std::move(body)));
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->value, json::parse_value(R"({"id":"x"})").value());

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& sent = requests[0];
  EXPECT_EQ(sent.as_object().find("method")->as_string(), "POST");
  EXPECT_EQ(sent.as_object().find("path")->as_string(), "/v1/hosts/register");
  EXPECT_EQ(header(sent, "accept"), "application/json");
  EXPECT_EQ(header(sent, "authorization"), "Bearer tok-1");
  EXPECT_EQ(header(sent, "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent.as_object().find("body")->as_string(), "{\n  \"name\": \"desk\",\n  \"kind\": \"local\"\n}");

  fake_.answer("/v1/desktops", 200, "[]");
  auto get = account_request(account_, "GET", "/desktops", std::nullopt);
  ASSERT_TRUE(get) << message(get);
  // The log is cumulative, so this second request is at index 1. `sent` referred into the old
  // vector and must not be used after this assignment.
  requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header(requests[1], "authorization"), "(absent)");
  EXPECT_EQ(requests[1].as_object().find("body")->as_string(), "");

  fake_.answer("/v1/hosts/h/publications", 200, "{}");
  auto del = account_request(account_, "DELETE", "/hosts/h/publications", std::nullopt);
  ASSERT_TRUE(del) << message(del);
  EXPECT_EQ(fake_.requests()[2].as_object().find("method")->as_string(), "DELETE");
}

TEST_F(AccountClient, StatusesAndBodies) {
  // A 403 with a JSON body is a success for account_request, which leaves the status to the
  // caller; account_call turns the same answer into an error.
  fake_.answer("/v1/forbidden", 403, R"({"error":"no"})");
  auto plain = account_request(account_, "GET", "/forbidden", std::nullopt);
  ASSERT_TRUE(plain) << message(plain);
  EXPECT_EQ(plain->status, 403);
  EXPECT_EQ(message(account_call(account_, "GET", "/forbidden", std::nullopt)), "Account service returned HTTP 403");

  // Without a JSON body the status is not what gets reported: the 500 page and the empty 204 both
  // give kInvalidResponse.
  fake_.answer("/v1/page", 500, "<html>broken</html>");
  fake_.answer("/v1/empty", 204, "");
  // One byte over the limit: limit - 1 letters plus two quotes make limit + 1. The text is valid
  // JSON, so only its size can be the reason for refusal.
  fake_.answer("/v1/huge", 200, "\"" + std::string(kAccountResponseLimit - 1, 'a') + "\"");
  fake_.reply("/v1/cut", R"({"status": 200, "declare": 100})");
  // Redirects are not followed and are told by their status, whatever the body.
  fake_.reply("/v1/moved", R"({"status": 307, "body": "", "location": "/v1/elsewhere"})");
  // The body here parses as JSON, unlike the empty one of the 307, yet both must give the status
  // message.
  fake_.reply("/v1/found", R"({"status": 302, "body": "{}", "location": "https://example.com/"})");
  struct Case {
    const char* path;
    std::string_view want;
  };
  for (const Case& c : {Case{"/page", kInvalidResponse}, Case{"/empty", kInvalidResponse},
                        Case{"/huge", kResponseTooLarge}, Case{"/cut", kResponseCutOff},
                        Case{"/moved", "Account service returned HTTP 307"},
                        Case{"/found", "Account service returned HTTP 302"}}) {
    EXPECT_EQ(message(account_request(account_, "GET", c.path, std::nullopt)), c.want) << c.path;
  }
  // Two requests for /forbidden plus six from the loop make eight; following the 307 to
  // /v1/elsewhere would add a ninth.
  EXPECT_EQ(fake_.requests().size(), 8u) << "nothing asked of the redirects' targets";
}

TEST_F(AccountClient, ABodyThatStopsArrivingIsATimeOut) {
  fake_.reply("/v1/stalled", R"({"status": 200, "body": "{\"id\": \"abcdefgh\"}", "stall": 5})");
  // The empty object is passed to reach the timeout parameter, cut to 500 ms so that the stall
  // outlasts it.
  EXPECT_EQ(message(account_request(account_, "GET", "/stalled", std::nullopt, json::Value(json::Object{}),
                                    std::chrono::milliseconds(500))),
            kResponseTimedOut);
}

TEST_F(AccountClient, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(message(account_request(account_, "PUT", "/x", std::nullopt)), kUnsupportedMethod);
  EXPECT_EQ(message(account_request(account_, "POST", "/x", std::string("bad\ntoken"))), kUnreachable);
  // The hex escape ends at 't', which is not a hex digit, leaving the single control character
  // 0x7f in the token.
  EXPECT_EQ(message(account_request(account_, "GET", "/x", std::string("bad\x7ftoken"))), kUnreachable);

  EXPECT_EQ(message(signed_in_account_call(account_, "GET", "/x")), kSignInFirst);
  // The result of lock() is a temporary that is gone at the semicolon, so it is not held while the
  // next call reads the session. An expiry equal to the current second already counts as expired.
  account_.lock()->state.session =
      Saved{"s", AccountUser{kUser, "e", "n"}, "tok", unix_time_secs(), false, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(message(signed_in_account_call(account_, "GET", "/x")), kSignInExpired);
  // Covers all five refusals above, so it has to come before the first call that succeeds.
  EXPECT_EQ(fake_.request_count(), 0u);

  account_.lock()->state.session->expires_at = unix_time_secs() + 600;
  fake_.answer("/v1/me", 200, "{}");
  ASSERT_TRUE(signed_in_account_call(account_, "GET", "/me"));
  EXPECT_EQ(header(fake_.requests()[0], "authorization"), "Bearer tok");

  // Stays in scope until after the request, so the port is still held when the client tries it.
  const test_support::HeldLoopbackPort nobody;
  const AccountService closed("http://127.0.0.1:" + std::to_string(nobody.port()), "/nonexistent/account");
  EXPECT_EQ(message(account_request(closed, "GET", "/x", std::nullopt)), kUnreachable);
}

TEST_F(AccountClient, TheWholeExchangeHasEightSeconds) {
  // Here the reply itself is late, which gives kUnreachable, whereas a body that stalls after the
  // reply has begun gives kResponseTimedOut. No timeout is passed, so the default applies and the
  // test takes about that long.
  fake_.reply("/v1/slow", R"({"status": 200, "body": "{}", "delay": 9})");
  EXPECT_EQ(message(account_request(account_, "GET", "/slow", std::nullopt)), kUnreachable);
}

}  // namespace
}  // namespace zintu::account::api_client_test
