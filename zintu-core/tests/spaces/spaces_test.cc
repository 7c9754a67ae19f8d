/*
 * Runs the space functions against small in-memory states and checks the ids or errors they return
 * together with the records they leave behind. The functions change the state in place and append
 * what they make, so the tests find new records through the returned id or at the back of a list.
 * A person has to be in the state before `join_desktop` can add the membership, and that call can
 * then yield the same four kinds of record as `create_space`. Limits are reached by pushing bare
 * records straight into the state, which keeps the function under test out of its own setup.
 */
#include "zintu/spaces/spaces.h"

#include <gtest/gtest.h>

#include <string>

namespace zintu::spaces::spaces_test {
namespace {

using domain::AppState;
using domain::DesktopColor;
using domain::DesktopRole;
using domain::EntityId;
using domain::Permission;

using Kind = EntityId::Kind;

// Reduces the ids to their kinds in the same order. The ids are freshly generated, so the kinds
// and their order are what a test can state in advance.
std::vector<Kind> kinds(const std::vector<EntityId>& ids) {
  std::vector<Kind> out;
  for (const EntityId& id : ids) out.push_back(id.kind());
  return out;
}

// A state with one host person and one desktop, and nothing else.
struct Fixture {
  // Shared by the helpers and the test bodies, which also edit it directly to set up cases the
  // functions would not produce.
  AppState state;
  Uuid desktop = new_id();
  Uuid host;

  // The records are pushed by hand rather than made by the functions under test. The host starts
  // with no membership of the desktop, and the desktop with no space, so whatever a test finds
  // there later came from its own calls.
  Fixture() {
    domain::Person person;
    person.id = new_id();
    person.name = "Host";
    person.host = true;
    state.people.push_back(person);
    host = person.id;
    domain::Desktop d;
    d.id = desktop;
    d.name = "Home";
    state.desktops.push_back(d);
  }

  // Dereferences the result unchecked, so it must be called while the state is below the people
  // limit. The guest has no account user and has not joined the desktop yet.
  Uuid add_guest(std::string name) { return *create_person(state, name, std::nullopt); }

  // These spaces carry just an id and a desktop, with no agent, member or window. That is enough
  // to be counted against the space limit without also using up the window limits.
  void fill_spaces(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      domain::Space s;
      s.id = new_id();
      s.desktop = desktop;
      state.spaces.push_back(s);
    }
  }

  // The desktop is a parameter so that a test can load one desktop, or raise the total while
  // leaving the desktop under test empty.
  void fill_windows(Uuid on, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      domain::Window w;
      w.id = new_id();
      w.desktop = on;
      state.windows.push_back(w);
    }
  }
};

// The 256 limit applies to the trimmed text: two spaces, 256 letters and two spaces make 260 bytes
// and still pass, while 257 letters fail. The case with a null byte passes its length of 3
// explicitly, because a plain literal would end at the null and arrive as "a".
TEST(CheckName, TrimsThenBoundsThenRefusesBlank) {
  struct Case {
    std::string in;
    std::string want;  // the stored name, or the refusal
    bool ok;
  };
  const Case cases[] = {
      {"  Ada \t", "Ada", true},
      {"\u3000\u00a0Ada\u2003", "Ada", true},  // Unicode white space at both ends
      {std::string(256, 'x'), std::string(256, 'x'), true},
      {"  " + std::string(256, 'x') + "  ", std::string(256, 'x'), true},
      {std::string(257, 'x'), "text exceeds bounds or contains null bytes", false},
      {std::string("a\0b", 3), "text exceeds bounds or contains null bytes", false},
      // Bounds come before blankness: 300 spaces trim to nothing and are blank.
      {std::string(300, ' '), "required text is blank", false},
      {"", "required text is blank", false},
      {" \n\t\u2028", "required text is blank", false},
  };
  for (const Case& c : cases) {
    auto got = check_name(c.in);
    // Has to stop the test on a mismatch, since the next line reads either the value or the error
    // depending on `c.ok`.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.in;
  }
}

