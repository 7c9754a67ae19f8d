#pragma once
// What each provider's tool is called and how it is installed, one row per
// provider: the words used in messages, the executable the search looks for,
// the host variable that overrides the search and the install hint. Constant
// data; any thread.

#include <array>
#include <cstddef>
#include <string_view>

#include "zintu/domain/config.h"

namespace zintu::providers {

struct ProviderFacts {
  domain::Provider provider;
  //! Used in every message that names the provider ("antigravity").
  std::string_view id;
  //! The executable and its npm `bin` entry ("agy", "cursor-agent").
  std::string_view command;
  //! The host variable that overrides the search ("ZINTU_CURSOR_BINARY").
  std::string_view override_variable;
  //! The published install script (the web site for Antigravity); a setting
  //! of this build.
  std::string_view install_url;
  //! The install command shown to the user, "{}" standing for install_url.
  std::string_view install_hint;
};

// In the order of the Provider enum, so a provider's row is found by its value.
inline constexpr std::array<ProviderFacts, 6> kProviderFacts{{
    {domain::Provider::Codex, "codex", "codex", "ZINTU_CODEX_BINARY", "https://chatgpt.com/codex/install.sh",
     "curl -fsSL {} | sh"},
    {domain::Provider::Claude, "claude", "claude", "ZINTU_CLAUDE_BINARY", "https://claude.ai/install.sh",
     "curl -fsSL {} | bash"},
    {domain::Provider::Grok, "grok", "grok", "ZINTU_GROK_BINARY", "https://x.ai/cli/install.sh",
     "curl -fsSL {} | bash"},
    {domain::Provider::Antigravity, "antigravity", "agy", "ZINTU_ANTIGRAVITY_BINARY", "https://antigravity.google",
     "Install the Antigravity CLI (agy) from {}"},
    {domain::Provider::OpenCode, "opencode", "opencode", "ZINTU_OPENCODE_BINARY", "https://opencode.ai/install",
     "curl -fsSL {} | bash"},
    {domain::Provider::Cursor, "cursor", "cursor-agent", "ZINTU_CURSOR_BINARY", "https://cursor.com/install",
     "curl {} -fsS | bash"},
}};

constexpr bool provider_facts_in_enum_order() {
  for (std::size_t i = 0; i < kProviderFacts.size(); ++i) {
    if (static_cast<std::size_t>(kProviderFacts[i].provider) != i) return false;
  }
  return kProviderFacts.size() == static_cast<std::size_t>(domain::Provider::Cursor) + 1;
}
static_assert(provider_facts_in_enum_order());

//! The provider's row; a value outside the enum gets Codex's, as the
//! provider's name always has.
constexpr const ProviderFacts& provider_facts(domain::Provider provider) {
  const auto index = static_cast<std::size_t>(provider);
  return kProviderFacts[index < kProviderFacts.size() ? index : 0];
}

}  // namespace zintu::providers
