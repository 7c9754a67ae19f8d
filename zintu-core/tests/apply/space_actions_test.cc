// Spaces and people actions through the commit: making and changing spaces,
// sharing them, people and their desktop roles, space default accounts and
// account sharing. Every state a command leaves behind must pass the
// whole-state check.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apply/desktops_fixture.h"
#include "zintu/apply/apply.h"
#include "zintu/apply/state_validation.h"
#include "zintu/commands/action.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"
#include "zintu/spaces/spaces.h"

namespace zintu::apply::testing::space_actions_test {
namespace {

using commands::Action;
using domain::AppState;
using domain::DesktopRole;
using domain::Principal;
using domain::SpaceCapability;
using domain::SpaceRole;
using K = domain::EntityId::Kind;

// Kinds are kept in receipt order, so a test that compares the result with a literal list checks
// the order of creation as well as its contents.
std::vector<K> kinds(const commands::Receipt& receipt) {
  std::vector<K> out;
  for (const auto& e : receipt.created) out.push_back(e.kind());
  return out;
}

// A new host ("Host" is an admin of Home, owner of its Main space) with the
// people its tests add. Each person acts through a device that controls every
// desktop.
struct Host {
  // Members are initialised in declaration order and the four ids below are read out of `state`,
  // so it must stay the first member.
  AppState state = AppState::initial();
  Uuid home = state.desktops.at(0).id;
  Uuid main_space = state.spaces.at(0).id;
  Uuid main_agent = state.desktops.at(0).main_agent;
  Uuid host = state.people.at(0).id;

  // Commits against the shared state and runs the whole-state check after a success. A refusal
  // goes back to the caller unchecked. The check uses EXPECT because gtest's ASSERT macros need a
  // function returning void.
  std::expected<commands::Receipt, AppError> run(const Principal& who, AnyAction action) {
    auto receipt = commit(state, who, Action{std::move(action)});
    if (receipt) {
      auto valid = apply::validate_state(state);
      EXPECT_TRUE(valid) << (valid ? "" : valid.error().text());
    }
    return receipt;
  }

  // A refusal is recorded as a test failure, yet the caller still gets a receipt, an empty one.
  // Reading it with `created.at(0)` then throws, where `created[0]` would be undefined, so a test
  // that indexes with brackets needs its own ASSERT on the contents first.
  commands::Receipt ok(const Principal& who, AnyAction action) {
    auto receipt = run(who, std::move(action));
    EXPECT_TRUE(receipt) << (receipt ? "" : receipt.error().text());
    return receipt ? *receipt : commands::Receipt{};
  }

  //! Refused with exactly `message`, the state left as it was.
  void refused(const Principal& who, AnyAction action, const std::string& message, const std::string& row = "") {
    // The full copy is what lets the last line detect a partial change made before the refusal.
    // The ASSERT below leaves this helper alone; the calling test carries on, and `row` tells
    // which case failed.
    AppState before = state;
    auto result = run(who, std::move(action));
    ASSERT_FALSE(result) << row;
    EXPECT_EQ(result.error().text(), message) << row;
    EXPECT_TRUE(state == before) << row;
  }

  //! For states no store would hold (so no commit can reach them): the
  //! reducer alone refuses with exactly `message`.
  void refused_by_reducer(const Principal& who, AnyAction action, const std::string& message) {
    // The reducer gets a copy and the commit is bypassed, so the odd state that the test built
    // stays as it is in `state`. Just the error text is compared here, not the copy afterwards.
    AppState copy = state;
    auto result = apply_action(copy, who, commands::CommandEnvelope::create(Action{std::move(action)}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), message);
  }

  //! A person on Home (with a personal space) and the device it acts through.
  std::pair<Uuid, Principal> person(const std::string& name) {
    // AddPerson lists the new person first in its receipt, ahead of the parts of the personal
    // space, so index 0 is the person's id. The device can be attached after that, because
    // `device_of` looks the person up.
    Uuid id = ok(Principal::user(), Action::AddPerson{home, name}).created.at(0).id();
    return {id, device_of(id)};
  }

  // Writes straight into the state without a command, so it is not validated until the next
  // successful `run`. The person must already exist, since the lookup is dereferenced unchecked.
  // With these access flags on, the refusals expected of a device principal turn on the person's
  // role.
  Principal device_of(Uuid person) {
    domain::Device device{.id = new_id(), .name = "Phone",
                          .access = {.all_desktops = true,
                                     .control = true,
                                     .approve_permissions = true,
                                     .settings = domain::SettingsAccess::Manage}};
    // The device is recorded twice, in the host's device list and in its person's set. The second
    // entry is what ties the principal returned below to that person.
    state.devices.push_back(device);
    state.person(person)->devices.insert(device.id);
    return Principal::device(device.id);
  }

