#pragma once
// The facts of each provider's tool, one row per provider: the words used in
// messages, the executable the search looks for, the host variable that
// overrides the search and the install hint; how it is told where an account's
// home is and where it keeps its own state; the custom endpoints it accepts;
// the packages it is installed from and how it updates itself. Constant data;
// any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "zintu/domain/config.h"
#include "zintu/launch/account.h"

namespace zintu::providers {

//! One variable that points the tool at an account home `h`.
struct HomeVariable {
  enum class Value {
    //! The home itself.
    Home,
    //! `text` inside the home.
    InHome,
    //! `text` as it is.
    Fixed,
  };
  std::string_view name;
  Value value;
  std::string_view text;
};

//! A variable with a value of its own.
struct FixedVariable {
  std::string_view name;
  std::string_view value;
};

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

  // ----- Homes and state -----
  //! The variables that point the tool at an account home.
  std::span<const HomeVariable> home_variables;
  //! The tool's own state folders in the user's home.
  std::span<const std::string_view> state_folders;
  //! The variable naming the user's own login file on the default account
  //! (empty: none), and that file's folder and name in the user's home.
  std::string_view own_login_variable;
  std::string_view own_login_folder;
  std::string_view own_login_file;
  //! The variable naming a run's private temporary folder besides TMPDIR;
  //! empty: none.
  std::string_view tmpdir_variable;

  // ----- Custom endpoints of API-key accounts -----
  //! The wire APIs a custom endpoint may speak; empty: no custom endpoints.
  std::span<const WireApi> wire_apis;
  std::optional<WireApi> default_wire_api;
  //! Why another wire API is refused.
  std::string_view wire_api_reason;
  //! The only key variable an endpoint account may use (empty: any), and the
  //! refusal of another.
  std::string_view endpoint_key_variable;
  std::string_view endpoint_key_refusal;
  //! Non-empty: query parameters are refused, for this reason.
  std::string_view query_params_refusal;
  //! Whether the endpoint reaches the tool through environment variables.
  bool endpoint_in_environment = false;

  // ----- Packages and updates -----
  //! The npm package (empty: not installed through npm), and the package of
  //! the next major version, chosen when the launcher lies under its scope.
  std::string_view npm_package;
  std::string_view npm_next_package;
  //! The Homebrew formula or cask names of the tool.
  std::span<const std::string_view> brew_tokens;
  //! The tool's own update command.
  std::string_view update_command = "update";
  //! What turns the tool's own updater off in every launch (the host updates
  //! it with the user's settings); empty where the tool has no such variable.
  std::span<const FixedVariable> updater_off;
  //! Variables that keep the tool from traffic its work does not need
  //! (telemetry, plugin and marketplace installs).
  std::span<const FixedVariable> background_off;
  //! Whether the update command is used only when `--help` lists it.
  bool update_listed_in_help = false;
  //! Whether the tool moves between major versions by a migration of its own.
  bool major_migration = false;
};

namespace facts_rows {

using V = HomeVariable::Value;

constexpr HomeVariable kCodexHome[] = {{"CODEX_HOME", V::Home, {}}};
constexpr HomeVariable kClaudeHome[] = {{"CLAUDE_CONFIG_DIR", V::Home, {}}};
constexpr HomeVariable kGrokHome[] = {{"GROK_HOME", V::Home, {}}, {"GROK_AUTH_PATH", V::InHome, "auth.json"}};
constexpr HomeVariable kAntigravityHome[] = {
    {"HOME", V::Home, {}},
    {"SSH_CONNECTION", V::Fixed, "zintu-private-account"},
    {"AGY_CLI_DISABLE_AUTO_UPDATE", V::Fixed, "1"},
};
constexpr HomeVariable kOpenCodeHome[] = {
    {"XDG_DATA_HOME", V::InHome, "data"},
    {"XDG_CONFIG_HOME", V::InHome, "config"},
    {"XDG_CACHE_HOME", V::InHome, "cache"},
    {"XDG_STATE_HOME", V::InHome, "state"},
};
constexpr HomeVariable kCursorHome[] = {
    {"HOME", V::Home, {}},
    {"AGENT_CLI_CREDENTIAL_STORE", V::Fixed, "file"},
    {"XDG_CONFIG_HOME", V::InHome, ".config"},
};

constexpr std::string_view kCodexState[] = {".codex"};
constexpr std::string_view kClaudeState[] = {".claude"};
constexpr std::string_view kGrokState[] = {".grok"};
constexpr std::string_view kAntigravityState[] = {".gemini"};
constexpr std::string_view kOpenCodeState[] = {".local/share/opencode", ".config/opencode", ".cache/opencode",
                                               ".local/state/opencode"};
constexpr std::string_view kCursorState[] = {".cursor"};

constexpr WireApi kCodexApis[] = {WireApi::Responses};
constexpr WireApi kClaudeApis[] = {WireApi::Messages};
constexpr WireApi kGrokApis[] = {WireApi::ChatCompletions, WireApi::Responses, WireApi::Messages};

constexpr FixedVariable kClaudeUpdaterOff[] = {{"DISABLE_AUTOUPDATER", "1"}};
constexpr FixedVariable kClaudeBackgroundOff[] = {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                  {"CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL", "1"}};
constexpr FixedVariable kAntigravityUpdaterOff[] = {{"AGY_CLI_DISABLE_AUTO_UPDATE", "1"}};
constexpr FixedVariable kOpenCodeUpdaterOff[] = {{"OPENCODE_DISABLE_AUTOUPDATE", "1"}};

constexpr std::string_view kCodexBrew[] = {"codex"};
constexpr std::string_view kClaudeBrew[] = {"claude-code"};
constexpr std::string_view kGrokBrew[] = {"grok-cli"};
constexpr std::string_view kAntigravityBrew[] = {"antigravity"};
constexpr std::string_view kOpenCodeBrew[] = {"opencode", "opencode-v2"};
constexpr std::string_view kCursorBrew[] = {"cursor-cli"};

}  // namespace facts_rows

