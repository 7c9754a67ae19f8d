#pragma once
// Paths and lookups of a provider terminal launch: the agent's default working
// folder, the terminal's runtime folder, the agent's account, the stage a
// failure to resolve the working folder belongs to, and the removal of the
// folders of earlier launches.
//
// Any thread may call these.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zintu/domain/account.h"
#include "zintu/error/app_error.h"
#include "zintu/json/uuid.h"

namespace zintu::host_projects {
class ProjectStore;
}

namespace zintu::provider_terminals {

//! The stage of a provider terminal launch that failed; the window shows the
//! stage's message. Numbers are fixed.
enum class TerminalFailureKind : std::uint8_t {
  Account = 0,
  Identity = 1,
  WorkFolder = 2,
  PrivateCopy = 3,
  ProviderCommand = 4,
  DesktopProfile = 5,
  Skills = 6,
  Certificates = 7,
  Confinement = 8,
  ControlGrant = 9,
  Busy = 10,
  //! The agent or its window changed while the launch was prepared.
  Changed = 11,
  //! Sixteen agents already run or have a terminal.
  TooManyAgents = 12,
};

//! The message the window shows for a failed stage.
std::string_view terminal_failure_message(TerminalFailureKind kind);

//! A launch failure with its stage; `error` is the detail beneath it.
struct ProviderTerminalFailure {
  TerminalFailureKind kind;
  AppError error;
};

//! `folder` when given, else `agents/<agent>/work` below `data_dir` (only named, not created).
std::filesystem::path agent_work_folder(const std::optional<std::filesystem::path>& folder,
                                        const std::filesystem::path& data_dir, const Uuid& agent);

//! `folder` when given, else `runtime` in `run_dir`, checked (and created) by
//! validate_tui_directory, whose failure is returned.
[[nodiscard]] std::expected<std::filesystem::path, AppError> terminal_runtime_dir(
    const std::optional<std::filesystem::path>& folder, const std::filesystem::path& run_dir);

//! The data directory's folder of the agents' provider-terminal folders.
inline constexpr std::string_view kProviderTerminalsFolder = "tui";

//! The file of a run folder naming, one a line, the private folders outside
//! the data directory that its launch made (a socket path must stay short:
//! Claude's runtime folder, the Codex and Grok session servers' folders);
//! the launch removes them when it ends, a later sweep when it could not.
inline constexpr std::string_view kPrivateRuntimeRecord = "private-runtime";

//! Adds `folder` (a folder of this user directly in the private temporary
//! root) to the record of the run folder `run`.
[[nodiscard]] std::expected<void, AppError> record_private_runtime(const std::filesystem::path& run,
                                                                   const std::string& folder);

//! Removes every run folder in `runs` (the directories named by a run
//! identifier; links, files and other names stay), and first the private
//! folder its record names; gives what could not be removed. For a launch
//! that holds its agent's slot, or a host that starts, so none is in use.
std::vector<AppError> remove_earlier_runs(const std::filesystem::path& runs);

//! remove_earlier_runs for every agent's folder in `terminals` (the parent of
//! the agents' provider-terminal folders), first ending what is left of the
//! process groups their records name (agents::LeftoverGroups); nothing when
//! it does not exist. For a host that starts.
std::vector<AppError> remove_all_earlier_runs(const std::filesystem::path& terminals);

//! A copy of the account with exactly that identifier, or none.
std::optional<domain::Account> find_account(std::span<const domain::Account> accounts, const Uuid& account);

//! Whether the agent's private project copy still exists, asked after its
//! working folder could not be resolved.
using PrivateCopyCheck = std::function<bool(const Uuid& agent, const AppError& failure)>;

//! The host's private copy check: whether the agent's launch copy is still
//! there and only needs reconnecting to its folder.
PrivateCopyCheck private_copy_check(host_projects::ProjectStore& store);

//! `failure` as a failure of the private-copy stage when `check` reports the
//! agent's private copy, else of the working-folder stage.
ProviderTerminalFailure classify_work_folder_failure(const PrivateCopyCheck& check, const Uuid& agent,
                                                     AppError failure);

}  // namespace zintu::provider_terminals
