#pragma once
// The Antigravity adapter: terminal, headless-run and sign-in plans for the
// Antigravity command-line tool ("agy"). Before every plan it brings the
// account's private home into the shape the tool reads: private folders under
// ".gemini", the tool's settings with the account's model provider and the
// MCP bridge's allow rules (every other setting kept), the MCP server file and
// the instructions file. Files are checked through what was opened and
// written in place; a failure stops the preparation where it happened.
//
// Stateless; runs on the thread that prepares the launch. Two preparations of
// one home at the same time are not serialised.

#include <optional>
#include <string>
#include <vector>

#include "zintu/providers/adapter.h"

namespace zintu::providers {

LaunchResult<LaunchPlan> antigravity_terminal_args(const TerminalLaunch& launch);
LaunchResult<LaunchPlan> antigravity_run_args(const ValidatedRun& run);
//! The tool starts without arguments and the user signs in inside it.
LaunchResult<SignInPlan> antigravity_sign_in(const SignInLaunch& launch);
//! An empty parser; no standard-input text.
RunDriver antigravity_parser();

//! Brings the account's home into shape; with the user's default account only
//! when there is neither a bridge nor instructions, and then touching nothing.
LaunchResult<void> prepare_antigravity_home(const LaunchAccount& account, const std::optional<McpBridge>& bridge,
                                            const std::optional<std::string>& instructions);

//! "--model" and "--effort": an effort word after the id's last "-" is split
//! off (a chosen effort wins); "gemini-" and "claude-" ids default to high.
std::vector<std::string> antigravity_model_args(const std::optional<std::string>& model,
                                                std::optional<EffortLevel> effort);
std::vector<std::string> antigravity_mode_args(Permission permission, bool bash_allowed);

//! The largest settings.json that is read.
inline constexpr std::size_t kMaxAntigravitySettings = 1048576;

}  // namespace zintu::providers