TEST(CreatePerson, NamesAreTrimmedCutToEightyCharactersOrGuest) {
  Fixture f;
  std::string long_name;
  // 100 characters take 200 bytes here. The expected name is the first 160 bytes, which is 80
  // whole characters; a cut at 80 bytes would keep just 40 of them.
  for (int i = 0; i < 100; ++i) long_name += "\u00e9";  // two bytes each
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  Ada Lovelace  ", "Ada Lovelace"},
      {"   ", "Guest"},
      {"", "Guest"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {long_name, long_name.substr(0, 160)},
  };
  for (const auto& c : cases) {
    auto id = create_person(f.state, c.in, std::nullopt);
    ASSERT_TRUE(id) << c.in;
    const domain::Person* p = f.state.person(*id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, c.want) << c.in;
  }
}

TEST(CreatePerson, RecordColoursAndLimit) {
  AppState state;
  auto first = create_person(state, "Ada", std::string("user-1"));
  ASSERT_TRUE(first);
  domain::Person want;
  want.id = *first;
  want.name = "Ada";
  want.color = DesktopColor::Mint;
  want.account_user = "user-1";
  // Comparing the whole record also pins what was not set: the new person is not marked as host
  // and has no devices or desktops.
  EXPECT_EQ(state.people.at(0), want);

  // Adds six people to the first one, giving indexes 0 to 6. Index 5 is Gray and index 6 is Mint
  // again, like index 0, so the colours start over after six people.
  for (int i = 1; i < 7; ++i) ASSERT_TRUE(create_person(state, "P", std::nullopt));
  EXPECT_EQ(state.people.at(5).color, DesktopColor::Gray);
  EXPECT_EQ(state.people.at(6).color, DesktopColor::Mint);

  while (state.people.size() < kMaxPeople) ASSERT_TRUE(create_person(state, "P", std::nullopt));
  auto refused = create_person(state, "One too many", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "This computer has reached its people limit");
  EXPECT_EQ(state.people.size(), kMaxPeople);
}

TEST(CreateSpace, BuildsSpaceMainAgentProfileAndChatWindow) {
  Fixture f;
  // The three settings are given distinct values so the agent's copy can be told from a default
  // config. The permission is the one that must not be carried over as it is.
  f.state.settings.main_config.permission = Permission::FullAccess;
  f.state.settings.main_config.account = new_id();
  f.state.settings.main_config.model = "m";

  auto created = create_space(f.state, f.desktop, "Research", DesktopColor::Rose, f.host, false);
  ASSERT_TRUE(created) << created.error().message();
  // The order is part of the contract: the lines below pick the space, agent, profile and window
  // by position, so a wrong length has to end the test here.
  ASSERT_EQ(kinds(*created), (std::vector<Kind>{Kind::Space, Kind::Agent, Kind::Profile, Kind::Window}));
  const Uuid space_id = (*created)[0].id(), agent_id = (*created)[1].id();

  domain::Space want_space;
  want_space.id = space_id;
  want_space.desktop = f.desktop;
  want_space.name = "Research";
  want_space.color = DesktopColor::Rose;
  want_space.main_agent = agent_id;
  want_space.members[f.host] = domain::SpaceMember{domain::SpaceRole::Owner, {}};
  // `personal` and `default_` keep their defaults in the expected record, so passing false as the
  // last argument must leave the space an ordinary one.
  EXPECT_EQ(f.state.spaces.back(), want_space);

  domain::Agent want_agent;
  want_agent.id = agent_id;
  want_agent.desktop = f.desktop;
  want_agent.space = space_id;
  want_agent.role = domain::AgentRole::Worker;
  want_agent.name = "Zintu";
  // Starts from the full settings so that the model and account are expected unchanged, then
  // replaces the permission alone.
  want_agent.config = f.state.settings.main_config;
  want_agent.config.permission = Permission::Workspace;  // never FullAccess
  EXPECT_EQ(f.state.agents.back(), want_agent);           // the host's space keeps the account

  EXPECT_EQ(f.state.profiles.back(), (domain::Profile{(*created)[2].id(), f.desktop, agent_id, "Default"}));

  domain::Window want_window;
  want_window.id = (*created)[3].id();
  want_window.desktop = f.desktop;
  want_window.owner = agent_id;
  want_window.kind = domain::WindowKind::Chat;
  want_window.title = "Zintu";
  want_window.placement = {0, 0, 800, 600};
  EXPECT_EQ(f.state.windows.back(), want_window);
}

