#pragma once
// Small private state files of provider terminals (inbox configurations and
// recorded terminal states) and the Antigravity inbox that is configured by
// them: the configuration the launch leaves in the run directory, the state
// its status-line hook records, and when that state lets a note be delivered.
//
// Any thread may call these; antigravity_inbox_from_env reads the process
// environment.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"
#include "zintu/os/unique_fd.h"

namespace zintu::provider_terminals {

inline constexpr std::size_t kMostInboxConfigBytes = 16384;
inline constexpr std::size_t kMostVisibleStateBytes = 4096;
inline constexpr std::size_t kMostNativeLogBytes = 1048576;

//! Opens `path` without following a final link and checks that it is a
//! regular file with one link, at most `limit` bytes, no group or other
//! permission bits, owned by this process's effective user ("Private terminal
//! state is unavailable"). A failure to open gives the system's error.
[[nodiscard]] std::expected<UniqueFd, AppError> open_private_terminal_state(const std::string& path, std::size_t limit);

//! Reads what `open_private_terminal_state` opened; "Private terminal state is
//! too large" when the file grew past `limit` after the check.
[[nodiscard]] std::expected<std::string, AppError> read_opened_terminal_state(const UniqueFd& fd, std::size_t limit);

//! Both steps: the bytes of a private state file of at most `limit` bytes.
[[nodiscard]] std::expected<std::string, AppError> read_private_terminal_state(const std::string& path,
                                                                              std::size_t limit);

//! The Antigravity inbox configuration, `antigravity-inbox.json` of a run directory.
struct AntigravityInboxConfig {
  //! The Antigravity program the delivery runs (absolute).
  std::string program;
  //! 64 hexadecimal digits.
  std::string token;
  //! The native log and the recorded state file, both beside the configuration.
  std::string log;
  std::string visible;
  //! The terminal's working folder (absolute).
  std::string cwd;
  //! The settings file whose status line the hook replaced (absolute).
  std::string settings;
  //! The status-line command the host installed, and the one configured before.
  std::string status_wrapper;
  std::optional<std::string> status_command;
};

//! What an Antigravity terminal shows, as its status-line hook records it.
struct VisibleState {
  std::string conversation;
  std::string cwd;
  //! The agent state as Antigravity reports it.
  std::string state;
  //! Whether a tool confirmation is pending.
  bool approval = false;
};

//! The checked configuration of the file `inbox` names, for a terminal whose
//! provider variable is `provider`. Fails with "Not an Antigravity terminal",
//! "Missing native inbox", "Invalid native inbox path" (relative), the private
//! state reader's errors, the JSON reader's error, or "Invalid native inbox
//! configuration".
[[nodiscard]] std::expected<AntigravityInboxConfig, AppError> read_antigravity_inbox_config(
    std::optional<std::string_view> provider, std::optional<std::string_view> inbox);

//! The same with ZINTU_TUI_PROVIDER and ZINTU_ANTIGRAVITY_INBOX of this
//! process (a value that is not UTF-8 counts as unset).
[[nodiscard]] std::expected<AntigravityInboxConfig, AppError> antigravity_inbox_from_env();

//! Whether a note may be delivered now to the terminal working in `cwd`.
bool native_state_accepts_delivery(const VisibleState& visible, std::string_view cwd);

const json::Record& json_description(json::Tag<AntigravityInboxConfig>);
const json::Record& json_description(json::Tag<VisibleState>);

}  // namespace zintu::provider_terminals
