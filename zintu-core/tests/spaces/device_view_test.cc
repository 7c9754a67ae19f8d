// The device view: what a device, an agent or the user is shown of a state
// with people and spaces, and that no secret reference ever leaves the host.

#include "zintu/spaces/device_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>

#include "zintu/domain/rules.h"
#include "zintu/spaces/spaces.h"

namespace zintu::spaces::device_view_test {
namespace {

using domain::Account;
using domain::AccountScope;
using domain::Agent;
using domain::AppState;
using domain::Principal;
using domain::Provider;
using domain::SpaceRole;

// Reduces records to a set of ids, so the comparisons below do not depend on the order in which a
// view lists them.
template <typename T>
std::set<Uuid> ids(const T& records) {
  std::set<Uuid> out;
  for (const auto& r : records) out.insert(r.id);
  return out;
}

// Home (whose Main space the host alone is in) and Work (administered by Rui,
// who is in none of its spaces), and a Team space on Home shared with Rui
// through his tablet.
struct World {
  // The initial state must already hold one desktop with its default space and the host person,
  // because the constructor reads all of them from it.
  AppState state = AppState::initial();
  Uuid home, work, home_main_agent, work_main_agent, main_space, work_space, team, team_agent;
  Uuid host, rui, zed, tablet = new_id();
  Uuid worker = new_id(), team_worker = new_id(), lost = new_id();  // in Main, in Team, in no space
  Uuid shared_key = new_id(), host_login = new_id(), rui_key = new_id();
  Uuid team_task = new_id(), main_task = new_id(), team_channel = new_id(), main_channel = new_id(),
       empty_channel = new_id();

  // Work is added first of all, so that desktops[0] is Home and desktops[1] is Work when the ids
  // are read.
  World() {
    spaces::add_desktop(state, "Work");
    home = state.desktops[0].id;
    work = state.desktops[1].id;
    home_main_agent = state.desktops[0].main_agent;
    work_main_agent = state.desktops[1].main_agent;
    main_space = state.default_space(home)->id;
    work_space = state.default_space(work)->id;
    host = state.host_person()->id;
    rui = *create_person(state, "Rui", std::nullopt);
    // Zed gets no desktop and no space; only the shared key's scope names him, which makes him the
    // person Rui must not learn of.
    zed = *create_person(state, "Zed", std::string("00000000-0000-4000-8000-00000000000e"));
    state.person(rui)->devices = {tablet};
    // A desktop membership does not enter the desktop's spaces: Rui is added to no member list
    // here, and the Admin role on Work is the one thing that lets him see its space at all.
    state.person(rui)->desktops = {{home, {domain::DesktopRole::Member, false}},
                                   {work, {domain::DesktopRole::Admin, true}}};
    state.person(rui)->account_user = "00000000-0000-4000-8000-00000000000f";
    state.devices.push_back({.id = tablet, .name = "Tablet",
                             .grants = {{.desktop = home, .control = true, .configure_agents = true},
                                        {.desktop = work, .control = true}}});
    // The result lists the new space first and its main agent second, and the ids are taken by
    // that position.
    auto made = create_space(state, home, "Team", domain::DesktopColor::Blue, host, false);
    team = made->at(0).id();
    team_agent = made->at(1).id();
    state.space(team)->members[rui] = {SpaceRole::Editor, {}};

    // Each account carries a secret reference, so a view that forgets to strip any one of them
    // fails.
    state.accounts = {
        {.id = shared_key, .provider = Provider::Codex, .label = "Shared", .access = domain::AccountAccess::Api,
         .secret_ref = "keychain:shared"},
        {.id = host_login, .provider = Provider::Claude, .label = "Host login", .secret_ref = "keychain:host"},
        {.id = rui_key, .provider = Provider::Codex, .label = "Rui's", .access = domain::AccountAccess::Api,
         .secret_ref = "env:RUI_KEY"}};
    // Each entry is an owner and a scope. Only the shared key is lent to named people; the host's
    // login and Rui's key have an empty scope.
    state.account_sharing = {{shared_key, {host, {AccountScope::People{{rui, zed}}}}},
                             {host_login, {host, {}}},
                             {rui_key, {rui, {}}}};
    // One record is Rui's use of the host's key, the other the host's use of Rui's key, so the
    // view shows whether usage follows the person who ran it or the owner of the account.
    state.account_usage = {{.account = shared_key, .person = rui, .turns = 2},
                           {.account = rui_key, .person = host, .turns = 1}};
    // Work's default must vanish from Rui's view, as he only administers that space. Team's
    // default must stay, and it is the sole reason he sees the host's login, which is shared with
    // nobody.
    state.space(work_space)->default_accounts[Provider::Codex] = shared_key;
    state.space(team)->default_accounts[Provider::Claude] = host_login;

    add_agent(worker, home, std::nullopt);
    // The returned reference points into state.agents and is used at once, since the next
    // add_agent may move the elements.
    add_agent(team_worker, home, team).config.account = shared_key;
    add_agent(lost, home, new_id());  // its space is gone
    // The second task has no agent, so it counts as belonging to Home's default space.
    state.tasks = {{.id = team_task, .desktop = home, .goal = "t", .assigned_agent = team_worker},
                   {.id = main_task, .desktop = home, .goal = "m"}};
    state.channels = {{.id = team_channel, .desktop = home, .name = "team", .members = {team_worker}},
                      {.id = main_channel, .desktop = home, .name = "main", .members = {worker}},
                      {.id = empty_channel, .desktop = home, .name = "empty", .members = {}}};
    // One message to an agent and one to a channel on each side: a and c belong to Team, b and d
    // to Main.
    for (auto [target, text] : {std::pair{domain::MessageTarget{domain::MessageTarget::Agent{team_worker}}, "a"},
                                std::pair{domain::MessageTarget{domain::MessageTarget::Agent{worker}}, "b"},
                                std::pair{domain::MessageTarget{domain::MessageTarget::Channel{team_channel}}, "c"},
                                std::pair{domain::MessageTarget{domain::MessageTarget::Channel{main_channel}}, "d"}}) {
      domain::Message m;
      m.id = new_id();
      m.target = target;
      m.body = text;
      state.messages.push_back(m);
    }
    state.agent_memories[team_worker].notes = "kept";
    state.agent_memories[worker].notes = "hidden";
    state.archived_agent_ids = {team_worker, worker};
    state.provider_accounts.directory_grants["x"] = {};
    state.connectors.push_back(connector());
  }

