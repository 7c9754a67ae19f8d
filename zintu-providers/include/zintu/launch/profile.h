#pragma once
// The fixed description of each provider tool: the efforts a launch may ask
// for, the variables through which it takes an API key, and two capability
// flags. Constant tables; any thread.

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "zintu/launch/effort.h"
#include "zintu/launch/error.h"

namespace zintu::providers {

//! A launch environment: variable name to value, ordered by name.
using Env = std::map<std::string, std::string>;

struct ProviderProfile {
  Provider provider;
  //! The levels a launch may request; any other is UnsupportedEffort.
  std::span<const EffortLevel> efforts;
  //! The variables an API-key account of this provider may use.
  std::span<const std::string_view> api_key_env;
  //! Whether a run may be given a per-run MCP tool bridge.
  bool supports_mcp_bridge;
  //! In Workspace mode, whether skipping approvals needs the host's confinement
  //! (false: the provider's own sandbox suffices).
  bool needs_host_confinement;

  bool accepts_effort(EffortLevel level) const;
  bool accepts_api_key_env(std::string_view name) const;
};

//! The profile of a provider; it lives as long as the program.
const ProviderProfile& provider_profile(Provider provider);

//! Whether some provider's API-key variable is a key of `env` (exact, case-
//! sensitive; the value does not matter, an empty one counts).
bool has_provider_api_key_env(const Env& env);

}  // namespace zintu::providers
