/*
 * Pins down who may act on spaces and desktops, the exact refusal a caller gets, and how agent
 * turns are counted per account and person. The SpaceAction tests build a world of fixtures,
 * change it where a case needs it, and hand tables of rows to expect_rows, where a row pairs one
 * call of authorize_space_action with its wanted text. An empty text stands for an allowed action;
 * otherwise the whole message is the expectation, so rewording a refusal or reordering checks in
 * the authorizer shows up here. The device rights and account usage tests call their functions
 * directly and compare the results.
 */
#include "zintu/access/space_access.h"

#include <gtest/gtest.h>

#include "access/people_world.h"
#include "zintu/commands/action.h"
#include "zintu/commands/effect.h"

namespace zintu::access::space_access_test {
namespace {

using commands::Action;
using domain::Permission;
using domain::SpaceCapability;
using namespace testing;

// The check is wrapped in a lambda, so it runs when the row is evaluated and not when the table is
// built. The principal and action are copied into it, but the state is held by reference: the
// world must outlive the row, and a change made to it before evaluation would be seen.
Row space_row(std::string_view name, const domain::AppState& s, domain::Principal p, Action a, std::string_view want) {
  return {name, [&s, p, a] { return authorize_space_action(s, p, a); }, want};
}

// Covers how a device's rights on one desktop come from either access to all desktops or grants
// for single desktops. Membership and capabilities are separate results: a device can be a member
// and hold no capability at all.
TEST(DeviceDesktopRights, FlagsFromAccessOrGrants) {
  World w;
  // Packs the rights into one string so that a case fits on a line and a mismatch is readable. For
  // example, "M110111" is a member with every capability except Approve, the third digit. The
  // digits follow the order of the flags array, so adding or reordering capabilities changes the
  // wanted strings.
  auto flags = [&](Uuid d, Uuid desk) {
    SpaceRights r = device_desktop_rights(w.s, d, desk);
    std::string out = r.member ? "M" : "-";
    for (bool f : r.capabilities.flags) out += f ? '1' : '0';
    return out;
  };
  struct Case {
    std::string_view name;
    Uuid device;
    Uuid desktop;
    std::string_view want;  // member, then Control Configure Approve Sharing Subscriptions Local
  };
  // Control brings Sharing, Subscriptions and Local with it, while Configure and Approve need
  // something more: control alone gives 100111, and a second grant for configure turns it into
  // 110111. The split rows show that several grants on one desktop add up. A grant on A gives
  // nothing on B, not even membership, and revoked and unknown devices end up the same way.
  const Case cases[] = {
      {"all control", w.all_control, w.desk_b, "M100111"},
      {"all without control", w.all_no_control, w.desk_a, "M000000"},
      {"grant control on A", w.grant_a, w.desk_a, "M100111"},
      {"grant control on A, asked B", w.grant_a, w.desk_b, "-000000"},
      {"split grants control+configure", w.grant_a_config, w.desk_a, "M110111"},
      {"split grants control+approve", w.grant_a_approve, w.desk_a, "M101111"},
      {"settings manage configures", w.settings_manage, w.desk_b, "M110111"},
      {"all approve", w.all_approve, w.desk_a, "M101111"},
      {"grant without control", w.grant_a_no_control, w.desk_a, "M000000"},
      {"revoked", w.revoked, w.desk_a, "-000000"},
      {"missing", w.unknown_device, w.desk_a, "-000000"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed name tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(flags(c.device, c.desktop), c.want) << c.name;
}

// Space rules apply only once the state has people. Without them even an unknown device deleting a
// desktop passes this check, as does an agent acting on an agent elsewhere.
TEST(SpaceAction, NoPeopleNoRules) {
  World w;  // no people at all
  expect_rows({
      space_row("agent on another desktop", w.s, agent(w.far), Action{Action::RenameAgent{.agent = w.root}}, ""),
      space_row("unknown device", w.s, device(w.unknown_device), Action{Action::DeleteDesktop{.desktop = w.desk_a}},
                ""),
  });
}

// An agent is bound by the space it lives in, not by capabilities, which is why it may delete a
// neighbour or share its own space here.
TEST(SpaceAction, AgentsStayInTheirOwnSpace) {
  PeopleWorld w;
  const auto& s = w.s;
  // The target's space is found in different ways: from an agent, from a space id, from a task's
  // assigned agent, or, for a new agent without a parent, from the caller itself. Targets that do
  // not exist and actions without a target pass. The caller's own space is needed even for a
  // desktop target, so the agent whose space is gone is refused there too. Creating a space has
  // its own refusal, because it is barred to agents whatever the target.
  expect_rows({
      space_row("own space", s, agent(w.team_agent), Action{Action::CancelAgent{.agent = w.team_agent2}}, ""),
      space_row("own space, configure", s, agent(w.team_agent), Action{Action::DeleteAgent{.agent = w.team_agent2}},
                ""),
      space_row("other space", s, agent(w.team_agent), Action{Action::CancelAgent{.agent = w.pat_agent}},
                "Agents can act only inside their own space"),
      space_row("default space is its own", s, agent(w.main_agent), Action{Action::RenameAgent{.agent = w.main_agent}},
                ""),
      space_row("share other space", s, agent(w.team_agent), Action{Action::ShareSpace{.space = w.pat_space}},
                "Agents can act only inside their own space"),
      space_row("share own space", s, agent(w.team_agent), Action{Action::ShareSpace{.space = w.team}}, ""),
      space_row("unshare other space", s, agent(w.team_agent),
                Action{Action::UnshareSpace{.space = w.pat_space, .person = w.pat}},
                "Agents can act only inside their own space"),
      space_row("remove other space", s, agent(w.team_agent), Action{Action::RemoveSpace{.space = w.main}},
                "Agents can act only inside their own space"),
      space_row("delete desktop", s, agent(w.team_agent), Action{Action::DeleteDesktop{.desktop = w.desk_a}}, ""),
      space_row("switch desktop", s, agent(w.pat_agent), Action{Action::SwitchDesktop{.desktop = w.desk_a}}, ""),
      space_row("create space", s, agent(w.team_agent), Action{Action::CreateSpace{.desktop = w.desk_a}},
                "Agents cannot manage spaces or people"),
      space_row("space gone", s, agent(w.ghost), Action{Action::CancelAgent{.agent = w.team_agent}},
                "The agent's space is unavailable"),
      space_row("space gone, desktop target", s, agent(w.ghost), Action{Action::SwitchDesktop{.desktop = w.desk_a}},
                "The agent's space is unavailable"),
      space_row("child without parent lands in own space", s, agent(w.pat_agent),
                Action{Action::CreateAgent{.desktop = w.desk_a}}, ""),
      space_row("task for another space's agent", s, agent(w.pat_agent),
                Action{Action::CreateTask{.desktop = w.desk_a, .assigned_agent = w.team_agent}},
                "Agents can act only inside their own space"),
      space_row("missing target passes", s, agent(w.team_agent), Action{Action::CancelAgent{.agent = id(0x70)}}, ""),
      space_row("no target", s, agent(w.team_agent), Action{Action::UpdateSettings{}}, ""),
  });
}

// Follows people through the roles they hold in a space: in Team, pat is a viewer, quinn an
// operator and rui an editor, while pat owns the space named Pat.
TEST(SpaceAction, CapabilitiesOfPeople) {
  PeopleWorld w;
  const auto& s = w.s;
  auto pat = device(w.pat_dev), quinn = device(w.quinn_dev), rui = device(w.rui_dev);
  // Membership is settled before capabilities, so an outsider reads "not a member" and a member
  // reads which capability is lacking. A desktop admin may update, share or remove a space without
  // belonging to it, yet may not touch its agents. Removing oneself from a space needs no sharing
  // right but does need membership, as the Main row shows. Supplying a config when creating a
  // space agent raises the need from control to configure, and answering a form needs less than
  // approving a permission.
  expect_rows({
      space_row("host outside a personal space", s, user(), Action{Action::RenameAgent{.agent = w.pat_agent}},
                "You are not a member of “Pat”"),
      space_row("admin updates it", s, user(), Action{Action::UpdateSpace{.space = w.pat_space}}, ""),
      space_row("admin shares it", s, user(), Action{Action::ShareSpace{.space = w.pat_space}}, ""),
      space_row("admin removes it", s, user(), Action{Action::RemoveSpace{.space = w.pat_space}}, ""),
      space_row("viewer cancels", s, pat, Action{Action::CancelAgent{.agent = w.team_agent}},
                "Your access to “Team” does not allow you to control its agents"),
      space_row("operator cancels", s, quinn, Action{Action::CancelAgent{.agent = w.team_agent}}, ""),
      space_row("operator deletes", s, quinn, Action{Action::DeleteAgent{.agent = w.team_agent}},
                "Your access to “Team” does not allow you to configure its agents"),
      space_row("editor deletes", s, rui, Action{Action::DeleteAgent{.agent = w.team_agent}}, ""),
      space_row("editor calls a connector", s, rui, Action{Action::CallConnector{.agent = w.team_agent}},
                "Your access to “Team” does not allow you to approve permissions"),
      space_row("owner calls a connector", s, user(), Action{Action::CallConnector{.agent = w.team_agent}}, ""),
      space_row("editor approves", s, rui, Action{Action::ApprovePermission{.form = w.team_form}},
                "Your access to “Team” does not allow you to approve permissions"),
      space_row("editor answers", s, rui, Action{Action::AnswerForm{.form = w.team_form}}, ""),
      space_row("editor shares", s, rui, Action{Action::ShareSpace{.space = w.team}},
                "Your access to “Team” does not allow you to manage sharing"),
      space_row("owner shares", s, pat, Action{Action::ShareSpace{.space = w.pat_space}}, ""),
      space_row("member leaves", s, pat, Action{Action::UnshareSpace{.space = w.team, .person = w.pat}}, ""),
      space_row("operator removes someone", s, quinn, Action{Action::UnshareSpace{.space = w.team, .person = w.pat}},
                "Your access to “Team” does not allow you to manage sharing"),
      space_row("stranger leaves", s, pat, Action{Action::UnshareSpace{.space = w.main, .person = w.pat}},
                "You are not a member of “Main”"),
      space_row("editor removes space", s, rui, Action{Action::RemoveSpace{.space = w.team}},
                "Only an owner of “Team” or a desktop admin can remove it"),
      space_row("owner removes space", s, pat, Action{Action::RemoveSpace{.space = w.pat_space}}, ""),
      space_row("revoked device is no member", s, device(w.pat_revoked),
                Action{Action::RenameAgent{.agent = w.pat_agent}}, "You are not a member of “Pat”"),
      space_row("device held by nobody", s, device(w.orphan_dev), Action{Action::RenameAgent{.agent = w.pat_agent}},
                "This device is not assigned to a person"),
      space_row("space agent with config", s, quinn, Action{Action::CreateSpaceAgent{.space = w.team, .config = domain::AgentConfig{}}},
                "Your access to “Team” does not allow you to configure its agents"),
      space_row("space agent without config", s, quinn, Action{Action::CreateSpaceAgent{.space = w.team}}, ""),
      space_row("window of another space", s, pat, Action{Action::CloseWindow{.window = w.main_window}},
                "You are not a member of “Main”"),
      space_row("channel of the team", s, pat, Action{Action::CreateChannel{.desktop = w.desk_a, .members = {w.team_agent}}},
                "Your access to “Team” does not allow you to control its agents"),
      space_row("memberless channel: default space", s, user(), Action{Action::CreateChannel{.desktop = w.desk_a}}, ""),
  });
}

// Changing an agent's config needs only control for light edits, such as model, effort or a
// lowered permission. Raising the permission, switching the provider or touching the account needs
// configure.
TEST(SpaceAction, AgentConfigurationWeight) {
  PeopleWorld w;
  // The agent must start with an account, or clearing it would change nothing and the "account
  // cleared" row would not test a real edit.
  w.agent_ref(w.team_agent).config.account = id(0x10, 0xac);
  // Starts the second agent at the top, so that setting a default config counts as lowering its
  // permission.
  w.agent_ref(w.team_agent2).config.permission = Permission::FullAccess;
  const auto& s = w.s;
  auto quinn = device(w.quinn_dev);  // an operator: control only
  // Copied after the account is set above, so the base equals the agent's stored config and a row
  // differs from it only in the field it edits.
  domain::AgentConfig same = w.s.agent(w.team_agent)->config;
  // Applies one edit to a fresh copy of the base config, so edits from one row never leak into the
  // next. The returned action carries its own config.
  auto with = [&](auto change) {
    domain::AgentConfig c = same;
    change(c);
    return Action{Action::SetAgentConfig{.agent = w.team_agent, .config = c}};
  };
  std::string_view configure = "Your access to “Team” does not allow you to configure its agents";
  expect_rows({
      space_row("model only", s, quinn, with([](auto& c) { c.model = "m"; }), ""),
      space_row("effort only", s, quinn, with([](auto& c) { c.effort = domain::Effort::High; }), ""),
      space_row("permission raised", s, quinn, with([](auto& c) { c.permission = Permission::Workspace; }), configure),
      space_row("provider switched", s, quinn, with([](auto& c) { c.provider = domain::Provider::Claude; }), configure),
      space_row("account cleared", s, quinn, with([](auto& c) { c.account.reset(); }), configure),
      space_row("account changed", s, quinn, with([](auto& c) { c.account = id(0x11, 0xac); }), configure),
      space_row("permission lowered", s, quinn,
                Action{Action::SetAgentConfig{.agent = w.team_agent2, .config = domain::AgentConfig{}}}, ""),
  });
}

// Desktop actions have no single target space, so they are judged by other means: having a shared
// space there, control of the desktop's default space, admin standing, or the right to create
// spaces.
TEST(SpaceAction, DesktopRules) {
  PeopleWorld w;
  const auto& s = w.s;
  auto pat = device(w.pat_dev), quinn = device(w.quinn_dev), rui = device(w.rui_dev);
  // Creating a space can fail in three distinct ways: the person is not a member of the desktop,
  // the person lacks permission, or the person is allowed but the device in use has no control.
  // Being an editor of Team does not make rui a member of the desktop. Likewise, a person's space
  // does not open a desktop that their device has no grant for. A desktop without a default space
  // refuses a layout change even to an admin.
  expect_rows({
      space_row("admin switches", s, user(), Action{Action::SwitchDesktop{.desktop = w.desk_a}}, ""),
      space_row("member of a space switches", s, pat, Action{Action::SwitchDesktop{.desktop = w.desk_a}}, ""),
      space_row("no space there", s, pat, Action{Action::SwitchDesktop{.desktop = w.desk_b}},
                "No space on this desktop is shared with you"),
      space_row("device without grant there", s, device(w.rui_b_only),
                Action{Action::SwitchDesktop{.desktop = w.desk_a}}, "No space on this desktop is shared with you"),
      space_row("missing desktop passes", s, pat, Action{Action::SwitchDesktop{.desktop = id(0x99)}}, ""),
      space_row("admin renames", s, user(), Action{Action::RenameDesktop{.desktop = w.desk_a}}, ""),
      space_row("not controlling main", s, pat, Action{Action::RenameDesktop{.desktop = w.desk_a}},
                "Only desktop admins and people who control “Main” can change this desktop"),
      space_row("no default space", s, user(), Action{Action::SetDesktopLayout{.desktop = w.desk_b}},
                "Desktop is unavailable"),
      space_row("member deletes desktop", s, quinn, Action{Action::DeleteDesktop{.desktop = w.desk_a}},
                "This requires a desktop admin"),
      space_row("admin adds a person", s, user(), Action{Action::AddPerson{.desktop = w.desk_a}}, ""),
      space_row("create space, not a member", s, rui, Action{Action::CreateSpace{.desktop = w.desk_a}},
                "You are not a member of this desktop"),
      space_row("create space, not allowed", s, pat, Action{Action::CreateSpace{.desktop = w.desk_a}},
                "Ask a desktop admin for permission to create spaces"),
      space_row("create space, allowed", s, quinn, Action{Action::CreateSpace{.desktop = w.desk_a}}, ""),
      space_row("create space, device without control", s, device(w.quinn_no_control),
                Action{Action::CreateSpace{.desktop = w.desk_a}}, "This device cannot change this desktop"),
      space_row("create space, admin", s, user(), Action{Action::CreateSpace{.desktop = w.desk_a}}, ""),
  });
}

// A swap across spaces is refused whoever asks, since it is a rule about the two windows and not
// about the caller's rights.
TEST(SpaceAction, WindowsInDifferentSpacesCannotSwap) {
  PeopleWorld w;
  const auto& s = w.s;
  constexpr std::string_view kSwap = "Windows in different spaces cannot swap places";
  // The rule needs both windows to exist; if either is missing, the action passes here. The agent
  // owns the space of the first window, so its refusal comes from the swap rule and not from the
  // own-space rule. In the last row both ids name one window, so the swap rule has nothing to
  // refuse and the membership message must come from the space check.
  expect_rows({
      space_row("user, different spaces", s, user(),
                Action{Action::SwapWindows{.window = w.team_window, .target = w.main_window}}, kSwap),
      space_row("agent, different spaces", s, agent(w.team_agent),
                Action{Action::SwapWindows{.window = w.team_window, .target = w.main_window}}, kSwap),
      space_row("same space", s, user(), Action{Action::SwapWindows{.window = w.team_window, .target = w.team_window2}},
                ""),
      space_row("second missing", s, user(), Action{Action::SwapWindows{.window = w.team_window, .target = id(0x70)}},
                ""),
      space_row("first missing", s, user(), Action{Action::SwapWindows{.window = id(0x70), .target = w.main_window}},
                ""),
      space_row("rule after the space check", s, device(w.pat_dev),
                Action{Action::SwapWindows{.window = w.main_window, .target = w.main_window}},
                "You are not a member of “Main”"),
  });
}

// Usage is kept as one entry per pair of account and person, with a turn count and the revision of
// the latest use.
TEST(AccountUsage, TurnsPerAccountAndPerson) {
  PeopleWorld w;
  Uuid account = id(0x10, 0xac), spaced = id(0x11, 0xac);
  // An account set on the agent wins. The second team agent has none, so its turns go to the
  // space's default for its provider, set on the next line.
  w.agent_ref(w.team_agent).config.account = account;
  w.s.space(w.team)->default_accounts[domain::Provider::Codex] = spaced;
  // A recognisable revision, expected back as last_revision in the entries.
  w.s.revision = 42;
  using commands::Effect;
  // Starting an agent and sending a prompt each count as a turn; cancelling does not.
  std::vector<Effect> effects = {
      Effect{Effect::StartAgent{.agent = w.team_agent}},
      Effect{Effect::SendPrompt{.agent = w.team_agent}},
      Effect{Effect::StartAgent{.agent = w.team_agent2}},  // the space's default account
      Effect{Effect::StartAgent{.agent = w.pat_agent}},    // no account at all: skipped
      Effect{Effect::StartAgent{.agent = w.ghost}},        // no space: skipped
      Effect{Effect::CancelAgent{.agent = w.team_agent}},
  };
  // Gives two turns on the agent's account (start and prompt) and one on the space's default, all
  // under the person behind the user principal.
  record_account_usage(w.s, user(), effects);
  // The same account used by an agent principal gets a separate entry without a person, instead of
  // adding a third turn to the first entry.
  record_account_usage(w.s, agent(w.team_agent), std::span(effects).first(1));
  std::vector<domain::AccountUsage> want = {
      {.account = account, .person = w.hana, .turns = 2, .last_revision = 42},
      {.account = spaced, .person = w.hana, .turns = 1, .last_revision = 42},
      {.account = account, .person = std::nullopt, .turns = 1, .last_revision = 42},
  };
  // Vector equality also fixes the order: entries stand in the order in which their pairs were
  // first used.
  EXPECT_EQ(w.s.account_usage, want);

  // The counter stops at its maximum. A plain increment would wrap around to 0 and make the
  // heaviest user look idle.
  w.s.account_usage[0].turns = UINT64_MAX;
  record_account_usage(w.s, user(), std::span(effects).first(1));
  EXPECT_EQ(w.s.account_usage[0].turns, UINT64_MAX);

  // Pads the list to 4096 entries with a filler account. The next call is made for a person who
  // has no entry yet, so it would need a new one, and the size must still be 4096 afterwards. Only
  // the size is checked, not which entries remain.
  w.s.account_usage.resize(4096, domain::AccountUsage{.account = id(0x12, 0xac)});
  record_account_usage(w.s, device(w.quinn_dev), std::span(effects).first(1));
  EXPECT_EQ(w.s.account_usage.size(), 4096u);

  World none;  // no people: nothing is counted
  none.s.agents.edit(0).config.account = account;
  record_account_usage(none.s, user(), std::span(effects).first(1));
  EXPECT_TRUE(none.s.account_usage.empty());
}

}  // namespace
}  // namespace zintu::access::space_access_test
