// The whole-state rules of people and spaces, and what a deleted desktop
// leaves behind in them.

#include <algorithm>
#include <set>
#include <utility>

#include "spaces/state_rules.h"

#include "validation/state_index.h"
#include "zintu/spaces/spaces.h"
#include "zintu/validation/validation.h"

namespace zintu::spaces {

using domain::AppState;

namespace {

// These limits are inclusive: exactly 512 devices pass and 513 fail.
constexpr std::size_t kMaxPersonDevices = 512;
constexpr std::size_t kMaxDirectoryShares = 1024;
constexpr std::size_t kMaxDirectoryIdentities = 1536;
constexpr std::size_t kMaxScopeIds = 128;

using Result = std::expected<void, AppError>;

using validation::StateIndex;

// Both sets span the whole loop, so they catch an account user or a device repeated across
// different people, which looking at one person at a time would miss.
[[nodiscard]] Result check_people(const AppState& state, const StateIndex& index) {
  // The views point at strings inside the state, which stays unmodified for the length of this
  // call.
  std::set<std::string_view> account_users;
  std::set<Uuid> held_devices;
  for (const domain::Person& person : state.people) {
    if (auto ok = validation::validate_text(person.name, kMaxNameBytes, true); !ok) return std::unexpected(ok.error());
    if (person.account_user) {
      if (auto ok = validation::validate_text(*person.account_user, kMaxNameBytes, true); !ok) {
        return std::unexpected(ok.error());
      }
      if (!account_users.insert(*person.account_user).second) return fail("duplicate directory person");
    }
    if (person.devices.size() > kMaxPersonDevices) return fail("too many person devices");
    for (Uuid device : person.devices) {
      if (!index.device(device)) return fail("person device missing");
      if (!held_devices.insert(device).second) return fail("device belongs to more than one person");
    }
    std::size_t administered = 0;
    // Each desktop is confirmed to exist before its role is counted, so a stale Admin entry cannot
    // make up for a desktop the host is missing.
    for (const auto& [desktop, membership] : person.desktops) {
      if (!index.desktop(desktop)) return fail("person desktop missing");
      if (membership.role == domain::DesktopRole::Admin) ++administered;
    }
    // Each membership names a desktop of its own: as many administered as
    // there are desktops is every desktop, when no two share an identifier.
    // Short of that, the desktops are looked up one by one, which also
    // decides the case of a shared identifier as it always did.
    if (person.host && administered != state.desktops.size()) {
      // With three desktops and two Admin memberships, this loop reaches the desktop that has no
      // entry, or one with a lesser role, and fails there.
      for (const domain::Desktop& desktop : state.desktops) {
        auto it = person.desktops.find(desktop.id);
        if (it == person.desktops.end() || it->second.role != domain::DesktopRole::Admin) {
          return fail("the host administers every desktop");
        }
      }
    }
  }
  return {};
}

// The first pass counts spaces per desktop and the second judges each desktop by its counts. Only
// then are the spaces examined one by one, so a wrong number of default spaces is reported before
// any fault inside a single space.
[[nodiscard]] Result check_spaces(const AppState& state, const StateIndex& index) {
  struct Tally {
    std::size_t count = 0, defaults = 0;
  };
  validation::IdMap<Tally> per_desktop;
  for (const domain::Space& space : state.spaces) {
    // Indexing creates a zeroed tally on first use. A space that names an unknown desktop is
    // tallied as well, but the desktop loop does not visit that entry; the lookup in the last loop
    // rejects it.
    Tally& tally = per_desktop[space.desktop];
    ++tally.count;
    if (space.default_) ++tally.defaults;
  }
  for (const domain::Desktop& desktop : state.desktops) {
    auto it = per_desktop.find(desktop.id);
    const Tally tally = it == per_desktop.end() ? Tally{} : it->second;
    if (tally.count > kMaxSpacesPerDesktop) return fail("too many spaces");
    // Four spaces with one default pass, provided the limit allows four. Two defaults fail, and so
    // does a desktop whose spaces are all ordinary.
    if (tally.count == 0 || tally.defaults != 1) return fail("each desktop needs one default space");
  }
  for (const domain::Space& space : state.spaces) {
    const domain::Desktop* desktop = index.desktop(space.desktop);
    if (desktop == nullptr) return fail("space desktop missing");
    if (auto ok = validation::validate_text(space.name, kMaxNameBytes, true); !ok) return std::unexpected(ok.error());
    // The comparison works in both directions: a default space must use the desktop's main agent,
    // and any other space must not.
    if ((space.main_agent == desktop->main_agent) != space.default_) {
      return fail("default space must anchor the desktop main agent");
    }
    // The main agent of a default space carries no space id of its own, so this test relies on the
    // index resolving such an agent to its desktop's default space.
    if (index.agent_space_id(space.main_agent) != space.id) return fail("space main agent belongs elsewhere");
    if (space.members.empty() || space.members.size() > kMaxSpaceMembers) return fail("invalid space membership");
    if (std::ranges::none_of(space.members, [](const auto& m) { return m.second.role == domain::SpaceRole::Owner; })) {
      return fail("a space needs an owner");
    }
    for (const auto& [person_id, member] : space.members) {
      if (member.overrides.size() > kMaxOverrides) return fail("too many capability overrides");
      const domain::Person* person = index.person(person_id);
      if (person == nullptr) return fail("space member missing");
      // Membership of a space rests on membership of its desktop, which is why join_desktop
      // records the desktop first.
      if (!person->desktops.contains(space.desktop)) return fail("space member has not joined the desktop");
    }
    // A personal space must name an existing person and cannot be the desktop's default space.
    if (space.personal && (space.default_ || !index.person(*space.personal))) {
      return fail("invalid personal space");
    }
    for (const auto& [provider, account] : space.default_accounts) {
      // Default accounts are keyed by provider, so an account that exists but belongs to a
      // different provider is refused too.
      const domain::Account* found = index.account(account);
      if (found == nullptr || found->provider != provider) return fail("invalid space default account");
    }
  }
  return {};
}

[[nodiscard]] Result check_agents_and_groups(const AppState& state, const StateIndex& index) {
  for (const domain::Agent& agent : state.agents) {
    if (agent.space) {
      const domain::Space* space = index.space(*agent.space);
      if (space == nullptr) return fail("agent space missing");
      // An agent may name only a non-default space on its own desktop. Agents of the default space
      // leave the field unset, as add_desktop does.
      if (space->desktop != agent.desktop || space->default_) return fail("invalid agent space");
    }
    // The resolved spaces are compared, not the raw fields, so a parent and child must end up in
    // the same space however each one's space is determined.
    if (agent.parent && index.agent_space_id(*agent.parent) != index.agent_space_id(agent.id)) {
      return fail("cross-space parent");
    }
  }
  // Every member is compared with the first one, which is enough to show that all are equal. An
  // empty group passes, and the early return also keeps front() from being called on an empty
  // vector.
  const auto one_space = [&](const std::vector<Uuid>& members) {
    if (members.empty()) return true;
    const std::optional<Uuid> first = index.agent_space_id(members.front());
    return std::ranges::all_of(members, [&](Uuid m) { return index.agent_space_id(m) == first; });
  };
  for (const domain::Channel& channel : state.channels) {
    if (!one_space(channel.members)) return fail("group members must share a space");
  }
  for (const domain::Team& team : state.teams) {
    if (!one_space(team.members)) return fail("group members must share a space");
  }
  return {};
}

[[nodiscard]] Result check_directory_shares(const AppState& state, const StateIndex& index) {
  const domain::ProviderAccountState& directory = state.provider_accounts;
  std::size_t shares = 0;
  // The limit covers all spaces together: 600 shares in one space and 500 in another make 1100,
  // which exceeds 1024 and fails.
  for (const auto& [space, members] : directory.space_memberships) shares += members.size();
  if (shares > kMaxDirectoryShares) return fail("too many account space shares");
  if (directory.directory_grants.size() > kMaxDirectoryIdentities) return fail("too many directory identities");

  for (const auto& [space_id, members] : directory.space_memberships) {
    const domain::Space* space = index.space(space_id);
    if (space == nullptr) return fail("directory space missing");
    const auto bases = directory.space_bases.find(space_id);
    for (const auto& [user, member] : members) {
      // The user is stored as text, so it is checked to be a well-formed id before it is used to
      // find the person.
      if (!Uuid::parse(user)) return fail("invalid directory user");
      const domain::Person* person = index.person_of_account_user(user);
      if (person == nullptr) return fail("directory person missing");
      if (!person->desktops.contains(space->desktop)) return fail("directory person has not joined the desktop");
      if (member.overrides.size() > kMaxOverrides) return fail("too many capability overrides");
      // A share cannot pass on what only the account's owner may do on this machine.
      const domain::Capabilities caps = member.capabilities();
      // The test uses the computed capabilities instead of the override map, so what matters is
      // the member's resulting rights.
      if (caps.has(domain::SpaceCapability::ApprovePermissions) || caps.has(domain::SpaceCapability::LocalComputer)) {
        return fail("directory sharing exceeds account authority");
      }
      if (bases != directory.space_bases.end()) {
        auto base = bases->second.find(user);
        // A space may have no bases, a user may have no entry among them, and an entry may be
        // empty. All three are accepted, and only a base that is present has its override count
        // checked.
        if (base != bases->second.end() && base->second && base->second->overrides.size() > kMaxOverrides) {
          return fail("too many capability overrides");
        }
      }
    }
  }
  return {};
}

// Accounts and sharing records are checked against each other in both directions: every account
// needs a record, and every record needs an existing account and owner.
[[nodiscard]] Result check_accounts_and_usage(const AppState& state, const StateIndex& index) {
  for (const domain::Account& account : state.accounts) {
    if (!state.account_sharing.contains(account.id)) return fail("account owner missing");
  }
  for (const auto& [account, sharing] : state.account_sharing) {
    if (!index.account(account)) return fail("shared account missing");
    if (!index.person(sharing.owner)) return fail("account owner missing");
    // Scopes that hold neither spaces nor people, such as OnlyMe, have no ids to verify here. An
    // empty id set is accepted as well.
    if (const auto* spaces = std::get_if<domain::AccountScope::Spaces>(&sharing.scope.v)) {
      if (spaces->ids.size() > kMaxScopeIds ||
          !std::ranges::all_of(spaces->ids, [&](Uuid id) { return index.space(id) != nullptr; })) {
        return fail("invalid account space scope");
      }
    } else if (const auto* people = std::get_if<domain::AccountScope::People>(&sharing.scope.v)) {
      if (people->ids.size() > kMaxScopeIds ||
          !std::ranges::all_of(people->ids, [&](Uuid id) { return index.person(id) != nullptr; })) {
        return fail("invalid account people scope");
      }
    }
  }
  if (state.account_usage.size() > kMaxUsageRecords) return fail("too many usage records");
  // The person is part of the key, so one account may have a record without a person plus one for
  // each person. A second record for the same pair fails.
  std::set<std::pair<Uuid, std::optional<Uuid>>> seen;
  for (const domain::AccountUsage& usage : state.account_usage) {
    if (!index.account(usage.account)) return fail("usage account missing");
    if (usage.person && !index.person(*usage.person)) return fail("usage person missing");
    // A usage record cannot be newer than the state that contains it; a revision equal to the
    // state's own is allowed.
    if (usage.last_revision > state.revision || !seen.emplace(usage.account, usage.person).second) {
      return fail("invalid usage record");
    }
  }
  return {};
}

}  // namespace

// The index must describe this same state, since every lookup below trusts it. The checks stop at
// the first failure, so their order decides which message the caller sees.
[[nodiscard]] std::expected<void, AppError> check_people_and_spaces(const AppState& state, const StateIndex& index) {
  if (state.people.empty()) {
    // A state without people is what migrate_to_spaces takes as its input, so it is valid as long
    // as it holds no spaces, sharing records, usage records or agents tied to a space.
    const bool refers_to_spaces =
        !state.spaces.empty() || !state.account_sharing.empty() || !state.account_usage.empty() ||
        std::ranges::any_of(state.agents, [](const domain::Agent& a) { return a.space.has_value(); });
    if (refers_to_spaces) return fail("spaces require people");
    return {};
  }
  if (state.people.size() > kMaxPeople) return fail("too many people");
  // Counting catches both a missing host and a second one. Code such as create_default_space takes
  // the first host it finds and depends on there being just one.
  if (std::ranges::count_if(state.people, [](const domain::Person& p) { return p.host; }) != 1) {
    return fail("exactly one host person required");
  }
  if (auto ok = check_people(state, index); !ok) return ok;
  if (auto ok = check_spaces(state, index); !ok) return ok;
  if (auto ok = check_agents_and_groups(state, index); !ok) return ok;
  if (auto ok = check_directory_shares(state, index); !ok) return ok;
  return check_accounts_and_usage(state, index);
}

// Builds an index for this single call; a caller that already has one can use the other overload
// and avoid the extra work.
[[nodiscard]] std::expected<void, AppError> check_people_and_spaces(const AppState& state) {
  return check_people_and_spaces(state, StateIndex(state));
}

// This clears only people, spaces, directory records and sharing scopes. The desktop record and
// its agents are left for the caller to remove: an agent that still names an erased space fails
// check_agents_and_groups.
void forget_desktop_in_spaces(AppState& state, Uuid desktop) {
  // The ids are gathered before the spaces are erased, because directory records and sharing
  // scopes refer to a space by id and say nothing about its desktop.
  std::set<Uuid> gone;
  for (const domain::Space& space : state.spaces) {
    if (space.desktop == desktop) gone.insert(space.id);
  }
  std::erase_if(state.spaces, [&](const domain::Space& s) { return s.desktop == desktop; });
  domain::ProviderAccountState& directory = state.provider_accounts;
  for (Uuid space : gone) {
    directory.space_memberships.erase(space);
    directory.space_bases.erase(space);
  }
  for (auto& [holder, desktops] : directory.directory_grants) desktops.erase(desktop);
  // Memberships have to go as well, or check_people would report a person's desktop as missing.
  for (domain::Person& person : state.people) person.desktops.erase(desktop);
  for (auto& [account, sharing] : state.account_sharing) {
    if (auto* spaces = std::get_if<domain::AccountScope::Spaces>(&sharing.scope.v)) {
      // A scope that loses its last space stays a Spaces scope with no ids. It does not turn into
      // a wider kind of sharing, and it still passes validation.
      std::erase_if(spaces->ids, [&](Uuid id) { return gone.contains(id); });
    }
  }
}

}  // namespace zintu::spaces
