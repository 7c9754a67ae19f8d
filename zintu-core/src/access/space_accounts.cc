// Provider accounts inside spaces: which account a space's agent uses and who
// may bill it.

#include <algorithm>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "lookup.h"
#include "zintu/access/provider_access.h"
#include "zintu/domain/state.h"

namespace zintu::access {

using domain::AccountScope;
using domain::AppState;
using domain::Person;
using domain::Principal;
using domain::Space;

namespace {

// Decides whether a principal may run a provider account in a space, and returns either success or
// a message to show the person. An explicit account wins over the space's default, and with
// neither the host person's implied sign-in is judged. The agent check and the per-person
// usability test both go through the same resolver, so a sharing rule changed there changes both.
// Guest sharing writes the ownership entries that the resolver reads.
constexpr std::string_view kHostPersonMissing = "The host person is missing";
// The machine's own provider sign-in, used when no account is named and the
// space has no default: a personal sign-in of the host person kept to them.
constexpr std::string_view kImpliedLabel = "This computer's provider sign-in";

}  // namespace

// The flag is true only when the space's default supplied the account. An empty result means
// neither source named one, which the resolver treats as the implied sign-in.
SpaceAccount space_account_for_provider(const Space& space, domain::Provider provider, std::optional<Uuid> account) {
  if (account) return {account, false};
  if (auto it = space.default_accounts.find(provider); it != space.default_accounts.end()) return {it->second, true};
  return {};
}

[[nodiscard]] Checked resolve_space_account(const AppState& state, const Principal& principal, const Space& space,
                              domain::Provider provider, std::optional<Uuid> account) {
  // Stays null for principals that are neither user nor device. They then count as the owner
  // below, so only the space's coverage is tested for them.
  const Person* person = nullptr;
  if (principal.kind == Principal::Kind::User) {
    person = state.host_person();
    if (!person) return fail(std::string(kHostPersonMissing));
  } else if (principal.kind == Principal::Kind::Device) {
    person = state.person_with_device(principal.id);
    if (!person) return fail("This device is not assigned to a person");
  }
  std::optional<Uuid> chosen = space_account_for_provider(space, provider, account).account;
  // Needed for device principals too, because the host person owns any account without a sharing
  // entry.
  const Person* host = state.host_person();
  if (!host) return fail(std::string(kHostPersonMissing));

  Uuid owner = host->id;
  AccountScope scope;
  std::string label(kImpliedLabel);
  bool personal = true;
  if (chosen) {
    auto found = std::ranges::find(state.accounts, *chosen, &domain::Account::id);
    if (found == state.accounts.end()) return fail("This provider account no longer exists. Choose another account");
    if (found->provider != provider) return fail("This account belongs to another provider");
    if (auto it = state.account_sharing.find(*chosen); it != state.account_sharing.end()) {
      owner = it->second.owner;
      scope = it->second.scope;
    }
    label = found->label;
    personal = found->access == domain::AccountAccess::Native;
  }
  const Person* owner_person = state.person(owner);
  std::string owner_name = owner_person ? owner_person->name : "Someone";
  bool owner_in_space = space.members.contains(owner);
  bool principal_is_owner = !person || person->id == owner;

  if (personal && std::holds_alternative<AccountScope::OnlyMe>(scope.v)) {
    // Comes before the owner shortcut, so even the owner is refused in a space they don't belong
    // to.
    if (!owner_in_space) {
      return fail(fmt::format("{} is {}'s personal sign-in, and {} is not in “{}”. Choose an available account", label,
                              owner_name, owner_name, space.name));
    }
    if (principal_is_owner) return {};
    return fail(fmt::format(
        "{} is {}'s personal sign-in, so only {} can run this agent. Choose another account, or ask {} to share this "
        "account with “{}”",
        label, owner_name, owner_name, owner_name, space.name));
  }

  const auto* spaces = std::get_if<AccountScope::Spaces>(&scope.v);
  const auto* people = std::get_if<AccountScope::People>(&scope.v);
  bool lists_space = spaces && spaces->ids.contains(space.id);
  // Coverage asks whether the account may be used in this space at all, not by whom. If an outside
  // owner shares with person B, and B and C are members, the space is covered for both, but C is
  // refused at the grant test below.
  bool covers = owner_in_space || lists_space ||
                (people && std::ranges::any_of(space.members, [&](const auto& m) { return people->ids.contains(m.first); }));
  if (!covers) {
    return fail(fmt::format("{} has not shared {} with “{}”. Choose another account", owner_name, label, space.name));
  }
  // Also returns for a null person, so the dereferences below are safe.
  if (principal_is_owner) return {};
  // The owner's membership covers the space but grants nothing to other members; they need the
  // space or themselves listed.
  bool granted = lists_space || (people && people->ids.contains(person->id));
  if (!granted) return fail(fmt::format("{} has not shared {} with you. Choose another account", owner_name, label));
  auto member = space.members.find(person->id);
  // A grant alone is not enough: a non-member and a member whose role lacks the capability get the
  // same refusal.
  if (member == space.members.end() || !member->second.capabilities().has(domain::SpaceCapability::UseSubscriptions)) {
    return fail(fmt::format("Your role in “{}” cannot use subscriptions other people shared", space.name));
  }
  return {};
}

[[nodiscard]] Checked check_agent_space_account(const AppState& state, const Principal& principal, Uuid agent) {
  // With no people recorded there is no ownership to judge, so the check passes before the agent
  // is even looked up.
  if (state.people.empty()) return {};
  const domain::Agent* a = state.agent(agent);
  if (!a) return fail("Agent is unavailable");
  const Space* space = state.agent_space(agent);
  if (!space) return fail("The agent's space is unavailable");
  return resolve_space_account(state, principal, *space, a->config.provider, a->config.account);
}

[[nodiscard]] Checked ensure_guest_account_sharing(AppState& state, Uuid account, std::string_view user) {
  if (state.people.empty()) return {};
  auto person = std::ranges::find_if(state.people, [&](const Person& p) { return p.account_user == user; });
  if (person == state.people.end()) return fail("The account owner is not a known person");
  // An existing entry is left untouched, so repeating the call never resets an owner or a scope
  // already chosen.
  state.account_sharing.try_emplace(account, domain::AccountSharing{.owner = person->id, .scope = {}});
  return {};
}

bool account_usable_by_person(const AccountUseContext& context, const domain::Account& account) {
  const AppState& state = *context.state;
  std::optional<Uuid> owner = state.account_owner(account.id);
  if (owner && context.person && *owner == context.person->id) return true;
  // An account already in use stays usable even if no space would accept it now.
  if (context.in_use.contains(account.id)) return true;
  return std::ranges::any_of(context.spaces, [&](const Space* space) {
    // Passing the account id explicitly keeps space defaults out of the answer. One accepting
    // space is enough, and an empty list gives false.
    return resolve_space_account(state, *context.principal, *space, account.provider, account.id).has_value();
  });
}

}  // namespace zintu::access
