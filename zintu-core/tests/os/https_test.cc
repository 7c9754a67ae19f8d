// The HTTP client against a loopback server (zintu-testing's https_fake.py)
// that has a certificate authority of its own.

#include "zintu/os/https.h"

#include <curl/curl.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "zintu/json/reader.h"
#include "zintu/json/value.h"
#include "zintu/test_support/https_fake.h"
#include "zintu/test_support/server_process.h"

namespace zintu::os::https_test {
namespace {

using test_support::HttpsFake;

// The headers of a logged request, as "name: value" lines in order.
std::vector<std::string> header_lines(const json::Value& request) {
  // The log keeps headers as an array of [name, value] pairs, so order and repeated names survive.
  // Every entry must have a "headers" array, as the result of find is dereferenced unchecked.
  std::vector<std::string> out;
  for (const json::Value& h : request.as_object().find("headers")->as_array()) {
    out.push_back(h.as_array()[0].as_string() + ": " + h.as_array()[1].as_string());
  }
  return out;
}

// A case-sensitive prefix match: "expect:" finds that header whatever its value, and a header set
// as Accept has to be looked for as "accept:".
bool has_header(const std::vector<std::string>& lines, std::string_view name) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(name); });
}

// GoogleTest builds a new fixture for each test, so each starts with its own server, and the exact
// request counts below include no other test's calls.
class HttpsCall : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.ok()) << "the loopback server did not start"; }

  // A request the fake should accept: its own authority is trusted and the timeout is long enough
  // not to decide the outcome. Tests change single fields from here, so a failure points at the
  // changed field.
  HttpsRequest request(const std::string& path) const {
    HttpsRequest r;
    r.url = fake_.https_url(path);
    r.ca_file = fake_.ca_file();
    r.timeout = std::chrono::milliseconds(20000);
    return r;
  }

  HttpsFake fake_;
};

TEST_F(HttpsCall, GetAndPostSendWhatTheRequestSays) {
  // The body is JSON inside JSON. The raw string leaves the backslashes for the JSON reader, so
  // the client receives the 7 bytes {"a":1}.
  fake_.reply("/doc", R"({"status": 200, "body": "{\"a\":1}"})");
  HttpsRequest get = request("/doc");
  get.headers = {{"Accept", "application/vnd.github+json"}, {"X-Second", "2"}};
  get.user_agent = "Zintu-Test/1";
  auto reply = https_call(get);
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"a":1})");
  EXPECT_EQ(reply->fault, HttpsBodyFault::None);

  HttpsRequest post = request("/doc");
  post.method = "POST";
  // Expect: 100-continue belongs to HTTP/1.1, where libcurl may add it to larger posts, depending
  // on its release. The form is 39 + 2000 = 2039 bytes, and the check on "expect:" below relies on
  // this version being used.
  post.http_1_1 = true;
  post.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  const std::string form = "grant_type=refresh_token&refresh_token=" + std::string(2000, 'r');
  post.body = form;
  reply = https_call(post);
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->body, R"({"a":1})");

  const auto seen = fake_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].as_object().find("method")->as_string(), "GET");
  const auto get_lines = header_lines(seen[0]);
  EXPECT_TRUE(has_header(get_lines, "user-agent: Zintu-Test/1"));
  const auto accept = std::find(get_lines.begin(), get_lines.end(), "accept: application/vnd.github+json");
  ASSERT_NE(accept, get_lines.end());
  // Looks at the line directly after accept, so a header slipped in between fails just as a
  // swapped order does.
  EXPECT_EQ(*std::next(accept), "x-second: 2") << "in the given order";

  EXPECT_EQ(seen[1].as_object().find("method")->as_string(), "POST");
  EXPECT_EQ(seen[1].as_object().find("body")->as_string(), form);
  const auto post_lines = header_lines(seen[1]);
  EXPECT_TRUE(has_header(post_lines, "content-type: application/x-www-form-urlencoded"));
  EXPECT_FALSE(has_header(post_lines, "expect:")) << "no 100-continue round trip";
  EXPECT_FALSE(has_header(post_lines, "user-agent:")) << "none unless asked for";
}

