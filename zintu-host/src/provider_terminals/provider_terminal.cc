/*
 * Compares a prepared launch with what is saved now, right before the tool starts, and returns the
 * first difference as an error. Most checks share one loaded state, while device permission is
 * asked of newly loaded ones, in the middle and again at the end. Some of the refusals mean only
 * that something changed during preparation, and these are recognised by their message text. The
 * effort mapping and the stop notice are small helpers that keep no state.
 */
#include "provider_terminals/provider_terminal.h"

#include <algorithm>
#include <array>

#include "agents/launch_context.h"
#include "host/device_guard.h"
#include "provider_terminals/launch_paths.h"
#include "zintu/access/provider_access.h"
#include "zintu/os/paths.h"

namespace zintu::provider_terminals {

namespace {

// A device's permission on the agent's desktop, asked of a freshly loaded state.
[[nodiscard]] std::expected<void, AppError> device_still_allowed(TerminalRecheckServices& services,
                                                   const ProviderTerminalLaunch& launch) {
  // Principals that are not devices pass without a state being loaded.
  if (launch.principal.kind != domain::Principal::Kind::Device) return {};
  auto state = services.load_state();
  if (!state) return std::unexpected(std::move(state.error()));
  const domain::Agent* agent = state->agent(launch.agent);
  if (!agent) return fail(domain::kAgentGone);
  return host::check_device_permission(*state, launch.principal, agent->desktop,
                                       agent->config.permission == domain::Permission::FullAccess);
}

// Gives the whole record rather than the id, for comparison with the one stored in the launch.
std::optional<domain::Account> account_entry(const domain::AppState& state, const std::optional<Uuid>& account) {
  if (!account) return std::nullopt;
  return find_account(state.accounts, *account);
}

}  // namespace

bool changed_before_launch(const AppError& error) {
  // Matched by exact text, so a new refusal of this kind must be added here and the array size
  // raised. Archived or missing agents and denied access are left out, since reopening alone does
  // not cure those.
  static constexpr std::array<std::string_view, 6> kChanged = {
      kTerminalClosedOrChanged, kTerminalConfigChanged,   kTerminalAccountChanged,
      kSavedContextChanged,     kCheckpointFolderChanged, kTerminalFolderChanged,
  };
  return std::ranges::find(kChanged, error.message()) != kChanged.end();
}

[[nodiscard]] std::expected<std::optional<std::uint8_t>, AppError> terminal_reasoning_level(domain::Effort effort) {
  using domain::Effort;
  // Default succeeds with an empty value, which callers must tell apart from the error for None.
  // High, for example, gives 3. A value outside the enumeration falls through to the error after
  // the switch.
  switch (effort) {
    case Effort::Default:
      return std::nullopt;
    case Effort::None:
      return fail(kNoReasoningForTerminal);
    case Effort::Minimal:
      return 0;
    case Effort::Low:
      return 1;
    case Effort::Medium:
      return 2;
    case Effort::High:
      return 3;
    case Effort::XHigh:
      return 4;
    case Effort::Max:
      return 5;
    case Effort::Ultra:
      return 6;
  }
  return fail(kUnsupportedTerminalEffort);
}

[[nodiscard]] std::expected<void, AppError> recheck_provider_terminal(TerminalRecheckServices& services,
                                                        const ProviderTerminalLaunch& launch) {
  auto state = services.load_state();
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto unchanged = check_terminal_launch_unchanged(launch.intent, *state, launch.agent); !unchanged) {
    return unchanged;
  }
  // Tested before the lookup, so an archived agent gets the advice to restore it.
  if (state->archived_agent_ids.contains(launch.agent)) return fail(kRestoreBeforeTerminal);
  const domain::Agent* agent = state->agent(launch.agent);
  if (!agent) return fail(domain::kAgentGone);
  if (auto access = access::check_agent_account_access(*state, launch.principal, launch.agent); !access) {
    return access;
  }
  if (agent->desktop != launch.desktop || !launch_config_eq(agent->config, launch.config)) {
    return fail(kTerminalConfigChanged);
  }
  // Whole records are compared, so an edit to the same account refuses the launch as much as a
  // switch to another one. No account on both sides counts as equal.
  if (account_entry(*state, agents::launch_account_id(*state, *agent)) != launch.account_record) {
    return fail(kTerminalAccountChanged);
  }
  if (auto allowed = device_still_allowed(services, launch); !allowed) return allowed;
  // Only a launch that carries a checkpoint is held to it. The saved configuration must still
  // equal the agent's, and a fingerprint that can no longer be computed counts as changed.
  if (const auto& cache = launch.companion.checkpoint) {
    const auto fingerprint = services.checkpoint_fingerprint(*state, launch.agent, launch.desktop);
    if (!launch_config_eq(cache->config, agent->config) || !fingerprint || *fingerprint != cache->fingerprint) {
      return fail(kSavedContextChanged);
    }
    auto folder = services.working_folder(launch.agent);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!os::same_path(*folder, cache->binding.cwd)) return fail(kCheckpointFolderChanged);
  }
  // Resolved again and compared with the launch's own folder; this check applies with or without a
  // checkpoint.
  auto folder = services.working_folder(launch.agent);
  if (!folder) return std::unexpected(std::move(folder.error()));
  if (!os::same_path(*folder, launch.working_folder)) return fail(kTerminalFolderChanged);
  if (auto home = services.check_identity_home(launch); !home) return home;
  // Asked a second time because the steps since the first check may take a while; a permission
  // withdrawn in between still stops the launch.
  if (auto allowed = device_still_allowed(services, launch); !allowed) return allowed;
  return {};
}

// Empty both when the terminal has no note holder and when the holder has recorded nothing.
std::optional<std::string> provider_terminal_stopped_notice(const MonitoredTerminal& terminal) {
  if (!terminal.note) return std::nullopt;
  auto note = terminal.note->note();
  if (!note) return std::nullopt;
  return std::move(note->notice);
}

}  // namespace zintu::provider_terminals
