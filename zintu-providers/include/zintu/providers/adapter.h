#pragma once
// The plan types that cross between the provider runtime and the six adapters
// (the operations dispatched on the provider are in adapters.h). Plans are
// plain values; the adapters keep no state between calls. The plan operations
// run on the thread that prepares the launch and may write generated files.

#include <optional>
#include <string>
#include <vector>

#include "zintu/launch/error.h"
#include "zintu/launch/profile.h"
#include "zintu/provider_start/request.h"
#include "zintu/supervisor/supervisor.h"

namespace zintu::providers {

//! What an adapter returns for a terminal or headless launch.
struct LaunchPlan {
  //! The program's arguments, the program itself not included.
  std::vector<std::string> args;
  //! Text the runtime writes to the tool's standard input.
  std::optional<std::string> stdin_text;
  //! A session id chosen before the start.
  std::optional<std::string> session_id;
  //! The complete environment to start the tool with.
  Env env;
};

enum class LoginMethod : std::uint8_t { Browser = 0, DeviceCode = 1 };

struct SignInLaunch {
  LoginMethod method = LoginMethod::Browser;
  std::string program;
  //! The labelled private account home the sign-in fills.
  std::string account_home;
  Env env;
};

struct SignInPlan {
  std::vector<std::string> args;
  //! Shown to the user while the sign-in runs.
  std::string guidance;
  Env env;
  //! The tool has no sign-in command: the user signs in inside its interface.
  bool in_tool = false;
};

//! The launch view of a checked terminal request.
struct TerminalLaunch {
  std::string state_dir;
  const TuiRequest* request;
  std::string program;
  Env env;
  bool bash_allowed;
  bool edit_allowed;
  Permission permission;
};

}  // namespace zintu::providers
