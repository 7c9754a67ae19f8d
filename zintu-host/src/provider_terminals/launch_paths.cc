#include "provider_terminals/launch_paths.h"

#include <algorithm>
#include <array>

#include "host_projects/lookups.h"
#include "provider_terminals/companion.h"

namespace zintu::provider_terminals {

std::string_view terminal_failure_message(TerminalFailureKind kind) {
  static constexpr std::array<std::string_view, 10> kMessages = {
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
  };
  return kMessages[static_cast<std::size_t>(kind)];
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
