#pragma once
// The Cursor adapter's plans: Cursor's own terminal interface, with a private
// plugin directory in the launch's state directory that carries the agent's
// standing instructions and the MCP bridge; the headless run, which speaks
// the Agent Client Protocol and is driven by CursorAcpRun
// (zintu/providers/cursor_acp.h); and the sign-in. Also the look into
// Cursor's chat store that tells whether a latest chat may be continued.
//
// Stateless; runs on the thread that prepares the launch. Every terminal
// launch given the same state directory rewrites the same plugin files.

#include <optional>
#include <string>
#include <string_view>

#include "zintu/providers/adapter.h"

namespace zintu::providers {

LaunchResult<LaunchPlan> cursor_terminal_args(const TerminalLaunch& launch);
//! The single argument "acp"; the model selection is only checked here.
LaunchResult<LaunchPlan> cursor_run_args(const ValidatedRun& run);
LaunchResult<SignInPlan> cursor_sign_in(const SignInLaunch& launch);

//! The model text with the effort as "{model}[effort={word}]"; none without
//! a model. Unsupported for an effort without a model, InvalidModel for an
//! effort with a model that already carries "[" parameters.
LaunchResult<std::optional<std::string>> cursor_model_value(const std::optional<std::string>& model,
                                                            std::optional<EffortLevel> effort);

//! Writes the plugin directory under `state_dir` (only called with
//! instructions or a bridge) and returns its root.
LaunchResult<std::string> write_cursor_plugin_dir(std::string_view state_dir,
                                                  const std::optional<std::string>& instructions,
                                                  const std::optional<McpBridge>& bridge);

//! Whether Cursor may hold a chat of the working folder worth continuing,
//! from the chat store the launch environment points at (XDG_CONFIG_HOME's
//! "cursor", else HOME's ".cursor"). False only when the workspace's whole
//! chat folder was examined and holds no chat with a conversation that is not
//! a subagent's; every doubt answers true. Never writes.
bool cursor_chat_may_exist(const Env& env, std::string_view cwd);

//! The workspace key of a canonical folder: the MD5 digest of its bytes in 32
//! lower-case hexadecimal digits.
std::string cursor_workspace_key(std::string_view canonical_cwd);

//! The largest meta.json of a chat that is read.
inline constexpr std::size_t kMaxCursorChatMeta = 65536;

}  // namespace zintu::providers
