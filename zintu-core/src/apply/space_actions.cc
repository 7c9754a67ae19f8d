// The reducer's cases for spaces and people actions. The commit has already
// checked membership, capabilities and desktop roles for the command as a
// whole; these cases add the rules of each action: who acts (only people
// manage spaces), the name checks, the limits, and the rules of handing on
// access (nobody gives more than they hold, only owners make owners, a space
// keeps an owner).

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "access/lookup.h"
#include "apply/cases.h"
#include "zintu/access/provider_access.h"
#include "zintu/deletion/deletion.h"
#include "zintu/spaces/spaces.h"

namespace zintu::apply {

using commands::Action;
using domain::AppState;
using domain::Person;
using domain::Space;
using domain::SpaceMember;
using domain::SpaceRole;
using spaces::kMaxOverrides;
using spaces::kMaxSpaceMembers;

namespace {

// The bound is inclusive and applies to one set of identifiers: 128 entries pass and 129 are
// refused.
constexpr std::size_t kMaxScopeEntries = 128;

[[nodiscard]] std::expected<const Person*, AppError> acting_person(const Case& c) {
  const Person* person = spaces::acting_person(c.state, c.principal);
  if (person == nullptr) return fail("Only people can manage spaces");
  return person;
}

[[nodiscard]] std::expected<Space*, AppError> existing_space(AppState& state, Uuid id) {
  // The pointer leads into the spaces list. Look the space up again after any step that may move
  // that list.
  Space* space = state.space(id);
  if (space == nullptr) return fail("Space is unavailable");
  return space;
}

// A member's flags (member set, with its effective capabilities) are within
// the actor's rights when the actor is a member holding every one of them.
bool capabilities_within(const domain::Capabilities& flags, const access::SpaceRights& rights) {
  // Someone who is not a member fails even when the flags asked about are all unset, a case the
  // loop below would let through.
  if (!rights.member) return false;
  for (int i = 0; i < domain::kSpaceCapabilityCount; ++i) {
    // A subset test: flags 1 and 3 are within rights 1, 2 and 3, but not within rights 1 and 2.
    if (flags.flags[i] && !rights.capabilities.flags[i]) return false;
  }
  return true;
}

bool is_owner(const Space& space, Uuid person) {
  auto member = space.members.find(person);
  return member != space.members.end() && member->second.role == SpaceRole::Owner;
}

bool has_other_owner(const Space& space, Uuid person) {
  // Leaves the named person out, so the answer holds for the space after that person is gone or
  // demoted. With owners A and B it is true for either; with A alone it is false for A.
  return std::ranges::any_of(space.members,
                             [&](const auto& m) { return m.first != person && m.second.role == SpaceRole::Owner; });
}

// Whether the actor may touch an existing member: it holds every right the
// member holds, and only an owner touches an owner.
bool may_touch(const Case& c, const Space& space, Uuid actor, const SpaceMember& member) {
  const access::SpaceRights rights = access::detail::principal_space_access(c.state, c.principal, space.id);
  // Compares effective capabilities, overrides included, so a member with a modest role but extra
  // overrides can still be out of the actor's reach.
  if (!capabilities_within(member.capabilities(), rights)) return false;
  return member.role != SpaceRole::Owner || is_owner(space, actor);
}

template <typename T>
[[nodiscard]] std::expected<void, AppError> check_scope_ids(const std::set<Uuid>& ids, const char* too_many, const char* missing,
                                              T exists) {
  // The size is tested first, so an oversized set is refused without any lookups. An empty set
  // passes.
  if (ids.size() > kMaxScopeEntries) return fail(too_many);
  for (const Uuid& id : ids) {
    if (!exists(id)) return fail(missing);
  }
  return {};
}

}  // namespace

[[nodiscard]] Outcome apply_case(Case& c, const Action::CreateSpace& action) {
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  if (c.state.desktop(action.desktop) == nullptr) return fail("Desktop is unavailable");
  auto name = spaces::check_name(action.name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto created = spaces::create_space(c.state, action.desktop, std::move(*name), action.color, (*actor)->id, false);
  if (!created) return std::unexpected(std::move(created.error()));
  // Hands the caller what create_space reports as created.
  c.receipt.created = std::move(*created);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UpdateSpace& action) {
  // The name is checked before the space is touched, so a refused name changes neither name nor
  // colour. What gets stored is the value check_name returns, not the raw input.
  auto name = spaces::check_name(action.name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto space = existing_space(c.state, action.space);
  if (!space) return std::unexpected(std::move(space.error()));
  (*space)->name = std::move(*name);
  (*space)->color = action.color;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetSpaceLayout& action) {
  auto space = existing_space(c.state, action.space);
  if (!space) return std::unexpected(std::move(space.error()));
  (*space)->layout = action.layout;
  // The default space is what the desktop shows; their layouts move together.
  if ((*space)->default_) {
    domain::Desktop* desktop = c.state.desktop((*space)->desktop);
    if (desktop == nullptr) return fail("Desktop is unavailable");
    desktop->layout = action.layout;
  }
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RemoveSpace& action) {
  return deletion::remove_space(c.state, action.space, c.receipt);
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::ShareSpace& action) {
  if (action.overrides.size() > kMaxOverrides) return fail("too many capability overrides");
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  const Uuid actor_id = (*actor)->id;
  auto found = existing_space(c.state, action.space);
  if (!found) return std::unexpected(std::move(found.error()));
  const Space& space = **found;
  // Copied out because join_desktop below can move the spaces list, after which the reference to
  // the space must not be used.
  const Uuid desktop = space.desktop;
  const Person* person = c.state.person(action.person);
  if (person == nullptr) return fail("This person is not known on this computer");

  // Built once, so the capabilities judged below are exactly those stored at the end.
  const SpaceMember wanted{action.role, action.overrides};
  auto current = space.members.find(action.person);
  const bool is_member = current != space.members.end();

  // A desktop admin manages the desktop's spaces without the delegation rules.
  if (!access::detail::principal_desktop_membership(c.state, c.principal, desktop)) {
    // The capability test alone would not stop this: a member who is not an owner may hold every
    // flag and still must not hand out the owner role.
    if (action.role == SpaceRole::Owner && !is_owner(space, actor_id)) return fail("Only an owner can add another owner");
    const access::SpaceRights rights = access::detail::principal_space_access(c.state, c.principal, space.id);
    // Measures the access being given, not what the person already has. Someone holding flags 1
    // and 2 cannot share flag 3, whether through the role or through an override.
    if (!capabilities_within(wanted.capabilities(), rights)) {
      return fail("You can share only the access you have yourself");
    }
    // People may change their own entry without this test, but the two rules above still bind
    // them, so they can lower their access and not raise it.
    if (is_member && action.person != actor_id && !may_touch(c, space, actor_id, current->second)) {
      return fail("You cannot change the access of someone with more access than you");
    }
    // Past this point an actor under the delegation rules is sharing with someone already on the
    // desktop. Only an actor exempt from those rules can bring in a new person through the join
    // below.
    if (!person->desktops.contains(desktop)) {
      return fail(fmt::format("Ask a desktop admin to add {} to this desktop first", person->name));
    }
  }
  // Stands outside the delegation rules and so binds everyone. A sole owner cannot be given a
  // lesser role, while one of two owners can.
  if (is_member && current->second.role == SpaceRole::Owner && action.role != SpaceRole::Owner &&
      !has_other_owner(space, action.person)) {
    return fail("Add another owner before changing the last owner's role");
  }

  // Joining may create a personal space, which moves the spaces list.
  auto created = spaces::join_desktop(c.state, action.person, desktop, domain::DesktopRole::Member, false, true);
  if (!created) return std::unexpected(std::move(created.error()));
  // The first lookup's pointer may no longer be valid after the join, so the space is found afresh
  // before it is written.
  auto again = existing_space(c.state, action.space);
  if (!again) return std::unexpected(std::move(again.error()));
  (*again)->members[action.person] = wanted;
  // Counted after the write, so changing an existing member in a full space passes: the size stays
  // at the limit. A new member would take it one over and is refused.
  if ((*again)->members.size() > kMaxSpaceMembers) return fail("This space has reached its member limit");
  c.receipt.created = std::move(*created);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::UnshareSpace& action) {
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  const Uuid actor_id = (*actor)->id;
  auto found = existing_space(c.state, action.space);
  if (!found) return std::unexpected(std::move(found.error()));
  Space& space = **found;
  auto member = space.members.find(action.person);
  if (member == space.members.end()) return fail("This person is not a member of this space");
  // Leaving needs no rights; removing someone else needs at least their access.
  if (action.person != actor_id && !access::detail::principal_desktop_membership(c.state, c.principal, space.desktop) &&
      !may_touch(c, space, actor_id, member->second)) {
    return fail("You cannot remove someone with more access than you");
  }
  // Also binds people who leave by themselves and actors exempt from the access test, so a space
  // does not lose its last owner this way.
  if (member->second.role == SpaceRole::Owner && !has_other_owner(space, action.person)) {
    return fail("Add another owner before removing the last owner");
  }
  space.members.erase(member);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetSpaceDefaultAccount& action) {
  // An agent must not choose which account its own space bills.
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  auto space = existing_space(c.state, action.space);
  if (!space) return std::unexpected(std::move(space.error()));
  // No account means the space's choice for this provider is cleared. That needs no account check,
  // and clearing a choice that was never made succeeds.
  if (!action.account) {
    (*space)->default_accounts.erase(action.provider);
    return {};
  }
  // The account must resolve for this actor in this space before it becomes the default; on
  // failure the previous default stays.
  if (auto ok = access::resolve_space_account(c.state, c.principal, **space, action.provider, action.account); !ok) {
    return ok;
  }
  (*space)->default_accounts[action.provider] = *action.account;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetAccountSharing& action) {
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  auto account = std::ranges::find(c.state.accounts, action.account, &domain::Account::id);
  if (account == c.state.accounts.end()) return fail("Account is unavailable");
  // The owner is kept apart from the account record, so an account can exist without a known
  // owner. Nobody can change its sharing then.
  auto sharing = c.state.account_sharing.find(action.account);
  if (sharing == c.state.account_sharing.end()) return fail("Account owner is unknown");
  if (sharing->second.owner != (*actor)->id) {
    // The owner's record may be gone, in which case the message falls back to a general word
    // instead of a name.
    const Person* owner = c.state.person(sharing->second.owner);
    return fail(fmt::format("Only {} can change who uses {}", owner ? owner->name : "Someone", account->label));
  }
  using Scope = domain::AccountScope;
  // Every listed identifier must exist now. A scope that is neither of these two kinds is stored
  // without this check.
  if (const auto* people = std::get_if<Scope::People>(&action.scope.v)) {
    auto ok = check_scope_ids(people->ids, "Choose fewer people", "A chosen person is unavailable",
                              [&](Uuid id) { return c.state.person(id) != nullptr; });
    if (!ok) return ok;
  } else if (const auto* spaces_scope = std::get_if<Scope::Spaces>(&action.scope.v)) {
    auto ok = check_scope_ids(spaces_scope->ids, "Choose fewer spaces", "A chosen space is unavailable",
                              [&](Uuid id) { return c.state.space(id) != nullptr; });
    if (!ok) return ok;
  }
  // Replaces the whole scope, so people or spaces left out of the new set lose their place in it.
  sharing->second.scope = action.scope;
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::AddPerson& action) {
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  auto name = spaces::check_name(action.name);
  if (!name) return std::unexpected(std::move(name.error()));
  // Tested before create_person, so an unknown desktop does not leave behind a person who belongs
  // nowhere.
  if (c.state.desktop(action.desktop) == nullptr) return fail("Desktop is unavailable");
  auto person = spaces::create_person(c.state, *name, std::nullopt);
  if (!person) return std::unexpected(std::move(person.error()));
  auto joined = spaces::join_desktop(c.state, *person, action.desktop, domain::DesktopRole::Member, false, true);
  if (!joined) return std::unexpected(std::move(joined.error()));
  c.created(domain::EntityId::Kind::Person, *person);
  // Appended rather than assigned, so that what the receipt already holds is kept.
  c.receipt.created.insert(c.receipt.created.end(), joined->begin(), joined->end());
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::RenamePerson& action) {
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  // Only a device is held to its own person's name. Other principals that act as a person may
  // rename others.
  if (c.principal.kind == domain::Principal::Kind::Device && action.person != (*actor)->id) {
    return fail("You can rename only yourself");
  }
  auto name = spaces::check_name(action.name);
  if (!name) return std::unexpected(std::move(name.error()));
  Person* person = c.state.person(action.person);
  if (person == nullptr) return fail("Person is unavailable");
  person->name = std::move(*name);
  return {};
}

[[nodiscard]] Outcome apply_case(Case& c, const Action::SetDesktopRole& action) {
  auto actor = acting_person(c);
  if (!actor) return std::unexpected(std::move(actor.error()));
  Person* person = c.state.person(action.person);
  if (person == nullptr) return fail("Person is unavailable");
  const Person* host = c.state.host_person();
  // Refuses every change for the host, even one that would give the admin role again.
  if (host != nullptr && host->id == person->id) return fail("The host stays an admin of every desktop");

  if (action.role) {
    // A membership of a desktop that does not exist would be refused by the
    // whole-state check with a message nobody can act on.
    if (c.state.desktop(action.desktop) == nullptr) return fail("Desktop is unavailable");
    // An admin can create spaces whatever the action says: Admin with the flag off is stored as
    // on, while another role keeps the flag as given.
    const bool create_spaces = *action.role == domain::DesktopRole::Admin || action.create_spaces;
    // Someone already on the desktop only has the membership replaced. There is no join, so
    // nothing is added to the receipt.
    if (auto m = person->desktops.find(action.desktop); m != person->desktops.end()) {
      m->second = domain::DesktopMembership{*action.role, create_spaces};
      return {};
    }
    auto joined = spaces::join_desktop(c.state, action.person, action.desktop, *action.role, create_spaces, true);
    if (!joined) return std::unexpected(std::move(joined.error()));
    c.receipt.created = std::move(*joined);
    return {};
  }

  // No role means removal from the desktop. All its spaces are tested before the first member is
  // erased, so a refusal at the third space leaves the first two as they were.
  for (const Space& space : c.state.spaces) {
    if (space.desktop == action.desktop && is_owner(space, action.person) && !has_other_owner(space, action.person)) {
      return fail(fmt::format("Remove {}'s spaces or add another owner to “{}” first", person->name, space.name));
    }
  }
  for (Space& space : c.state.spaces) {
    // Erasing someone who is not a member does nothing, so the loop needs no membership test.
    // Spaces of other desktops keep the person.
    if (space.desktop == action.desktop) space.members.erase(action.person);
  }
  person->desktops.erase(action.desktop);
  return {};
}

}  // namespace zintu::apply
