#pragma once
// The Codex adapter: terminal, headless-run and sign-in plans for the Codex
// command-line tool. Codex takes every setting without a flag of its own as a
// "-c key=value" override whose value is TOML; the private account home
// reaches it as CODEX_HOME. A terminal launch that asks for workspace trust
// edits the home's config.toml first; nothing else is written.
// Stateless; runs on the thread that prepares the launch.

#include <optional>
#include <string>
#include <vector>

#include "zintu/providers/adapter.h"

namespace zintu::providers {

LaunchResult<LaunchPlan> codex_terminal_args(const TerminalLaunch& launch);
LaunchResult<LaunchPlan> codex_run_args(const ValidatedRun& run);
LaunchResult<SignInPlan> codex_sign_in(const SignInLaunch& launch);
//! The prompt plan's standard input and a new Codex output parser.
RunDriver codex_parser(const LaunchPlan& plan);

//! "-m" with the model, then the reasoning-effort override.
std::vector<std::string> codex_model_args(const std::optional<std::string>& model, std::optional<EffortLevel> effort);
//! The sandbox and approval arguments; `confined` when the host's sandbox
//! holds the launch, which leaves Codex's own sandbox open.
std::vector<std::string> codex_permission_args(Permission permission, bool interactive, bool confined);
//! The overrides that declare the bridge as Codex's MCP server; its variables
//! are named here and put into the plan's environment by the caller.
LaunchResult<std::vector<std::string>> codex_bridge_overrides(const McpBridge& bridge);

}  // namespace zintu::providers