TEST_F(HttpsCall, StatusesAndRedirectsComeBackAsReplies) {
  fake_.reply("/moved", R"({"status": 302, "location": "/doc", "body": ""})");
  auto moved = https_call(request("/moved"));
  ASSERT_TRUE(moved) << moved.error().description;
  EXPECT_EQ(moved->status, 302) << "not followed";
  EXPECT_EQ(moved->body, "");

  fake_.reply("/denied", R"({"status": 400, "body": "{\"error\":\"invalid_grant\"}"})");
  // An error status is still a successful call by default, so the caller can read the error body.
  // Only fail_on_error_status, set below, turns it into a failure, and then the status is found in
  // the description alone.
  auto denied = https_call(request("/denied"));
  ASSERT_TRUE(denied) << denied.error().description;
  EXPECT_EQ(denied->status, 400);
  EXPECT_EQ(denied->body, R"({"error":"invalid_grant"})");

  HttpsRequest failing = request("/missing");
  failing.fail_on_error_status = true;
  auto missing = https_call(failing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, HttpsFailure::Other);
  EXPECT_EQ(missing.error().description, "The requested URL returned error: 404");
  EXPECT_EQ(fake_.requests().size(), 3u) << "one request each, the redirect's target never asked for";
}

TEST_F(HttpsCall, BodiesAboveTheLimitAreNotHandedBack) {
  struct Case {
    std::string path;
    std::string reply;
    HttpsBodyFault fault;
  };
  // The limit below is 100 bytes and is inclusive: 100 bytes pass, while a declared length of 101
  // is refused. The unsized reply announces no length to refuse, so it is caught only as its bytes
  // are counted.
  const Case cases[] = {
      {"/exact", R"({"status": 200, "body": "x", "repeat": 100})", HttpsBodyFault::None},
      {"/declared", R"({"status": 200, "declare": 101})", HttpsBodyFault::DeclaredOverLimit},
      {"/long", R"({"status": 200, "body": "x", "repeat": 5000, "unsized": true})", HttpsBodyFault::OverLimit},
      // Only a 2xx reply is refused by its declared length; others are read up to the limit.
      {"/long-error", R"({"status": 500, "body": "x", "repeat": 5000})", HttpsBodyFault::OverLimit},
  };
  for (const Case& c : cases) {
    fake_.reply(c.path, c.reply);
    HttpsRequest r = request(c.path);
    r.body_limit = 100;
    auto reply = https_call(r);
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().description;
    EXPECT_EQ(reply->fault, c.fault) << c.path;
    // Over the limit there is no body at all, not one cut to 100 bytes. The status is still
    // reported, so callers must check fault before using body.
    EXPECT_EQ(reply->body.has_value(), c.fault == HttpsBodyFault::None) << c.path;
    EXPECT_NE(reply->status, 0) << c.path;
  }
  fake_.reply("/cut", R"({"status": 200, "declare": 50})");  // declares 50 bytes, sends none
  auto cut = https_call(request("/cut"));
  ASSERT_TRUE(cut) << cut.error().description;
  // The status had arrived before the connection ended short, so this is a reply with a fault and
  // not a failed call.
  EXPECT_EQ(cut->fault, HttpsBodyFault::Interrupted);
  EXPECT_FALSE(cut->body);
  EXPECT_FALSE(cut->description.empty());
}

TEST_F(HttpsCall, FailuresAreSortedByHowFarTheCallGot) {
  // A port nobody listens on.
  const test_support::HeldLoopbackPort nobody;
  HttpsRequest refused = request("/");
  refused.url = "https://127.0.0.1:" + std::to_string(nobody.port()) + "/";
  auto r = https_call(refused);
  ASSERT_FALSE(r);
  // Connect means that no connection came about. In the cases below the server's port does accept
  // one, and what goes wrong afterwards is Other.
  EXPECT_EQ(r.error().kind, HttpsFailure::Connect) << r.error().description;

  // TLS spoken to a plain port, and a server certificate nobody trusts.
  HttpsRequest plain = request("/");
  plain.url = "https://127.0.0.1:" + fake_.http_url("/").substr(std::string("http://127.0.0.1:").size());
  r = https_call(plain);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpsFailure::Other) << r.error().description;
  HttpsRequest untrusted = request("/");
  // Without the fake's authority file its certificate cannot be verified, so the handshake fails
  // although the server is up.
  untrusted.ca_file.reset();
  r = https_call(untrusted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpsFailure::Other) << r.error().description;

  // A reply slower than the time limit.
  fake_.reply("/slow", R"({"status": 200, "body": "late", "delay": 30})");
  HttpsRequest slow = request("/slow");
  slow.timeout = std::chrono::milliseconds(300);
  r = https_call(slow);
  ASSERT_FALSE(r);
  // The time runs out with the connection already made, which is why this is Other; the same
  // timeout before connecting counts as Connect, as the table in TransferCodesByConnection shows.
  EXPECT_EQ(r.error().kind, HttpsFailure::Other) << r.error().description;
}

