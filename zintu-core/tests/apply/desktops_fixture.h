#pragma once
// A small host for the tests of desktop, window and profile commands: two
// desktops ("Home" and "Work") as a new host has them, a worker agent beside
// Home's main agent, and three paired devices with different rights. Every
// state it builds is one a real host could hold, so the whole-state checks of
// the commit pass on it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "apply/pipeline.h"
#include "zintu/domain/rules.h"
#include "zintu/domain/state.h"

namespace zintu::apply::testing {

//! Any one action. (The action itself rather than its variant, whose copies
//! and moves would be compiled again in every test file.)
using AnyAction = commands::Action;

struct Desks {
  domain::AppState state = domain::AppState::initial();
  Uuid home;       // the first desktop
  Uuid home_main;  // its main agent
  Uuid worker;     // a second agent on home, child of its main agent
  Uuid work;       // the second desktop
  Uuid work_main;
  Uuid home_chat;  // the first window of home, owned by its main agent
  Uuid home_profile;
  Uuid controller;  // a device that controls home only
  Uuid manager;     // a device with Settings management on every desktop
  Uuid approver;    // a device that controls home and approves permissions there

  Desks() {
    home = state.desktops.at(0).id;
    home_main = state.desktops.at(0).main_agent;
    home_chat = state.windows.at(0).id;
    home_profile = state.profiles.at(0).id;
    domain::add_desktop(state, "Work");
    work = state.desktops.at(1).id;
    work_main = state.desktops.at(1).main_agent;

    domain::Agent agent;
    agent.id = worker = new_id();
    agent.desktop = home;
    agent.parent = home_main;
    agent.role = domain::AgentRole::Worker;
    agent.name = "Hermes";
    agent.config.provider = domain::Provider::Codex;
    agent.config.permission = domain::Permission::Workspace;
    state.agents.push_back(agent);

    controller = add_device("Tablet", {}, {{.desktop = home, .control = true}});
    manager = add_device("Laptop", {.all_desktops = true, .control = true, .settings = domain::SettingsAccess::Manage}, {});
    approver = add_device("Phone", {}, {{.desktop = home, .control = true, .approve_permissions = true}});
  }

  //! A device paired by the host person, as the pairing flow leaves it.
  Uuid add_device(std::string name, domain::DeviceAccess access, std::vector<domain::DeviceGrant> grants) {
    domain::Device device{.id = new_id(), .name = std::move(name), .grants = std::move(grants), .access = access};
    state.devices.push_back(device);
    // A new device acts as the host person, as pairing leaves it.
    state.people.at(0).devices.insert(device.id);
    return device.id;
  }

  //! Gives the agent a task on its desktop carrying managed work in `phase`.
  Uuid give_work(Uuid agent_id, domain::WorkPhase phase, domain::WorkSource source = {domain::WorkSource::Fresh{}}) {
    domain::Task task{.id = new_id(), .desktop = agent(agent_id).desktop, .goal = "Ship it"};
    task.status = domain::TaskStatus::Completed;
    task.assigned_agent = agent_id;
    task.result = "done";
    task.work = domain::TaskWork{std::move(source), std::move(phase)};
    state.tasks.push_back(task);
    agent(agent_id).task = task.id;
    return task.id;
  }

  domain::Agent& agent(Uuid id) { return *state.agent(id); }
  const domain::Window* window(Uuid id) const {
    for (const auto& w : state.windows) {
      if (w.id == id) return &w;
    }
    return nullptr;
  }

  //! Applies the action through the store's commit.
  std::expected<commands::Receipt, AppError> run(const domain::Principal& who, AnyAction action) {
    return commit(state, who, commands::Action{std::move(action)});
  }
};

//! The receipt's effects when the command yields exactly this one.
template <typename E>
std::vector<commands::Effect> only(E effect) {
  return {commands::Effect{std::move(effect)}};
}

//! Runs the action and expects it to be refused with exactly `message`,
//! leaving the state as it was.
inline void expect_refused(Desks& d, const domain::Principal& who, AnyAction action,
                           const std::string& message, const std::string& row) {
  domain::AppState before = d.state;
  auto result = d.run(who, std::move(action));
  ASSERT_FALSE(result) << row;
  EXPECT_EQ(result.error().text(), message) << row;
  EXPECT_TRUE(d.state == before) << row;
}

}  // namespace zintu::apply::testing
