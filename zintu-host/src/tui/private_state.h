#pragma once
// The Antigravity inbox of a provider terminal: the configuration the launch
// leaves in the run directory, the state its status-line hook records, and
// when that state lets a note be delivered.
//
// Any thread may call these.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zintu/error/app_error.h"
#include "zintu/json/fwd.h"

namespace zintu::tui {

inline constexpr std::size_t kMostInboxConfigBytes = 16384;
inline constexpr std::size_t kMostVisibleStateBytes = 4096;
inline constexpr std::size_t kMostNativeLogBytes = 1048576;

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

//! Whether a note may be delivered now to the terminal working in `cwd`.
bool native_state_accepts_delivery(const VisibleState& visible, std::string_view cwd);

const json::Record& json_description(json::Tag<AntigravityInboxConfig>);
const json::Record& json_description(json::Tag<VisibleState>);

}  // namespace zintu::tui
