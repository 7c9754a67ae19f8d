/*
 * Tests the whole-state rules for people, spaces, agents, groups, directory shares, account
 * sharing and usage, and the removal of a desktop from those records. World builds one state that
 * passes check_people_and_spaces; a refusal case then damages a fresh copy and expects the exact
 * error text. Since one state can break several rules at once, the table also pins which refusal
 * comes first, and some cases repair what an earlier rule would object to. Further tests cover the
 * size limit of an account scope and edits that must still pass. The last one runs
 * forget_desktop_in_spaces on a World with a second desktop and compares what goes with what
 * stays.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zintu/domain/rules.h"
#include "zintu/spaces/spaces.h"

namespace zintu::spaces::state_rules_test {
namespace {

using domain::AppState;
using domain::SpaceCapability;
using domain::SpaceMember;
using domain::SpaceRole;

// The guest's directory user. It is both the guest's account_user and the key of the directory
// share, and the two must match as text for the share to find its person.
const std::string kUser = "5f0c2a9e-8d1b-4c3a-9e7f-0a1b2c3d4e5f";

// A state that passes every rule and touches each of them: the host's home
// desktop, a directory person with a device and a personal space shared back
// to the directory, a shared account with usage, and a channel.
struct World {
  // Must stay the first member: the ids below are read from it, and members are initialised in
  // declaration order.
  AppState state = AppState::initial();
  Uuid desktop = state.desktops[0].id;
  Uuid host = state.people[0].id;
  Uuid home_space = state.spaces[0].id;
  Uuid main_agent = state.desktops[0].main_agent;
  Uuid device = new_id();
  Uuid account = new_id();
  // Filled in by the constructor, because these ids exist only once the guest has been created and
  // has joined the desktop.
  Uuid guest, personal, personal_agent;

  World() {
    // Usage records are measured against this revision: the two below end in 10 and 9 and pass,
    // while the table's record ending in 11 is refused.
    state.revision = 10;
    state.devices.push_back(domain::Device{.id = device, .name = "Phone"});
    guest = *create_person(state, "Bea", kUser);
    state.person(guest)->devices.insert(device);
    // The result lists the new personal space first and its main agent second; the next two lines
    // rely on that order.
    auto created = join_desktop(state, guest, desktop, domain::DesktopRole::Member, false, true);
    personal = (*created)[0].id();
    personal_agent = (*created)[1].id();
    state.accounts.push_back(domain::Account{.id = account, .provider = domain::Provider::Claude, .label = "Work"});
    // An account in the state needs an entry here, or the check reports a missing owner. The scope
    // names both spaces of the desktop, so forgetting the desktop later empties it.
    state.account_sharing[account] = {host, {domain::AccountScope::Spaces{{personal, home_space}}}};
    state.account_usage.push_back({account, host, 3, 10});
    state.account_usage.push_back({account, std::nullopt, 1, 9});
    // The key has to agree with the account's provider: the same account under Codex is one of the
    // refused cases.
    state.spaces[0].default_accounts[domain::Provider::Claude] = account;
    // A single member cannot disagree with itself about the space. Adding personal_agent, which
    // lives in the other space, is what breaks the group rule.
    state.channels.push_back(domain::Channel{.id = new_id(), .desktop = desktop, .members = {main_agent}});
    state.provider_accounts.space_memberships[home_space][kUser] = SpaceMember{SpaceRole::Viewer, {}};
    state.provider_accounts.space_bases[home_space][kUser] = std::nullopt;
    // Replaces whatever entry the join left with a known one, so the cases start from a plain
    // member.
    state.person(guest)->desktops[desktop] = {domain::DesktopRole::Member, false};
  }

  // These helpers look the record up again on each call and dereference the result, so the id must
  // still be in the state; a case that clears people cannot use the first two afterwards.
  domain::Person& host_person() { return *state.person(host); }
  domain::Person& guest_person() { return *state.person(guest); }
  domain::Space& space(Uuid id) { return *state.space(id); }
  // Adds an agent on the home desktop without checking space or parent, so a case can pass ids
  // that match nothing. The returned reference is to the stored agent rather than the local one,
  // which lets a case go on to change its desktop or read its id.
  domain::Agent& add_agent(std::optional<Uuid> space, std::optional<Uuid> parent = std::nullopt) {
    domain::Agent a;
    a.id = new_id();
    a.desktop = desktop;
    a.name = "Worker";
    a.space = space;
    a.parent = parent;
    state.agents.push_back(a);
    return state.agents.edit_back();
  }
  // Appends n copies of the personal space that differ in id and default flag only. They share its
  // main agent and desktop, so they suit cases refused by counting, before single spaces are
  // looked at. World already has two spaces on the desktop: adding kMaxSpacesPerDesktop - 1 makes
  // one more than the limit.
  void add_spaces(std::size_t n, bool as_default = false) {
    for (std::size_t i = 0; i < n; ++i) {
      domain::Space s = space(personal);
      s.id = new_id();
      s.default_ = as_default;
      state.spaces.push_back(s);
    }
  }
};

TEST(CheckPeopleAndSpaces, ValidStatesPass) {
  EXPECT_TRUE(check_people_and_spaces(AppState::initial()));
  World w;
  auto ok = check_people_and_spaces(w.state);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(ok) << ok.error().message();

  // Without people, a state that names no space passes, desktops and all.
  AppState old;
  spaces::add_desktop(old, "Home");
  EXPECT_TRUE(check_people_and_spaces(old));
}

// Each case gets its own World, applies one edit and must be refused with exactly the text in
// want. Several edits break later rules too, so moving a check inside check_people_and_spaces can
// change which text comes back.
TEST(CheckPeopleAndSpaces, RulesInCheckOrder) {
  struct Case {
    std::string want;
    std::function<void(World&)> set_up;
  };
  const Case cases[] = {
      // no people
      {"spaces require people", [](World& w) { w.state.people.clear(); }},
      {"spaces require people",
       [](World& w) {
         // Spaces, sharing and usage are emptied so that the refusal cannot come from them; the
         // added agent still names a space, and that needs people too.
         w.state.people.clear();
         w.state.spaces.clear();
         w.state.account_sharing.clear();
         w.state.account_usage.clear();
         w.add_agent(new_id());
       }},
      // people
      {"too many people",
       [](World& w) {
         while (w.state.people.size() <= kMaxPeople) w.state.people.push_back(w.host_person());
       }},
      {"exactly one host person required", [](World& w) { w.guest_person().host = true; }},
      {"exactly one host person required", [](World& w) { w.host_person().host = false; }},
      {"required text is blank", [](World& w) { w.guest_person().name = "   "; }},
      {"text exceeds bounds or contains null bytes", [](World& w) { w.guest_person().name = std::string(257, 'x'); }},
      {"text exceeds bounds or contains null bytes",
       [](World& w) { w.guest_person().account_user = std::string("a\0", 2); }},
      {"required text is blank", [](World& w) { w.host_person().account_user = "\t"; }},
      {"duplicate directory person", [](World& w) { w.host_person().account_user = kUser; }},
      {"too many person devices",
       [](World& w) {
         while (w.guest_person().devices.size() <= 512) w.guest_person().devices.insert(new_id());
       }},
      {"person device missing", [](World& w) { w.guest_person().devices.insert(new_id()); }},
      {"device belongs to more than one person", [](World& w) { w.host_person().devices.insert(w.device); }},
      {"person desktop missing", [](World& w) { w.guest_person().desktops[new_id()] = {}; }},
      {"the host administers every desktop",
       [](World& w) { w.host_person().desktops[w.desktop].role = domain::DesktopRole::Member; }},
      {"the host administers every desktop", [](World& w) { w.host_person().desktops.clear(); }},
      // spaces of each desktop
      {"too many spaces", [](World& w) { w.add_spaces(kMaxSpacesPerDesktop - 1); }},
      {"each desktop needs one default space", [](World& w) { w.add_spaces(1, true); }},
      {"each desktop needs one default space", [](World& w) { w.space(w.home_space).default_ = false; }},
      {"each desktop needs one default space",
       [](World& w) {
         // add_desktop appends the new desktop's space at the end, so the pop leaves that desktop
         // with no space at all. A count of zero defaults is refused just like a count of two.
         spaces::add_desktop(w.state, "Unspaced");
         w.state.spaces.pop_back();
       }},
      // each space
      {"space desktop missing", [](World& w) { w.space(w.personal).desktop = new_id(); }},
      {"required text is blank", [](World& w) { w.space(w.personal).name = ""; }},
      {"default space must anchor the desktop main agent",
       [](World& w) { w.space(w.personal).main_agent = w.main_agent; }},
      {"default space must anchor the desktop main agent",
       [](World& w) { w.space(w.home_space).main_agent = w.personal_agent; }},
      {"space main agent belongs elsewhere", [](World& w) { w.space(w.personal).main_agent = new_id(); }},
      {"space main agent belongs elsewhere",
       [](World& w) { w.space(w.personal).main_agent = w.add_agent(std::nullopt).id; }},
      {"invalid space membership", [](World& w) { w.space(w.personal).members.clear(); }},
      {"a space needs an owner",
       [](World& w) { w.space(w.personal).members[w.guest].role = SpaceRole::Editor; }},
      {"space member missing", [](World& w) { w.space(w.personal).members[new_id()] = {SpaceRole::Viewer, {}}; }},
      {"space member has not joined the desktop",
       [](World& w) {
         // The guest still belongs to the personal space but no longer to its desktop. The
         // directory share is dropped as well, leaving the membership as the thing to refuse.
         w.guest_person().desktops.clear();
         w.state.provider_accounts.space_memberships.clear();
       }},
      {"invalid personal space", [](World& w) { w.space(w.home_space).personal = w.host; }},
      {"invalid personal space", [](World& w) { w.space(w.personal).personal = new_id(); }},
      {"invalid space default account",
       [](World& w) { w.space(w.home_space).default_accounts[domain::Provider::Codex] = w.account; }},
      {"invalid space default account",
       [](World& w) { w.space(w.personal).default_accounts[domain::Provider::Claude] = new_id(); }},
      // agents and groups
      {"agent space missing", [](World& w) { w.add_agent(new_id()); }},
      {"invalid agent space", [](World& w) { w.add_agent(w.home_space); }},
      {"invalid agent space", [](World& w) { w.add_agent(w.personal).desktop = new_id(); }},
      {"cross-space parent", [](World& w) { w.add_agent(w.personal, w.main_agent); }},
      {"cross-space parent", [](World& w) { w.add_agent(std::nullopt, new_id()); }},
      {"group members must share a space",
       [](World& w) { w.state.channels[0].members.push_back(w.personal_agent); }},
      {"group members must share a space",
       [](World& w) {
         // The second member matches no agent. It is not skipped: the group counts as not sharing
         // a space.
         w.state.teams.push_back(domain::Team{.id = new_id(), .desktop = w.desktop,
                                              .members = {w.personal_agent, new_id()}});
       }},
      // directory shares
      {"too many account space shares",
       [](World& w) {
         // World already holds one share, in the home space, so these make 1 + 1024 = 1025 across
         // two spaces. The random users match no person either, which shows that the total is
         // checked before the single shares.
         for (int i = 0; i < 1024; ++i) w.state.provider_accounts.space_memberships[w.personal][new_id().to_string()];
       }},
      {"too many directory identities",
       [](World& w) {
         // Indexing alone creates an empty entry, and the loop runs from 0 to 1536 inclusive, so
         // 1537 identities are added.
         for (int i = 0; i <= 1536; ++i) w.state.provider_accounts.directory_grants[new_id().to_string()];
       }},
      {"directory space missing", [](World& w) { w.state.provider_accounts.space_memberships[new_id()]; }},
      {"invalid directory user",
       [](World& w) { w.state.provider_accounts.space_memberships[w.home_space]["not a uuid"]; }},
      {"directory person missing",
       [](World& w) { w.state.provider_accounts.space_memberships[w.home_space][new_id().to_string()]; }},
      {"directory person has not joined the desktop",
       [](World& w) {
         // The host takes over the personal space so that it keeps an owner and no longer has a
         // member who left the desktop. The space rules then pass, and the share in the home space
         // is what meets the missing desktop.
         w.guest_person().desktops.clear();
         w.space(w.personal).members[w.host] = {SpaceRole::Owner, {}};
         w.space(w.personal).members.erase(w.guest);
       }},
      {"directory sharing exceeds account authority",
       [](World& w) { w.state.provider_accounts.space_memberships[w.home_space][kUser].role = SpaceRole::Owner; }},
      {"directory sharing exceeds account authority",
       [](World& w) {
         // An Editor share that turns LocalComputer on is refused here; the same share passes in
         // WhatTheRulesLeaveAlone once ControlAgents is turned off beside it.
         w.state.provider_accounts.space_memberships[w.home_space][kUser] = {
             SpaceRole::Editor, {{SpaceCapability::LocalComputer, true}}};
       }},
      // account sharing and usage
      {"account owner missing", [](World& w) { w.state.account_sharing.clear(); }},
      {"shared account missing",
       [](World& w) { w.state.account_sharing[new_id()] = {w.host, {domain::AccountScope::OnlyMe{}}}; }},
      {"account owner missing", [](World& w) { w.state.account_sharing[w.account].owner = new_id(); }},
      {"invalid account space scope",
       [](World& w) {
         // World gave this account a Spaces scope, which std::get requires. One unknown id next to
         // two real ones is enough to refuse the scope.
         std::get<domain::AccountScope::Spaces>(w.state.account_sharing[w.account].scope.v).ids.insert(new_id());
       }},
      {"invalid account people scope",
       [](World& w) { w.state.account_sharing[w.account].scope = {domain::AccountScope::People{{w.guest, new_id()}}}; }},
      {"too many usage records",
       [](World& w) {
         // One record more than 4096. The filler also names an unknown account and lies past
         // revision 10, so this text comes back only if the size is checked before the records.
         w.state.account_usage.resize(4097, domain::AccountUsage{new_id(), std::nullopt, 0, 99});
       }},
      {"usage account missing", [](World& w) { w.state.account_usage.push_back({new_id(), w.host, 1, 1}); }},
      {"usage person missing", [](World& w) { w.state.account_usage.push_back({w.account, new_id(), 1, 1}); }},
      {"invalid usage record", [](World& w) { w.state.account_usage.push_back({w.account, w.guest, 1, 11}); }},
      {"invalid usage record", [](World& w) { w.state.account_usage.push_back({w.account, std::nullopt, 5, 10}); }},
  };
  for (const Case& c : cases) {
    World w;
    c.set_up(w);
    auto got = check_people_and_spaces(w.state);
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Pins both sides of the limit: 128 existing spaces pass and the 129th is refused, with the same
// text an unknown space gets.
TEST(CheckPeopleAndSpaces, AnAccountScopeHoldsAtMost128Spaces) {
  World w;
  while (w.state.spaces.size() < 129) spaces::add_desktop(w.state, "More");
  // The ids form a set, so the limit is about distinct spaces.
  domain::AccountScope::Spaces scope;
  for (const domain::Space& s : w.state.spaces) {
    // Takes the first 128 of the 129 spaces and leaves the last one for the refusal below.
    if (scope.ids.size() < 128) scope.ids.insert(s.id);
  }
  w.state.account_sharing[w.account].scope = {scope};
  auto got = check_people_and_spaces(w.state);
  EXPECT_TRUE(got) << got.error().message();
  // This id belongs to a real space that was not in the set yet, so size is the one thing wrong
  // with the scope.
  scope.ids.insert(w.state.spaces.back().id);
  w.state.account_sharing[w.account].scope = {scope};
  got = check_people_and_spaces(w.state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid account space scope");
}

TEST(CheckPeopleAndSpaces, WhatTheRulesLeaveAlone) {
  // Edits that look suspicious but must pass. Tightening a rule so that it refuses one of them
  // would turn away states that are accepted today.
  const std::function<void(World&)> passing[] = {
      // account users compare as stored: surrounding white space makes them differ
      [](World& w) { w.host_person().account_user = " " + kUser; },
      // the capability gate removes LocalComputer from a share that cannot control agents
      [](World& w) {
        w.state.provider_accounts.space_memberships[w.home_space][kUser] = {
            SpaceRole::Editor, {{SpaceCapability::LocalComputer, true}, {SpaceCapability::ControlAgents, false}}};
      },
      // saved bases without a share, directory grants' contents, usage turns, groups without members
      [](World& w) { w.state.provider_accounts.space_bases[new_id()]["x"] = SpaceMember{}; },
      [](World& w) { w.state.provider_accounts.directory_grants["device:x"][new_id()] = {true, true, true}; },
      [](World& w) { w.state.account_usage[0].turns = ~0ull; },
      [](World& w) { w.state.channels[0].members.clear(); },
      // an agent in the personal space under a parent there
      [](World& w) { w.add_agent(w.personal, w.personal_agent); },
  };
  for (std::size_t i = 0; i < std::size(passing); ++i) {
    World w;
    passing[i](w);
    auto got = check_people_and_spaces(w.state);
    // The edits carry no names, so a failure is reported by its index in the array.
    EXPECT_TRUE(got) << i << ": " << got.error().message();
  }
}

// World's home desktop holds both of its spaces; a second desktop shows that removal touches the
// named desktop alone.
TEST(ForgetDesktopInSpaces, RemovesEveryTraceOfTheDesktop) {
  World w;
  const Uuid other_desktop = spaces::add_desktop(w.state, "Work")[0].id();
  const Uuid other_space = w.state.spaces.back().id;
  w.state.account_sharing[w.account].scope = {domain::AccountScope::Spaces{{w.personal, w.home_space}}};
  const Uuid second = new_id();
  w.state.accounts.push_back(domain::Account{.id = second});
  // A scope that spans both desktops: of its two spaces only other_space may remain, while the
  // first account's scope loses both.
  w.state.account_sharing[second] = {w.guest, {domain::AccountScope::Spaces{{w.home_space, other_space}}}};
  w.state.provider_accounts.directory_grants["device:x"] = {{w.desktop, {true, false, false}},
                                                           {other_desktop, {false, false, false}}};
  // Has a grant on the forgotten desktop and nowhere else, to show what becomes of an identity
  // whose last grant goes.
  w.state.provider_accounts.directory_grants["only-here"] = {{w.desktop, {true, true, true}}};

  forget_desktop_in_spaces(w.state, w.desktop);

  ASSERT_EQ(w.state.spaces.size(), 1u);
  EXPECT_EQ(w.state.spaces[0].id, other_space);
  // Shares and saved bases lose the whole entry of a removed space, whereas directory grants below
  // keep their identity even when its map becomes empty.
  EXPECT_TRUE(w.state.provider_accounts.space_memberships.empty());
  EXPECT_TRUE(w.state.provider_accounts.space_bases.empty());
  EXPECT_EQ(w.state.provider_accounts.directory_grants.at("device:x").size(), 1u);
  EXPECT_TRUE(w.state.provider_accounts.directory_grants.at("only-here").empty());
  // The scope stays a Spaces scope with no ids in it; the entry is neither dropped nor turned into
  // another kind of scope.
  EXPECT_EQ(w.state.account_sharing.at(w.account).scope, (domain::AccountScope{domain::AccountScope::Spaces{}}));
  EXPECT_EQ(w.state.account_sharing.at(second).scope,
            (domain::AccountScope{domain::AccountScope::Spaces{{other_space}}}));
  // Forgetting a desktop does not delete people. The host had two desktops and keeps the second;
  // the guest had one and stays with none.
  ASSERT_EQ(w.state.people.size(), 2u);
  EXPECT_TRUE(w.guest_person().desktops.empty());
  EXPECT_EQ(w.host_person().desktops.size(), 1u);
  // Usage belongs to accounts and people, not to desktops, so both records survive.
  EXPECT_EQ(w.state.account_usage.size(), 2u);
}

}  // namespace
}  // namespace zintu::spaces::state_rules_test
