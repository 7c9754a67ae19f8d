#pragma once
// The Grok adapter: terminal, headless-run and sign-in plans for the Grok
// command-line tool. Before every launch it writes a fresh config.toml into
// Grok's home (the account's GROK_HOME, or grok-home in the launch's state
// directory) with the custom endpoint's model section and the MCP bridge.
// Stateless; runs on the thread that prepares the launch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/providers/adapter.h"

namespace zintu::providers {

LaunchResult<LaunchPlan> grok_terminal_args(const TerminalLaunch& launch);
LaunchResult<LaunchPlan> grok_run_args(const ValidatedRun& run);
LaunchResult<SignInPlan> grok_sign_in(const SignInLaunch& launch);
//! No standard-input text; a parser that starts with the plan's session id.
RunDriver grok_parser(const LaunchPlan& plan);

//! Writes config.toml into Grok's home and returns the home's path; the
//! endpoint section is checked before anything is created.
LaunchResult<std::string> prepare_grok_home(std::string_view state_dir, const std::optional<McpBridge>& bridge,
                                            const LaunchAccount& account, const std::optional<std::string>& model,
                                            Env& env);

std::vector<std::string> grok_model_args(const std::optional<std::string>& model,
                                         std::optional<EffortLevel> effort);
std::vector<std::string> grok_permission_args(bool bash_allowed, Permission permission);

}  // namespace zintu::providers