// Covers the other side of both choices: an owner who is not the host loses the configured
// account, and a permission of ReadOnly is kept instead of being raised to Workspace. Passing true
// as the last argument records the owner in `personal`.
TEST(CreateSpace, OthersSpacesCarryNoAccountAndReadOnlyStays) {
  Fixture f;
  f.state.settings.main_config.permission = Permission::ReadOnly;
  f.state.settings.main_config.account = new_id();
  const Uuid guest = f.add_guest("Bea");
  auto created = create_space(f.state, f.desktop, "Bea's", DesktopColor::Blue, guest, true);
  ASSERT_TRUE(created);
  EXPECT_EQ(f.state.agents.back().config.account, std::nullopt);
  EXPECT_EQ(f.state.agents.back().config.permission, Permission::ReadOnly);
  EXPECT_EQ(f.state.spaces.back().personal, guest);
}

TEST(CreateSpace, LimitsOfSpacesAndWindows) {
  {
    Fixture f;
    // Leaves room for exactly one space, so the next call succeeds at the limit and the one after
    // it is refused.
    f.fill_spaces(kMaxSpacesPerDesktop - 1);
    ASSERT_TRUE(create_space(f.state, f.desktop, "Last", DesktopColor::Mint, f.host, false));
    // Counted after the successful call, so that an agent left behind by the refused one would
    // show up.
    const std::size_t agents = f.state.agents.size();
    auto refused = create_space(f.state, f.desktop, "Over", DesktopColor::Mint, f.host, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "This desktop has reached its space limit");
    EXPECT_EQ(f.state.agents.size(), agents);
    // Another desktop has room of its own.
    EXPECT_TRUE(create_space(f.state, new_id(), "Elsewhere", DesktopColor::Mint, f.host, false));
  }
  // The window bounds: 64 on the desktop, or 256 in all, leave the space without a window.
  for (bool on_desktop : {true, false}) {
    Fixture f;
    if (on_desktop) {
      f.fill_windows(f.desktop, kMaxWindowsPerDesktop);
    } else {
      // Puts the windows on some other desktop. The desktop under test has none, so the total is
      // the one bound that can stop the window from opening.
      f.fill_windows(new_id(), kMaxWindows);
    }
    const std::size_t windows = f.state.windows.size();
    auto created = create_space(f.state, f.desktop, "Quiet", DesktopColor::Mint, f.host, false);
    ASSERT_TRUE(created) << on_desktop;
    EXPECT_EQ(kinds(*created), (std::vector<Kind>{Kind::Space, Kind::Agent, Kind::Profile})) << on_desktop;
    EXPECT_EQ(f.state.windows.size(), windows) << on_desktop;
  }
  // One below each bound still opens the window.
  Fixture f;
  f.fill_windows(f.desktop, kMaxWindowsPerDesktop - 1);
  // With the bounds of 64 and 256 this gives 63 windows here and 192 elsewhere, 255 in total. The
  // new window is then the 64th on the desktop and the 256th overall, which meets both bounds at
  // once.
  f.fill_windows(new_id(), kMaxWindows - kMaxWindowsPerDesktop);
  auto created = create_space(f.state, f.desktop, "Room", DesktopColor::Mint, f.host, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), 4u);
}

TEST(JoinDesktop, AddsMembershipAndPersonalSpace) {
  Fixture f;
  const Uuid guest = f.add_guest("Bea");
  // The first flag ends up as the second field of the membership; the last one asks for a personal
  // space.
  auto created = join_desktop(f.state, guest, f.desktop, DesktopRole::Member, false, true);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(kinds(*created), (std::vector<Kind>{Kind::Space, Kind::Agent, Kind::Profile, Kind::Window}));
  const domain::Person& bea = *f.state.person(guest);
  EXPECT_EQ(bea.desktops.at(f.desktop), (domain::DesktopMembership{DesktopRole::Member, false}));
  const domain::Space& space = f.state.spaces.back();
  // The personal space takes its name and colour from the person, not from the caller.
  EXPECT_EQ(space.name, "Bea");
  EXPECT_EQ(space.color, bea.color);
  EXPECT_EQ(space.personal, guest);
  EXPECT_FALSE(space.default_);
  // The host is not added as a member of somebody else's personal space.
  EXPECT_EQ(space.members.size(), 1u);
  EXPECT_EQ(space.members.at(guest).role, domain::SpaceRole::Owner);
}

