#pragma once
// Which sign-in a provider launch uses, and the custom API endpoint an API-key
// account may name. Plain values; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zintu::providers {

//! The wire API a custom endpoint speaks.
enum class WireApi : std::uint8_t { Responses = 0, ChatCompletions = 1, Messages = 2 };

//! "responses", "chat_completions", "messages".
std::string_view wire_api_name(WireApi api);

//! A compatible model service an API-key account sends its requests to. Build
//! one with ApiEndpoint::create; check it with validate_custom_endpoint
//! (zintu/launch/endpoint.h).
struct ApiEndpoint {
  //! Normalised: no trailing "/", no query, no fragment, no credentials.
  std::string base_url;
  //! Ordered by name, byte-wise; this order numbers the header variables.
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> query_params;
  //! Absent: the provider's default.
  std::optional<WireApi> wire_api;

  friend bool operator==(const ApiEndpoint&, const ApiEndpoint&) = default;
};

struct LaunchAccount {
  //! The user's own sign-in, in the user's real home; no private home.
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  //! A private account home that the provider's own login filled.
  struct Home {
    std::string label;
    std::string home;
    friend bool operator==(const Home&, const Home&) = default;
  };
  //! An API-key account: the key travels in `variable`.
  struct ApiKey {
    std::string label;
    std::string variable;
    std::string key;
    std::string home;
    std::optional<ApiEndpoint> endpoint;
    friend bool operator==(const ApiKey&, const ApiKey&) = default;
  };
  std::variant<Default, Home, ApiKey> v;

  friend bool operator==(const LaunchAccount&, const LaunchAccount&) = default;
};

}  // namespace zintu::providers
