#include "zintu/launch/profile.h"

#include <algorithm>

namespace zintu::providers {
namespace {

using E = EffortLevel;
constexpr EffortLevel kMinimalToUltra[] = {E::Minimal, E::Low, E::Medium, E::High, E::XHigh, E::Max, E::Ultra};
constexpr EffortLevel kMinimalToMax[] = {E::Minimal, E::Low, E::Medium, E::High, E::XHigh, E::Max};
constexpr EffortLevel kLowToMax[] = {E::Low, E::Medium, E::High, E::XHigh, E::Max};
constexpr EffortLevel kLowToHigh[] = {E::Low, E::Medium, E::High};

constexpr std::string_view kCodexKeys[] = {"OPENAI_API_KEY", "CODEX_API_KEY"};
constexpr std::string_view kClaudeKeys[] = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
constexpr std::string_view kGrokKeys[] = {"XAI_API_KEY", "GROK_API_KEY"};
constexpr std::string_view kAntigravityKeys[] = {"GEMINI_API_KEY"};
constexpr std::string_view kOpenCodeKeys[] = {
    "OPENAI_API_KEY",     "ANTHROPIC_API_KEY", "GEMINI_API_KEY",  "GOOGLE_GENERATIVE_AI_API_KEY", "XAI_API_KEY",
    "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY",  "MISTRAL_API_KEY", "GROQ_API_KEY"};
constexpr std::string_view kCursorKeys[] = {"CURSOR_API_KEY"};

const ProviderProfile kProfiles[] = {
    {Provider::Codex, kMinimalToUltra, kCodexKeys, true, false},
    {Provider::Claude, kLowToMax, kClaudeKeys, true, true},
    {Provider::Grok, kLowToMax, kGrokKeys, true, true},
    {Provider::Antigravity, kLowToHigh, kAntigravityKeys, true, true},
    {Provider::OpenCode, kMinimalToMax, kOpenCodeKeys, true, true},
    {Provider::Cursor, kLowToMax, kCursorKeys, true, true},
};

}  // namespace

bool ProviderProfile::accepts_effort(EffortLevel level) const {
  return std::ranges::find(efforts, level) != efforts.end();
}

bool ProviderProfile::accepts_api_key_env(std::string_view name) const {
  return std::ranges::find(api_key_env, name) != api_key_env.end();
}

const ProviderProfile& provider_profile(Provider provider) { return kProfiles[static_cast<int>(provider)]; }

bool has_provider_api_key_env(const Env& env) {
  for (const ProviderProfile& profile : kProfiles) {
    for (std::string_view name : profile.api_key_env) {
      if (env.contains(std::string(name))) return true;
    }
  }
  return false;
}

}  // namespace zintu::providers