  // Without a space the agent counts as being in its desktop's default space. Name, model and
  // thread are filled in so that a placeholder can be told from the real record.
  Agent& add_agent(Uuid id, Uuid desktop, std::optional<Uuid> space) {
    Agent a;
    a.id = id;
    a.desktop = desktop;
    a.space = space;
    a.name = "Hermes";
    a.config.model = "big";
    a.thread = "thread";
    state.agents.push_back(a);
    return state.agents.back();
  }

  // Holds a secret reference in both places a connector can have one here, the environment of its
  // command and its OAuth token, next to a scope list that is no secret.
  static domain::Connector connector() {
    return {.id = new_id(), .name = "Docs",
            .transport = {domain::ConnectorTransport::Stdio{"docs", {}, {{"TOKEN", "env:DOCS_TOKEN"}}}},
            .oauth = domain::OAuthMetadata{.client_id = "zintu", .token_ref = "keychain:docs", .scopes = {"read"}},
            .enabled = true};
  }

  // The view starts as a full copy and is cut down in place, while the untouched state is passed
  // along as the source to judge by.
  AppState view_for(const Principal& who) const {
    AppState view = state;
    restrict_state_view(state, view, who);
    return view;
  }
};

// Looks at accounts, at live connectors and at the connectors kept with a pending desktop
// deletion. A connector with another transport than Stdio has no environment to check and passes
// that part.
void expect_no_secrets(const AppState& view) {
  for (const Account& a : view.accounts) EXPECT_FALSE(a.secret_ref) << a.label;
  auto clean = [](const domain::Connector& c) {
    const auto* stdio = std::get_if<domain::ConnectorTransport::Stdio>(&c.transport.v);
    EXPECT_TRUE(stdio == nullptr || stdio->env_refs.empty()) << c.name;
    EXPECT_TRUE(!c.oauth || !c.oauth->token_ref) << c.name;
  };
  for (const domain::Connector& c : view.connectors) clean(c);
  for (const auto& [id, deletion] : view.pending_desktop_deletions) {
    for (const domain::Connector& c : deletion.connectors) clean(c);
  }
}

TEST(DeviceView, ADeviceSeesItsSpacesAndOnlyTheMainAgentsOfTheRest) {
  World w;
  const AppState view = w.view_for(Principal::device(w.tablet));

  // Team is entered; Work's space is only administered; Home's Main neither.
  EXPECT_EQ(ids(view.spaces), (std::set{w.team, w.work_space}));
  const domain::Space& work_space = *std::ranges::find(view.spaces, w.work_space, &domain::Space::id);
  // Administering a space shows who is in it but not which accounts it runs on.
  EXPECT_TRUE(work_space.default_accounts.empty());
  EXPECT_EQ(work_space.members, w.state.space(w.work_space)->members);

  // Missing are the worker in Main and the agent whose space is gone; an agent without a known
  // space must not fall through to the viewer.
  EXPECT_EQ(ids(view.agents), (std::set{w.home_main_agent, w.work_main_agent, w.team_agent, w.team_worker}));
  const Agent& placeholder = *std::ranges::find(view.agents, w.work_main_agent, &Agent::id);
  EXPECT_EQ(placeholder.name, "Zintu");
  // Equality with a config of just these two fields means that everything else is at its default,
  // so a real model or account would show up as a difference.
  EXPECT_EQ(placeholder.config, (domain::AgentConfig{.provider = Provider::Codex,
                                                     .permission = domain::Permission::Workspace}));
  EXPECT_EQ(placeholder.status, domain::AgentStatus::Idle);
  const Agent& shown = *std::ranges::find(view.agents, w.team_worker, &Agent::id);
  // An agent of an entered space comes through whole, its thread included.
  EXPECT_EQ(shown, *w.state.agent(w.team_worker));

  EXPECT_EQ(ids(view.tasks), (std::set{w.team_task}));  // Main, the unassigned task's space, is not entered
  // A channel without members has no agent that could place it in a hidden space, so it stays
  // visible.
  EXPECT_EQ(ids(view.channels), (std::set{w.team_channel, w.empty_channel}));
  std::vector<std::string> bodies;
  for (const domain::Message& m : view.messages) bodies.push_back(m.body);
  // The order matters here: the messages that remain keep the order they had in the state.
  EXPECT_EQ(bodies, (std::vector<std::string>{"a", "c"}));
  for (const domain::Window& win : view.windows) EXPECT_TRUE(win.owner == w.team_agent) << win.title;
  EXPECT_EQ(view.agent_memories.size(), 1u);
  EXPECT_TRUE(view.agent_memories.contains(w.team_worker));
  EXPECT_EQ(view.archived_agent_ids, (std::set{w.team_worker}));
  EXPECT_TRUE(view.provider_accounts.directory_grants.empty());

  // People: the host, Rui himself with his tablet, nobody's directory user.
  EXPECT_EQ(ids(view.people), (std::set{w.host, w.rui}));
  for (const domain::Person& p : view.people) {
    EXPECT_FALSE(p.account_user) << p.name;
    // Devices are listed for Rui alone: the two sides are equal only if his list is filled and the
    // host's is empty.
    EXPECT_EQ(p.devices.empty(), p.id != w.rui) << p.name;
  }

  // Accounts: those Team's agents run on and Rui's own; the shared key's scope
  // lists only people Rui meets.
  EXPECT_EQ(ids(view.accounts), (std::set{w.shared_key, w.host_login, w.rui_key}));
  // Zed is cut from the scope, so People{rui, zed} becomes People{rui}.
  EXPECT_EQ(view.account_sharing.at(w.shared_key).scope, (AccountScope{AccountScope::People{{w.rui}}}));
  EXPECT_EQ(view.account_sharing.size(), 3u);
  EXPECT_EQ(std::ranges::find(view.spaces, w.team, &domain::Space::id)->default_accounts,
            (std::map<Provider, Uuid>{{Provider::Claude, w.host_login}}));
  ASSERT_EQ(view.account_usage.size(), 1u);
  EXPECT_EQ(view.account_usage[0].account, w.rui_key);  // usage of his own account, whoever ran it
  expect_no_secrets(view);
}

// An agent principal leads to no person, hence to no spaces. Even the asking agent's own record is
// left out, and what remains are the two main agents as placeholders, the channel without members
// and the host.
TEST(DeviceView, AnAgentHasNoPersonAndSeesAlmostNothing) {
  World w;
  const AppState view = w.view_for(Principal::agent(w.team_worker));
  EXPECT_TRUE(view.spaces.empty());
  EXPECT_EQ(ids(view.agents), (std::set{w.home_main_agent, w.work_main_agent}));
  for (const Agent& a : view.agents) EXPECT_EQ(a.name, "Zintu");
  EXPECT_TRUE(view.tasks.empty());
  EXPECT_TRUE(view.windows.empty());
  EXPECT_TRUE(view.profiles.empty());
  EXPECT_TRUE(view.messages.empty());
  EXPECT_TRUE(view.agent_memories.empty());
  EXPECT_EQ(ids(view.channels), (std::set{w.empty_channel}));
  // The set has to hold exactly one person before people[0] is read.
  ASSERT_EQ(ids(view.people), (std::set{w.host}));
  EXPECT_TRUE(view.people[0].devices.empty());
  EXPECT_TRUE(view.accounts.empty());
  EXPECT_TRUE(view.account_sharing.empty());
  EXPECT_TRUE(view.account_usage.empty());
}

// The caller may drop desktops before restricting, and the restriction works from those still in
// the view. With Home erased, Team goes although Rui is its editor, and Work's space and main
// agent are left.
TEST(DeviceView, OnlyTheDesktopsTheCallerKeptCount) {
  World w;
  AppState view = w.state;
  std::erase_if(view.desktops, [&](const domain::Desktop& d) { return d.id == w.home; });
  restrict_state_view(w.state, view, Principal::device(w.tablet));
  EXPECT_EQ(ids(view.spaces), (std::set{w.work_space}));
  EXPECT_EQ(ids(view.agents), (std::set{w.work_main_agent}));
  EXPECT_EQ(view.people.size(), 2u);  // host and Rui, each with Work only
  for (const domain::Person& p : view.people) EXPECT_FALSE(p.desktops.contains(w.home)) << p.name;
}

TEST(DeviceView, NoSecretReferenceLeavesTheHost) {
  World w;
  // The world has no pending deletion of its own; without this one the last loop of
  // expect_no_secrets would have nothing to look at.
  w.state.pending_desktop_deletions[new_id()] = {.name = "Gone", .agents = {}, .connectors = {World::connector()}};
  for (const Principal& who : {Principal::user(), Principal::device(w.tablet), Principal::agent(w.worker)}) {
    AppState view = w.view_for(who);
    expect_no_secrets(view);
    EXPECT_EQ(view.connectors.at(0).oauth->scopes, (std::vector<std::string>{"read"}));  // the rest stays
  }
  // The user's view lists every account the host person may use, still without secrets.
  EXPECT_EQ(ids(w.view_for(Principal::user()).accounts), (std::set{w.shared_key, w.host_login}));

  // Without people the view is left as passed, secrets apart.
  AppState bare;
  // A default state has no people; only the records that carry secrets are copied in.
  bare.accounts = w.state.accounts;
  bare.connectors = w.state.connectors;
  AppState view = bare;
  restrict_state_view(bare, view, Principal::device(w.tablet));
  expect_no_secrets(view);
  // The expected state is stripped by hand after the call, so that the input still had its
  // secrets. Full equality then shows that nothing but these references was changed.
  for (Account& a : bare.accounts) a.secret_ref.reset();
  bare.connectors[0].oauth->token_ref.reset();
  std::get<domain::ConnectorTransport::Stdio>(bare.connectors[0].transport.v).env_refs.clear();
  EXPECT_EQ(view, bare);
}

}  // namespace
}  // namespace zintu::spaces::device_view_test
