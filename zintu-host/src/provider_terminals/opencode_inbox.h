#pragma once
// The OpenCode terminal's inbox: OpenCode pulls notes itself, through a small
// plug-in that the launch writes into the terminal's private directory and
// wires into the configuration OpenCode is given. With an inline
// configuration (OPENCODE_CLI_CONFIG_CONTENT) it is a package named in that
// configuration's "plugins"; otherwise a module named by a terminal-interface
// configuration file that OPENCODE_TUI_CONFIG points to.
//
// Called on the launching thread, before OpenCode starts.

#include <expected>
#include <string>
#include <vector>

#include "zintu/error/app_error.h"
#include "zintu/terminal/grant.h"

namespace zintu::provider_terminals {

//! Writes the plug-in into `private_dir` for the endpoint and token of
//! `control` (ZINTU_CONTROL_ADDR, ZINTU_CONTROL_TOKEN) and changes exactly one
//! variable of `launch_env`. Fails with "Missing terminal inbox address",
//! the address parser's error, "Invalid terminal inbox address" (not
//! 127.0.0.1), "Missing terminal inbox token", the JSON reader's error, or
//! the system's error for a file or directory that exists or cannot be
//! written (what was written stays).
//! The tool's arguments `args` give the plug-in what a note needs on
//! OpenCode's start screen, where no session exists yet to take it: the
//! agent ("--agent"), the model ("--model" provider/model) and the variant
//! ("--variant") of the session it opens for the note (options "agent",
//! "model" {providerID, modelID}, "variant"; left out when the arguments
//! name no agent or model).
[[nodiscard]] std::expected<void, AppError> install_opencode_inbox(terminal::Env& launch_env, const std::string& private_dir,
                                                     const terminal::Env& control,
                                                     const std::vector<std::string>& args = {});

}  // namespace zintu::provider_terminals