  Uuid space(const std::string& name) {
    // The space comes first in a CreateSpace receipt, before its agent, profile and window. The
    // acting user is the host person, who therefore becomes the owner.
    return ok(Principal::user(), Action::CreateSpace{home, name, domain::DesktopColor::Blue}).created.at(0).id();
  }

  // The id must name an existing space, as the lookup result is dereferenced unchecked. The
  // reference points into `state`, so fetch it again after a command that adds or removes spaces.
  const domain::Space& space_ref(Uuid id) { return *state.space(id); }
  // Counts by comparing the `desktop` field of each space with Home. The cast is needed because
  // `count` returns a signed difference, while the tests compare with sizes.
  std::size_t spaces_on_home() const {
    return static_cast<std::size_t>(std::ranges::count(state.spaces, home, &domain::Space::desktop));
  }
};

TEST(SpaceActions, CreateSpaceMakesTheSpaceItsAgentProfileAndChat) {
  Host h;
  commands::Receipt r = h.ok(Principal::user(), Action::CreateSpace{h.home, "  Research \t", domain::DesktopColor::Rose});
  // ASSERT stops the test here on a wrong list, so the bracket indexing below stays within the
  // receipt.
  ASSERT_EQ(kinds(r), (std::vector{K::Space, K::Agent, K::Profile, K::Window}));
  const domain::Space& space = h.space_ref(r.created[0].id());
  // Surrounding blanks, the tab included, are trimmed before the name is stored.
  EXPECT_EQ(space.name, "Research");
  EXPECT_EQ(space.color, domain::DesktopColor::Rose);
  EXPECT_EQ(space.main_agent, r.created[1].id());
  EXPECT_FALSE(space.default_);
  EXPECT_FALSE(space.personal);
  ASSERT_EQ(space.members.size(), 1u);
  // The command was issued by the user, which acts as the host person, so the sole member is the
  // host with the Owner role.
  EXPECT_EQ(space.members.at(h.host).role, SpaceRole::Owner);
  EXPECT_EQ(h.state.agent(r.created[1].id())->space, space.id);
}

TEST(SpaceActions, CreateSpaceChecksTheDesktopBeforeTheName) {
  Host h;
  struct Row {
    Uuid desktop;
    std::string name;
    std::string message;
  };
  // The first row is wrong in both ways, an unknown desktop and a blank name, and its message
  // shows that the desktop is looked at first. The null byte row passes a length of 3, because the
  // literal would otherwise end after "a".
  const std::vector<Row> rows = {
      {new_id(), "   ", "Desktop is unavailable"},
      {h.home, " \n ", "required text is blank"},
      {h.home, " " + std::string(257, 'x') + " ", "text exceeds bounds or contains null bytes"},
      {h.home, std::string("a\0b", 3), "text exceeds bounds or contains null bytes"},
  };
  for (const Row& row : rows) {
    h.refused(Principal::user(), Action::CreateSpace{row.desktop, row.name, {}}, row.message, row.message);
  }
  // The name is 258 bytes as sent and 256 after trimming, and it is accepted. The limit therefore
  // applies to the trimmed text, and the 257 in the rows above is the first length over it.
  h.ok(Principal::user(), Action::CreateSpace{h.home, " " + std::string(256, 'x') + " ", {}});
}

TEST(SpaceActions, FullDesktopsRefuseSpacesButStillTakePeople) {
  Host h;
  // Each new space opens a chat window until the desktop holds 64 windows.
  for (std::size_t n = h.spaces_on_home(); n < 64; ++n) {
    commands::Receipt r = h.ok(Principal::user(), Action::CreateSpace{h.home, "S" + std::to_string(n), {}});
    const std::size_t windows_before = n;  // Home's chat plus one per earlier space
    EXPECT_EQ(r.created.size(), windows_before < 64 ? 4u : 3u) << n;
  }
  // With 64 spaces present the next one is refused outright, unlike a full set of windows, which
  // costs a new space just its chat.
  h.refused(Principal::user(), Action::CreateSpace{h.home, "One more", {}}, "This desktop has reached its space limit");

  commands::Receipt added = h.ok(Principal::user(), Action::AddPerson{h.home, "Ana"});
  // Home has no room for a personal space, so the receipt holds the person alone. Joining must not
  // depend on that space, hence the membership check that follows.
  EXPECT_EQ(kinds(added), std::vector{K::Person});
  EXPECT_TRUE(h.state.person(added.created[0].id())->desktops.contains(h.home));
}

TEST(SpaceActions, ASpaceOnADesktopFullOfWindowsHasNoChat) {
  Host h;
  // Taken by value, so the list can grow in the loop while this serves as the template.
  const domain::Window chat = h.state.windows.at(0);
  while (h.state.windows.size() < 64) {
    domain::Window w = chat;
    // A copied window needs an id of its own. The padded state has to pass the whole-state check
    // too, since the CreateSpace below is validated after it commits.
    w.id = new_id();
    w.kind = domain::WindowKind::Note;
    w.title = "Note";
    h.state.windows.push_back(w);
  }
  commands::Receipt r = h.ok(Principal::user(), Action::CreateSpace{h.home, "Quiet", {}});
  // The window is missing from the receipt and the count stays at 64, yet the space, agent and
  // profile are made as usual.
  EXPECT_EQ(kinds(r), (std::vector{K::Space, K::Agent, K::Profile}));
  EXPECT_EQ(h.state.windows.size(), 64u);
}

TEST(SpaceActions, UpdateSpaceChecksTheNameFirst) {
  Host h;
  Uuid team = h.space("Team");
  // Both the id and the name are bad here and the name is reported, the reverse of the order in
  // CreateSpace. The next call keeps an unknown id but gives a valid name, which lets the space
  // error through.
  h.refused(Principal::user(), Action::UpdateSpace{new_id(), "  ", {}}, "required text is blank");
  h.refused(Principal::user(), Action::UpdateSpace{new_id(), "Gone", {}}, "Space is unavailable");
  h.ok(Principal::user(), Action::UpdateSpace{team, " Crew ", domain::DesktopColor::Amber});
  EXPECT_EQ(h.space_ref(team).name, "Crew");
  EXPECT_EQ(h.space_ref(team).color, domain::DesktopColor::Amber);
}

TEST(SpaceActions, TheDefaultSpaceCarriesItsLayoutToTheDesktop) {
  Host h;
  Uuid team = h.space("Team");
  // Copied by value, because it is compared with the desktop's layout after commands have run.
  const domain::Layout before = h.state.desktop(h.home)->layout;
  // Picks a layout that differs from the current one, so the checks below cannot pass merely
  // because nothing changed.
  const domain::Layout other = before == domain::Layout::Tiled ? domain::Layout::Grid : domain::Layout::Tiled;

  h.ok(Principal::user(), Action::SetSpaceLayout{team, other});
  EXPECT_EQ(h.space_ref(team).layout, other);
  // "Team" is not the default space, so its layout changes alone and the desktop keeps the old
  // one.
  EXPECT_EQ(h.state.desktop(h.home)->layout, before);

  h.ok(Principal::user(), Action::SetSpaceLayout{h.main_space, other});
  EXPECT_EQ(h.space_ref(h.main_space).layout, other);
  EXPECT_EQ(h.state.desktop(h.home)->layout, other);

  h.refused(Principal::user(), Action::SetSpaceLayout{new_id(), other}, "Space is unavailable");
}

TEST(SpaceActions, RemoveSpaceTakesItsAgentsButNeverTheMainSpace) {
  Host h;
  Uuid team = h.space("Team");
  // Read before the removal, because the space can no longer be looked up afterwards.
  Uuid team_agent = h.space_ref(team).main_agent;
  h.refused(Principal::user(), Action::RemoveSpace{h.main_space}, "The main space stays with its desktop");
  h.ok(Principal::user(), Action::RemoveSpace{team});
  EXPECT_EQ(h.state.space(team), nullptr);
  EXPECT_EQ(h.state.agent(team_agent), nullptr);
}

TEST(SpaceActions, AgentsDoNotManageSpacesOrPeople) {
  Host h;
  auto [ana, ana_device] = h.person("Ana");
  h.state.accounts.push_back({.id = new_id(), .label = "Key"});
  // The account gets an owner because a missing one has its own error, "Account owner is unknown".
  // With real targets in place, the rows below turn on the principal being an agent.
  h.state.account_sharing[h.state.accounts.back().id] = {.owner = h.host};
  const Principal agent = Principal::agent(h.main_agent);
  const std::vector<std::pair<std::string, AnyAction>> rows = {
      {"share", Action::ShareSpace{h.main_space, ana, SpaceRole::Viewer, {}}},
      {"unshare", Action::UnshareSpace{h.main_space, h.host}},
      {"default account", Action::SetSpaceDefaultAccount{h.main_space, domain::Provider::Codex, std::nullopt}},
      {"account sharing", Action::SetAccountSharing{h.state.accounts.back().id, {}}},
      {"add person", Action::AddPerson{h.home, "Bot"}},
      {"rename person", Action::RenamePerson{ana, "Bot"}},
      {"desktop role", Action::SetDesktopRole{h.home, ana, DesktopRole::Admin, true}},
  };
  for (const auto& [row, action] : rows) h.refused(agent, action, "Only people can manage spaces", row);
}

// The commit's access checks turn most such commands away earlier; the
// reducer still answers for itself.
TEST(SpaceActions, NeitherAnAgentNorAUserWithoutAHostPersonActsAsAPerson) {
  Host h;
  // One envelope serves both calls. Each call works on its own copy of the state, so the first
  // cannot influence the second.
  const auto envelope = commands::CommandEnvelope::create(Action{Action::CreateSpace{h.home, "Lab", {}}});
  AppState by_agent = h.state;
  auto r = apply_action(by_agent, Principal::agent(h.main_agent), envelope);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Only people can manage spaces");

  AppState hostless = h.state;
  // Principal::user() stands for the person marked as host. With the flag cleared it resolves to
  // nobody, and the reducer answers as it does for an agent.
  hostless.people.at(0).host = false;
  r = apply_action(hostless, Principal::user(), envelope);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Only people can manage spaces");
}

// Home's space "Team" is owned by Host. Ana is an Editor who may manage
// sharing, Ben a Viewer, Dee a Viewer who may manage sharing; Cy is known but
// has not joined Home.
struct Sharing : Host {
  // The Host base is complete before this initialiser runs, so it can already commit a command.
  // The constructor body below relies on `team` being set.
  Uuid team = space("Team");
  Uuid ana, ben, cy, dee;
  Principal ana_dev, ben_dev, cy_dev, dee_dev;

