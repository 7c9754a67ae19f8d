#pragma once
// The Codex terminal's native inbox, host side. A Codex provider terminal runs
// as a remote client of a private Codex app-server started beside it; this
// module prepares that app-server from the terminal's own command (private
// folder, capability token, the configuration and permission overrides moved
// over from the terminal) when the installed Codex is new enough.
//
// Runs on the terminal launch worker; nothing here is shared between threads.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tui/session_process.h"
#include "zintu/error/app_error.h"
#include "zintu/terminal/command.h"

namespace zintu::tui {

//! The one argument that has Codex pass the host's variables on to its tool
//! server (the bridge).
inline constexpr std::string_view kCodexBridgeVariables =
    R"(mcp_servers.zintu.env_vars=["ZINTU_CONTROL_ADDR","ZINTU_CONTROL_TOKEN","ZINTU_TUI_PROVIDER","ZINTU_CODEX_INBOX"])";

//! A prepared Codex app-server. Dropping it removes its private folder.
struct CodexAppServer {
  terminal::CommandSpec command;
  //! 64 lower-case hexadecimal digits, also in the folder's `capability`.
  std::string token;
  //! `connection.json` in the folder, written once the server listens.
  std::string connection;
  PrivateTempDir directory;
};

//! Whether `version` (the trimmed output of `codex --version`) is a Codex
//! with the app-server the terminal needs: "codex-cli " then 0.159 or later.
bool codex_version_supported(std::string_view version);

//! The app-server for the Codex terminal `terminal`, whose arguments and
//! write roots change when it succeeds. Nothing when the installed Codex is
//! too old or fails its probe (the terminal then has no native inbox). Fails
//! with "Codex configuration override is incomplete", "Codex permission
//! override is incomplete" or the system's error; the folder is removed then.
std::expected<std::optional<CodexAppServer>, AppError> prepare_codex_app_server(
    terminal::CommandSpec& terminal, std::chrono::milliseconds probe_limit = kVersionProbeLimit,
    std::string_view temp_root = kPrivateTempRoot);

}  // namespace zintu::tui
