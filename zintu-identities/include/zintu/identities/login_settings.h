#pragma once
// The values of the providers' sign-in services that the login documents'
// refresh requests name: token endpoints, public OAuth client identifiers,
// Grok's issuer and the Antigravity clients with their client secrets. They
// are configuration, never built in, never logged and never part of an error
// text. With a value missing, renewal of that provider's logins is refused as
// not supported.
//
// One table per process; install_login_settings may be called from any
// thread, readers get a copy.

#include <string>

namespace zintu::identities {

struct OAuthClient {
  std::string client_id;
  std::string client_secret;
};

struct LoginSettings {
  //! OpenAI's token endpoint and Codex's client identifier.
  std::string codex_token_endpoint;
  std::string codex_client_id;
  //! Anthropic's token endpoint and Claude Code's client identifier.
  std::string claude_token_endpoint;
  std::string claude_client_id;
  //! Grok's OpenID Connect issuer (no trailing slash), client identifier and
  //! token endpoint.
  std::string grok_issuer;
  std::string grok_client_id;
  std::string grok_token_endpoint;
  //! Google's token endpoint and the two Antigravity clients.
  std::string antigravity_token_endpoint;
  OAuthClient antigravity_gcp;
  OAuthClient antigravity_consumer;
};

void install_login_settings(LoginSettings settings);
LoginSettings login_settings();

}  // namespace zintu::identities