  Sharing() {
    // `std::tie` assigns to the members declared above, whereas a structured binding would
    // introduce new local variables.
    std::tie(ana, ana_dev) = person("Ana");
    std::tie(ben, ben_dev) = person("Ben");
    std::tie(dee, dee_dev) = person("Dee");
    // This becomes the second desktop, hence index 1 below. Adding Cy there makes Cy known to the
    // host without a Home membership.
    spaces::add_desktop(state, "Work");
    cy = ok(Principal::user(), Action::AddPerson{state.desktops.at(1).id, "Cy"}).created.at(0).id();
    cy_dev = device_of(cy);
    ok(Principal::user(), Action::ShareSpace{team, ana, SpaceRole::Editor, {{SpaceCapability::ManageSharing, true}}});
    ok(Principal::user(), Action::ShareSpace{team, ben, SpaceRole::Viewer, {}});
    ok(Principal::user(), Action::ShareSpace{team, dee, SpaceRole::Viewer, {{SpaceCapability::ManageSharing, true}}});
  }
};

TEST(SpaceActions, SharingHandsOnOnlyTheAccessOneHolds) {
  using Overrides = std::map<SpaceCapability, bool>;
  using W = const Sharing&;
  struct Row {
    std::string name;
    // The rows are built before any fixture exists, and each fixture has fresh ids. Principals are
    // therefore named by pointer to member and actions are functions, both applied later to the
    // fixture of that row.
    Principal Sharing::*who;  // nullptr: the user, an admin of Home
    std::function<AnyAction(W)> action;
    std::string message;  // empty: accepted
  };
  // Declared before the rows because their lambdas capture it by reference.
  const Uuid nobody = new_id();
  const std::vector<Row> rows = {
      {"missing space", &Sharing::ana_dev, [&](W w) { return Action::ShareSpace{nobody, w.ben, SpaceRole::Viewer, {}}; },
       "Space is unavailable"},
      {"unknown person", &Sharing::ana_dev,
       [&](W w) { return Action::ShareSpace{w.team, nobody, SpaceRole::Viewer, {}}; },
       "This person is not known on this computer"},
      {"editor makes an owner", &Sharing::ana_dev,
       [](W w) { return Action::ShareSpace{w.team, w.ben, SpaceRole::Owner, {}}; }, "Only an owner can add another owner"},
      {"editor gives approval", &Sharing::ana_dev,
       [](W w) {
         // Ana is an Editor whose one override is ManageSharing, so she lacks approval herself.
         // The later row "editor shares an editor" drops this override and is accepted, which
         // shows that the override is what exceeds her access.
         return Action::ShareSpace{w.team, w.ben, SpaceRole::Editor, Overrides{{SpaceCapability::ApprovePermissions, true}}};
       },
       "You can share only the access you have yourself"},
      {"editor lowers the owner", &Sharing::ana_dev,
       [](W w) { return Action::ShareSpace{w.team, w.host, SpaceRole::Viewer, {}}; },
       "You cannot change the access of someone with more access than you"},
      {"editor removes the owner", &Sharing::ana_dev, [](W w) { return Action::UnshareSpace{w.team, w.host}; },
       "You cannot remove someone with more access than you"},
      {"sharer without control shares control", &Sharing::dee_dev,
       [](W w) { return Action::ShareSpace{w.team, w.ben, SpaceRole::Operator, {}}; },
       "You can share only the access you have yourself"},
      {"a viewer's override switches nothing on", &Sharing::dee_dev,
       [](W w) {
         // Dee cannot configure agents either, yet this is accepted. On a Viewer this override has
         // no effect, so Ben gains nothing beyond what Dee holds. ManageSharing is different: it
         // does work for a Viewer, as Dee's own case shows.
         return Action::ShareSpace{w.team, w.ben, SpaceRole::Viewer, Overrides{{SpaceCapability::ConfigureAgents, true}}};
       },
       ""},
      {"person off the desktop", &Sharing::ana_dev,
       [](W w) { return Action::ShareSpace{w.team, w.cy, SpaceRole::Viewer, {}}; },
       "Ask a desktop admin to add Cy to this desktop first"},
      {"only owner steps down", nullptr, [](W w) { return Action::ShareSpace{w.team, w.host, SpaceRole::Viewer, {}}; },
       "Add another owner before changing the last owner's role"},
      {"only owner leaves", nullptr, [](W w) { return Action::UnshareSpace{w.team, w.host}; },
       "Add another owner before removing the last owner"},
      {"not a member", nullptr, [](W w) { return Action::UnshareSpace{w.team, w.cy}; },
       "This person is not a member of this space"},
      {"editor shares an editor", &Sharing::ana_dev,
       [](W w) { return Action::ShareSpace{w.team, w.ben, SpaceRole::Editor, {}}; }, ""},
      {"viewer leaves", &Sharing::ben_dev, [](W w) { return Action::UnshareSpace{w.team, w.ben}; }, ""},
  };
  for (const Row& row : rows) {
    // A fresh fixture for each row is needed because accepted rows change the state, for instance
    // when Ben leaves the space.
    Sharing w;
    const Principal who = row.who ? w.*row.who : Principal::user();
    if (row.message.empty()) {
      auto r = w.run(who, row.action(w));
      EXPECT_TRUE(r) << row.name << ": " << (r ? "" : r.error().text());
    } else {
      w.refused(who, row.action(w), row.message, row.name);
    }
  }
}

TEST(SpaceActions, SharingReplacesTheRoleAndOverridesWhole) {
  Sharing w;
  w.ok(Principal::user(), Action::ShareSpace{w.team, w.ana, SpaceRole::Operator, {}});
  // Ana joined as an Editor with a ManageSharing override. Sharing again with an empty map leaves
  // no overrides, so the new entry replaces the old one and is not merged into it.
  EXPECT_EQ(w.space_ref(w.team).members.at(w.ana), (domain::SpaceMember{SpaceRole::Operator, {}}));
}

TEST(SpaceActions, AnOwnerWhoIsNotTheOnlyOneMayStepDownOrLeave) {
  Sharing w;
  w.ok(Principal::user(), Action::ShareSpace{w.team, w.ana, SpaceRole::Owner, {}});
  // Ana lowers her own role through her device, which is allowed because the host is still an
  // owner.
  w.ok(w.ana_dev, Action::ShareSpace{w.team, w.ana, SpaceRole::Viewer, {}});
  EXPECT_EQ(w.space_ref(w.team).members.at(w.ana).role, SpaceRole::Viewer);
  // Ana has to be an owner again before the host leaves, or the next command would be refused for
  // removing the last owner.
  w.ok(Principal::user(), Action::ShareSpace{w.team, w.ana, SpaceRole::Owner, {}});
  w.ok(Principal::user(), Action::UnshareSpace{w.team, w.host});
  EXPECT_FALSE(w.space_ref(w.team).members.contains(w.host));
}

TEST(SpaceActions, AnAdminJoinsSomeoneToTheDesktopBySharing) {
  Sharing w;
  // An Editor with sharing rights was refused for the same person, who is not on Home. The user is
  // an admin there, so the command also adds Cy to the desktop.
  commands::Receipt r = w.ok(Principal::user(), Action::ShareSpace{w.team, w.cy, SpaceRole::Owner, {}});
  // The receipt describes the personal space Cy gets on joining Home, not "Team", which existed
  // before. The last check of this test confirms it through `created[0]`.
  EXPECT_EQ(kinds(r), (std::vector{K::Space, K::Agent, K::Profile, K::Window}));
  const domain::Person& cy = *w.state.person(w.cy);
  EXPECT_EQ(cy.desktops.at(w.home), (domain::DesktopMembership{DesktopRole::Member, false}));
  EXPECT_EQ(w.space_ref(w.team).members.at(w.cy).role, SpaceRole::Owner);
  EXPECT_EQ(w.space_ref(r.created[0].id()).personal, w.cy);
}

struct Accounts : Sharing {
  // The initialisers run after the Sharing constructor, so `host` is already set. The accounts go
  // directly into the state, without a command.
  Uuid codex = add_account(domain::Provider::Codex, "Codex key", host);
  Uuid claude = add_account(domain::Provider::Claude, "Claude key", host);