TEST_F(HttpsCall, PlainHttpOnlyWhenAllowed) {
  fake_.reply("/doc", R"({"status": 200, "body": "ok"})");
  HttpsRequest r = request("/doc");
  r.url = fake_.http_url("/doc");
  auto refused = https_call(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpsFailure::Other) << refused.error().description;
  EXPECT_TRUE(fake_.requests().empty()) << "nothing sent";

  // The same request goes out again with only this flag changed, so the flag alone accounts for
  // the different outcome.
  r.allow_plain_http = true;
  auto reply = https_call(r);
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->body, "ok");
}

// Tests change a fake's answer while the code under test is asking: every
// request gets the old answer or the new one, never a half-written one.
TEST_F(HttpsCall, AnAnswerChangedWhileRequestsArriveIsTheOldOrTheNew) {
  // Has to be in place before the thread starts, or its first request could meet a path with no
  // answer and match neither pair.
  fake_.answer("/flip", 202, "old");
  std::atomic<bool> done{false};
  std::thread asker([&] {
    HttpsRequest r = request("/flip");
    r.url = fake_.http_url("/flip");
    r.allow_plain_http = true;
    // ASSERT_TRUE returns from the function it stands in. The inner lambda confines that return,
    // so done is set even after a failed request; otherwise the loop in the main thread would
    // never end.
    [&] {
      for (int i = 0; i < 150; ++i) {
        auto reply = https_call(r);
        ASSERT_TRUE(reply) << "request " << i << ": " << reply.error().description;
        // Status and body are checked as a pair: 202 with "new" would be a mix of two answers and
        // fails.
        const bool old_answer = reply->status == 202 && reply->body == "old";
        const bool new_answer = reply->status == 200 && reply->body == "new";
        ASSERT_TRUE(old_answer || new_answer) << reply->status << " " << reply->body.value_or("(no body)");
      }
    }();
    done = true;
  });
  // Even rounds set the new answer and odd rounds the old one, starting with new because old
  // already stands. The number of flips is open; the asker's 150 requests decide when it stops.
  for (int i = 0; !done; ++i) {
    if (i % 2 == 0) fake_.answer("/flip", 200, "new");
    else fake_.answer("/flip", 202, "old");
  }
  // The thread uses done and the fixture by reference, so it must end before they go out of scope.
  asker.join();
}

TEST(HttpsFailureKind, TransferCodesByConnection) {
  struct Case {
    CURLcode code;
    bool connected;
    HttpsFailure want;
  };
  // The timeout is the one code listed twice, since only there does the connected flag change the
  // result. A missing connection does not by itself mean Connect: an unsupported protocol is Other
  // without one.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, false, HttpsFailure::Resolve},
      {CURLE_COULDNT_RESOLVE_PROXY, false, HttpsFailure::Resolve},
      {CURLE_COULDNT_CONNECT, false, HttpsFailure::Connect},
      {CURLE_OPERATION_TIMEDOUT, false, HttpsFailure::Connect},
      {CURLE_OPERATION_TIMEDOUT, true, HttpsFailure::Other},
      {CURLE_SSL_CONNECT_ERROR, true, HttpsFailure::Other},
      {CURLE_PEER_FAILED_VERIFICATION, true, HttpsFailure::Other},
      {CURLE_RECV_ERROR, true, HttpsFailure::Other},
      {CURLE_SEND_ERROR, true, HttpsFailure::Other},
      {CURLE_GOT_NOTHING, true, HttpsFailure::Other},
      {CURLE_WEIRD_SERVER_REPLY, true, HttpsFailure::Other},
      {CURLE_UNSUPPORTED_PROTOCOL, false, HttpsFailure::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_transfer_failure(c.code, c.connected), c.want) << c.code << " connected " << c.connected;
  }
}

}  // namespace
}  // namespace zintu::os::https_test