// In the order of the Provider enum, so a provider's row is found by its value.
inline constexpr std::array<ProviderFacts, 6> kProviderFacts{{
    {
        .provider = domain::Provider::Codex,
        .id = "codex",
        .command = "codex",
        .override_variable = "ZINTU_CODEX_BINARY",
        .install_url = "https://chatgpt.com/codex/install.sh",
        .install_hint = "curl -fsSL {} | sh",
        .home_variables = facts_rows::kCodexHome,
        .state_folders = facts_rows::kCodexState,
        .wire_apis = facts_rows::kCodexApis,
        .default_wire_api = WireApi::Responses,
        .wire_api_reason =
            "Codex 0.153+ accepts only the Responses wire API; `wire_api = \"chat\"` is no longer supported",
        .npm_package = "@openai/codex",
        .brew_tokens = facts_rows::kCodexBrew,
        .update_listed_in_help = true,
    },
    {
        .provider = domain::Provider::Claude,
        .id = "claude",
        .command = "claude",
        .override_variable = "ZINTU_CLAUDE_BINARY",
        .install_url = "https://claude.ai/install.sh",
        .install_hint = "curl -fsSL {} | bash",
        .home_variables = facts_rows::kClaudeHome,
        .state_folders = facts_rows::kClaudeState,
        .tmpdir_variable = "CLAUDE_CODE_TMPDIR",
        .wire_apis = facts_rows::kClaudeApis,
        .default_wire_api = WireApi::Messages,
        .wire_api_reason = "Claude Code speaks only the Anthropic Messages API",
        .endpoint_key_variable = "ANTHROPIC_API_KEY",
        .endpoint_key_refusal =
            "a Claude custom endpoint needs an ANTHROPIC_API_KEY account; a subscription token cannot be routed to "
            "another host",
        .query_params_refusal = "endpoint query parameters (Claude Code has no per-request query setting)",
        .endpoint_in_environment = true,
        .npm_package = "@anthropic-ai/claude-code",
        .brew_tokens = facts_rows::kClaudeBrew,
        .updater_off = facts_rows::kClaudeUpdaterOff,
        .background_off = facts_rows::kClaudeBackgroundOff,
    },
    {
        .provider = domain::Provider::Grok,
        .id = "grok",
        .command = "grok",
        .override_variable = "ZINTU_GROK_BINARY",
        .install_url = "https://x.ai/cli/install.sh",
        .install_hint = "curl -fsSL {} | bash",
        .home_variables = facts_rows::kGrokHome,
        .state_folders = facts_rows::kGrokState,
        .own_login_variable = "GROK_AUTH_PATH",
        .own_login_folder = ".grok",
        .own_login_file = "auth.json",
        .wire_apis = facts_rows::kGrokApis,
        .default_wire_api = WireApi::ChatCompletions,
        .wire_api_reason = "Grok accepts chat_completions, responses, or messages",
        .brew_tokens = facts_rows::kGrokBrew,
    },
    {
        .provider = domain::Provider::Antigravity,
        .id = "antigravity",
        .command = "agy",
        .override_variable = "ZINTU_ANTIGRAVITY_BINARY",
        .install_url = "https://antigravity.google",
        .install_hint = "Install the Antigravity CLI (agy) from {}",
        .home_variables = facts_rows::kAntigravityHome,
        .state_folders = facts_rows::kAntigravityState,
        .brew_tokens = facts_rows::kAntigravityBrew,
        .updater_off = facts_rows::kAntigravityUpdaterOff,
    },
    {
        .provider = domain::Provider::OpenCode,
        .id = "opencode",
        .command = "opencode",
        .override_variable = "ZINTU_OPENCODE_BINARY",
        .install_url = "https://opencode.ai/install",
        .install_hint = "curl -fsSL {} | bash",
        .home_variables = facts_rows::kOpenCodeHome,
        .state_folders = facts_rows::kOpenCodeState,
        .npm_package = "opencode-ai",
        .npm_next_package = "@opencode/cli",
        .brew_tokens = facts_rows::kOpenCodeBrew,
        .update_command = "upgrade",
        .updater_off = facts_rows::kOpenCodeUpdaterOff,
        .major_migration = true,
    },
    {
        .provider = domain::Provider::Cursor,
        .id = "cursor",
        .command = "cursor-agent",
        .override_variable = "ZINTU_CURSOR_BINARY",
        .install_url = "https://cursor.com/install",
        .install_hint = "curl {} -fsS | bash",
        .home_variables = facts_rows::kCursorHome,
        .state_folders = facts_rows::kCursorState,
        .brew_tokens = facts_rows::kCursorBrew,
    },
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
