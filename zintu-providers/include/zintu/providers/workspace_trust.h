#pragma once
// Marking an agent's folder as trusted in Codex's and Claude Code's own
// preference files inside the launch's private account home, so that neither
// asks about the folder at its first start (and, for Claude Code, approving
// the launch's API key and accepting Full Access, so that it does not ask
// about those either). Each edit touches only that file,
// keeps everything else in it, and replaces it whole through a sibling
// temporary file; the last writer wins. Preference files must be regular
// files with one link and at most 1 MiB.
//
// Runs on the thread that prepares a terminal launch; takes no lock.

#include <optional>
#include <string>
#include <string_view>

#include "zintu/launch/error.h"
#include "zintu/launch/profile.h"

namespace zintu::providers {

inline constexpr std::size_t kMaxPreferencesBytes = 1048576;

inline constexpr std::string_view kTrustNeedsHome = "Workspace trust requires a private account home";
inline constexpr std::string_view kTrustNeedsBoundedFile =
    "Workspace trust requires a bounded regular private preferences file";

//! Sets "sandbox_mode" and "approval_policy" at the top of CODEX_HOME's
//! config.toml, "check_for_update_on_startup" false (the host keeps the tool
//! up to date), "metrics_exporter" "none" in its otel table, and trust_level
//! "trusted" in its projects table for the folder's canonical path.
LaunchResult<void> codex_trust_workspace(const Env& env, std::string_view cwd, std::string_view sandbox_mode,
                                         std::string_view approval_policy);

//! Sets hasTrustDialogAccepted in the folder's member of "projects" in the
//! Claude configuration folder's .config.json, or .claude.json when there is
//! no .config.json.
LaunchResult<void> claude_trust_workspace(const Env& env, std::string_view cwd);

//! How many trailing bytes of an API key Claude Code records when the user
//! answers its question about a key found in the environment.
inline constexpr std::size_t kClaudeKeyMarkBytes = 20;

//! The key's record in "customApiKeyResponses": its last 20 bytes.
std::string claude_key_mark(std::string_view key);

//! Answers Claude Code's question about ANTHROPIC_API_KEY in advance: in the
//! same preferences file, the key's mark joins "approved" and leaves
//! "rejected" of "customApiKeyResponses" (a "No" given earlier is undone).
//! Nothing happens without a key in `env`, and nothing is written when the
//! key is already approved. The same refusals as the workspace trust edit.
LaunchResult<void> claude_approve_api_key(const Env& env);

//! The setting in which Claude Code keeps the user's acceptance of its
//! Bypass Permissions mode (what Full Access runs it in).
inline constexpr std::string_view kClaudeFullAccessAccepted = "skipDangerousModePermissionPrompt";

//! Records the agent's choice of Full Access as the tool records its own
//! warning accepted: kClaudeFullAccessAccepted true in the user settings
//! (settings.json) of the Claude configuration folder, everything else kept;
//! nothing is written when it says so already. The same refusals as the
//! workspace trust edit.
LaunchResult<void> claude_accept_full_access(const Env& env);

//! The file's bytes, none when it does not exist. Io for a link or another
//! failure to open or read; the bounded-file refusal for anything but a regular
//! file with one link of at most 1 MiB.
LaunchResult<std::optional<std::string>> read_private_preferences(const std::string& path);

//! Replaces the file through ".zintu-trust-{uuid}" beside it (mode 0600,
//! flushed, renamed). Contents over 1 MiB are refused before anything is
//! created; Io otherwise, the target unchanged and the temporary file gone.
LaunchResult<void> write_private_preferences(const std::string& path, std::string_view contents);

}  // namespace zintu::providers
