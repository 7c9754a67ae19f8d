// The pure checks around a provider terminal launch: the launch snapshot and
// its re-check, and the routing inputs check.

#include "provider_terminals/launch_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "workflows/routing_inputs.h"
#include "zintu/json/reader.h"
#include "zintu/json/writer.h"

namespace zintu::provider_terminals::launch_checks_test {
namespace {

using domain::AppState;
using workflows::RoutingInputs;
using workflows::check_routing_inputs_unchanged;

// The initial state with a second desktop and a provider terminal of the main agent.
struct World {
  // Members are initialised in the order they are declared, so the constructor body runs on a
  // complete state; agent and desktop are filled in there because their ids are read out of it.
  AppState state = AppState::initial();
  Uuid agent;
  Uuid desktop;
  Uuid other_desktop = new_id();
  Uuid window = new_id();

  // Needs an initial state with at least one agent and one desktop. The second desktop is a copy
  // of the first under a new id, so a case that moves an agent or window there changes the desktop
  // id and no desktop setting.
  World() {
    agent = state.agents[0].id;
    desktop = state.agents[0].desktop;
    domain::Desktop second = state.desktops[0];
    second.id = other_desktop;
    state.desktops.push_back(second);
    // Appended last on purpose: terminal() edits the last window, and the cases close this
    // terminal with pop_back().
    state.windows.push_back(domain::Window{window, desktop, agent, domain::WindowKind::ProviderTerminal});
  }
  // Goes by position, not by id. A case that adds another window must put it in front, or this
  // returns the wrong one.
  domain::Window& terminal() { return state.windows.edit_back(); }
  // Looks the agent up by id and dereferences the result unchecked, so don't call it after a case
  // has erased the agent.
  domain::Agent& main_agent() { return *state.agent(agent); }
};

TEST(CaptureTerminalLaunchTest, SnapshotAndRefusals) {
  World w;
  // Gives the configuration a value of its own, so that the config comparison below would notice a
  // snapshot filled with defaults.
  w.main_agent().config.model = "m1";
  auto snap = capture_terminal_launch(w.state, w.window);
  // Stops the test here on a refusal, since the lines below dereference the snapshot. The streamed
  // error() is evaluated just when the assertion fails; on a success there would be no error to
  // read.
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->window, w.window);
  EXPECT_EQ(snap->agent, w.agent);
  EXPECT_EQ(snap->desktop, w.desktop);
  EXPECT_EQ(snap->kind, domain::WindowKind::ProviderTerminal);
  EXPECT_EQ(snap->config, w.main_agent().config);

