#pragma once
// The two kinds of launch request, a supervised run and a provider's own
// terminal interface, and the checks each must pass, in a fixed order that
// stops at the first failure. The checks create nothing but the request's
// state directory (and, once all pass, its tmp folder).
//
// Requests are plain values owned by the caller; the checks run on the
// caller's thread and share no state.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/json/value.h"
#include "zintu/launch/account.h"
#include "zintu/launch/effort.h"
#include "zintu/launch/error.h"
#include "zintu/provider_start/lookup.h"
#include "zintu/launch/profile.h"
#include "zintu/terminal/sandbox.h"

namespace zintu::providers {

using domain::Permission;

//! The per-run MCP tool server a provider is given.
struct McpBridge {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  //! Tool names the provider may call without asking.
  std::vector<std::string> tools;
  std::map<std::string, std::string> env;
};

struct RunRequest {
  std::optional<double> max_budget_usd;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::chrono::milliseconds> timeout;
  std::string prompt;
  std::string cwd;
  std::string state_dir;
  std::optional<std::string> model;
  std::optional<LaunchAccount> account;
  Permission access = Permission::ReadOnly;
  std::optional<EffortLevel> effort;
  std::optional<std::string> resume_id;
  std::optional<McpBridge> mcp_bridge;
  std::optional<terminal::ConfinementGrant> grant;
  ExecutableOverrides executables;
  Provider provider = Provider::Codex;
};

struct TuiRequest {
  std::string cwd;
  std::string state_dir;
  std::optional<std::string> model;
  std::optional<LaunchAccount> account;
  Permission access = Permission::ReadOnly;
  std::optional<EffortLevel> effort;
  std::optional<std::string> resume_id;
  std::optional<std::string> initial_prompt;
  std::optional<std::string> instructions;
  std::optional<McpBridge> mcp_bridge;
  std::optional<terminal::ConfinementGrant> grant;
  ExecutableOverrides executables;
  bool trust_cwd = false;
  bool continue_latest = false;
  Provider provider = Provider::Codex;
};

//! A run request that passed its checks. Refers to the request, which must
//! outlive it.
struct ValidatedRun {
  std::string executable;
  std::string state_dir;
  const RunRequest* request;
  const LaunchAccount* account;
  Env env;
  bool skip_approvals;
  bool writable;
  Permission access;
};

//! What the terminal checks leave for the launch preparation.
struct CheckedTui {
  //! The working folder as require_directory returned it.
  std::string cwd;
  std::string state_dir;
  std::string executable;
};

inline constexpr std::size_t kMaxPromptBytes = 1048576;
inline constexpr std::size_t kMaxInstructionBytes = 32768;

//! The account, prompt, model, resume id, effort, bridge, network, folders,
//! executable, approval flags and launch environment of a run.
LaunchResult<ValidatedRun> check_run_request(const RunRequest& request);

//! The checks of a terminal launch: account, instructions, resume rule, model,
//! resume id, effort, bridge, folders and executable (no prompt, network or
//! state_dir-inside-cwd check).
LaunchResult<CheckedTui> check_tui_request(const TuiRequest& request);

//! 1..=256 bytes, no leading "-", no white space, quotes or control characters.
LaunchResult<void> check_model_id(std::string_view model);
//! The same rules for a session or resume id, as Protocol errors.
LaunchResult<void> check_session_id(std::string_view id);
//! The bridge's name, program, env keys and tool names.
LaunchResult<void> check_mcp_bridge(Provider provider, const std::optional<McpBridge>& bridge);

//! The bridge as a tool's JSON entry of a local MCP server: the members of
//! `head`, then "command" (the program as text; InvalidPath "{} is not UTF-8"
//! otherwise), "args" and "env" (names in byte order).
LaunchResult<json::Object> bridge_server_entry(const McpBridge& bridge, json::Object head = json::Object());
//! Whether an approved bridge tool name is refused: not 1..=128 bytes of ASCII
//! letters, digits, "-" and "_".
bool is_bad_bridge_tool_name(std::string_view name);

//! `skip_approvals` of a launch: never for ReadOnly, always for FullAccess,
//! and for Workspace under a grant or when the provider's own sandbox suffices.
bool skips_approvals(Provider provider, Permission access, bool confined);

}  // namespace zintu::providers
