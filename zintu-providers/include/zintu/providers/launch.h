#pragma once
// Turns a checked launch request into something that can be started: the
// provider's environment, the folder grant its confinement needs, and the
// command. A supervised run is started under the supervisor; a terminal launch
// hands its command to the caller's terminal session.
//
// Runs on the caller's thread (the agent-run worker, the terminal launch
// worker); reads only the host environment and the profiles.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zintu/launch/error.h"
#include "zintu/provider_start/grants.h"
#include "zintu/provider_start/request.h"
#include "zintu/providers/adapter.h"
#include "zintu/supervisor/supervisor.h"
#include "zintu/terminal/command.h"

namespace zintu::providers {

//! The folder of the bridge program (links resolved where possible).
std::string bridge_program_dir(const std::string& program);

//! The host's step between the command and the process: adds variables of its
//! own and prepares the command (prepare_provider_command).
using PrepareHook = std::function<LaunchResult<terminal::ProcessCommand>(const terminal::CommandSpec&)>;

//! Checks the request, asks the adapter, computes the grant, prepares the
//! command through the hook and starts it supervised.
LaunchResult<SupervisedProcess> launch_supervised_run(const RunRequest& request, const PrepareHook& prepare);

//! Checks the request, asks the adapter and returns the command to open in a
//! terminal session.
LaunchResult<terminal::CommandSpec> prepare_tui_launch(const TuiRequest& request);

struct SignInRequest {
  std::string cwd;
  std::optional<terminal::ConfinementGrant> grant;
  ExecutableOverrides executables;
  //! Must be a private account home (LaunchAccount::Home).
  LaunchAccount account;
  bool device_code = false;
  Provider provider = Provider::Codex;
};

struct PreparedSignIn {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::optional<terminal::ConfinementGrant> grant;
  Env env;
  //! Shown to the user beside the sign-in terminal.
  std::string notice;
  //! The user signs in inside the tool's own interface.
  bool in_tool = false;
};

//! Checks the request, creates the account home (mode 0700), finds the tool
//! and asks its adapter for the sign-in command; starts nothing.
LaunchResult<PreparedSignIn> prepare_sign_in_launch(const SignInRequest& request);

}  // namespace zintu::providers
