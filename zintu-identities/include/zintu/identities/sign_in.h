#pragma once
// The network steps of an OAuth sign-in: the discovery of a provider's
// endpoints from its issuer, and the exchange of an authorization code (with
// its PKCE verifier) for tokens at the token endpoint; and the rule every
// endpoint URL must pass before anything is sent to it. The redirect side (the
// authorization URL, the verifier, the browser, the state check) is the
// caller's. The login generation marker's reader is read_login_generation
// (journal.h).
//
// The client holds only its settings; calls may run on any thread at once,
// each blocking its thread for at most about the client's time limit.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/identities/login_documents.h"

namespace zintu::identities {

struct DiscoveryDocument {
  //! Trimmed, without trailing "/".
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct CodeExchange {
  std::string token_endpoint;
  std::string client_id;
  SecretBytes code;
  std::string redirect_uri;
  SecretBytes code_verifier;
  std::string state;
  //! Selects the body format, Grok's extra header and the error rules.
  Provider provider = Provider::Codex;
};

struct SignInTokens {
  TokenReply tokens;
  //! The reply's "scope" when it is a text that is not blank, trimmed.
  std::optional<std::string> scope;
};

class LoginTransport {
 public:
  virtual ~LoginTransport() = default;
  [[nodiscard]] virtual std::expected<DiscoveryDocument, std::string> discover_endpoints(std::string_view issuer) const = 0;
  [[nodiscard]] virtual std::expected<SignInTokens, std::string> token_endpoint_request(const CodeExchange& exchange) const = 0;
};

//! The transport over HTTP(S).
class TokenEndpointClient final : public LoginTransport {
 public:
  //! `ca_file` replaces the system's certificate authorities (tests).
  explicit TokenEndpointClient(std::chrono::milliseconds timeout, std::optional<std::string> ca_file = {})
      : timeout_(timeout), ca_file_(std::move(ca_file)) {}
  [[nodiscard]] std::expected<DiscoveryDocument, std::string> discover_endpoints(std::string_view issuer) const override;
  [[nodiscard]] std::expected<SignInTokens, std::string> token_endpoint_request(const CodeExchange& exchange) const override;

 private:
  std::chrono::milliseconds timeout_;
  std::optional<std::string> ca_file_;
};

//! https with any host, or http with a loopback host, and a well-formed
//! authority; else "endpoint is not an HTTPS URL".
[[nodiscard]] std::expected<void, std::string> validate_endpoint_url(std::string_view url);

//! Checks a discovery reply body against the configured issuer.
[[nodiscard]] std::expected<DiscoveryDocument, std::string> parse_discovery_document(std::string_view body,
                                                                       std::string_view issuer);

//! The exchange's body: compact JSON with the state for Claude, a form
//! without it for the others.
SecretBytes code_exchange_body(const CodeExchange& exchange);

//! "{context}: {description}", the description cut to 160 characters.
std::string transport_failure_text(std::string_view context, std::string_view description);

}  // namespace zintu::identities
