// The account directory merged into people, desktop memberships and spaces.

#include "zintu/spaces/directory.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "zintu/spaces/spaces.h"
#include "zintu/validation/validation.h"

namespace zintu::spaces {

using domain::AppState;
using domain::Person;
using domain::Space;
using domain::SpaceCapability;
using domain::SpaceMember;
using domain::SpaceRole;

namespace {

using Triple = std::array<bool, 3>;
// Positions in a grant triple. The same order is used in the grants kept in
// provider_accounts.directory_grants, so changing it would change the meaning of stored triples.
constexpr std::size_t kControl = 0;
constexpr std::size_t kConfigure = 1;
constexpr std::size_t kOwnerAccounts = 2;

// Not the host, no directory user, exactly one device.
bool is_device_only(const Person& person) {
  return !person.host && !person.account_user && person.devices.size() == 1;
}

// The pointer leads into state.people and may not survive adding or removing a person. A person
// without a directory user never matches, as an empty optional equals no text.
Person* person_with_user(AppState& state, std::string_view user) {
  auto it = std::ranges::find_if(state.people, [&](const Person& p) { return p.account_user == user; });
  return it == state.people.end() ? nullptr : &*it;
}

bool owns_space(const Space& space, Uuid person) {
  auto it = space.members.find(person);
  return it != space.members.end() && it->second.role == SpaceRole::Owner;
}

// Whether anything of the state still names the person, so that removing it
// would leave a dangling reference.
bool person_referenced(const AppState& state, Uuid person) {
  // Being a member of a space counts as a reference, so callers take away borrowed memberships
  // before they ask. The person's own devices do not count.
  const bool in_spaces = std::ranges::any_of(
      state.spaces, [&](const Space& s) { return s.personal == person || s.members.contains(person); });
  const bool in_sharing = std::ranges::any_of(state.account_sharing, [&](const auto& entry) {
    const domain::AccountSharing& sharing = entry.second;
    const auto* people = std::get_if<domain::AccountScope::People>(&sharing.scope.v);
    return sharing.owner == person || (people != nullptr && people->ids.contains(person));
  });
  const bool in_usage =
      std::ranges::any_of(state.account_usage, [&](const domain::AccountUsage& u) { return u.person == person; });
  return in_spaces || in_sharing || in_usage;
}

// Removes only the person's record. Callers check person_referenced first, or other records would
// keep an id that leads nowhere.
void remove_person(AppState& state, Uuid person) {
  std::erase_if(state.people, [&](const Person& p) { return p.id == person; });
}

// Owner entries stay, so a space never loses its owner this way.
void remove_non_owner_memberships(AppState& state, Uuid person) {
  for (Space& space : state.spaces) {
    auto it = space.members.find(person);
    if (it != space.members.end() && it->second.role != SpaceRole::Owner) space.members.erase(it);
  }
}

// The default-space member a grant triple stands for.
SpaceMember member_for(const AppState& state, const Triple& grant, Uuid desktop) {
  // Configure outranks control. {true, false, false} gives an Operator with UseSubscriptions
  // turned off, {true, true, true} an Editor without that override, and {false, false, false} a
  // Viewer. Overrides are written only when control is granted.
  SpaceMember member;
  member.role = grant[kConfigure] ? SpaceRole::Editor : grant[kControl] ? SpaceRole::Operator : SpaceRole::Viewer;
  if (grant[kControl]) {
    if (!grant[kOwnerAccounts]) member.overrides[SpaceCapability::UseSubscriptions] = false;
    const domain::Desktop* d = state.desktop(desktop);
    if (d != nullptr && d->local_computer_access) member.overrides[SpaceCapability::LocalComputer] = true;
  }
  return member;
}

// A directory person's own space on a desktop it was granted; none is made
// once the desktop is full of spaces.
[[nodiscard]] std::expected<void, AppError> ensure_personal_space(AppState& state, Uuid person_id, Uuid desktop) {
  // Makes repeated syncs harmless: a person who already has a personal space on this desktop gets
  // no second one.
  const bool has_one = std::ranges::any_of(
      state.spaces, [&](const Space& s) { return s.desktop == desktop && s.personal == person_id; });
  if (has_one) return {};
  const auto on_desktop = std::ranges::count_if(state.spaces, [&](const Space& s) { return s.desktop == desktop; });
  // A full desktop counts as success, so the grant itself still goes through without a personal
  // space.
  if (static_cast<std::size_t>(on_desktop) >= kMaxSpacesPerDesktop) return {};
  const Person* person = state.person(person_id);
  if (person == nullptr) return fail("Person is unavailable");
  auto created = create_space(state, desktop, person->name, person->color, person_id, true);
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

[[nodiscard]] std::expected<void, AppError> rename_person_from_directory(AppState& state, Uuid person_id, std::string_view name) {
  // Checked before anything is changed, so a refused name leaves both the person and the spaces as
  // they were.
  if (auto ok = validation::validate_text(name, kMaxNameBytes, true); !ok) return ok;
  Person* person = state.person(person_id);
  if (person == nullptr) return fail("Person is unavailable");
  // The old name is kept for the comparison below. When Ann becomes Anna, her personal space
  // called Ann is renamed too, while one called Lab keeps its name.
  std::string previous = std::exchange(person->name, std::string(name));
  // A personal space follows its person's name unless someone renamed it.
  for (Space& space : state.spaces) {
    if (space.personal == person_id && space.name == previous) space.name = std::string(name);
  }
  return {};
}

// Chooses the person an entry's device belongs to (step b and c of the sync).
[[nodiscard]] std::expected<Uuid, AppError> person_for_entry(AppState& state, const AccountDevice& entry,
                                                             std::optional<Uuid> holder, Uuid host) {
  // An entry without a user stays with whoever holds the device; a device nobody holds gets a new
  // person named after the entry.
  if (!entry.user_id) {
    if (holder) return *holder;
    return create_person(state, entry.name, std::nullopt);
  }
  const std::string& user = *entry.user_id;
  Uuid chosen;
  // The host's own user maps to the host person, whoever held the device until now.
  if (state.account_host && user == state.account_host->user_id) {
    chosen = host;
  } else {
    Person* held = holder ? state.person(*holder) : nullptr;
    // Decided before a person may be added below, since that can move the people in memory and
    // leave held pointing at nothing valid.
    const bool device_only = held != nullptr && is_device_only(*held);
    // Taking over the existing person keeps its id, and with it its memberships. This is possible
    // only while no other person has the user, so that two people never share one.
    if (device_only && person_with_user(state, user) == nullptr) {
      held->account_user = user;  // the device's own person becomes the directory person
      chosen = held->id;
    } else {
      // The entry's own name serves only when the directory gives no person name.
      auto found = find_or_add_directory_person(state, user, entry.person_name.value_or(entry.name));
      if (!found) return found;
      chosen = *found;
      // The user already had a person: the device-only one gives up what it was lent.
      if (device_only) remove_non_owner_memberships(state, *holder);
    }
  }
  // Applies to whichever person was chosen, the host included. Entries without a user have
  // returned before this point.
  if (entry.person_name) {
    if (auto ok = rename_person_from_directory(state, chosen, *entry.person_name); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return chosen;
}

// No value means no grant at all, which differs from a triple of three false flags: that one still
// makes its holder a Viewer.
std::optional<Triple> grant_of(const DirectoryGrants& grants, const std::string& principal, Uuid desktop) {
  auto holder = grants.find(principal);
  if (holder == grants.end()) return std::nullopt;
  auto it = holder->second.find(desktop);
  if (it == holder->second.end()) return std::nullopt;
  return it->second;
}

// Turns one principal's grant change on one desktop into default-space membership.
[[nodiscard]] std::expected<void, AppError> apply_grant_change(AppState& state, const std::string& principal, Uuid person_id,
                                                 Uuid desktop, const std::optional<Triple>& old_grant,
                                                 const std::optional<Triple>& new_grant) {
  // An unchanged grant does nothing, so a membership edited since the last sync is not overwritten
  // by it.
  if (old_grant && new_grant && *old_grant == *new_grant) return {};
  const Space* found = state.default_space(desktop);
  // A lost grant needs no work when the desktop has no default space, but a new or changed one
  // cannot be carried out.
  if (found == nullptr) {
    if (new_grant) return fail("granted desktop missing");
    return {};
  }
  // Only the id is used to write from here on, because making a personal space adds to
  // state.spaces and can leave found dangling.
  const Uuid space_id = found->id;
  auto& shares = state.provider_accounts.space_memberships;
  auto shared = shares.find(space_id);
  // True while an account share sets this principal's membership in the default space.
  const bool share_in_force = shared != shares.end() && shared->second.contains(principal);

  // Assigns the whole desktop membership, replacing one the person may already have there.
  auto join_as_member = [&]() -> std::expected<void, AppError> {
    Person* person = state.person(person_id);
    if (person == nullptr) return fail("Person is unavailable");
    person->desktops[desktop] = domain::DesktopMembership{domain::DesktopRole::Member, false};
    return {};
  };

  if (share_in_force) {
    // The share decides the membership while it lasts; the grant only changes
    // what the person returns to afterwards.
    auto& base = state.provider_accounts.space_bases[space_id][principal];
    // An empty base makes end_directory_membership remove the person when the share ends, instead
    // of restoring a role whose grant is gone.
    if (!new_grant) {
      base.reset();
      return {};
    }
    if (auto ok = join_as_member(); !ok) return ok;
    base = member_for(state, *new_grant, desktop);
    return {};
  }
  // An owner's entry is neither lowered by a grant nor removed when one is withdrawn.
  if (owns_space(*found, person_id)) return {};
  // Only the default-space membership goes. The desktop membership and a personal space made
  // earlier remain.
  if (!new_grant) {
    state.space(space_id)->members.erase(person_id);
    return {};
  }
  if (auto ok = join_as_member(); !ok) return ok;
  // Only people with a directory user get a space of their own; a device-only person just joins
  // the default space.
  if (state.person(person_id)->account_user) {
    if (auto ok = ensure_personal_space(state, person_id, desktop); !ok) return ok;
  }
  // Writes the entry afresh from the triple, so a changed grant also discards overrides left by
  // the earlier one.
  state.space(space_id)->members[person_id] = member_for(state, *new_grant, desktop);
  return {};
}

// Device-only people whose every device is revoked lose what they were lent,
// and go unless they still own a space or something else names them.
void drop_stale_device_people(AppState& state) {
  std::set<Uuid> revoked;
  for (const domain::Device& d : state.devices) {
    if (d.revoked) revoked.insert(d.id);
  }
  // Ids are collected first, since removing people while walking state.people would break the
  // loop.
  std::vector<Uuid> stale;
  for (const Person& p : state.people) {
    // People without devices are skipped explicitly, because all_of is true for an empty list and
    // would count them as fully revoked.
    if (p.host || p.account_user || p.devices.empty()) continue;
    if (std::ranges::all_of(p.devices, [&](Uuid d) { return revoked.contains(d); })) stale.push_back(p.id);
  }
  // Memberships go first for all of them; otherwise a borrowed membership would still count as a
  // reference and keep the person.
  for (Uuid person : stale) remove_non_owner_memberships(state, person);
  for (Uuid person : stale) {
    if (!person_referenced(state, person)) remove_person(state, person);
  }
}

}  // namespace

// The name is used only for a new person; one that is found keeps its present name.
[[nodiscard]] std::expected<Uuid, AppError> find_or_add_directory_person(AppState& state, std::string_view user,
                                                           std::string_view name) {
  if (const Person* found = person_with_user(state, user)) return found->id;
  return create_person(state, name, std::string(user));
}

// The key under which grants are stored: the directory user id recorded for the device, or
// "device:" and the device id when none is recorded. Devices of one user thus share a key and
// their grants are combined.
std::string directory_principal_text(const AppState& state, Uuid device) {
  auto it = state.provider_accounts.devices.find(device);
  if (it != state.provider_accounts.devices.end()) return it->second.user_id;
  return "device:" + device.to_string();
}

// Works out grants per principal and desktop from the device records. The result is empty when
// there are no devices, no account host, or no devices bound to that host.
DirectoryGrants legacy_directory_grants(const AppState& state) {
  DirectoryGrants out;
  if (state.devices.empty() || !state.account_host || state.account_host->devices.empty()) return out;
  const std::set<Uuid>& bound = state.account_host->devices;
  for (const domain::Device& device : state.devices) {
    // Revoked and unbound devices contribute nothing, not even an empty entry for their principal.
    if (device.revoked || !bound.contains(device.id)) continue;
    // Creates the principal's entry even if the device has no grants, so the principal is known to
    // have none.
    auto& grants = out[directory_principal_text(state, device.id)];
    auto entry = state.provider_accounts.devices.find(device.id);
    const domain::DirectoryProviderAccess* directory =
        entry == state.provider_accounts.devices.end() ? nullptr : &entry->second;
    for (const domain::DeviceGrant& grant : device.grants) {
      // These desktops are left out altogether, so no default-space membership comes from them.
      if (directory != nullptr && directory->space_only.contains(grant.desktop)) continue;
      // A new triple starts with three false flags. The entry alone is already a grant, at Viewer
      // level.
      Triple& flags = grants[grant.desktop];
      // Flags are only raised: several devices of one principal add up.
      std::optional<SpaceRole> legacy;
      if (directory != nullptr) {
        if (auto it = directory->legacy_roles.find(grant.desktop); it != directory->legacy_roles.end()) {
          legacy = it->second;
        }
      }
      // A recorded role takes the place of the device's own flags. Operator raises control only,
      // Editor and Owner raise control and configure, and Viewer raises neither. One device with
      // control and another with configure give their principal both.
      if (legacy) {
        flags[kControl] = flags[kControl] || *legacy != SpaceRole::Viewer;
        flags[kConfigure] = flags[kConfigure] || *legacy == SpaceRole::Owner || *legacy == SpaceRole::Editor;
      } else {
        flags[kControl] = flags[kControl] || grant.control;
        flags[kConfigure] = flags[kConfigure] || grant.configure_agents;
      }
      if (directory != nullptr && directory->owner_accounts.contains(grant.desktop)) flags[kOwnerAccounts] = true;
    }
  }
  return out;
}

// Stored grants win for a principal as a whole; the two sources are not mixed desktop by desktop.
// A stored empty map also counts and keeps the device-derived grants out.
DirectoryGrants merged_directory_grants(const AppState& state) {
  DirectoryGrants merged = state.provider_accounts.directory_grants;
  for (auto& [principal, grants] : legacy_directory_grants(state)) merged.try_emplace(principal, std::move(grants));
  return merged;
}

// First settles which person each device belongs to, then records the current grants, applies the
// differences from before, and lastly clears out stale device people. The caller must take before
// ahead of changing the device records, because the new grants are computed from them here. An
// error returns at once and undoes nothing.
[[nodiscard]] std::expected<void, AppError> sync_directory_people(AppState& state,
                                                                  std::span<const AccountDevice> devices,
                                                                  const DirectoryGrants& before) {
  // A state that keeps no people has nothing to bring in line, so this is a success.
  if (state.people.empty()) return {};
  const Person* host_person = state.host_person();
  if (host_person == nullptr) return fail("host person missing");
  const Uuid host = host_person->id;  // people may move in memory below; keep identifiers only

  std::map<std::string, Uuid> recorded;
  for (const AccountDevice& entry : devices) {
    // The holder's id and kind are read before person_for_entry, which may give that person a
    // directory user, after which it no longer counts as device-only, or may move the people in
    // memory.
    const Person* holder_person = state.person_with_device(entry.id);
    const std::optional<Uuid> holder = holder_person ? std::optional(holder_person->id) : std::nullopt;
    const bool holder_was_device_only = holder_person != nullptr && is_device_only(*holder_person);

    auto chosen = person_for_entry(state, entry, holder, host);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // Taken from everyone before it is given to the chosen person, so the device belongs to one
    // person only. The person is looked up after the choice because choosing may have added
    // someone.
    for (Person& p : state.people) p.devices.erase(entry.id);
    Person* person = state.person(*chosen);
    if (person == nullptr) return fail("Person is unavailable");
    person->devices.insert(entry.id);
    // A device-only person who lost its single device to someone else is removed, unless a space,
    // a sharing entry or a usage record still names it.
    if (holder && *holder != *chosen && holder_was_device_only && !person_referenced(state, *holder)) {
      remove_person(state, *holder);
    }
    // Several devices of one user lead to the same key, so that user's grants are applied once.
    // The last entry decides the person.
    recorded[directory_principal_text(state, entry.id)] = *chosen;
  }

  const DirectoryGrants legacy = legacy_directory_grants(state);
  // Only principals of the given devices are rewritten; others keep their stored grants. One
  // without current grants gets an empty map, which merged_directory_grants takes as an answer.
  for (const auto& [principal, person] : recorded) {
    auto it = legacy.find(principal);
    state.provider_accounts.directory_grants[principal] =
        it == legacy.end() ? std::map<Uuid, Triple>{} : it->second;
  }

  // Desktops come from both sides so that withdrawals are seen too. With D1 and D2 before and D2
  // and D3 now, D1 is withdrawn, D2 is compared and D3 is granted. The host is skipped, as its
  // access does not come from grants.
  for (const auto& [principal, person] : recorded) {
    if (person == host) continue;
    std::set<Uuid> desktops;
    for (const DirectoryGrants* grants : {&before, &legacy}) {
      if (auto it = grants->find(principal); it != grants->end()) {
        for (const auto& [desktop, flags] : it->second) desktops.insert(desktop);
      }
    }
    for (Uuid desktop : desktops) {
      if (auto ok = apply_grant_change(state, principal, person, desktop, grant_of(before, principal, desktop),
                                       grant_of(legacy, principal, desktop));
          !ok) {
        return ok;
      }
    }
  }

  // Runs after the grants, so memberships they have just given to people with only revoked devices
  // are taken back as well.
  drop_stale_device_people(state);
  return {};
}

// The list is the complete set of shares: one that is in force but not listed is ended. People are
// added and joined to desktops while the list is checked, and an error does not undo those already
// handled.
[[nodiscard]] std::expected<void, AppError> apply_account_space_shares(AppState& state,
                                                                       std::span<const AccountSpaceShare> shares) {
  if (shares.size() > kMaxAccountSpaceShares) return fail("too many account space shares");
  const Person* host_person = state.host_person();
  if (host_person == nullptr) return fail("host person missing");
  const Uuid host = host_person->id;

  using Shares = std::map<Uuid, std::map<std::string, SpaceMember>>;
  // Keyed by space and then by subject, in the same shape as the stored shares, so old and new can
  // be compared directly.
  Shares wanted;
  for (const AccountSpaceShare& share : shares) {
    if (!Uuid::parse(share.subject)) return fail("invalid account subject");
    if (auto ok = validation::validate_text(share.name, kMaxNameBytes, true); !ok) return ok;
    const Space* space = state.space(share.space);
    if (space == nullptr) return fail("shared space missing");
    // end_directory_membership restores members only in spaces the host owns, so a share is
    // accepted only where it can also be ended.
    if (!owns_space(*space, host)) return fail("account shares require a host-owned space");
    // Copied out because the calls below change the state, and the space pointer should not be
    // relied on after them.
    const Uuid desktop = space->desktop;
    auto person = find_or_add_directory_person(state, share.subject, share.name);
    if (!person) return std::unexpected(std::move(person.error()));
    // Writing the share's role over the host's entry would take away its ownership of the space.
    if (*person == host) return fail("host ownership cannot be replaced by a directory share");
    if (auto ok = rename_person_from_directory(state, *person, share.name); !ok) return ok;
    auto joined = join_desktop(state, *person, desktop, domain::DesktopRole::Member, false, false);
    if (!joined) return std::unexpected(std::move(joined.error()));
    // A share never passes on what only the host may allow on this machine.
    SpaceMember member{share.role,
                       {{SpaceCapability::ApprovePermissions, false}, {SpaceCapability::LocalComputer, false}}};
    // emplace does not replace an existing entry, so naming the same subject twice for one space
    // is reported instead of one role silently winning.
    if (!wanted[share.space].emplace(share.subject, std::move(member)).second) {
      return fail("duplicate account space share");
    }
  }

  domain::ProviderAccountState& directory = state.provider_accounts;
  // The new shares are in force from here on; the old ones are kept aside to find what ended,
  // changed or began.
  const Shares previous = std::exchange(directory.space_memberships, wanted);
  auto previous_member = [&](Uuid space, const std::string& principal) -> const SpaceMember* {
    auto s = previous.find(space);
    if (s == previous.end()) return nullptr;
    auto m = s->second.find(principal);
    return m == s->second.end() ? nullptr : &m->second;
  };

  for (const auto& [space, members] : previous) {
    for (const auto& [principal, member] : members) {
      auto now = wanted.find(space);
      // Ended shares are dealt with before new ones are written, while their saved memberships are
      // still in space_bases.
      if (now == wanted.end() || !now->second.contains(principal)) {
        end_directory_membership(state, host, space, principal);
      }
    }
  }

  for (const auto& [space_id, members] : wanted) {
    for (const auto& [principal, member] : members) {
      const SpaceMember* before = previous_member(space_id, principal);
      // An unchanged share leaves the space's member entry alone, along with any edits made to it
      // since.
      if (before != nullptr && *before == member) continue;
      const Person* person = person_with_user(state, principal);
      if (person == nullptr) return fail("directory person missing");
      const Uuid person_id = person->id;
      // The membership is saved only when a share begins. When its role changes, the current entry
      // is the share's own, and saving that would lose the original. A Viewer shared as Operator
      // and later as Editor therefore returns to Viewer.
      if (before == nullptr) {
        std::optional<SpaceMember> base;
        if (const Space* space = state.space(space_id)) {
          // If the person was no member, an empty value is saved, and the end of the share removes
          // them again.
          if (auto it = space->members.find(person_id); it != space->members.end()) base = it->second;
        }
        directory.space_bases[space_id][principal] = std::move(base);
      }
      Space* space = state.space(space_id);
      if (space == nullptr) return fail("Space is unavailable");
      space->members[person_id] = member;
    }
  }

  // Only shares in force keep a saved membership.
  for (auto it = directory.space_bases.begin(); it != directory.space_bases.end();) {
    auto shared = wanted.find(it->first);
    if (shared != wanted.end()) {
      std::erase_if(it->second, [&](const auto& base) { return !shared->second.contains(base.first); });
    }
    // erase already returns the following entry, so the iterator must not be advanced as well. A
    // space whose last saved membership was dropped goes too.
    it = shared == wanted.end() || it->second.empty() ? directory.space_bases.erase(it) : std::next(it);
  }
  return {};
}

// Puts the person back to what they were in the space before the share: the saved membership if
// there is one, otherwise no member. An unknown principal, or a state without people, changes
// nothing.
void end_directory_membership(AppState& state, Uuid host_person, Uuid space_id, std::string_view principal) {
  if (state.people.empty()) return;
  const Person* person = person_with_user(state, principal);
  if (person == nullptr) return;
  const Uuid person_id = person->id;

  // The saved membership is moved out and its record erased before the space is looked at, so it
  // is used up even when the space is gone.
  std::optional<SpaceMember> base;
  auto& bases = state.provider_accounts.space_bases;
  if (auto space_bases = bases.find(space_id); space_bases != bases.end()) {
    if (auto it = space_bases->second.find(std::string(principal)); it != space_bases->second.end()) {
      base = std::move(it->second);
      space_bases->second.erase(it);
    }
    if (space_bases->second.empty()) bases.erase(space_bases);
  }

  Space* space = state.space(space_id);
  // When the host no longer owns the space, its members are left as they are.
  if (space == nullptr || !owns_space(*space, host_person)) return;
  if (base) {
    space->members[person_id] = std::move(*base);
  } else {
    space->members.erase(person_id);
  }
}

void reset_directory_memberships(AppState& state) {
  domain::ProviderAccountState& directory = state.provider_accounts;
  // Moved into a local copy, so no share counts as in force any more while the memberships are
  // being put back.
  const auto shares = std::exchange(directory.space_memberships, {});
  const Person* host_person = state.host_person();
  // Without a host person no ownership can be checked, so the memberships stay as they are and
  // only the directory records are cleared.
  if (host_person != nullptr) {
    const Uuid host = host_person->id;
    for (const auto& [space, members] : shares) {
      for (const auto& [principal, member] : members) end_directory_membership(state, host, space, principal);
    }
  }
  // Must come after the loop, which restores memberships from these records. Cleared earlier,
  // everyone with a share would simply be removed from the space.
  directory.space_bases.clear();
  directory.directory_grants.clear();
  // The host's directory user is set from the current account host, or cleared when there is none.
  // Other people keep theirs.
  for (Person& person : state.people) {
    if (!person.host) continue;
    person.account_user = state.account_host ? std::optional(state.account_host->user_id) : std::nullopt;
    break;
  }
}

}  // namespace zintu::spaces
