// The reducer's cases for accounts, connectors, skills and devices: the
// host-wide catalogues whose records the issuer supplies whole.

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "apply/cases.h"
#include "zintu/access/access.h"
#include "zintu/domain/rules.h"
#include "zintu/spaces/directory.h"
#include "zintu/validation/validation.h"

namespace zintu::apply {

using commands::Action;
using domain::AppState;
using domain::Device;
using domain::EntityId;
using domain::Person;

namespace {

constexpr std::size_t kToolBound = 256;
constexpr std::size_t kBindingTextBound = 256;
constexpr std::size_t kServiceBound = 2048;
// The deepest arguments a connector call may carry. The call's reply
// repeats them in its receipt, five levels below the reply's value (the
// receipt, its effects, the effect and its data), and an agent reads that
// value two levels down in the tool bridge's answer: arguments any deeper
// would make a message past the 127 levels every reader takes, once the tool
// had run.
constexpr std::size_t kMostCallArgumentLevels = 120;

// Replaces the stored record with the same identifier in place, or appends a
// new one and reports it as created.
template <typename T>
void upsert(Case& c, std::vector<T>& records, const T& record, EntityId::Kind kind) {
  if (T* stored = find_by_id(records, record.id)) {
    *stored = record;
    return;
  }
  records.push_back(record);
  c.created(kind, record.id);
}

template <typename T>
[[nodiscard]] Outcome remove_record(std::vector<T>& records, Uuid id, std::string_view missing) {
  auto it = std::ranges::find(records, id, &T::id);
  if (it == records.end()) return fail(missing);
  records.erase(it);
  return {};
}

// A new account belongs to the host person, for the host person only, until
// its owner shares it; an account that has a sharing entry keeps it.
void claim_new_account(AppState& state, Uuid account) {
  const Person* host = state.host_person();
  if (host == nullptr) return;
  state.account_sharing.try_emplace(account, domain::AccountSharing{.owner = host->id, .scope = {}});
}

void forget_account(AppState& state, Uuid account) {
  state.account_sharing.erase(account);
  std::erase_if(state.account_usage, [&](const domain::AccountUsage& u) { return u.account == account; });
  for (domain::Space& space : state.spaces) {
    std::erase_if(space.default_accounts, [&](const auto& entry) { return entry.second == account; });
  }
}

// A device that no person holds acts for the host person.
[[nodiscard]] Outcome assign_new_device(AppState& state, Uuid device) {
  if (state.people.empty() || state.person_with_device(device) != nullptr) return {};
  for (Person& person : state.people) {
    if (person.host) {
      person.devices.insert(device);
      return {};
    }
  }
  return fail("host person missing");
}

// Whether `next` gives the device no right that `stored` lacks, on any desktop
// either names or the state holds.
bool within_rights(const AppState& state, const Device& stored, const Device& next) {
  const domain::DeviceAccess& was = stored.access;
  const domain::DeviceAccess& now = next.access;
  // All-desktops access also reaches desktops made later, which no list of today's desktops shows.
  if ((now.all_desktops && !was.all_desktops) || (now.control && !was.control) ||
      (now.approve_permissions && !was.approve_permissions)) {
    return false;
  }
  if (next.access.settings != stored.access.settings && next.access.settings != domain::SettingsAccess::Hidden) {
    return false;
  }
  std::set<Uuid> desktops;
  for (const domain::Desktop& d : state.desktops) desktops.insert(d.id);
  for (const Device* device : {&stored, &next}) {
    for (const domain::DeviceGrant& g : device->grants) desktops.insert(g.desktop);
  }
  return std::ranges::all_of(desktops, [&](Uuid desktop) {
    using Right = bool (*)(const Device&, Uuid);
    for (Right right : {Right{domain::device_has_desktop_grant}, Right{domain::device_can_control},
                        Right{domain::device_can_configure_agents}, Right{domain::device_can_approve_permissions}}) {
      if (right(next, desktop) && !right(stored, desktop)) return false;
    }
    return true;
  });
}

void revoke_bound_devices(AppState& state) {
  if (!state.account_host) return;
  for (Device& device : state.devices) {
    if (state.account_host->devices.contains(device.id)) device.revoked = true;
  }
}

}  // namespace

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpsertAccount& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  const domain::Account& account = a.account;
  if (const domain::Account* stored = find_by_id(c.state.accounts, account.id); stored && *stored != account) {
    if (domain::account_in_use(c.state, account.id)) return fail("account is used by an active agent");
    // No provider session outlives a changed credential.
    for (std::size_t i = 0; i < c.state.agents.size(); ++i) {
      if (domain::agent_effective_account(c.state, c.state.agents[i]) != account.id) continue;
      domain::Agent& agent = c.state.agents.edit(i);
      agent.thread.reset();
      agent.provider_session.reset();
    }
  }
  upsert(c, c.state.accounts, account, EntityId::Kind::Account);
  claim_new_account(c.state, account.id);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RemoveAccount& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  if (find_by_id(c.state.accounts, a.account) == nullptr) return fail("account missing");
  if (domain::account_in_use(c.state, a.account)) return fail("account is used by an active agent");
  std::erase_if(c.state.accounts, [&](const domain::Account& account) { return account.id == a.account; });
  forget_account(c.state, a.account);
  return {};
}

