#pragma once
// Opening a provider terminal: what one prepared launch carries to the
// terminal's monitor, the re-check of that launch against a fresh state right
// before the provider tool starts, and the notice a stopped terminal shows.
//
// The re-check runs on the monitor thread; the stop notice is read by the
// host loop. Each takes only the locks of the services it is given.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider_terminals/companion.h"
#include "provider_terminals/launch_checks.h"
#include "provider_terminals/monitor.h"
#include "zintu/domain/account.h"
#include "zintu/domain/principal.h"
#include "zintu/domain/state.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"
#include "zintu/terminal/command.h"
#include "zintu/terminal/replies.h"

namespace zintu::provider_terminals {

inline constexpr std::string_view kRestoreBeforeTerminal = "Restore this agent before opening its provider terminal";
inline constexpr std::string_view kTerminalAccountChanged = "The provider TUI account changed before launch";
inline constexpr std::string_view kSavedContextChanged =
    "The saved context changed before terminal launch; reopen the terminal";
inline constexpr std::string_view kCheckpointFolderChanged = "The checkpoint working folder changed before launch";
inline constexpr std::string_view kTerminalFolderChanged = "The provider TUI working folder changed before launch";
inline constexpr std::string_view kNoReasoningForTerminal =
    "This provider does not expose a no-reasoning setting; select Default or a supported effort";
inline constexpr std::string_view kUnsupportedTerminalEffort = "The configured reasoning effort is unsupported";

//! Whether `error` is one of the re-check's refusals of a launch whose
//! window, agent configuration, account, saved context or working folder
//! changed while it was being prepared: nothing is wrong but the timing, and
//! reopening the terminal starts it on what is now saved.
bool changed_before_launch(const AppError& error);

//! The reasoning level handed to the provider tool: none for Default,
//! "minimal" 0 up to "ultra" 6; None is refused.
[[nodiscard]] std::expected<std::optional<std::uint8_t>, AppError> terminal_reasoning_level(domain::Effort effort);

//! One prepared provider terminal launch.
struct ProviderTerminalLaunch {
  terminal::CommandSpec command;
  std::string working_folder;
  //! The working folder is a private copy of a folder the user granted.
  bool private_copy = false;
  std::vector<std::string> notices;
  LaunchConfig config;
  Uuid agent;
  Uuid desktop;
  domain::Principal principal;
  //! The companion identity the terminal's provider home belongs to.
  Uuid identity;
  std::filesystem::path tui_directory;
  std::optional<domain::Account> account_record;
  Companion companion;
  bool resume = false;
  std::optional<std::uint8_t> level;
  terminal::TerminalColors colours;
  //! The window and configuration the caller asked for.
  TerminalLaunchSnapshot intent;
};

//! What the re-check reads anew.
class TerminalRecheckServices {
 public:
  virtual ~TerminalRecheckServices() = default;
  [[nodiscard]] virtual std::expected<domain::AppState, AppError> load_state() = 0;
  //! The fingerprint of the agent's current context checkpoint, or none.
  virtual std::optional<std::string> checkpoint_fingerprint(const domain::AppState& state, const Uuid& agent,
                                                            const Uuid& desktop) = 0;
  //! The agent's working folder as a launch would resolve it now.
  [[nodiscard]] virtual std::expected<std::string, AppError> working_folder(const Uuid& agent) = 0;
  //! Checks the terminal's identity home under the launch's identity key.
  [[nodiscard]] virtual std::expected<void, AppError> check_identity_home(const ProviderTerminalLaunch& launch) = 0;
};

//! Re-validates `launch` against the current state; the first failure is
//! returned.
[[nodiscard]] std::expected<void, AppError> recheck_provider_terminal(TerminalRecheckServices& services,
                                                        const ProviderTerminalLaunch& launch);

//! Why the terminal stopped, as its monitor recorded it, or nothing.
std::optional<std::string> provider_terminal_stopped_notice(const MonitoredTerminal& terminal);

}  // namespace zintu::provider_terminals