  // Passing no owner leaves out the sharing entry. Such a state is meant for `refused_by_reducer`
  // and has to be undone before the next successful commit.
  Uuid add_account(domain::Provider provider, std::string label, std::optional<Uuid> owner) {
    domain::Account account{.id = new_id(), .provider = provider, .label = std::move(label),
                            .access = domain::AccountAccess::Api};
    state.accounts.push_back(account);
    if (owner) state.account_sharing[account.id] = {.owner = *owner};
    return account.id;
  }
};

TEST(SpaceActions, SpaceDefaultAccountsAreResolvedForThePrincipal) {
  Accounts w;
  using domain::Provider;
  w.ok(Principal::user(), Action::SetSpaceDefaultAccount{w.team, Provider::Codex, w.codex});
  EXPECT_EQ(w.space_ref(w.team).default_accounts.at(Provider::Codex), w.codex);
  // The account exists but belongs to Codex, so it cannot be the default for Claude. The next case
  // names an unknown id and gets a different message.
  w.refused(Principal::user(), Action::SetSpaceDefaultAccount{w.team, Provider::Claude, w.codex},
            "This account belongs to another provider");
  w.refused(Principal::user(), Action::SetSpaceDefaultAccount{w.team, Provider::Codex, new_id()},
            "This provider account no longer exists. Choose another account");
  w.refused(Principal::user(), Action::SetSpaceDefaultAccount{new_id(), Provider::Codex, std::nullopt},
            "Space is unavailable");
  // Claude has no default at this point, so clearing an unset provider is accepted and changes
  // nothing. The call after it removes the Codex entry and leaves the map empty.
  w.ok(Principal::user(), Action::SetSpaceDefaultAccount{w.team, Provider::Claude, std::nullopt});
  w.ok(Principal::user(), Action::SetSpaceDefaultAccount{w.team, Provider::Codex, std::nullopt});
  EXPECT_TRUE(w.space_ref(w.team).default_accounts.empty());
}

TEST(SpaceActions, OnlyTheOwnerChangesWhoUsesAnAccount) {
  Accounts w;
  using Scope = domain::AccountScope;
  std::set<Uuid> many;
  // None of these 129 ids exist in the state, so the "Choose fewer" messages also show that the
  // size is checked before the ids are looked up.
  for (int i = 0; i < 129; ++i) many.insert(new_id());
  struct Row {
    std::string name;
    Principal who;
    Uuid account;
    Scope scope;
    std::string message;
  };
  // The "unknown person" row pairs Ana, who exists, with a new id: one bad entry refuses the whole
  // choice.
  const std::vector<Row> rows = {
      {"missing account", Principal::user(), new_id(), {}, "Account is unavailable"},
      {"not the owner", w.ana_dev, w.codex, {}, "Only Host can change who uses Codex key"},
      {"129 people", Principal::user(), w.codex, {Scope::People{many}}, "Choose fewer people"},
      {"129 spaces", Principal::user(), w.codex, {Scope::Spaces{many}}, "Choose fewer spaces"},
      {"unknown person", Principal::user(), w.codex, {Scope::People{{w.ana, new_id()}}}, "A chosen person is unavailable"},
      {"unknown space", Principal::user(), w.codex, {Scope::Spaces{{new_id()}}}, "A chosen space is unavailable"},
  };
  for (const Row& row : rows) {
    w.refused(row.who, Action::SetAccountSharing{row.account, row.scope}, row.message, row.name);
  }
  const Uuid bare = w.add_account(domain::Provider::Codex, "Bare", std::nullopt);
  w.refused_by_reducer(Principal::user(), Action::SetAccountSharing{bare, {}}, "Account owner is unknown");
  // Takes the ownerless account, the last one added, out again. The commits that follow run the
  // whole-state check, which such an account is not meant to pass.
  w.state.accounts.pop_back();

  w.ok(Principal::user(), Action::SetAccountSharing{w.codex, {Scope::People{{w.ana, w.ben}}}});
  EXPECT_EQ(w.state.account_sharing.at(w.codex), (domain::AccountSharing{w.host, {Scope::People{{w.ana, w.ben}}}}));
  w.ok(Principal::user(), Action::SetAccountSharing{w.codex, {Scope::Spaces{{w.team}}}});
  // Choosing spaces replaces the earlier choice of people, as a scope holds one kind at a time.
  EXPECT_EQ(w.state.account_sharing.at(w.codex).scope, (Scope{Scope::Spaces{{w.team}}}));

  // An owner whose person is gone is named "Someone".
  w.state.account_sharing[w.claude].owner = new_id();
  w.refused_by_reducer(w.ana_dev, Action::SetAccountSharing{w.claude, {}}, "Only Someone can change who uses Claude key");
}

TEST(SpaceActions, AddPersonJoinsTheDesktopWithAPersonalSpace) {
  Host h;
  // 104 bytes as sent, 100 after trimming, and 80 once stored. An overlong name is shortened here,
  // while CreateSpace reports an error for one beyond its limit.
  const std::string long_name = "  " + std::string(100, 'n') + "  ";
  commands::Receipt r = h.ok(Principal::user(), Action::AddPerson{h.home, long_name});
  ASSERT_EQ(kinds(r), (std::vector{K::Person, K::Space, K::Agent, K::Profile, K::Window}));
  const domain::Person& p = *h.state.person(r.created[0].id());
  EXPECT_EQ(p.name, std::string(80, 'n'));
  EXPECT_FALSE(p.host);
  EXPECT_EQ(p.desktops.at(h.home), (domain::DesktopMembership{DesktopRole::Member, false}));
  const domain::Space& personal = h.space_ref(r.created[1].id());
  // A personal space is linked to its person twice, by this field and by the Owner membership
  // checked next.
  EXPECT_EQ(personal.personal, p.id);
  EXPECT_EQ(personal.members.at(p.id).role, SpaceRole::Owner);

  // The desktop is unknown as well, but the blank name is reported first, the opposite of
  // CreateSpace. With a usable name the desktop error appears.
  h.refused(Principal::user(), Action::AddPerson{new_id(), " "}, "required text is blank");
  h.refused(Principal::user(), Action::AddPerson{new_id(), "Ann"}, "Desktop is unavailable");
}

TEST(SpaceActions, TheHostHoldsAtMost1024People) {
  Host h;
  // The people are pushed directly into the state with no more than an id and a name. Home gains
  // no spaces this way, so the refusal below comes from the people limit and not the space limit.
  while (h.state.people.size() < 1024) {
    domain::Person p;
    p.id = new_id();
    p.name = "P";
    h.state.people.push_back(p);
  }
  h.refused(Principal::user(), Action::AddPerson{h.home, "One more"}, "This computer has reached its people limit");
}

TEST(SpaceActions, ADeviceRenamesOnlyItsOwnPerson) {
  Host h;
  auto [ana, ana_dev] = h.person("Ana");
  auto [ben, ben_dev] = h.person("Ben");
  // The new name is blank too, yet the message concerns the person, so the right to rename is
  // settled before the text is read.
  h.refused(ana_dev, Action::RenamePerson{ben, "  "}, "You can rename only yourself");
  h.ok(ana_dev, Action::RenamePerson{ana, " Anna "});
  EXPECT_EQ(h.state.person(ana)->name, "Anna");
  // The user renames anyone, and a rename keeps the whole name.
  h.ok(Principal::user(), Action::RenamePerson{ben, std::string(200, 'b')});
  // All 200 bytes survive, where AddPerson would have cut the name to 80. The limit for a rename
  // is the general text bound, which refuses the 257 bytes below.
  EXPECT_EQ(h.state.person(ben)->name, std::string(200, 'b'));
  h.refused(Principal::user(), Action::RenamePerson{new_id(), "X"}, "Person is unavailable");
  h.refused(Principal::user(), Action::RenamePerson{ben, std::string(257, 'b')},
            "text exceeds bounds or contains null bytes");
}

TEST(SpaceActions, DesktopRolesJoinChangeAndLeave) {
  Host h;
  auto [ana, ana_dev] = h.person("Ana");
  // Called on the state directly rather than through a command. The new desktop is the first entry
  // of the returned list.
  const Uuid work = spaces::add_desktop(h.state, "Work").at(0).id();

  // An admin always creates spaces; an existing member gets nothing new.
  commands::Receipt changed = h.ok(Principal::user(), Action::SetDesktopRole{h.home, ana, DesktopRole::Admin, false});
  EXPECT_TRUE(changed.created.empty());
  // The command passed false for creating spaces, but the stored flag is true because of the Admin
  // role. For a Member, the flag is stored as given, as the next command shows.
  EXPECT_EQ(h.state.person(ana)->desktops.at(h.home), (domain::DesktopMembership{DesktopRole::Admin, true}));
  h.ok(Principal::user(), Action::SetDesktopRole{h.home, ana, DesktopRole::Member, true});
  EXPECT_EQ(h.state.person(ana)->desktops.at(h.home), (domain::DesktopMembership{DesktopRole::Member, true}));

  // A new member of a desktop gets a personal space there.
  commands::Receipt joined = h.ok(Principal::user(), Action::SetDesktopRole{work, ana, DesktopRole::Member, false});
  EXPECT_EQ(kinds(joined), (std::vector{K::Space, K::Agent, K::Profile, K::Window}));
  // Ana already has a personal space on Home, so this shows that the new one belongs to the
  // desktop being joined.
  EXPECT_EQ(h.space_ref(joined.created[0].id()).desktop, work);

  // An empty role means leaving the desktop, so the loop covers both lowering the host and
  // removing it. Both list entries must have the same optional type for the loop to compile.
  for (auto role : {std::optional{DesktopRole::Member}, std::optional<DesktopRole>{}}) {
    h.refused(Principal::user(), Action::SetDesktopRole{h.home, h.host, role, false},
              "The host stays an admin of every desktop");
  }
  h.refused(Principal::user(), Action::SetDesktopRole{h.home, new_id(), DesktopRole::Member, false},
            "Person is unavailable");
  h.refused(Principal::user(), Action::SetDesktopRole{new_id(), ana, DesktopRole::Member, false},
            "Desktop is unavailable");
}

TEST(SpaceActions, LeavingADesktopNeedsAnotherOwnerForEveryOwnedSpace) {
  Host h;
  commands::Receipt added = h.ok(Principal::user(), Action::AddPerson{h.home, "Ana"});
  const Uuid ana = added.created.at(0).id();
  // The personal space follows the person in the AddPerson receipt.
  const Uuid personal = added.created.at(1).id();
  const Uuid team = h.space("Team");
  h.ok(Principal::user(), Action::ShareSpace{team, ana, SpaceRole::Editor, {}});

  // Ana is the sole owner of her personal space, which bears her name, hence “Ana” in the message.
  // Her Editor role in "Team" is no obstacle, since the rule concerns owned spaces.
  h.refused(Principal::user(), Action::SetDesktopRole{h.home, ana, std::nullopt, false},
            "Remove Ana's spaces or add another owner to “Ana” first");

  // With the host as a second owner the personal space is no longer left ownerless, so the same
  // command now succeeds.
  h.ok(Principal::user(), Action::ShareSpace{personal, h.host, SpaceRole::Owner, {}});
  h.ok(Principal::user(), Action::SetDesktopRole{h.home, ana, std::nullopt, false});
  EXPECT_FALSE(h.state.person(ana)->desktops.contains(h.home));
  // Leaving the desktop also ends Ana's memberships in its spaces, both as Editor and as Owner.
  // The personal space itself remains, since it can still be looked up in the next line.
  EXPECT_FALSE(h.space_ref(team).members.contains(ana));
  EXPECT_FALSE(h.space_ref(personal).members.contains(ana));
}

}  // namespace
}  // namespace zintu::apply::testing::space_actions_test