TEST(JoinDesktop, CasesThatCreateNoSpace) {
  {  // Already a member: nothing changes, whatever role and flag.
    Fixture f;
    const Uuid guest = f.add_guest("Bea");
    // Joins without a personal space on purpose. The second call asks for one, so it would add
    // records if the existing membership did not end it early.
    ASSERT_TRUE(join_desktop(f.state, guest, f.desktop, DesktopRole::Member, false, false));
    const AppState before = f.state;
    auto again = join_desktop(f.state, guest, f.desktop, DesktopRole::Admin, true, true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(f.state, before);
  }
  {  // The host person gets the membership and no personal space.
    Fixture f;
    // Asks for a personal space with the last flag, yet none is made because the person is the
    // host.
    auto created = join_desktop(f.state, f.host, f.desktop, DesktopRole::Admin, true, true);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->empty());
    EXPECT_TRUE(f.state.spaces.empty());
    EXPECT_EQ(f.state.person(f.host)->desktops.at(f.desktop), (domain::DesktopMembership{DesktopRole::Admin, true}));
  }
  {  // A desktop full of spaces: the membership, silently no personal space.
    Fixture f;
    // The result is still a success with an empty list, so a caller cannot tell this case from the
    // host's by the return value.
    f.fill_spaces(kMaxSpacesPerDesktop);
    const Uuid guest = f.add_guest("Bea");
    auto created = join_desktop(f.state, guest, f.desktop, DesktopRole::Member, false, true);
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->empty());
    EXPECT_TRUE(f.state.person(guest)->desktops.contains(f.desktop));
    EXPECT_EQ(f.state.spaces.size(), kMaxSpacesPerDesktop);
  }
  {  // An unknown person.
    Fixture f;
    auto refused = join_desktop(f.state, new_id(), f.desktop, DesktopRole::Member, false, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Person is unavailable");
  }
}

TEST(CreateDefaultSpace, MakesMainSpaceAndHostAdmin) {
  Fixture f;
  // Seeds a weaker membership so that the check below proves it is overwritten with Admin and
  // true. `join_desktop`, by contrast, leaves an existing membership as it was.
  f.state.people.front().desktops[f.desktop] = {DesktopRole::Member, false};
  // No agent record exists for this id; the function stores it in the space as given and does not
  // look it up.
  const Uuid agent = new_id();
  auto id = create_default_space(f.state, f.desktop, agent, DesktopColor::Violet, domain::Layout::Grid);
  ASSERT_TRUE(id);
  domain::Space want;
  want.id = *id;
  want.desktop = f.desktop;
  want.name = "Main";
  want.color = DesktopColor::Violet;
  want.default_ = true;
  want.main_agent = agent;
  want.layout = domain::Layout::Grid;
  want.members[f.host] = domain::SpaceMember{domain::SpaceRole::Owner, {}};
  ASSERT_EQ(f.state.spaces.size(), 1u);
  EXPECT_EQ(f.state.spaces[0], want);
  EXPECT_EQ(f.state.person(f.host)->desktops.at(f.desktop), (domain::DesktopMembership{DesktopRole::Admin, true}));
  EXPECT_TRUE(f.state.agents.empty());  // the caller made the main agent

  // A person is present but not marked as host, so there is nobody to own the space. The state
  // must compare equal afterwards, meaning nothing may be written before the host is found.
  AppState no_host;
  no_host.people.push_back(domain::Person{.id = new_id(), .name = "Guest"});
  const AppState before = no_host;
  EXPECT_EQ(create_default_space(no_host, f.desktop, agent, DesktopColor::Mint, domain::Layout::Tiled), std::nullopt);
  EXPECT_EQ(no_host, before);
}

TEST(ActingPerson, UserDeviceAndAgent) {
  Fixture f;
  const Uuid device = new_id();
  const Uuid guest = f.add_guest("Bea");
  f.state.person(guest)->devices.insert(device);
  EXPECT_EQ(acting_person(f.state, domain::Principal::user())->id, f.host);
  EXPECT_EQ(acting_person(f.state, domain::Principal::device(device))->id, guest);
  EXPECT_EQ(acting_person(f.state, domain::Principal::device(new_id())), nullptr);
  // Passes the host's own person id as an agent id. The answer is still null, which shows that an
  // agent principal is not matched against people by id.
  EXPECT_EQ(acting_person(f.state, domain::Principal::agent(f.state.people[0].id)), nullptr);
}

}  // namespace
}  // namespace zintu::spaces::spaces_test
