#include "account/grants.h"

namespace zintu::account {

namespace {

// Whether `device` holds a grant of the binding in force at `now`. A grant
// that ends exactly now has ended.
bool has_current_grant(const AccountState& state, std::uint64_t sharing_generation,
                       const domain::AccountHostBinding& binding, const Uuid& device, Instant now) {
  if (!state.grants_binding || *state.grants_binding != binding.id) return false;
  if (state.grants_binding_revision != binding.revision) return false;
  if (state.grants_sharing_generation != sharing_generation) return false;
  const auto grant = state.device_grants.find(device);
  return grant != state.device_grants.end() && grant->second > now;
}

}  // namespace

void apply_account_device_grants(AccountService& account, domain::AppState& state, Instant now) {
  if (!state.account_host || state.devices.empty()) return;
  const domain::AccountHostBinding& binding = *state.account_host;
  // A failed account lock vouches for nobody.
  auto held = account.lock();
  const std::uint64_t generation = account.sharing_generation.load();
  for (domain::Device& device : state.devices) {
    if (!binding.devices.contains(device.id)) continue;
    if (held && has_current_grant(held->state, generation, binding, device.id, now)) continue;
    device.grants.clear();
    device.access.all_desktops = false;
    device.access.control = false;
    device.access.approve_permissions = false;
    device.access.settings = domain::SettingsAccess::Hidden;
  }
}

[[nodiscard]] std::expected<void, AppError> check_device_authorization(AccountService& account, const domain::Principal& principal,
                                                         const domain::AppState& state, Instant now) {
  if (principal.kind != domain::Principal::Kind::Device || !state.account_host ||
      !state.account_host->devices.contains(principal.id)) {
    return {};
  }
  auto held = account.lock();
  if (held && has_current_grant(held->state, account.sharing_generation.load(), *state.account_host, principal.id, now)) {
    return {};
  }
  return std::unexpected(AppError::from_text(std::string(kAuthorizationExpired)));
}

std::map<Uuid, Instant> lease_expiry_index(std::span<const spaces::AccountDevice> devices, Instant expiry) {
  std::map<Uuid, Instant> index;
  for (const spaces::AccountDevice& device : devices) index.emplace(device.id, expiry);
  return index;
}

}  // namespace zintu::account
