/*
 * Checks the wording of the connector error types and how client failures are mapped onto them.
 * Two tests walk tables: one compares both written forms of each ConnectorError, the other passes
 * a ServiceError through service_error_to_connector_error and compares the debug form that comes
 * out. A debug form names the variant and shows its payload, so one string checks both the variant
 * chosen and the values carried over. The smaller error types are checked by themselves between
 * the two, as the second table wraps them in its cause chains.
 */
#include "zintu/connection/error.h"

#include <gtest/gtest.h>

#include <memory>

namespace zintu::connection::error_test {
namespace {

using E = ConnectorError;

// text() gives messages as they are, while debug() quotes and escapes them: the line break in the
// Protocol case stays a real one in the first and becomes a backslash and an n in the second. The
// text may also leave out a payload, as AuthorizationRequired does with its challenge.
TEST(ConnectorErrorTest, EveryVariantHasItsTextAndDebuggingForm) {
  const SecretRef gh("keychain:gh");
  struct Case {
    ConnectorError error;
    std::string text;
    std::string debug;
  };
  // The second entry has to stay a store failure: the copy made at the end of the test takes it by
  // its index.
  const Case cases[] = {
      {E::InvalidSpec{"bad \"x\""}, "invalid connector spec: bad \"x\"", "InvalidSpec(\"bad \\\"x\\\"\")"},
      {E::Secret{SecretStoreError::ReadOnly{gh}}, "secret store: secret reference keychain:gh is read only",
       "Secret(ReadOnly(SecretRef(keychain:gh)))"},
      {E::Secret{SecretStoreError::Unsupported{gh}},
       "secret store: secret reference keychain:gh is not supported by this store",
       "Secret(Unsupported(SecretRef(keychain:gh)))"},
      {E::Secret{SecretStoreError::Backend{"disk gone"}}, "secret store: secret store failure: disk gone",
       "Secret(Backend(\"disk gone\"))"},
      {E::Launch{"no such program"}, "launch failed: no such program", "Launch(\"no such program\")"},
      {E::Connect{"handshake"}, "connect failed: handshake", "Connect(\"handshake\")"},
      {E::AuthorizationRequired{}, "authorization required", "AuthorizationRequired { challenge: None }"},
      {E::AuthorizationRequired{"Bearer realm=\"x\""}, "authorization required",
       "AuthorizationRequired { challenge: Some(\"Bearer realm=\\\"x\\\"\") }"},
      {E::Authorization{"denied"}, "authorization failed: denied", "Authorization(\"denied\")"},
      {E::Server{-32602, "Invalid params", std::nullopt}, "server error -32602: Invalid params",
       "Server { code: -32602, message: \"Invalid params\", data: None }"},
      {E::Server{7, "odd", json::Value(json::Array{1, "a"})}, "server error 7: odd",
       "Server { code: 7, message: \"odd\", data: Some([1,\"a\"]) }"},
      {E::Protocol{"line\nbreak"}, "protocol error: line\nbreak", "Protocol(\"line\\nbreak\")"},
      {E::Timeout{}, "timed out", "Timeout"},
      {E::Cancelled{}, "cancelled", "Cancelled"},
      {E::Closed{}, "connection closed", "Closed"},
      {E::TooLarge{1048576}, "payload exceeds 1048576 bytes", "TooLarge { limit: 1048576 }"},
  };
  for (const Case& c : cases) {
    // Each check is labelled with the form it does not compare, so a wrong form still leaves the
    // case recognisable.
    EXPECT_EQ(c.error.text(), c.text) << c.debug;
    EXPECT_EQ(c.error.debug(), c.debug) << c.text;
    // Only a store failure has a cause, and it is the store's error.
    if (c.error.is<E::Secret>()) {
      // Fatal, because the next line reads through the pointer.
      ASSERT_NE(c.error.source(), nullptr);
      EXPECT_EQ("secret store: " + c.error.source()->text(), c.text);
    } else {
      EXPECT_EQ(c.error.source(), nullptr) << c.text;
    }
  }
  // A store failure is copied because it is the variant that carries a cause.
  const ConnectorError copy = cases[1].error;
  EXPECT_EQ(copy.text(), cases[1].text);
}

// TooLargeError names itself in its debug form, unlike the ConnectorError variant, which is
// written TooLarge. Of the transport's variants, Request puts a prefix before its cause's text,
// while TooLarge and Connector pass it on unchanged; only the debug form shows the wrapper.
TEST(ConnectorErrorTest, SmallErrorsHaveTheirForms) {
  EXPECT_EQ(TooLargeError(10).text(), "payload exceeds 10 bytes");
  EXPECT_EQ(TooLargeError(10).debug(), "TooLargeError { limit: 10 }");
  const HttpTransportError request(HttpTransportError::Request{HttpClientError("could not resolve host")});
  EXPECT_EQ(request.text(), "HTTP request failed: could not resolve host");
  const HttpTransportError too_large(HttpTransportError::TooLarge{TooLargeError(5)});
  EXPECT_EQ(too_large.text(), "payload exceeds 5 bytes");
  EXPECT_EQ(too_large.source()->debug(), "TooLargeError { limit: 5 }");
  const HttpTransportError inner(HttpTransportError::Connector{E(E::Timeout{})});
  EXPECT_EQ(inner.text(), "timed out");
  EXPECT_EQ(inner.debug(), "Connector(Timeout)");
}

// Adds one link to a cause chain; nested calls put the innermost cause deeper, and a null cause
// ends the chain. The fixed message is what the mapping falls back on when it recognises nothing:
// Protocol("transport send failed").
std::shared_ptr<const ErrorCause> client_failure(std::shared_ptr<const ErrorCause> cause) {
  return std::make_shared<HttpClientError>("transport send failed", std::move(cause));
}

TEST(ConnectorErrorTest, ClientErrorsMapOntoVariants) {
  using S = ServiceError;
  // The two reasons give the same variant with the challenge's own text; the reason does not
  // appear in the result.
  const auto challenge =
      std::make_shared<AuthorizationChallenge>(AuthorizationChallenge::Reason::Required, "Bearer realm=\"mcp\"");
  const auto scope =
      std::make_shared<AuthorizationChallenge>(AuthorizationChallenge::Reason::InsufficientScope, "Bearer scope=\"x\"");
  // A ConnectorError can itself be a cause, and the mapping then returns its variant, here from
  // two links below the head.
  const auto timeout_inside = std::make_shared<ConnectorError>(E::Timeout{});
  const auto too_large = std::make_shared<TooLargeError>(99);
  struct Case {
    // Several cases expect the same debug form, so each needs a name to be told apart in a
    // failure.
    std::string name;
    ServiceError error;
    std::string debug;
  };
  const Case cases[] = {
      {"json-rpc error", S{S::JsonRpc{-32602, "Invalid params", json::Value("d")}},
       "Server { code: -32602, message: \"Invalid params\", data: Some(\"d\") }"},
      {"closed", S{S::TransportClosed{}}, "Closed"},
      {"cancelled", S{S::Cancelled{}}, "Cancelled"},
      {"timeout", S{S::Timeout{}}, "Timeout"},
      {"other", S{S::Other{"unexpected response"}}, "Protocol(\"unexpected response\")"},
      {"timeout deep in the chain", S{S::Transport{client_failure(client_failure(timeout_inside))}}, "Timeout"},
      {"challenge", S{S::Transport{client_failure(challenge)}},
       "AuthorizationRequired { challenge: Some(\"Bearer realm=\\\"mcp\\\"\") }"},
      {"insufficient scope", S{S::Transport{scope}},
       "AuthorizationRequired { challenge: Some(\"Bearer scope=\\\"x\\\"\") }"},
      // A challenge anywhere wins over a size or connector error nearer the head.
      {"challenge before too large", S{S::Transport{std::make_shared<HttpClientError>("x", client_failure(challenge))}},
       "AuthorizationRequired { challenge: Some(\"Bearer realm=\\\"mcp\\\"\") }"},
      {"too large", S{S::Transport{client_failure(too_large)}}, "TooLarge { limit: 99 }"},
      {"nothing known", S{S::Transport{client_failure(nullptr)}}, "Protocol(\"transport send failed\")"},
      {"http connector", S{S::Transport{std::make_shared<HttpTransportError>(HttpTransportError::Connector{E(E::Closed{})})}},
       "Closed"},
      {"http too large", S{S::Transport{std::make_shared<HttpTransportError>(HttpTransportError::TooLarge{TooLargeError(3)})}},
       "TooLarge { limit: 3 }"},
      {"http request with a challenge",
       S{S::Transport{std::make_shared<HttpTransportError>(
           HttpTransportError::Request{HttpClientError("refused", challenge)})}},
       "AuthorizationRequired { challenge: Some(\"Bearer realm=\\\"mcp\\\"\") }"},
      {"plain http request",
       S{S::Transport{std::make_shared<HttpTransportError>(HttpTransportError::Request{HttpClientError("reset")})}},
       "Protocol(\"HTTP request failed: reset\")"},
  };
  for (const Case& c : cases) {
    // The debug form is compared because the text of AuthorizationRequired would not show a lost
    // challenge.
    EXPECT_EQ(service_error_to_connector_error(c.error).debug(), c.debug) << c.name;
  }
}

}  // namespace
}  // namespace zintu::connection::error_test
