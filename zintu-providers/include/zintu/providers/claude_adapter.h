#pragma once
// The Claude Code adapter: terminal, headless-run and sign-in plans for the
// Claude Code command-line tool, the claude-mcp.json that connects it to the
// agent tool bridge, and the check whether a latest session may exist in its
// configuration folder. Claude Code reads its private home from
// CLAUDE_CONFIG_DIR of the launch environment; a headless run takes its
// prompt on standard input. Stateless; runs on the thread that prepares the
// launch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/providers/adapter.h"

namespace zintu::providers {

LaunchResult<LaunchPlan> claude_terminal_args(const TerminalLaunch& launch);
LaunchResult<LaunchPlan> claude_run_args(const ValidatedRun& run);
LaunchResult<SignInPlan> claude_sign_in(const SignInLaunch& launch);
//! The prompt plan's standard input and a new stream-json parser.
RunDriver claude_parser(const LaunchPlan& plan);

std::vector<std::string> claude_model_args(const std::optional<std::string>& model,
                                           std::optional<EffortLevel> effort);
std::vector<std::string> claude_permission_args(bool bash_allowed, Permission permission, bool interactive);

//! Writes claude-mcp.json (mode 0600) into the state folder and returns
//! "--mcp-config" with its path, then "--allowedTools" and
//! "mcp__{bridge}__{tool}" for each approved tool.
LaunchResult<std::vector<std::string>> write_claude_mcp_config(const McpBridge& bridge, std::string_view state_dir);

//! Whether a latest session may exist under CLAUDE_CONFIG_DIR/projects: no only
//! when everything could be read within the bounds and no folder two levels
//! down holds anything; every doubt answers yes.
bool claude_may_continue(const Env& env);

//! Whether the conversation SESSION_ID may exist under CLAUDE_CONFIG_DIR: no
//! only when every project folder under projects/ could be read within the
//! bounds and none holds a "<SESSION_ID>.jsonl" with a user turn in it (the
//! tool writes that file before the conversation starts); every doubt
//! answers yes.
bool claude_session_may_exist(const Env& env, std::string_view session_id);

//! The budget as the shortest decimal text that reads back the same, without
//! an exponent ("2.5", "0.25", "5").
std::string budget_text(double usd);

}  // namespace zintu::providers