  struct Case {
    std::string_view name;
    std::function<void(World&)> change;
    std::string_view want;
  };
  // Here the state is already wrong when the snapshot is taken, and each kind of refusal has its
  // own message. In the desktop case the window moves while its agent stays, so the two disagree.
  const Case cases[] = {
      {"closed", [](World& x) { x.state.windows.pop_back(); }, "The provider terminal was closed before launch"},
      {"plain terminal", [](World& x) { x.terminal().kind = domain::WindowKind::Terminal; },
       "The provider terminal changed before launch"},
      {"agent gone", [](World& x) { x.state.agents.erase(x.state.agents.begin()); }, "Agent no longer exists"},
      {"window on another desktop", [](World& x) { x.terminal().desktop = x.other_desktop; },
       "The provider terminal's desktop changed before launch"},
  };
  for (const Case& c : cases) {
    // A fresh world for each case, as the changes erase or move things and would otherwise add up.
    World x;
    c.change(x);
    auto r = capture_terminal_launch(x.state, x.window);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// The snapshot is taken from a good state, the state is then changed, and the snapshot is checked
// against it. Window changes answer with kClosed, changes of the agent with kConfig.
TEST(CheckTerminalLaunchUnchangedTest, WindowAndConfigurationChanges) {
  constexpr std::string_view kClosed = "The provider terminal was closed or changed before launch";
  constexpr std::string_view kConfig = "The provider TUI configuration changed before launch";
  struct Case {
    std::string_view name;
    std::function<void(World&)> change;
    std::string_view want;  // empty: passes
  };
  // The window's answer comes before the agent's: an agent that moves alone gives kConfig, but one
  // that moves together with its window gives kClosed, although both parts changed. A missing
  // agent counts as a changed configuration here, while the capture names it outright.
  const Case cases[] = {
      {"unchanged", [](World&) {}, ""},
      {"renamed agent", [](World& x) { x.main_agent().name = "Renamed"; }, ""},
      {"other windows and messages", [](World& x) { x.state.windows.insert(x.state.windows.begin(), x.terminal()); }, ""},
      {"model set", [](World& x) { x.main_agent().config.model = "m2"; }, kConfig},
      {"effort", [](World& x) { x.main_agent().config.effort = domain::Effort::High; }, kConfig},
      {"permission", [](World& x) { x.main_agent().config.permission = domain::Permission::FullAccess; }, kConfig},
      {"provider", [](World& x) { x.main_agent().config.provider = domain::Provider::Grok; }, kConfig},
      {"account", [](World& x) { x.main_agent().config.account = new_id(); }, kConfig},
      {"agent moved, window stayed", [](World& x) { x.main_agent().desktop = x.other_desktop; }, kConfig},
      {"agent moved with its window",
       [](World& x) {
         // After both moves the agent and window agree again, so a new capture would find no
         // desktop mismatch. The check still refuses, because the snapshot holds the first
         // desktop.
         x.main_agent().desktop = x.other_desktop;
         x.terminal().desktop = x.other_desktop;
       },
       kClosed},
      {"agent gone", [](World& x) { x.state.agents.erase(x.state.agents.begin()); }, kConfig},
      {"window closed", [](World& x) { x.state.windows.pop_back(); }, kClosed},
      {"window turned plain", [](World& x) { x.terminal().kind = domain::WindowKind::Terminal; }, kClosed},
      {"window given to another agent", [](World& x) { x.terminal().owner = new_id(); }, kClosed},
  };
  for (const Case& c : cases) {
    World x;
    // Must come before the change. value() throws if the capture is refused, which fails the test.
    const TerminalLaunchSnapshot snap = capture_terminal_launch(x.state, x.window).value();
    c.change(x);
    auto r = check_terminal_launch_unchanged(snap, x.state, x.agent);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // Leaves the whole test on an unexpected pass, because error() may not be read from a
      // success; later cases are then not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  World x;
  const TerminalLaunchSnapshot snap = capture_terminal_launch(x.state, x.window).value();
  // The state is untouched and the snapshot still fits it; the refusal comes from asking on behalf
  // of an agent other than the snapshot's.
  EXPECT_EQ(check_terminal_launch_unchanged(snap, x.state, new_id()).error().message(), kClosed) << "another agent";
}

TEST(CheckRoutingInputsUnchangedTest, EveryInputCounts) {
  struct Case {
    std::string_view name;
    std::function<void(World&)> change;
    bool passes;
  };
  // Makes a new id on each call, so two skills are different even under one name.
  const auto skill = [](std::string name) {
    return domain::Skill{new_id(), std::move(name), domain::SkillSource{domain::SkillSource::Local{"/s"}}};
  };
  // The inputs are compared strictly: a switch other than routing, a default-constructed worker
  // role or presets value, and the same skills in another order all count as changes. An archived
  // agent is refused although its own entry in the state is unchanged.
  const Case cases[] = {
      {"unchanged", [](World&) {}, true},
      {"unrelated changes",
       [](World& x) {
         x.state.windows.pop_back();
         x.state.settings.wallpaper = "stars";
         x.state.settings.appearance = domain::Appearance::Dark;
         x.state.desktops[0].name = "Renamed";
         // The saved inputs hold the whole agent, yet a new name or status must pass, so the agent
         // cannot simply be compared as a whole.
         x.main_agent().name = "Renamed";
         x.main_agent().status = domain::AgentStatus::Running;
       },
       true},
      {"archived", [](World& x) { x.state.archived_agent_ids.insert(x.agent); }, false},
      {"agent gone", [](World& x) { x.state.agents.erase(x.state.agents.begin()); }, false},
      {"agent moved", [](World& x) { x.main_agent().desktop = x.other_desktop; }, false},
      {"model", [](World& x) { x.main_agent().config.model = "m"; }, false},
      {"account", [](World& x) { x.main_agent().config.account = new_id(); }, false},
      {"routing off", [](World& x) { x.state.desktops[0].intelligence.automatic_worker_routing = false; }, false},
      {"another switch", [](World& x) { x.state.desktops[0].intelligence.semantic_recall = true; }, false},
      {"desktop gone", [](World& x) { x.state.desktops.erase(x.state.desktops.begin()); }, false},
      {"roles", [](World& x) { x.state.settings.roles.worker = domain::AgentConfig{}; }, false},
      {"presets", [](World& x) { x.state.settings.workflow_presets.emplace(); }, false},
      {"skill installed", [&](World& x) { x.state.skills.push_back(skill("c")); }, false},
      {"skills reordered", [](World& x) { std::swap(x.state.skills[0], x.state.skills[1]); }, false},
      {"skill disabled", [](World& x) { x.state.skills[0].enabled = false; }, false},
  };
  for (const Case& c : cases) {
    World x;
    // Without this the unchanged case would be refused, and the refusals below would prove nothing
    // about the input they change.
    x.state.desktops[0].intelligence.automatic_worker_routing = true;
    x.state.skills = {skill("a"), skill("b")};
    // Set explicitly so that the case which disables this skill really changes something.
    x.state.skills[0].enabled = true;
    // Filled before the change, and by position: agent, desktop switches, roles, presets, skills.
    const RoutingInputs saved{x.main_agent(), x.state.desktops[0].intelligence, x.state.settings.roles,
                              x.state.settings.workflow_presets, x.state.skills};
    c.change(x);
    auto r = check_routing_inputs_unchanged(saved, x.state);
    if (c.passes) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // One message for all refusals; it does not tell which input changed.
      EXPECT_EQ(r.error().message(), "Automatic routing inputs changed; discover current choices and try again")
          << c.name;
    }
  }

  // Routing that was already off when the inputs were saved still fails.
  World x;
  // Relies on the initial state leaving automatic routing off. Nothing changes between saving and
  // checking, so the switch alone causes the refusal.
  const RoutingInputs saved{x.main_agent(), x.state.desktops[0].intelligence, x.state.settings.roles,
                            x.state.settings.workflow_presets, x.state.skills};
  EXPECT_FALSE(check_routing_inputs_unchanged(saved, x.state));
}

}  // namespace
}  // namespace zintu::provider_terminals::launch_checks_test
