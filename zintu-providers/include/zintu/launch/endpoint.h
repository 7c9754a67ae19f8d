#pragma once
// Custom API endpoints of API-key accounts: building one from the user's base
// URL, the rules an endpoint must satisfy for a provider (with every bound and
// message), the wire APIs each tool accepts, and the settings derived for the
// tools: Codex "-c" overrides, Grok's model section and Claude Code's
// variables. Header values never reach a file or an argument: they travel in
// ZINTU_ENDPOINT_HEADER_{n} variables that the settings name.
//
// A refused endpoint changes nothing, the environment included. Pure apart
// from the environments passed in; any thread.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/launch/account.h"
#include "zintu/launch/error.h"
#include "zintu/launch/profile.h"

namespace zintu::providers {

//! ApiEndpoint::new of the account rules: refuses a provider without custom
//! endpoints (Unsupported "a custom API endpoint") and returns the endpoint of
//! the normalised URL, without headers, query parameters or wire API.
LaunchResult<ApiEndpoint> create_api_endpoint(Provider provider, std::string_view base_url);

struct SupportedWireApis {
  std::span<const WireApi> accepted;
  std::optional<WireApi> default_api;
};
SupportedWireApis supported_wire_apis(Provider provider);

//! The endpoint's wire API, else the provider's default (none for providers
//! without custom endpoints).
std::optional<WireApi> effective_wire_api(const ApiEndpoint& endpoint, Provider provider);

//! The base URL trimmed, checked (https, or http to a local host; no
//! credentials, query or fragment; at most 2048 bytes) and serialised without
//! trailing "/"; InvalidEndpoint otherwise.
LaunchResult<std::string> normalize_base_url(std::string_view text);

//! The rules of an endpoint for a provider and the account's key variable;
//! the first failure is returned.
LaunchResult<void> validate_custom_endpoint(const ApiEndpoint& endpoint, Provider provider,
                                            std::string_view key_variable);

//! ANTHROPIC_BASE_URL, and ANTHROPIC_CUSTOM_HEADERS ("name: value" lines)
//! when there are headers. For a validated endpoint.
Env claude_endpoint_env(const ApiEndpoint& endpoint);

//! Sets ZINTU_ENDPOINT_HEADER_{i} to the value of the i-th header (in name
//! order) and returns header name to variable name.
std::map<std::string, std::string> endpoint_header_env(const ApiEndpoint& endpoint, Env& env);

//! The longest silence Codex waits out between two events of a streamed
//! answer from a custom endpoint.
inline constexpr int kCodexStreamIdleMs = 20000;

//! The "-c" pairs that point Codex at the account's endpoint; none for an
//! account without one.
LaunchResult<std::vector<std::string>> codex_endpoint_overrides(const LaunchAccount& account, Env& env);

//! The model section of Grok's config.toml for the account's endpoint; empty
//! text for an account without one. Needs a model id (InvalidModel).
LaunchResult<std::string> grok_endpoint_section(const LaunchAccount& account, std::optional<std::string_view> model,
                                                Env& env);

}  // namespace zintu::providers
