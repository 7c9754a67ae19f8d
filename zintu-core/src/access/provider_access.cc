// Provider account access under an account directory: guests' devices, guest
// accounts and the device each agent runs on behalf of.

#include "zintu/access/provider_access.h"

#include <algorithm>
#include <string>
#include <variant>

#include "action_access.h"
#include "lookup.h"
#include "validation/state_index.h"
#include "zintu/validation/validation.h"
#include "zintu/commands/envelope.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"

namespace zintu::access {

using commands::Action;
using domain::Agent;
using domain::AppState;
using domain::DirectoryProviderAccess;
using domain::Principal;
using domain::ProviderAccountOwner;
using domain::Space;

namespace {

// The pointer refers into `state` and is null when no account host is recorded. Code that runs
// after is_bound succeeded, such as check_directory_device, may dereference the binding without
// testing it again.
const domain::AccountHostBinding* binding_of(const AppState& state) {
  return state.account_host ? &*state.account_host : nullptr;
}

// Tests membership in the binding's device set and nothing more: revocation and the directory
// entry are tested separately where they matter. Without a binding no device counts as bound, so
// check_provider_account_access then judges a device by the rules for unbound principals.
bool is_bound(const AppState& state, Uuid device) {
  const auto* binding = binding_of(state);
  return binding && binding->devices.contains(device);
}

const DirectoryProviderAccess* directory_entry(const AppState& state, Uuid device) {
  auto it = state.provider_accounts.devices.find(device);
  return it == state.provider_accounts.devices.end() ? nullptr : &it->second;
}

// Null covers two cases, no account and an account without a recorded owner, and callers treat
// both as belonging to the host's side. A non-null result does not prove a guest either: the
// recorded user_id may equal the binding's own, so callers compare the two.
const ProviderAccountOwner* guest_owner(const AppState& state, std::optional<Uuid> account) {
  if (!account) return nullptr;
  auto it = state.provider_accounts.accounts.find(*account);
  return it == state.provider_accounts.accounts.end() ? nullptr : &it->second;
}

// An empty result means no device is recorded for the agent, and effective_principal then judges
// it as the user. The entries are written and erased in resolve_agent_accounts.
std::optional<Uuid> execution_owner(const AppState& state, Uuid agent) {
  auto it = state.provider_accounts.agents.find(agent);
  if (it == state.provider_accounts.agents.end()) return std::nullopt;
  return it->second;
}

// The principal an account check judges: an agent acts for the device it runs
// on behalf of (which must still be a bound directory device), or as the user.
[[nodiscard]] std::expected<Principal, AppError> effective_principal(const AppState& state, const Principal& principal) {
  if (principal.kind != Principal::Kind::Agent) return principal;
  std::optional<Uuid> owner = execution_owner(state, principal.id);
  if (!owner) return Principal::user();
  // The recorded device may have lost its binding or its directory entry since the agent was
  // started. Falling back to the user here would give the agent the host's account rights, so the
  // lookup fails instead.
  if (!is_bound(state, *owner) || !directory_entry(state, *owner)) {
    return fail("The originating account connection is no longer authorized");
  }
  return Principal::device(*owner);
}

// Searches the whole device list instead of stopping at the first match, so a revoked record does
// not hide a live one with the same identifier.
bool any_live_device_controls(const AppState& state, Uuid device, Uuid desktop) {
  return std::ranges::any_of(state.devices, [&](const domain::Device& d) {
    return d.id == device && !d.revoked && domain::device_can_control(d, desktop);
  });
}

// A bound device's use of an account under the account directory.
[[nodiscard]] Checked check_directory_device(const AppState& state, const Principal& effective, Uuid desktop,
                               std::optional<Uuid> account, const ProviderAccountOwner* owner) {
  // Dereferencing without a test relies on the caller having passed is_bound for this device,
  // which implies a binding.
  const auto& binding = *state.account_host;
  const DirectoryProviderAccess* entry = directory_entry(state, effective.id);
  if (!entry) return fail("Reconnect before using provider accounts");
  if (!any_live_device_controls(state, effective.id, desktop)) return fail("Provider account access was revoked");
  // An owner recorded under a different binding is refused before any user_id is compared, because
  // the identifiers below are matched only within the current binding.
  if (owner && owner->binding != binding.id) return fail("Choose your own provider account");
  // This branch is the host's side: no account, no recorded owner, or the binding's own user. The
  // device passes if it belongs to that user or if the owner's accounts are opened to it for this
  // desktop. For example, a guest device with desktop D in owner_accounts may use an unowned
  // account on D but not on another desktop.
  if (!owner || owner->user_id == binding.user_id) {
    if (entry->user_id == binding.user_id || entry->owner_accounts.contains(desktop)) return {};
    return fail("The owner has not shared their provider accounts. Connect your own account");
  }
  // From here the account belongs to a guest. The device may use it when it is its own user's, or
  // when the desktop is in owner_accounts and the account is shared with the device's person
  // through a space.
  bool own = owner->user_id == entry->user_id;
  if (own || (entry->owner_accounts.contains(desktop) &&
              account_shared_with_principal(state, effective, desktop, account))) {
    // shared_only overrides even ownership: on such a desktop a device is turned away from its own
    // guest account, and what remains open to it is the host's side handled above.
    if (entry->shared_only.contains(desktop)) return fail("This desktop uses the owner's shared accounts");
    return {};
  }
  return fail("Choose your own provider account");
}

// The New agent defaults: the saved worker configuration, else the main one.
const domain::AgentConfig& new_agent_defaults(const AppState& state) {
  return state.settings.roles.worker ? *state.settings.roles.worker : state.settings.main_config;
}

// An explicitly requested account wins. Without one the space supplies its account for the
// provider, and with neither an account nor a space the result stays empty, which later checks
// treat as the host's side.
std::optional<Uuid> space_account(const Space* space, domain::Provider provider, std::optional<Uuid> account) {
  if (account || !space) return account;
  return space_account_for_provider(*space, provider, std::nullopt).account;
}

// The account check of an agent configuration chosen for a desktop and space.
[[nodiscard]] Checked check_configured_account(const AppState& state, const Principal& principal, Uuid desktop,
                                 const Space* space, domain::Provider provider, std::optional<Uuid> requested) {
  // Two checks run in turn. The first judges the account that would really be used, after the
  // space has filled in a missing one. The second receives the original request, so
  // resolve_space_account can still tell an explicit choice from an inherited default. It is
  // skipped when there is no space or when the state has no people.
  if (auto ok = check_provider_account_access(state, principal, desktop, space_account(space, provider, requested));
      !ok) {
    return ok;
  }
  if (!space || state.people.empty()) return {};
  return resolve_space_account(state, principal, *space, provider, requested);
}

// The space an existing agent's account is chosen in: its own space, else its
// desktop's default space.
const Space* agent_account_space(const AppState& state, const Agent& agent) {
  // The result is null if the space is not found. check_configured_account accepts that and then
  // checks just the requested account, with no space default.
  return agent.space ? state.space(*agent.space) : state.default_space(agent.desktop);
}

// The agent whose provider terminal a window opens: the named owner, else the
// desktop's main agent.
[[nodiscard]] std::expected<Uuid, AppError> terminal_agent(const AppState& state, const Action::OpenWindow& a) {
  // A named owner is returned without a lookup. check_agent_account_access, which both callers go
  // on to use, reports an agent that does not exist.
  if (a.owner) return *a.owner;
  const domain::Desktop* desktop = state.desktop(a.desktop);
  if (!desktop) return fail("Desktop is unavailable");
  return desktop->main_agent;
}

// Any of the text forms an identifier is read from.
bool is_uuid_text(std::string_view text) { return uuid_refusal(text, nullptr).empty(); }

}  // namespace

// Gives the owner to record for an account connected from a device: the current binding together
// with the directory user of that device. The device must be bound, not revoked, allowed to
// configure agents on the desktop and present in the directory. The tests run from the general to
// the specific, so the message names the first condition that is missing.
[[nodiscard]] std::expected<ProviderAccountOwner, AppError> account_identity_for_device(const AppState& state, Uuid device,
                                                                          Uuid desktop) {
  const auto* binding = binding_of(state);
  if (!binding) return fail("Account sharing is unavailable");
  if (!binding->devices.contains(device)) return fail("This device has no account identity");
  const domain::Device* d = detail::live_device(state, device);
  if (!d || !domain::device_can_configure_agents(*d, desktop)) {
    return fail("Agent configuration is not allowed on this desktop");
  }
  const DirectoryProviderAccess* entry = directory_entry(state, device);
  if (!entry) return fail("Reconnect to use your provider account");
  return ProviderAccountOwner{.binding = binding->id, .user_id = entry->user_id};
}

[[nodiscard]] Checked check_provider_account_access(const AppState& state, const Principal& principal, Uuid desktop,
                                      std::optional<Uuid> account) {
  // Disconnection is tested first because it applies to all principals, including the account's
  // own user.
  if (account && state.provider_accounts.disconnected.contains(*account)) {
    return fail("This provider account was disconnected. Connect your account again");
  }
  auto effective = effective_principal(state, principal);
  if (!effective) return std::unexpected(std::move(effective.error()));
  const ProviderAccountOwner* owner = guest_owner(state, account);
  // Bound devices, and agents running for one, are judged completely by the directory rules. The
  // code below therefore sees the user, unbound devices and agents with no recorded device.
  if (effective->kind == Principal::Kind::Device && is_bound(state, effective->id)) {
    return check_directory_device(state, *effective, desktop, account, owner);
  }
  if (!owner) return {};
  const auto* binding = binding_of(state);
  // A recorded owner still passes here in two cases: it is the binding's own user, or the guest
  // has shared the account with this principal through a space. An owner from another binding
  // passes neither way.
  if (binding && owner->binding == binding->id &&
      (owner->user_id == binding->user_id || account_shared_with_principal(state, *effective, desktop, account))) {
    return {};
  }
  return fail("This provider account belongs to a guest");
}

// Answers whether someone else's account reaches this principal through a space on the desktop.
// Being the owner gives false, since that is not sharing, and callers test ownership themselves.
// Agents give false as well; callers first turn an agent into the device or user it acts for.
bool account_shared_with_principal(const AppState& state, const Principal& principal, Uuid desktop,
                                   std::optional<Uuid> account) {
  if (!account || principal.kind == Principal::Kind::Agent) return false;
  auto found = std::ranges::find(state.accounts, *account, &domain::Account::id);
  if (found == state.accounts.end()) return false;
  const domain::Person* person = state.principal_person(principal);
  if (!person) return false;
  // An account without a sharing record counts as not shared, the same as one whose scope is
  // OnlyMe.
  auto sharing = state.account_sharing.find(*account);
  if (sharing == state.account_sharing.end() || sharing->second.owner == person->id ||
      std::holds_alternative<domain::AccountScope::OnlyMe>(sharing->second.scope.v)) {
    return false;
  }
  for (const Space* space : detail::visible_spaces(state, principal, desktop)) {
    if (!principal_space_access(state, principal, space->id).member) continue;
    // One space is enough. It must be on the desktop, have the person as a member and have
    // resolve_space_account accept exactly this account.
    if (state.people.empty() || resolve_space_account(state, principal, *space, found->provider, *account)) {
      return true;
    }
  }
  return false;
}

[[nodiscard]] Checked check_agent_account_access(const AppState& state, const Principal& principal, Uuid agent) {
  const Agent* a = state.agent(agent);
  if (!a) return fail("Agent is unavailable");
  // The effective account is checked, not just the configured one, so an account the agent
  // inherits is judged too. This call maps an agent principal to its device by itself and
  // therefore gets the original principal.
  if (auto ok = check_provider_account_access(state, principal, a->desktop, domain::agent_effective_account(state, *a));
      !ok) {
    return ok;
  }
  Principal acting = principal;
  if (principal.kind == Principal::Kind::Agent) {
    // The space check does no such mapping in this code, so it is done here. Unlike
    // effective_principal, an agent without a recorded device stays an agent instead of becoming
    // the user.
    if (std::optional<Uuid> owner = execution_owner(state, principal.id)) acting = Principal::device(*owner);
  }
  if (state.people.empty()) return {};
  const Space* space = state.agent_space(agent);
  if (!space) return fail("The agent's space is unavailable");
  return resolve_space_account(state, acting, *space, a->config.provider, a->config.account);
}

// Works out which agent, space, provider and account the command would lead to, then passes them
// to one of the two shared checks. It only reads the state. The branches must agree with the
// AccountUse column of the access table, and the assertion in the last branch enforces that at
// compile time.
[[nodiscard]] Checked authorize_provider_access(const AppState& state, const Principal& principal,
                                  const commands::CommandEnvelope& envelope) {
  return std::visit(
      [&]<class A>(const A& a) -> Checked {
        if constexpr (std::is_same_v<A, Action::SetAgentConfig>) {
          const Agent* agent = state.agent(a.agent);
          if (!agent) return fail("Agent is unavailable");
          return check_configured_account(state, principal, agent->desktop, agent_account_space(state, *agent),
                                          a.config.provider, a.config.account);
        } else if constexpr (std::is_same_v<A, Action::SetAgentAccount>) {
          const Agent* agent = state.agent(a.agent);
          if (!agent) return fail("Agent is unavailable");
          // The provider stays the agent's present one; this action replaces the account alone.
          return check_configured_account(state, principal, agent->desktop, agent_account_space(state, *agent),
                                          agent->config.provider, a.account);
        } else if constexpr (std::is_same_v<A, Action::CreateIndependentAgent> ||
                             std::is_same_v<A, Action::CreateDesktopAgent>) {
          return check_configured_account(state, principal, a.desktop, state.default_space(a.desktop),
                                          a.config.provider, a.config.account);
        } else if constexpr (std::is_same_v<A, Action::CreateIndependentAgentFromDefaults>) {
          const domain::AgentConfig& config = new_agent_defaults(state);
          return check_configured_account(state, principal, a.desktop, state.default_space(a.desktop),
                                          config.provider, config.account);
        } else if constexpr (std::is_same_v<A, Action::CreateSpaceAgent>) {
          const Space* space = state.space(a.space);
          if (!space) return fail("Space is unavailable");
          const domain::AgentConfig& config = a.config ? *a.config : new_agent_defaults(state);
          // Without a configuration the defaults give the provider, never the account.
          std::optional<Uuid> requested = a.config ? a.config->account : std::nullopt;
          return check_configured_account(state, principal, space->desktop, space, config.provider, requested);
        } else if constexpr (std::is_same_v<A, Action::SendMessage>) {
          // A message starts the agent with the account it already has, so there is no new
          // configuration to judge.
          return check_agent_account_access(state, principal, a.agent);
        } else if constexpr (std::is_same_v<A, Action::OpenWindow>) {
          if (a.kind != domain::WindowKind::ProviderTerminal) return {};
          // The desktop is required even when the window names an owner, a case in which
          // terminal_agent would not look at the desktop.
          if (!state.desktop(a.desktop)) return fail("Desktop is unavailable");
          auto agent = terminal_agent(state, a);
          if (!agent) return std::unexpected(std::move(agent.error()));
          return check_agent_account_access(state, principal, *agent);
        } else {
          // The access table says which actions use an account: each has its branch above.
          static_assert(detail::ActionAccessOf::of<A>().account == detail::AccountUse::None,
                        "check the provider account this action uses");
          return {};
        }
      },
      envelope.action.v);
}

// Checks the accounts of the agents a command created or started and records the device they run
// for, then drops records that point at things no longer in the state. Unlike
// authorize_provider_access it changes the state. A failure returns at once, when agents earlier
// in the list may already have new records and the clean-up has not run.
[[nodiscard]] Checked resolve_agent_accounts(AppState& state, const Principal& principal, const commands::CommandEnvelope& envelope,
                               std::span<const domain::EntityId> created) {
  // The origin passes down a chain: if device D starts agent A and A creates agent B, B is
  // recorded under D, not under A. The user has no origin.
  std::optional<Uuid> origin;
  if (principal.kind == Principal::Kind::Agent) {
    origin = execution_owner(state, principal.id);
  } else if (principal.kind == Principal::Kind::Device) {
    origin = principal.id;
  }
  // An unbound device is not recorded, so the agents it starts are later judged as the user's.
  if (origin && !is_bound(state, *origin)) origin.reset();

  std::vector<Uuid> agents;
  std::set<Uuid> created_agents;
  for (const domain::EntityId& e : created) {
    if (e.kind() != domain::EntityId::Kind::Agent) continue;
    agents.push_back(e.id());
    created_agents.insert(e.id());
  }
  const auto& v = envelope.action.v;
  // Created agents are already in the list; this adds the existing agent that the action starts or
  // reconfigures. The switch names all AccountUse values without a default, so the compiler can
  // warn about a new one.
  switch (detail::action_access(envelope.action).account) {
    case detail::AccountUse::AgentConfig:
      agents.push_back(std::get<Action::SetAgentConfig>(v).agent);
      break;
    case detail::AccountUse::AgentAccount:
      agents.push_back(std::get<Action::SetAgentAccount>(v).agent);
      break;
    case detail::AccountUse::MessagedAgent:
      agents.push_back(std::get<Action::SendMessage>(v).agent);
      break;
    case detail::AccountUse::TerminalWindow:
      if (const auto& a = std::get<Action::OpenWindow>(v); a.kind == domain::WindowKind::ProviderTerminal) {
        auto agent = terminal_agent(state, a);
        if (!agent) return std::unexpected(std::move(agent.error()));
        agents.push_back(*agent);
      }
      break;
    case detail::AccountUse::None:
    case detail::AccountUse::NewAgent:
    case detail::AccountUse::NewAgentFromDefaults:
    case detail::AccountUse::SpaceAgent:
      // New agents are among `created`.
      break;
  }

  for (Uuid agent_id : agents) {
    if (principal.kind == Principal::Kind::Agent) {
      const Agent* parent = state.agent(principal.id);
      if (!parent) return fail("Parent is unavailable");
      const Agent* agent = state.agent(agent_id);
      if (!agent) return fail("Agent is unavailable");
      const ProviderAccountOwner* parent_owner = guest_owner(state, domain::agent_effective_account(state, *parent));
      const ProviderAccountOwner* agent_owner = guest_owner(state, domain::agent_effective_account(state, *agent));
      // Parent and child must draw on the same owner. If the parent's account has no recorded
      // owner, the child's must have none either; otherwise binding and user_id must both match.
      // The account itself may differ, so a parent on one account of a user may start a child on
      // another account of that user.
      bool same = parent_owner ? agent_owner && agent_owner->binding == parent_owner->binding &&
                                     agent_owner->user_id == parent_owner->user_id
                               : agent_owner == nullptr;
      if (!same) {
        return fail("This workflow needs an account owned by the same user. Choose its provider account explicitly");
      }
    }
    // A new space's main agent is checked when the space is used, not when it is made.
    bool new_space_main = created_agents.contains(agent_id) &&
                          std::ranges::any_of(state.spaces, [&](const Space& s) {
                            return s.main_agent == agent_id && !s.default_;
                          });
    if (!new_space_main) {
      if (auto ok = check_agent_account_access(state, principal, agent_id); !ok) return ok;
    }
    // Written only after the check passed. Erasing matters as much as setting: if the user now
    // messages an agent that a device once started, the old entry would keep judging it as that
    // device's.
    if (origin) {
      state.provider_accounts.agents[agent_id] = *origin;
    } else {
      state.provider_accounts.agents.erase(agent_id);
    }
  }

  auto& record = state.provider_accounts;
  // The clean-up runs for all actions, even when no agent was listed, because a deletion elsewhere
  // can leave stale entries. validate_provider_accounts rejects records of unknown agents,
  // accounts and desktops.
  std::erase_if(record.agents, [&](const auto& e) { return !state.agent(e.first); });
  auto known_account = [&](Uuid account) {
    return std::ranges::find(state.accounts, account, &domain::Account::id) != state.accounts.end();
  };
  std::erase_if(record.accounts, [&](const auto& e) { return !known_account(e.first); });
  // Uses the same test as the line above, so an account leaves both sets together and a
  // disconnected account keeps its owner record.
  std::erase_if(record.disconnected, [&](Uuid account) { return !known_account(account); });
  auto gone = [&](Uuid desktop) { return !state.desktop(desktop); };
  for (auto& [device, entry] : record.devices) {
    std::erase_if(entry.owner_accounts, gone);
    std::erase_if(entry.shared_only, gone);
    std::erase_if(entry.space_only, gone);
    std::erase_if(entry.legacy_roles, [&](const auto& e) { return gone(e.first); });
  }
  return {};
}

// Checks the consistency of the stored records, not anyone's rights, and stops at the first
// violation. Existence tests go through `lookup`, so a caller with indexes avoids scanning the
// lists.
Checked detail::validate_provider_accounts(const AppState& state, const validation::Lookup& lookup) {
  const auto& record = state.provider_accounts;
  for (Uuid account : record.disconnected) {
    if (!record.accounts.contains(account)) return fail("Disconnected provider account has no guest owner");
  }
  if (record.devices.size() > 512) return fail("Too many provider account identities");
  const auto* binding = binding_of(state);
  // Accepts sets of identifiers and maps keyed by them: for a map the element has a `first`, which
  // is the desktop, and for a set the element is the desktop itself.
  auto desktops_exist = [&](const auto& ids) {
    return std::ranges::all_of(ids, [&](const auto& e) {
      if constexpr (requires { e.first; }) {
        return lookup.desktop(e.first) != nullptr;
      } else {
        return lookup.desktop(e) != nullptr;
      }
    });
  };
  for (const auto& [device, entry] : record.devices) {
    if (entry.person_name) {
      if (auto ok = validation::validate_text(*entry.person_name, 256, true); !ok) return ok;
    }
    if (entry.space_only.size() > 128 || entry.legacy_roles.size() > 128 || !desktops_exist(entry.space_only) ||
        !desktops_exist(entry.legacy_roles)) {
      return fail("Invalid directory space desktops");
    }
    if (!binding || !binding->devices.contains(device)) return fail("Provider identity has no directory binding");
    if (!is_uuid_text(entry.user_id)) return fail("Invalid provider account owner");
    // shared_only must be a subset of owner_accounts, since it narrows a desktop that is already
    // opened. std::ranges::includes needs both ranges sorted in the same order.
    if (entry.owner_accounts.size() > 128 || !desktops_exist(entry.owner_accounts) ||
        !std::ranges::includes(entry.owner_accounts, entry.shared_only)) {
      return fail("Invalid provider sharing desktops");
    }
  }
  // Each base must match a recorded membership, by space and then by user. A membership without a
  // base is accepted.
  if (!record.space_bases.empty()) {
    if (record.space_memberships.empty()) return fail("Directory share base has no space");
    for (const auto& [space, bases] : record.space_bases) {
      auto members = record.space_memberships.find(space);
      if (members == record.space_memberships.end()) return fail("Directory share base has no space");
      for (const auto& [user, base] : bases) {
        if (!members->second.contains(user)) return fail("Directory share base has no member");
      }
    }
  }
  for (const auto& [holder, desktops] : record.directory_grants) {
    // A holder is either a bare identifier or one with the prefix "device:", whose 7 characters
    // are cut off before the identifier is tested.
    std::string_view id = holder;
    if (id.starts_with("device:")) id.remove_prefix(7);
    if (!is_uuid_text(id) || desktops.size() > 128 || !desktops_exist(desktops)) {
      return fail("Invalid directory grant fingerprint");
    }
  }
  for (const auto& [account, owner] : record.accounts) {
    const bool known = lookup.account(account) != nullptr;
    if (!known || owner.binding.is_nil() || !is_uuid_text(owner.user_id)) return fail("Invalid guest provider account");
  }
  // Only a non-nil device is required here. Whether it is still bound is decided when the agent is
  // used, in effective_principal, so unbinding a device does not make the whole state invalid.
  for (const auto& [agent, device] : record.agents) {
    if (!lookup.agent(agent) || device.is_nil()) return fail("Invalid provider execution owner");
  }
  return {};
}

[[nodiscard]] Checked validate_provider_accounts(const AppState& state) {
  return detail::validate_provider_accounts(state, validation::StateScan(state));
}

}  // namespace zintu::access
