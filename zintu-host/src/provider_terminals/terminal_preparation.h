#pragma once
// The preparation of a provider terminal launch on a running host: who may
// open it, the agent's run slot and launch reservation, its reasoning level,
// working folder, private directories and companion record, the launch
// account and the terminal's private identity. Everything acquired is
// released again when a later step fails (the launch owns it).
//
// Runs on the terminal launch worker's thread; it loads the state once per
// check that needs it. It reaches the components start-up hands it
// (TerminalComponents); the terminal's monitor and its control binding share
// them while the terminal runs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <functional>
#include <variant>
#include <vector>

#include "host/control_authority.h"
#include "host/agent_runs.h"
#include "host_projects/terminals.h"
#include "provider_terminals/codex_server.h"
#include "provider_terminals/grok_proxy.h"
#include "provider_terminals/launch_paths.h"
#include "provider_terminals/monitor.h"
#include "provider_terminals/provider_terminal.h"
#include "provider_terminals/session_process.h"
#include "zintu/identities/running_identity.h"
#include "zintu/launch/error.h"
#include "zintu/provider_start/request.h"

namespace zintu::host {
class Host;
}
namespace zintu::account {
class AccountService;
}
namespace zintu::connectors {
class Connectors;
}
namespace zintu::host_projects {
class ProjectStore;
}
namespace zintu::identities {
class IdentityBroker;
}
namespace zintu::host_skills {
class SkillsService;
}  // namespace zintu::host_skills
namespace zintu::control {
class ControlHost;
}

namespace zintu::provider_terminals {

inline constexpr std::string_view kTerminalNeedsPerson = "Provider TUIs require a user or authorized remote device";
inline constexpr std::string_view kStopSupervisedAgent = "Stop the supervised agent before opening its provider TUI";
inline constexpr std::string_view kCompanionConflicts = "The TUI companion identity conflicts with a supervised agent";
inline constexpr std::string_view kTerminalDimensions = "The terminal dimensions must be nonzero";

//! The tools a provider terminal's tool server offers, in order; FullAccess
//! adds "zintu_computer".
inline constexpr std::string_view kTerminalTools[] = {
    "zintu_context", "zintu_team",     "zintu_shared_memory", "zintu_recall",
    "zintu_command", "zintu_workflow", "zintu_intelligence",
};

//! A preparation failure: a plain refusal, or a failure of a stage whose
//! message the window shows.
using TerminalPreparationError = std::variant<AppError, ProviderTerminalFailure>;

//! The message of a preparation failure's detail.
const AppError& preparation_detail(const TerminalPreparationError& error);

//! The components a provider terminal reaches beyond the kernel, as start-up
//! hands them: its working folder and launch reservation (project folders),
//! its skills, its private identity, its checkpoint (account and skills) and
//! its control binding's (all but the identities). Only a host built by hand
//! in a test lacks one; the stage that needs it then fails.
struct TerminalComponents {
  std::shared_ptr<host_projects::ProjectStore> projects;
  std::shared_ptr<host_skills::SkillsService> skills;
  std::shared_ptr<identities::IdentityBroker> identities;
  std::shared_ptr<account::AccountService> account;
  std::shared_ptr<connectors::Connectors> connectors;
};

//! What the preparation owns, released with it.
struct PreparedTerminal {
  ProviderTerminalLaunch launch;
  std::filesystem::path run_directory;
  identities::PreparedIdentity identity;
  //! The identity the terminal's credential is renewed and checked under:
  //! the launch account's, for the companion identity.
  identities::IdentityRequest identity_request;
  std::optional<host::RunGuard> run_guard;
  std::optional<host_projects::TerminalLaunchReservation> launch_reservation;
  //! The control endpoint the grant belongs to; the grant is revoked when
  //! the launch is dropped.
  std::shared_ptr<control::ControlHost> control_host;
  std::optional<host::TerminalGrant> control_grant;
  //! The tool server the provider tool starts in the terminal.
  providers::McpBridge mcp_server;
  //! The standing context: the opening, the sentence on team tools, the
  //! fitted checkpoint and the selected skill references.
  std::string instructions;
  //! Claude's runtime directory, removed with the launch.
  std::optional<PrivateTempDir> runtime_directory;
  //! The session server the terminal runs behind: Codex's app-server or
  //! Grok's leader, when the installed tool supports it.
  std::optional<CodexAppServer> codex_server;
  std::optional<GrokLeaderLaunch> grok_leader;
};

//! The checks and preparation steps of a provider terminal launch for
//! `agent`, opened by `principal`, up to its command with its environment.
[[nodiscard]] std::expected<PreparedTerminal, TerminalPreparationError> prepare_provider_terminal(
    host::Host& host, const TerminalComponents& components, const domain::Principal& principal, const Uuid& agent);

//! A started provider terminal as its window keeps it: the session, its exit
//! note and the launch's notices. Dropping it kills the tool; the monitor
//! then seals the identity and lets go of the launch.
struct ProviderTerminalStartup {
  ProviderTerminalStartup(MonitoredTerminal terminal, std::string label, std::vector<std::string> notices,
                          std::string working_folder);
  ProviderTerminalStartup(ProviderTerminalStartup&&) noexcept = default;
  ProviderTerminalStartup& operator=(ProviderTerminalStartup&&) = delete;
  ~ProviderTerminalStartup();

  MonitoredTerminal terminal;
  //! Shown to viewers with the pane: the provider's identifier.
  std::string label;
  std::vector<std::string> notices;
  //! The tool's working folder, where files uploaded into its pane go.
  std::string working_folder;
};

//! Starts a prepared terminal's monitor and waits for its startup.
using StartTerminalMonitor = std::function<std::expected<MonitoredTerminal, AppError>(MonitorPlan)>;

//! Opens a provider terminal of `rows` by `cols` for `agent`: checks the
//! launch `intent` against the current state, prepares the launch, probes
//! the confinement a confined command needs (the confinement stage), and
//! starts the monitor, which starts the session server and the terminal.
[[nodiscard]] std::expected<ProviderTerminalStartup, TerminalPreparationError> open_provider_terminal(
    host::Host& host, const TerminalComponents& components, const domain::Principal& principal, const Uuid& agent,
    std::uint16_t rows, std::uint16_t cols,
    const terminal::TerminalColors& colours, const TerminalLaunchSnapshot& intent,
    const StartTerminalMonitor& start_monitor = start_provider_terminal_monitor);

}  // namespace zintu::provider_terminals
