/*
 * Tables of calls pin down who may bill a provider account in a space and the exact text of a
 * refusal. AccountWorld adds four accounts to the people fixture, a test then edits sharing
 * records, memberships or the host flag, and resolve wraps one call into a row for expect_rows.
 * Rows hold the state by reference and run later, so the edits must come before expect_rows and
 * the world must outlive it. The other tests call the neighbouring functions directly: choosing an
 * account, checking an existing agent, recording a guest account's owner and listing usable
 * accounts.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "access/people_world.h"
#include "zintu/access/provider_access.h"

namespace zintu::access::space_accounts_test {
namespace {

using domain::AccountAccess;
using domain::AccountScope;
using domain::Provider;
using namespace testing;

// People, spaces and a few accounts: "Hana's Max" (Hana's personal sign-in),
// "Team key" (an API key of Hana's without a sharing record), "Quinn's key"
// (Quinn's API key shared with the people named per test), "Claude key" (of
// another provider).
struct AccountWorld : PeopleWorld {
  // The second argument lands in byte 14, so id(1, 0xac) is a different identifier from id(1),
  // which World gives to an agent.
  Uuid hana_max = id(1, 0xac), team_key = id(2, 0xac), quinn_key = id(3, 0xac), claude_key = id(4, 0xac);

  AccountWorld() {
    add(hana_max, "Hana's Max", AccountAccess::Native);
    add(team_key, "Team key", AccountAccess::Api);
    add(quinn_key, "Quinn's key", AccountAccess::Api);
    // The other three accounts keep the type's default provider. The rows ask for Codex unless
    // told otherwise, so this account is the one that can show a provider mismatch.
    add(claude_key, "Claude key", AccountAccess::Api).provider = Provider::Claude;
    // With this empty scope Quinn can use the key in Team, where Quinn is a member, but not in
    // Pat. Tests widen it by setting scope.v.
    s.account_sharing[quinn_key] = {.owner = quinn, .scope = {}};
  }

  // The reference is to the element just appended, so a field without a parameter can be set in
  // the same statement, as the constructor does with the provider.
  domain::Account& add(Uuid account, std::string label, AccountAccess access) {
    s.accounts.push_back(domain::Account{.id = account, .label = std::move(label), .access = access});
    return s.accounts.back();
  }
};

// The state is captured by reference and the rest by value, and the space is looked up when the
// row runs. It must exist in s, since the result is dereferenced unchecked. The name and the
// wanted text are views, so they must outlive the table; literals do.
Row resolve(std::string_view name, const domain::AppState& s, domain::Principal p, Uuid space,
            std::optional<Uuid> account, std::string_view want, Provider provider = Provider::Codex) {
  return {name,
          [&s, p, space, account, provider] { return resolve_space_account(s, p, *s.space(space), provider, account); },
          want};
}

// An account named by the caller wins over the space's default, and the flag tells which was
// taken. With id(9) as the Claude default, naming id(1) gives id(1) and false, while naming none
// gives id(9) and true.
TEST(SpaceAccount, ChoiceOfAccount) {
  domain::Space space;
  space.default_accounts[Provider::Claude] = id(9);
  auto pick = [&](Provider p, std::optional<Uuid> a) {
    SpaceAccount r = space_account_for_provider(space, p, a);
    return std::pair{r.account, r.from_default};
  };
  EXPECT_EQ(pick(Provider::Claude, id(1)), std::pair(std::optional(id(1)), false));
  EXPECT_EQ(pick(Provider::Claude, std::nullopt), std::pair(std::optional(id(9)), true));
  // Defaults are kept per provider, so the Claude entry is not lent to Codex. With nothing found
  // the flag stays false, although the caller named no account.
  EXPECT_EQ(pick(Provider::Codex, std::nullopt), std::pair(std::optional<Uuid>(), false));
}

// For a personal sign-in, a person must be its owner, whereas an agent needs the owner to be a
// member of its space. So Quinn is refused in Team where the team's agent passes, and the agent in
// Pat is refused because Hana is not there.
TEST(SpaceAccount, WhoMayBillWhichAccount) {
  AccountWorld w;
  const auto& s = w.s;
  // These are device principals, from which the person holding the device is found; w.quinn and
  // w.rui are the person ids themselves.
  auto quinn = device(w.quinn_dev), rui = device(w.rui_dev);
  // The order of the checks shows in the first rows. The orphan device names the absent account
  // id(0x70) and still gets the message about the device, so the person is settled before the
  // account is looked up. The provider is compared before ownership, which is why even Hana is
  // refused the Claude key under Codex.
  expect_rows({
      resolve("device held by nobody", s, device(w.orphan_dev), w.team, id(0x70),
              "This device is not assigned to a person"),
      resolve("missing account", s, user(), w.team, id(0x70),
              "This provider account no longer exists. Choose another account"),
      resolve("other provider, even for its owner", s, user(), w.team, w.claude_key,
              "This account belongs to another provider"),
      resolve("other provider asked for", s, user(), w.team, w.claude_key, "", Provider::Claude),

      // A personal sign-in kept to its owner.
      resolve("owner", s, user(), w.team, w.hana_max, ""),
      resolve("agent in a space with the owner", s, agent(w.team_agent), w.team, w.hana_max, ""),
      resolve("owner outside the space", s, agent(w.pat_agent), w.pat_space, w.hana_max,
              "Hana's Max is Hana's personal sign-in, and Hana is not in “Pat”. Choose an available account"),
      resolve("someone else", s, quinn, w.team, w.hana_max,
              "Hana's Max is Hana's personal sign-in, so only Hana can run this agent. Choose another account, or "
              "ask Hana to share this account with “Team”"),
      resolve("implied sign-in", s, quinn, w.team, std::nullopt,
              "This computer's provider sign-in is Hana's personal sign-in, so only Hana can run this agent. Choose "
              "another account, or ask Hana to share this account with “Team”"),
      resolve("implied sign-in, host", s, user(), w.team, std::nullopt, ""),

      // Keys: covered by the owner's membership, a listed space or a listed member.
      resolve("host key, no record, other member", s, rui, w.team, w.team_key,
              "Hana has not shared Team key with you. Choose another account"),
      resolve("owner's key outside the space", s, quinn, w.pat_space, w.quinn_key,
              "Quinn has not shared Quinn's key with “Pat”. Choose another account"),
      resolve("owner's key in the space", s, quinn, w.team, w.quinn_key, ""),
  });
}

TEST(SpaceAccount, SharingScopesAndSubscriptions) {
  AccountWorld people_scope;
  people_scope.s.account_sharing[people_scope.quinn_key].scope.v = AccountScope::People{{people_scope.rui}};
  // Taking Quinn out of Team removes the cover that an owner's membership would give, so the rows
  // on this world depend on Rui being listed.
  people_scope.s.space(people_scope.team)->members.erase(people_scope.quinn);
  AccountWorld spaces_scope;
  spaces_scope.s.account_sharing[spaces_scope.quinn_key].scope.v = AccountScope::Spaces{{spaces_scope.team}};
  AccountWorld ghost_owner;
  // This owner id matches no person, so the refusal has no name to print and says "Someone".
  ghost_owner.s.account_sharing[ghost_owner.team_key] = {.owner = id(0x50, 0x9e), .scope = {}};
  AccountWorld override;  // Pat the viewer gets ControlAgents and UseSubscriptions by override
  override.s.space(override.team)->members[override.pat].overrides = {
      {domain::SpaceCapability::ControlAgents, true}, {domain::SpaceCapability::UseSubscriptions, true}};
  // The scope is the same as in spaces_scope, which leaves Pat's two overrides as the difference
  // between the refused viewer row and the accepted one.
  override.s.account_sharing[override.quinn_key].scope.v = AccountScope::Spaces{{override.team}};

  // Two questions are kept apart: whether the space is covered, and whether this person is
  // granted. Under the People scope Rui covers Team, so its agent passes, but Pat is not listed
  // and is told "with you". When the space itself is not covered, the message names the space
  // instead.
  expect_rows({
      resolve("people: listed member", people_scope.s, device(people_scope.rui_dev), people_scope.team,
              people_scope.quinn_key, ""),
      resolve("people: covered, not granted", people_scope.s, device(people_scope.pat_dev), people_scope.team,
              people_scope.quinn_key, "Quinn has not shared Quinn's key with you. Choose another account"),
      resolve("people: agent of a covered space", people_scope.s, agent(people_scope.team_agent), people_scope.team,
              people_scope.quinn_key, ""),
      resolve("spaces: editor", spaces_scope.s, device(spaces_scope.rui_dev), spaces_scope.team,
              spaces_scope.quinn_key, ""),
      resolve("spaces: viewer", spaces_scope.s, device(spaces_scope.pat_dev), spaces_scope.team,
              spaces_scope.quinn_key, "Your role in “Team” cannot use subscriptions other people shared"),
      resolve("spaces: viewer with overrides", override.s, device(override.pat_dev), override.team, override.quinn_key,
              ""),
      resolve("spaces: other space", spaces_scope.s, device(spaces_scope.pat_dev), spaces_scope.pat_space,
              spaces_scope.quinn_key, "Quinn has not shared Quinn's key with “Pat”. Choose another account"),
      resolve("owner gone", ghost_owner.s, user(), ghost_owner.team, ghost_owner.team_key,
              "Someone has not shared Team key with “Team”. Choose another account"),
  });

  // Clearing the flag leaves the person and the accounts in place. The device row names an absent
  // account and still reports the host, so this check comes before the account lookup.
  AccountWorld hostless;
  hostless.s.people[0].host = false;
  expect_rows({
      resolve("user without host person", hostless.s, user(), hostless.team, hostless.team_key,
              "The host person is missing"),
      resolve("agent without host person", hostless.s, agent(hostless.team_agent), hostless.team, hostless.team_key,
              "The host person is missing"),
      resolve("device without host person", hostless.s, device(hostless.pat_dev), hostless.team, id(0x70),
              "The host person is missing"),
  });
}

TEST(SpaceAccount, ExistingAgents) {
  AccountWorld w;
  // The last row needs this: the agent in Pat now names Hana's sign-in, which is refused because
  // Hana is not a member there.
  w.agent_ref(w.pat_agent).config.account = w.hana_max;
  // World adds no people, and then the check passes even for the absent agent id(0x70). The same
  // id is refused as soon as people exist.
  World none;
  expect_rows({
      {"no people", [&] { return check_agent_space_account(none.s, user(), id(0x70)); }, ""},
      {"missing agent", [&] { return check_agent_space_account(w.s, user(), id(0x70)); }, "Agent is unavailable"},
      {"space gone", [&] { return check_agent_space_account(w.s, user(), w.ghost); },
       "The agent's space is unavailable"},
      {"default space", [&] { return check_agent_space_account(w.s, user(), w.main_agent); }, ""},
      {"own space", [&] { return check_agent_space_account(w.s, device(w.pat_dev), w.pat_agent); },
       "Hana's Max is Hana's personal sign-in, and Hana is not in “Pat”. Choose an available account"},
  });
}

TEST(SpaceAccount, GuestSharingRecord) {
  AccountWorld w;
  w.person(w.rui, "").account_user = "user-rui";
  Uuid guest = id(7, 0xac);
  ASSERT_TRUE(ensure_guest_account_sharing(w.s, guest, "user-rui"));
  EXPECT_EQ(w.s.account_sharing.at(guest), (domain::AccountSharing{.owner = w.rui, .scope = {}}));
  // An existing record stays whoever owns it.
  ASSERT_TRUE(ensure_guest_account_sharing(w.s, w.quinn_key, "user-rui"));
  EXPECT_EQ(w.s.account_sharing.at(w.quinn_key).owner, w.quinn);
  // The user is matched exactly, so a difference in case is enough to fail. The guest account
  // already has a record by now, so the owner is looked up even when nothing would be written.
  auto unknown = ensure_guest_account_sharing(w.s, guest, "user-RUI");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "The account owner is not a known person");

  World none;
  // Without people the call succeeds and writes nothing, so such a state gains no sharing records.
  ASSERT_TRUE(ensure_guest_account_sharing(none.s, guest, "anyone"));
  EXPECT_TRUE(none.s.account_sharing.empty());
}

TEST(SpaceAccount, UsableAccountsListing) {
  AccountWorld w;
  w.s.account_sharing[w.quinn_key].scope.v = AccountScope::Spaces{{w.team}};
  domain::Principal rui = device(w.rui_dev);
  // The context points into w and at the local principal, so both must outlive it. Later edits to
  // w.s are seen without building it again.
  AccountUseContext context{.state = &w.s, .principal = &rui, .person = w.s.person(w.rui)};
  context.spaces = {w.s.space(w.team)};
  // The find result is dereferenced unchecked, so pass only accounts that are in the list.
  auto usable = [&](Uuid account) {
    return account_usable_by_person(context, *std::ranges::find(w.s.accounts, account, &domain::Account::id));
  };
  EXPECT_TRUE(usable(w.quinn_key));   // shared with the space, Rui may use subscriptions
  EXPECT_FALSE(usable(w.team_key));   // Hana's, not shared
  EXPECT_FALSE(usable(w.hana_max));   // Hana's personal sign-in
  // Being in use is enough by itself: the key was refused three lines up and its sharing has not
  // changed.
  context.in_use = {w.team_key};
  EXPECT_TRUE(usable(w.team_key));
  w.s.account_sharing[w.claude_key] = {.owner = w.rui, .scope = {}};
  EXPECT_TRUE(usable(w.claude_key));  // Rui's own
}

}  // namespace
}  // namespace zintu::access::space_accounts_test
