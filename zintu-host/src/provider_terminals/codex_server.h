#pragma once
// The Codex terminal's native inbox, host side. A Codex provider terminal runs
// as a remote client of a private Codex app-server started beside it; this
// module prepares that app-server from the terminal's own command (private
// folder, capability token, the configuration and permission overrides moved
// over from the terminal) when the installed Codex is new enough.
//
// Once the server runs, the terminal interface joins it with "--remote", the
// tool bridge inside the terminal finds it through `connection.json`, and the
// listener thread ("zintu-codex-lsn") reads the server's error output for the
// address it announces.
//
// Preparation and start run on the terminal launch worker; the server object
// is then kept by the terminal's monitor, and its exit check may be called
// from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "control/wire.h"
#include "provider_terminals/session_process.h"
#include "zintu/error/app_error.h"
#include "zintu/os/reply_slot.h"
#include "zintu/os/worker_thread.h"
#include "zintu/terminal/command.h"

namespace zintu::provider_terminals {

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
//! with the app-server the terminal needs: "codex-cli " then version 0.159.0 or newer.
bool codex_version_supported(std::string_view version);

//! The app-server for the Codex terminal `terminal`, whose arguments and
//! write roots change when it succeeds. Nothing when the installed Codex is
//! too old or fails its probe (the terminal then has no native inbox). Fails
//! with "Codex configuration override is incomplete", "Codex permission
//! override is incomplete" or the system's error; the folder is removed then.
[[nodiscard]] std::expected<std::optional<CodexAppServer>, AppError> prepare_codex_app_server(
    terminal::CommandSpec& terminal, std::chrono::milliseconds probe_limit = kVersionProbeLimit,
    std::string_view temp_root = kPrivateTempRoot);

//! How long the app-server may take to announce its address.
inline constexpr std::chrono::seconds kCodexReadinessLimit{15};

//! Room for one address, from the listener to the starter: the first one
//! put is kept; wait() gives nothing on a time-out.
using AddressSlot = os::ReplySlot<os::SocketAddress>;

//! The reader of the app-server's error output: finds the first line
//! "listening on: ws://127.0.0.1:P" (P not 0), sends its address once and
//! drains what follows, until `stop` is set or the output ends or fails.
//! Owns and closes `output`, a non-blocking descriptor.
void read_codex_listener_output(UniqueFd output, std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<AddressSlot> slot);

//! A running Codex app-server. Dropping it stops the listener, kills the
//! server's process group, waits for it and for the listener, and removes
//! the private folder.
class CodexSessionServer {
 public:
  CodexSessionServer(PrivateTempDir directory, GroupChild server, os::WorkerThread listener,
                     std::shared_ptr<std::atomic<bool>> stop);
  CodexSessionServer(const CodexSessionServer&) = delete;
  CodexSessionServer& operator=(const CodexSessionServer&) = delete;
  ~CodexSessionServer();

  //! Whether the app-server has exited (true when the poll fails).
  bool app_server_has_exited();
  const std::string& directory() const { return directory_.path(); }
  pid_t server_pid();

 private:
  PrivateTempDir directory_;
  std::mutex mu_;
  GroupChild server_;  // guarded by mu_
  os::WorkerThread listener_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

//! Starts the prepared app-server, waits for the address it announces (fewer
//! than `limit` seconds), writes `connection.json` (address, then token; a
//! new file of mode 0600) and points the terminal at the server: "--remote",
//! "ws://" and the address, "--remote-auth-token-env", "ZINTU_CODEX_TOKEN"
//! in front of its arguments and the token in ZINTU_CODEX_TOKEN. Fails with
//! the preparation error, "Could not start the Codex session server", "Could
//! not prepare the native listener", "The Codex session server did not become
//! ready", "The Codex session server stopped during startup" or the system's
//! error; the private folder is removed and the server killed then.
[[nodiscard]] std::expected<std::unique_ptr<CodexSessionServer>, AppError> start_codex_session_server(
    CodexAppServer prepared, terminal::CommandSpec& terminal, std::chrono::milliseconds limit = kCodexReadinessLimit);

}  // namespace zintu::provider_terminals