// A device never sees where a connector's secrets live, so the connector it
// sends back carries no references; those it left out stay as stored, or
// editing a connector from a device would cut it off from its secrets.
domain::Connector keep_hidden_references(const domain::Connector& sent, const domain::Connector& stored) {
  domain::Connector out = sent;
  using Stdio = domain::ConnectorTransport::Stdio;
  auto* stdio = std::get_if<Stdio>(&out.transport.v);
  const auto* stored_stdio = std::get_if<Stdio>(&stored.transport.v);
  if (stdio && stored_stdio && stdio->env_refs.empty()) stdio->env_refs = stored_stdio->env_refs;
  if (out.oauth && stored.oauth && !out.oauth->token_ref) out.oauth->token_ref = stored.oauth->token_ref;
  return out;
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpsertConnector& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  const domain::Connector* stored = find_by_id(c.state.connectors, a.connector.id);
  const bool from_device = stored != nullptr && c.principal.kind == domain::Principal::Kind::Device;
  upsert(c, c.state.connectors, from_device ? keep_hidden_references(a.connector, *stored) : a.connector,
         EntityId::Kind::Connector);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::CallConnector& a) {
  if (auto ok = access::authorize_agent_access(c.state, c.principal, a.agent, false); !ok) return ok;
  const domain::Agent* agent = c.state.agent(a.agent);
  if (agent == nullptr) return fail("agent missing");
  if (c.principal.kind == domain::Principal::Kind::Device) {
    if (auto ok = access::authorize_permission_approval(c.state, c.principal, agent->desktop); !ok) return ok;
  }
  const domain::Connector* connector = find_by_id(c.state.connectors, a.connector);
  if (connector == nullptr) return fail("connector missing");
  if (connector->desktop != agent->desktop || !connector->enabled) {
    return fail("connector is not enabled for this desktop");
  }
  if (auto ok = validation::validate_text(a.tool, kToolBound, true); !ok) return ok;
  if (!a.arguments.is_object()) return fail("connector arguments must be an object");
  if (const std::size_t depth = json::nesting_depth(a.arguments); depth > kMostCallArgumentLevels) {
    return fail(fmt::format("connector arguments nest {} levels, more than the {} a call may carry; the tool was not "
                            "called",
                            depth, kMostCallArgumentLevels));
  }
  c.yield(commands::Effect::CallConnector{a.agent, a.connector, a.tool, a.arguments});
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RemoveConnector& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  return remove_record(c.state.connectors, a.connector, "connector missing");
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpsertSkill& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  upsert(c, c.state.skills, a.skill, EntityId::Kind::Skill);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RemoveSkill& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  return remove_record(c.state.skills, a.skill, "skill missing");
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpsertDevice& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  const Device& device = a.device;
  // Settings management lets a device manage the others, never widen its own rights.
  if (c.principal.kind == domain::Principal::Kind::Device && c.principal.id == device.id) {
    const Device* self = find_by_id(c.state.devices, device.id);
    if (self == nullptr || !within_rights(c.state, *self, device)) return fail("a device cannot raise its own access");
  }
  if (c.state.account_host && c.state.account_host->devices.contains(device.id)) {
    return fail("account-managed access must be changed in the account directory");
  }
  if (c.state.removed_device_ids.contains(device.id)) return fail("a removed device must enroll with a new identity");
  if (const Device* stored = find_by_id(c.state.devices, device.id); stored && stored->revoked && !device.revoked) {
    return fail("a revoked device must enroll with a new identity");
  }
  upsert(c, c.state.devices, device, EntityId::Kind::Device);
  return assign_new_device(c.state, device.id);
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetAccountHostBinding& a) {
  if (auto ok = access::require_local_user(c.state, c.principal); !ok) return ok;
  if (a.binding) {
    const domain::AccountHostBinding& binding = *a.binding;
    if (binding.id.is_nil() || binding.revision != 0 || !binding.devices.empty() || !binding.browser_devices.empty()) {
      return fail("new account binding must have a fresh identity and no devices");
    }
    if (auto ok = validation::validate_text(binding.user_id, kBindingTextBound, true); !ok) return ok;
    if (auto ok = validation::validate_text(binding.host_id, kBindingTextBound, true); !ok) return ok;
    if (auto ok = validation::validate_text(binding.service, kServiceBound, true); !ok) return ok;
    if (c.state.account_host && c.state.account_host->id == binding.id) {
      return fail("account binding generation must change");
    }
  }
  // The devices of the previous generation lose their access with it.
  revoke_bound_devices(c.state);
  c.state.account_host = a.binding;
  c.state.provider_accounts.devices.clear();
  spaces::reset_directory_memberships(c.state);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RevokeDevice& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  Device* device = find_by_id(c.state.devices, a.device);
  if (device == nullptr) return fail("device missing");
  device->revoked = true;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RemoveDevice& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  const Device* device = find_by_id(c.state.devices, a.device);
  if (device == nullptr) return fail("device missing");
  if (!device->revoked) return fail("revoke device access before removing it");
  c.state.removed_device_ids.insert(a.device);
  std::erase_if(c.state.devices, [&](const Device& d) { return d.id == a.device; });
  for (Person& person : c.state.people) person.devices.erase(a.device);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::LinkDevice& a) {
  if (auto ok = access::require_settings_management(c.state, c.principal); !ok) return ok;
  if (find_by_id(c.state.devices, a.device) == nullptr) return fail("Device is unavailable");
  if (c.state.account_host && c.state.account_host->devices.contains(a.device)) {
    return fail("Account devices keep the identity from the account directory");
  }
  if (c.state.person(a.person) == nullptr) return fail("Person is unavailable");
  // A device acts with its person's memberships and roles: moving itself to
  // someone else would hand it theirs, so another device or the user does it.
  if (c.principal.kind == domain::Principal::Kind::Device && c.principal.id == a.device) {
    const Person* holder = c.state.person_with_device(a.device);
    if (holder == nullptr || holder->id != a.person) return fail("A device cannot move itself to another person");
  }
  for (Person& person : c.state.people) person.devices.erase(a.device);
  c.state.person(a.person)->devices.insert(a.device);
  return {};
}

}  // namespace zintu::apply
