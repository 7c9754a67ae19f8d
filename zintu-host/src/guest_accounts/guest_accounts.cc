#include "guest_accounts/guest_accounts.h"

#include <algorithm>
#include <vector>

#include "host/agent_runs.h"
#include "host/command_hooks.h"
#include "host/state.h"
#include "zintu/access/provider_access.h"
#include "zintu/store/accounts.h"
#include "zintu/store/store.h"

namespace zintu::guest_accounts {
namespace {

// Under the store lock: the account service still vouches for the device, and
// the device has an account identity on the desktop in the state as the
// account's grants leave it.
[[nodiscard]] std::expected<void, AppError> check_guest_device(host::Host& host, store::Store& store, const Uuid& device,
                                                 const Uuid& desktop) {
  auto stored = store::shared_state(store);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const domain::Principal principal = domain::Principal::device(device);
  const host::AccountGuards& guards = host::account_guards_of(host);
  if (guards.check_device) {
    if (auto vouched = guards.check_device(principal, **stored); !vouched) return vouched;
  }
  const domain::AppState* state = stored->get();
  domain::AppState granted;
  if (guards.apply_grants) {
    granted = **stored;
    guards.apply_grants(granted);
    state = &granted;
  }
  auto identity = access::account_identity_for_device(*state, device, desktop);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return {};
}

}  // namespace

[[nodiscard]] std::expected<void, AppError> commit_provider_account(host::Host& host, const Uuid& device, const Uuid& desktop,
                                                      domain::Account account) {
  return host::run_store_operation(host, [&](store::Store& store) -> std::expected<void, AppError> {
    if (auto checked = check_guest_device(host, store, device, desktop); !checked) return checked;
    auto stored = store::shared_state(store);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (std::ranges::any_of((*stored)->accounts, [&](const domain::Account& a) { return a.id == account.id; })) {
      return std::unexpected(AppError::from_text(std::string(kReplacingCredentialsInUse)));
    }
    auto installed = store::install_guest_account(store, device, desktop, std::move(account));
    if (!installed) return std::unexpected(std::move(installed.error()));
    return {};
  });
}

[[nodiscard]] std::expected<void, AppError> disconnect_provider_account(host::Host& host, const Uuid& device, const Uuid& desktop,
                                                          const Uuid& account) {
  auto state = host::shared_app_state(host);
  if (!state) return std::unexpected(std::move(state.error()));
  // No agent of the account may start while it is being disconnected.
  std::vector<host::RunGuard> claims;
  for (const domain::Agent& agent : (*state)->agents) {
    std::optional<Uuid> effective = agent.config.account;
    if (const domain::Space* space = (*state)->agent_space(agent.id)) {
      effective = access::space_account_for_provider(*space, agent.config.provider, agent.config.account).account;
    }
    if (effective != account) continue;
    auto claim = host::run_table_of(host).claim(agent.id);
    if (!claim) return std::unexpected(std::move(claim.error()));
    if (!*claim) return std::unexpected(AppError::from_text(std::string(kCloseAccountTerminals)));
    claims.push_back(std::move(**claim));
  }
  state->reset();
  return host::run_store_operation(host, [&](store::Store& store) -> std::expected<void, AppError> {
    if (auto checked = check_guest_device(host, store, device, desktop); !checked) return checked;
    auto disconnected = store::disconnect_guest_account(store, device, desktop, account);
    if (!disconnected) return std::unexpected(std::move(disconnected.error()));
    return {};
  });
}

}  // namespace zintu::guest_accounts
