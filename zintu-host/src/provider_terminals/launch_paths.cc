#include "provider_terminals/launch_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "agents/process_groups.h"
#include "agents/run_folders.h"
#include "host_projects/lookups.h"
#include "provider_terminals/companion.h"
#include "remote_service/provider_setups.h"
#include "provider_terminals/os_error.h"
#include "provider_terminals/session_process.h"
#include "zintu/os/atomic_file.h"
#include "zintu/os/io.h"

namespace zintu::provider_terminals {

std::string_view terminal_failure_message(TerminalFailureKind kind) {
  static constexpr std::array<std::string_view, 13> kMessages = {
      "The provider account is unavailable. Transfer or select an account in this desktop, then reopen this terminal.",
      "The provider's private login could not be prepared. Check this desktop's provider account, then reopen this "
      "terminal.",
      "The terminal's working folder is unavailable. Check this agent's folder access, then reopen this terminal.",
      "Your private working folder is still present. In cloud Files & history, choose Reconnect folder, then reopen "
      "this terminal.",
      "The provider command could not be prepared. Check its installed tool, model and settings, then reopen this "
      "terminal.",
      "The desktop's CLI profile could not be prepared. Check its GitHub and environment settings, then reopen this "
      "terminal.",
      "Selected skills could not be prepared. Check installed skills in Settings, then reopen this terminal.",
      "The desktop's trusted certificates could not be prepared. Check this host's certificate installation, then "
      "reopen this terminal.",
      "This host cannot start isolated processes. In Cloud settings, use Update Zintu, then reopen this terminal. If "
      "it still fails, check the VM's Bubblewrap and AppArmor settings.",
      "The Zintu terminal connection could not start. Reconnect this desktop, then reopen this terminal.",
      "This agent is already working in another terminal or a chat run. Close that terminal or stop the agent, then "
      "reopen this terminal.",
      "This agent's settings, folder or saved context changed while its terminal was starting. Reopen this terminal "
      "to start it on what is saved now.",
      "The maximum of 16 active agents has been reached. Stop an agent or close one of their terminals, then reopen "
      "this terminal.",
  };
  return kMessages[static_cast<std::size_t>(kind)];
}

namespace {

constexpr std::size_t kMostRecordBytes = 4096;
constexpr std::string_view kPrivateFolderPrefix = "zintu-";

// The name in the private temporary root of a folder a launch may have made
// there; none for anything else.
std::optional<std::string_view> private_folder_name(std::string_view folder) {
  const std::string root = std::string(kPrivateTempRoot) + "/";
  if (!folder.starts_with(root)) return std::nullopt;
  const std::string_view name = folder.substr(root.size());
  if (!name.starts_with(kPrivateFolderPrefix) || name.find('/') != std::string_view::npos || name == "." ||
      name == "..") {
    return std::nullopt;
  }
  return name;
}

// Removes `name` from the private temporary root, when it is still there and
// this user's own folder.
[[nodiscard]] std::expected<void, AppError> remove_private_folder(int root, std::string_view name) {
  struct stat st {};
  if (::fstatat(root, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(system_error(errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return remote_service::remove_private_tree_at(root, name);
}

// The run's record, empty when it has none.
[[nodiscard]] std::expected<std::string, AppError> read_record(int run) {
  const UniqueFd record(::openat(run, std::string(kPrivateRuntimeRecord).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!record.valid()) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(system_error(errno));
  }
  auto text = os::read_bounded(record.get(), kMostRecordBytes);
  if (!text) return std::unexpected(system_error(text.error()));
  return std::move(*text);
}

// Removes every folder the run's record names, one a line; the first
// failure is returned once all were tried.
[[nodiscard]] std::expected<void, AppError> remove_recorded_runtime(int run) {
  auto text = read_record(run);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->empty()) return {};
  const UniqueFd root(::open(std::string(kPrivateTempRoot).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return std::unexpected(system_error(errno));
  std::expected<void, AppError> outcome;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::optional<std::string_view> name = private_folder_name(line);
    if (!name) continue;
    if (auto removed = remove_private_folder(root.get(), *name); !removed && outcome) outcome = std::move(removed);
  }
  return outcome;
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> record_private_runtime(const std::filesystem::path& run,
                                                                   const std::string& folder) {
  if (!private_folder_name(folder) || folder.find('\n') != std::string::npos) {
    return std::unexpected(AppError::from_text("Private runtime folder is outside the temporary root"));
  }
  const UniqueFd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(system_error(errno));
  auto recorded = read_record(dir.get());
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  std::string text = std::move(*recorded);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += folder;
  text += '\n';
  if (text.size() > kMostRecordBytes) {
    return std::unexpected(AppError::from_text("Too many private runtime folders for one terminal"));
  }
  const os::AtomicWrite how{os::dot_tmp_name, 0600};
  if (auto written = os::write_file_atomically(run / kPrivateRuntimeRecord, text, how); !written) {
    return std::unexpected(system_error(written.error().code));
  }
  return {};
}

std::vector<AppError> remove_earlier_runs(const std::filesystem::path& runs) {
  return agents::sweep_runs_folder(runs, {.before_removal = remove_recorded_runtime});
}

std::vector<AppError> remove_all_earlier_runs(const std::filesystem::path& terminals) {
  // A killed host's unconfined terminals may have left what they started
  // (their guards died with it, or were killed before it).
  agents::LeftoverGroups leftovers;
  const auto before_removal = [&leftovers](int run_folder) -> std::expected<void, AppError> {
    auto removed = remove_recorded_runtime(run_folder);
    auto read = leftovers.read_at(run_folder);
    return !removed ? removed : read;
  };
  return agents::sweep_run_folders(terminals, {.before_removal = before_removal,
                                               .before_removing = [&leftovers] { return leftovers.end_all(); }});
}

std::filesystem::path agent_work_folder(const std::optional<std::filesystem::path>& folder,
                                        const std::filesystem::path& data_dir, const Uuid& agent) {
  if (folder) return *folder;
  return data_dir / "agents" / agent.to_string() / "work";
}

[[nodiscard]] std::expected<std::filesystem::path, AppError> terminal_runtime_dir(const std::optional<std::filesystem::path>& folder,
                                                                    const std::filesystem::path& run_dir) {
  if (folder) return *folder;
  return validate_tui_directory(run_dir / "runtime");
}

std::optional<domain::Account> find_account(std::span<const domain::Account> accounts, const Uuid& account) {
  const auto found = std::ranges::find(accounts, account, &domain::Account::id);
  if (found == accounts.end()) return std::nullopt;
  return *found;
}

PrivateCopyCheck private_copy_check(host_projects::ProjectStore& store) {
  return [&store](const Uuid& agent, const AppError&) {
    return host_projects::agent_copy_needs_reconnection(store, agent);
  };
}

ProviderTerminalFailure classify_work_folder_failure(const PrivateCopyCheck& check, const Uuid& agent,
                                                     AppError failure) {
  const TerminalFailureKind kind =
      check(agent, failure) ? TerminalFailureKind::PrivateCopy : TerminalFailureKind::WorkFolder;
  return ProviderTerminalFailure{kind, std::move(failure)};
}

}  // namespace zintu::provider_terminals
