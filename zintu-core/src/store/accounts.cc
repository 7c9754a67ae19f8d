// The store's account operations: the account service's device directory and
// the guest provider accounts that device users bring.
#include "zintu/store/accounts.h"

#include <algorithm>

#include "zintu/json/codec.h"
#include "zintu/store/account_events.h"
#include "zintu/store/store.h"

#include "store/state_change.h"

namespace zintu::store {

using spaces::AccountDevice;
using spaces::AccountSpaceShare;

namespace {

// The range for one listed device is 1 to this many grants; an empty list is refused as well.
constexpr std::size_t kMaxGrants = 128;
// Counts each device id the binding ever admitted, not just those in the current list.
constexpr std::size_t kMaxDeviceHistory = 512;
constexpr std::size_t kMaxAccounts = 128;
// In bytes, not characters: a name in a multi-byte script reaches the limit with fewer letters.
constexpr std::size_t kNameBytes = 256;

// A false flag means "not asked for", not "must be absent": with both false, one grant for the
// desktop is enough. With both true, a single grant has to carry both rights; two grants with one
// right each do not add up.
bool has_grant(const AccountDevice& device, Uuid desktop, bool control, bool configure) {
  return std::any_of(device.grants.begin(), device.grants.end(), [&](const domain::DeviceGrant& g) {
    return g.desktop == desktop && (!control || g.control) && (!configure || g.configure_agents);
  });
}

// The checks of one listed device's directory record (it has a user).
[[nodiscard]] std::expected<void, AppError> check_directory_record(const Rules& rules, const AccountDevice& device) {
  // The caller has already found user_id set, so it is dereferenced without a check. Parsing only
  // tests the form; the text itself is what gets stored.
  if (!Uuid::parse(*device.user_id)) return fail("invalid account subject");
  if (device.person_name) {
    if (auto r = rules.validate_text(*device.person_name, kNameBytes, true); !r) return r;
  }
  for (const auto& [desktop, role] : device.legacy_roles) {
    // A Viewer needs just a grant for the desktop, an Owner or Editor one with control and
    // configure_agents, and a role outside these three control alone.
    const bool control = role != domain::SpaceRole::Viewer;
    const bool configure = role == domain::SpaceRole::Owner || role == domain::SpaceRole::Editor;
    if (!has_grant(device, desktop, control, configure)) return fail("legacy space access exceeds device grants");
  }
  for (Uuid desktop : device.space_only) {
    if (!has_grant(device, desktop, false, false)) return fail("space sharing exceeds desktop grants");
  }
  for (Uuid desktop : device.owner_accounts) {
    if (!has_grant(device, desktop, true, false)) return fail("provider sharing exceeds desktop control");
  }
  // std::includes needs both ranges sorted in the same order. An empty shared_only passes; one
  // desktop in it that owner_accounts lacks fails the whole list.
  if (!std::includes(device.owner_accounts.begin(), device.owner_accounts.end(), device.shared_only.begin(),
                     device.shared_only.end())) {
    return fail("shared provider policy needs owner accounts");
  }
  return {};
}

// Checks the listed devices against the state and records them in the
// binding's history, the state's devices and their directory records.
[[nodiscard]] std::expected<void, AppError> apply_devices(const Rules& rules, domain::AppState& state,
                                            const std::vector<AccountDevice>& devices, std::uint64_t revision) {
  // The caller has checked that account_host is set. The two sets are copies, so the loop below
  // still tests against the history from before this sync, and a device admitted in this pass
  // cannot vouch for itself. Directory records are edited during the loop, so after an error the
  // state is half changed; the caller then returns without reaching finish().
  domain::AccountHostBinding& host = *state.account_host;
  std::set<Uuid> admitted = host.devices;
  std::set<Uuid> browsers = host.browser_devices;
  std::set<Uuid> seen;
  for (const AccountDevice& device : devices) {
    // insert() reports false when the id came earlier in the same list, which makes a repeated
    // device an error rather than a silent overwrite.
    if (device.id.is_nil() || !seen.insert(device.id).second) return fail("invalid or duplicate account device");
    if (state.removed_device_ids.contains(device.id)) return fail("removed account device needs a new identity");
    if (device.grants.empty() || device.grants.size() > kMaxGrants) return fail("invalid account desktop grants");
    if (auto r = rules.validate_text(device.name, kNameBytes, true); !r) return r;
    const auto local = std::find_if(state.devices.begin(), state.devices.end(),
                                    [&](const domain::Device& d) { return d.id == device.id; });
    // An id already known to the state is accepted only if this binding admitted it before and it
    // is not revoked. Since a device left out of a sync is revoked further down, listing it again
    // later fails here; it has to come back under a new id.
    if (local != state.devices.end() && (!host.devices.contains(device.id) || local->revoked)) {
      return fail("account cannot replace an existing or revoked device");
    }
    if (std::any_of(device.grants.begin(), device.grants.end(),
                    [](const domain::DeviceGrant& g) { return g.approve_permissions; })) {
      return fail("account grants cannot approve permissions");
    }
    // The rule runs one way: a native device may be listed as a browser later, but an id once in
    // the browser set stays there, as nothing here removes it.
    if (!device.browser && browsers.contains(device.id)) {
      return fail("account browser identity cannot become a native device");
    }
    if (device.browser) browsers.insert(device.id);
    admitted.insert(device.id);

    // A device without a user loses its directory record but stays admitted, and the last loop
    // still gives it a name and grants.
    if (!device.user_id) {
      state.provider_accounts.devices.erase(device.id);
      continue;
    }
    if (auto r = check_directory_record(rules, device); !r) return r;
    const auto known = state.provider_accounts.devices.find(device.id);
    if (known != state.provider_accounts.devices.end() && known->second.user_id != *device.user_id) {
      return fail("account device cannot change its user");
    }
    state.provider_accounts.devices[device.id] =
        domain::DirectoryProviderAccess{*device.user_id, device.person_name,    device.space_only,
                                        device.legacy_roles, device.owner_accounts, device.shared_only};
  }
  // Ids are never dropped from the history here, so it grows over syncs: with 510 known devices, a
  // list of three new ones gives 513 and fails, however short that list is.
  if (admitted.size() > kMaxDeviceHistory) {
    return fail("account device history limit reached; reconnect account sharing");
  }

  // Revokes only devices that came through the binding; others in the state are left alone. An
  // empty list therefore revokes every admitted device.
  for (domain::Device& local : state.devices) {
    if (admitted.contains(local.id) && !seen.contains(local.id)) local.revoked = true;
  }
  // A second pass, so that no device entry is created or rewritten until the whole list has passed
  // its checks.
  for (const AccountDevice& device : devices) {
    auto local = std::find_if(state.devices.begin(), state.devices.end(),
                              [&](const domain::Device& d) { return d.id == device.id; });
    if (local == state.devices.end()) {
      state.devices.push_back(domain::Device{device.id, {}, false, {}, {}});
      // push_back may move the vector's storage, so the iterator is taken afresh.
      local = state.devices.end() - 1;
    }
    local->name = device.name;
    local->grants = device.grants;
    // Resets access on each sync, so rights set locally on such a device do not survive; what it
    // may do comes from the grants.
    local->access = domain::DeviceAccess{};  // no desktop-wide rights
    local->access.settings = domain::SettingsAccess::Hidden;
    local->revoked = false;
  }
  // Stored last, because the first loop reads host.devices as the earlier history.
  host.devices = std::move(admitted);
  host.browser_devices = std::move(browsers);
  host.revision = revision;
  return {};
}

// Advances the revision, checks the whole state, writes it with its journal
// row and commits; returns the new revision.
[[nodiscard]] std::expected<std::uint64_t, AppError> finish(Store& store, StateChange& change, std::string_view kind,
                                              const std::string& body) {
  // The revision goes up before the check, so what is validated is exactly what is written. An
  // error at any step returns before the commit.
  domain::AppState& state = change.edit();
  if (auto r = next_revision(state); !r) return std::unexpected(std::move(r.error()));
  if (auto r = store.rules().validate_state(state); !r) return std::unexpected(std::move(r.error()));
  const std::uint64_t revision = state.revision;
  if (auto r = change.write(kind, body); !r) return std::unexpected(std::move(r.error()));
  if (auto r = change.commit(); !r) return std::unexpected(std::move(r.error()));
  return revision;
}

// The opening of a guest account operation: the transaction with the state
// and the account identity the device acts as on the desktop.
struct GuestCall {
  StateChange change;
  domain::ProviderAccountOwner owner;
};

// Looks up the owner in the state that this same change loaded, so the identity and the later edit
// rest on one view of the state. The result carries the open change; the caller has to pass it to
// finish() for anything to be stored.
[[nodiscard]] std::expected<GuestCall, AppError> begin_guest_call(Store& store, Uuid device, Uuid desktop) {
  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  auto owner = store.rules().account_identity_for_device(change->original(), device, desktop);
  if (!owner) return std::unexpected(std::move(owner.error()));
  return GuestCall{std::move(*change), std::move(*owner)};
}

}  // namespace

// Replaces the binding's view of its devices with a full list from the account service, not a
// difference: what the list omits is revoked. Returns the state's new revision, which is a
// different number from the authorization revision passed in.
[[nodiscard]] std::expected<std::uint64_t, AppError> sync_account_devices(Store& store, const AccountBindingIdentity& binding,
                                                            std::uint64_t revision, std::vector<AccountDevice> devices,
                                                            std::optional<std::vector<AccountSpaceShare>> shares) {
  const Rules& rules = store.rules();
  // Both limits depend on the arguments alone, so they are tested before a transaction is opened.
  if (devices.size() > kMaxAccountDevices) return fail("too many account devices");
  if (revision > kMaxRevision) return fail("invalid account authorization revision");

  auto change = StateChange::begin(store);
  if (!change) return std::unexpected(std::move(change.error()));
  // Taken from the loaded state before apply_devices rewrites any grants, as
  // reconcile_account_people needs the earlier grants beside the new state.
  const DirectoryGrants view = rules.directory_grants_view(change->original());

  if (!change->original().account_host) return fail("account sharing is disabled");
  const domain::AccountHostBinding& host = *change->original().account_host;
  // All four parts have to match, so a sync meant for an earlier binding is refused even when the
  // user is the same.
  if (host.id != binding.id || host.user_id != binding.user_id || host.service != binding.service ||
      host.host_id != binding.host_id) {
    return fail("account binding changed");
  }
  // An equal revision is accepted: with 7 stored, 7 is applied again and 6 is refused.
  if (revision < host.revision) return fail("stale account authorization revision");

  domain::AppState& state = change->edit();
  // People are reconciled after the devices are in place, and space shares come last, on top of
  // both.
  if (auto r = apply_devices(rules, state, devices, revision); !r) return std::unexpected(std::move(r.error()));
  if (auto r = rules.reconcile_account_people(state, devices, view); !r) return std::unexpected(std::move(r.error()));
  // Absent shares skip this step; an empty list is still passed on to the rules.
  if (shares) {
    if (auto r = rules.apply_account_space_shares(state, *shares); !r) return std::unexpected(std::move(r.error()));
  }
  return finish(store, *change, "account-device-sync",
                json::to_json(AccountSyncEvent{binding.id, binding.user_id, revision}));
}

[[nodiscard]] std::expected<std::uint64_t, AppError> install_guest_account(Store& store, Uuid device, Uuid desktop,
                                                             domain::Account account) {
  const Rules& rules = store.rules();
  auto call = begin_guest_call(store, device, desktop);
  if (!call) return std::unexpected(std::move(call.error()));
  if (account.access == domain::AccountAccess::Managed) return fail("Unsupported guest account type");
  domain::AppState& state = call->change.edit();
  const domain::ProviderAccountOwner& owner = call->owner;

  domain::ProviderAccountState& accounts = state.provider_accounts;
  auto existing = std::find_if(state.accounts.begin(), state.accounts.end(),
                               [&](const domain::Account& a) { return a.id == account.id; });
  if (existing != state.accounts.end()) {
    // Reconnecting requires the same owner, provider and kind of access. An account with no
    // recorded owner cannot be taken over by a guest who sends its id.
    const auto recorded = accounts.accounts.find(account.id);
    if (recorded == accounts.accounts.end() || recorded->second != owner || existing->provider != account.provider ||
        existing->access != account.access) {
      return fail("Cannot replace another provider account");
    }
    if (rules.account_in_use(state, account.id)) return fail("Stop this account's agents before reconnecting");
  } else if (state.accounts.size() >= kMaxAccounts) {
    // Applies only to new accounts, so reconnecting an existing one still works at 128.
    return fail("Provider account limit reached");
  }

  accounts.accounts[account.id] = owner;
  // Clears the mark that disconnect_guest_account sets, which is how a disconnected account
  // becomes usable again.
  accounts.disconnected.erase(account.id);
  // Copied first, because account is moved from in either branch below.
  const Uuid id = account.id;
  if (existing != state.accounts.end()) {
    *existing = std::move(account);
  } else {
    state.accounts.push_back(std::move(account));
  }
  // Runs once the account and its owner are both in the state under this id.
  if (auto r = rules.share_guest_account(state, id, owner.user_id); !r) return std::unexpected(std::move(r.error()));
  return finish(store, call->change, "guest-account-installed", json::to_json(Installed{device, desktop}));
}

[[nodiscard]] std::expected<std::uint64_t, AppError> disconnect_guest_account(Store& store, Uuid device, Uuid desktop,
                                                                Uuid account) {
  auto call = begin_guest_call(store, device, desktop);
  if (!call) return std::unexpected(std::move(call.error()));
  const domain::AppState& loaded = call->change.original();
  const domain::ProviderAccountOwner& owner = call->owner;
  const auto recorded = loaded.provider_accounts.accounts.find(account);
  // An unknown account and one of another owner get the same answer, so a guest cannot tell which
  // ids exist.
  if (recorded == loaded.provider_accounts.accounts.end() || recorded->second != owner) {
    return fail("This is not your provider account");
  }
  if (store.rules().account_in_use(loaded, account)) return fail("Stop this account's agents before disconnecting");
  // Only marks the account: its entry and owner record stay, so the same owner can install it
  // again, and it still counts towards the account limit.
  call->change.edit().provider_accounts.disconnected.insert(account);
  return finish(store, call->change, "guest-account-disconnected", json::to_json(Disconnected{device, account}));
}

}  // namespace zintu::store
